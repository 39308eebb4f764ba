// lz4: liblz4's frame decoder, streaming; frames and skippable frames one
// after the other, as lz4 reads them.
#include "decoders.h"

#include <lz4frame.h>

namespace dralvo {
namespace decompress_detail {
namespace {

// The content size in the first frame's descriptor, if it gives one.
size_t lz4_declared_size(const char *in, size_t size)
{
    if (size < 15 || !(static_cast<unsigned char>(in[4]) & 0x08))
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in + 6);
    uint64_t content = 0;
    for (int i = 7; i >= 0; --i)
        content = content << 8 | p[i];
    return content > SIZE_MAX ? 0 : static_cast<size_t>(content);
}

// "ERROR_contentChecksum_invalid" reads as "contentChecksum invalid".
DecompressResult lz4_failure(const Result &result, LZ4F_errorCode_t code)
{
    char what[96];
    const char *name = LZ4F_getErrorName(code);
    if (std::strncmp(name, "ERROR_", 6) == 0)
        name += 6;
    std::snprintf(what, sizeof what, "%s", name);
    for (char *c = what; *c; ++c)
        if (*c == '_')
            *c = ' ';
    if (std::strstr(what, "allocation"))
        return result.out_of_memory();
    return result.corrupt(what);
}

}  // namespace

DecompressResult unlz4(const char *in, size_t size, OwnedBuffer &out)
{
    const Result result(Compression::lz4);
    LZ4F_dctx *d = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION)))
        return result.out_of_memory();
    if (!reserve_hint(out, lz4_declared_size(in, size), size)) {
        LZ4F_freeDecompressionContext(d);
        return result.out_of_memory();
    }
    DecompressResult r = result.ok();
    size_t pos = 0;
    for (;;) {
        if (!make_room(out)) {
            r = result.out_of_memory();
            break;
        }
        size_t written = out.spare_size();
        size_t consumed = size - pos;
        // Default options: the decoder keeps its own copy of the history it
        // needs, so the buffer may move between calls.
        const size_t status = LZ4F_decompress(d, out.spare(), &written, in + pos, &consumed, nullptr);
        const bool room_left = written < out.spare_size();
        out.commit(written);
        pos += consumed;
        if (LZ4F_isError(status)) {
            r = lz4_failure(result, status);
            break;
        }
        if (pos == size) {
            if (status == 0)
                break;   // the last frame is complete
            if (room_left) {
                r = result.truncated();
                break;
            }
        } else if (status == 0 && !starts_with(in + pos, size - pos, lz4_magic) &&
                   !(size - pos >= 4 && (static_cast<unsigned char>(in[pos]) & 0xf0) == 0x50 &&
                     std::memcmp(in + pos + 1, "\x2a\x4d\x18", 3) == 0)) {
            r = result.trailing_garbage();   // neither a frame nor a skippable frame
            break;
        }
    }
    LZ4F_freeDecompressionContext(d);
    return r;
}

}  // namespace decompress_detail
}  // namespace dralvo
