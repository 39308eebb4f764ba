// xz: liblzma, threaded for inputs of several blocks; concatenated streams
// and their padding, as xz reads them.
#include "decoders.h"

#include <lzma.h>

namespace dralvo {
namespace decompress_detail {
namespace {

// The threaded decoder hands out what its threads have decoded only between
// calls: with all the room at once it would wait for each block in turn.
const size_t xz_window = size_t(1) << 20;
const size_t xz_threaded_input = size_t(1) << 20;

}  // namespace

DecompressResult unxz(const char *in, size_t size, OwnedBuffer &out, unsigned threads)
{
    const Result result(Compression::xz);
    lzma_mt mt;
    std::memset(&mt, 0, sizeof mt);
    // Concatenated streams and their padding; fail at the first bad byte
    // rather than after the blocks decoded before it in other threads.
    mt.flags = LZMA_CONCATENATED | LZMA_FAIL_FAST;
    mt.threads = threads ? threads : std::max(1u, lzma_cputhreads());
    mt.timeout = 0;
    // The threads hold blocks of their own: fewer threads when that would
    // pass a quarter of the memory (liblzma's advice), never a refusal.
    mt.memlimit_threading = std::max<uint64_t>(lzma_physmem() / 4, uint64_t(64) << 20);
    mt.memlimit_stop = UINT64_MAX;
    lzma_stream s = LZMA_STREAM_INIT;
    // Threads pay only for input of several blocks, which takes megabytes.
    const bool threaded = size >= xz_threaded_input;
    switch (threaded ? lzma_stream_decoder_mt(&s, &mt)
                     : lzma_stream_decoder(&s, UINT64_MAX, mt.flags)) {
    case LZMA_OK:
        break;
    case LZMA_MEM_ERROR:
        return result.out_of_memory();
    default:
        return result.corrupt("the decoder could not start");
    }
    if (!reserve_hint(out, 0, size)) {
        lzma_end(&s);
        return result.out_of_memory();
    }
    s.next_in = reinterpret_cast<const uint8_t *>(in);
    s.avail_in = size;
    DecompressResult r = result.ok();
    for (;;) {
        if (!make_room(out)) {
            r = result.out_of_memory();
            break;
        }
        s.next_out = reinterpret_cast<uint8_t *>(out.spare());
        s.avail_out = std::min(out.spare_size(), xz_window);
        const size_t offered = s.avail_out;
        const lzma_ret status = lzma_code(&s, LZMA_FINISH);
        out.commit(offered - s.avail_out);
        if (status == LZMA_STREAM_END)
            break;
        if (status == LZMA_OK)
            continue;
        if (status == LZMA_BUF_ERROR && s.avail_out == 0)
            continue;
        switch (status) {
        case LZMA_BUF_ERROR:
            r = result.truncated();
            break;
        case LZMA_MEM_ERROR:
        case LZMA_MEMLIMIT_ERROR:
            r = result.out_of_memory();
            break;
        case LZMA_FORMAT_ERROR:
            r = s.total_in == 0 ? result.corrupt("not in the xz format") : result.trailing_garbage();
            break;
        case LZMA_OPTIONS_ERROR:
            r = result.corrupt("unsupported options");
            break;
        case LZMA_DATA_ERROR:
            r = result.corrupt("compressed data is corrupt");
            break;
        default:
            r = result.corrupt("the decoder failed");
            break;
        }
        break;
    }
    lzma_end(&s);
    return r;
}

}  // namespace decompress_detail
}  // namespace dralvo
