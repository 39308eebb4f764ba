#include "decode/outside_armour.h"

#include <cstdio>
#include <cstring>

namespace dralvo {
namespace decompress_detail {

namespace {

const char armour[] = "-----BEGIN PGP ";
const size_t armour_size = sizeof armour - 1;

uint64_t newlines_in(const char *data, size_t size)
{
    uint64_t count = 0;
    for (const char *end = data + size; (data = static_cast<const char *>(std::memchr(data, '\n', end - data)));
         ++data)
        ++count;
    return count;
}

}  // namespace

bool armour_outside(Compression format, const char *input, size_t from, size_t size, const char *where,
                    DecompressResult *failure)
{
    const void *found = memmem(input + from, size, armour, armour_size);
    if (!found)
        return false;
    const size_t at = static_cast<size_t>(static_cast<const char *>(found) - input);
    *failure = DecompressResult();
    failure->status = DecompressStatus::armour;
    std::snprintf(failure->message, sizeof failure->message, "PGP armour outside the %s data (%s)",
                  compression_name(format), where);
    failure->offset = static_cast<int64_t>(at);
    failure->line = static_cast<int64_t>(1 + newlines_in(input, at));
    return true;
}

}  // namespace decompress_detail
}  // namespace dralvo
