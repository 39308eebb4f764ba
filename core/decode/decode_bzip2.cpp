// bzip2: libbz2, streaming; streams one after the other, as bzip2 reads
// them.
#include "decoders.h"

#include <bzlib.h>

namespace dralvo {
namespace decompress_detail {

DecompressResult unbzip2(const char *in, size_t size, OwnedBuffer &out)
{
    const Result result(Compression::bzip2);
    if (!reserve_hint(out, 0, size))
        return result.out_of_memory();
    bz_stream s;
    std::memset(&s, 0, sizeof s);
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK)
        return result.out_of_memory();
    DecompressResult r = result.ok();
    size_t pos = 0;
    for (;;) {
        if (s.avail_in == 0) {
            s.next_in = const_cast<char *>(in + pos);
            s.avail_in = (unsigned)std::min(size - pos, window_limit);
            pos += s.avail_in;
        }
        if (!make_room(out)) {
            r = result.out_of_memory();
            break;
        }
        s.next_out = out.spare();
        s.avail_out = (unsigned)std::min(out.spare_size(), window_limit);
        const unsigned offered = s.avail_out;
        const int status = BZ2_bzDecompress(&s);
        out.commit(offered - s.avail_out);
        if (status == BZ_STREAM_END) {
            const size_t consumed = pos - s.avail_in;
            if (consumed == size)
                break;
            if (!is_bzip2_stream(in + consumed, size - consumed)) {
                r = result.trailing_garbage();
                break;
            }
            BZ2_bzDecompressEnd(&s);
            std::memset(&s, 0, sizeof s);
            if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
                r = result.out_of_memory();
                return r;
            }
            pos = consumed;
            continue;
        }
        if (status == BZ_OK) {
            if (s.avail_in == 0 && pos == size && s.avail_out > 0) {
                r = result.truncated();
                break;
            }
            continue;
        }
        switch (status) {
        case BZ_MEM_ERROR:
            r = result.out_of_memory();
            break;
        case BZ_DATA_ERROR_MAGIC:
            r = result.corrupt("bad magic number");
            break;
        case BZ_DATA_ERROR:
            r = result.corrupt("data integrity (CRC) error");
            break;
        default:
            r = result.corrupt("the decoder failed");
            break;
        }
        break;
    }
    BZ2_bzDecompressEnd(&s);
    return r;
}

}  // namespace decompress_detail
}  // namespace dralvo
