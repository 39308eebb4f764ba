// zstd: libzstd, in one call when the frames declare their sizes, streaming
// otherwise; frames one after the other, as zstd reads them.
#include "decoders.h"

#include <zstd.h>
#include <zstd_errors.h>

namespace dralvo {
namespace decompress_detail {
namespace {

// The sum of the sizes the frames declare, or 0 when one does not.
size_t zstd_declared_size(const char *in, size_t size)
{
    size_t total = 0;
    while (size > 0) {
        const unsigned long long content = ZSTD_getFrameContentSize(in, size);
        const size_t frame = ZSTD_findFrameCompressedSize(in, size);
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
            ZSTD_isError(frame) || content > SIZE_MAX - total)
            return 0;
        total += static_cast<size_t>(content);
        in += frame;
        size -= frame;
    }
    return total;
}

DecompressResult zstd_failure(const Result &result, size_t code)
{
    switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_memory_allocation:
        return result.out_of_memory();
    case ZSTD_error_srcSize_wrong:
        return result.truncated();
    default:
        return result.corrupt(ZSTD_getErrorName(code));
    }
}

}  // namespace

DecompressResult unzstd(const char *in, size_t size, OwnedBuffer &out)
{
    const Result result(Compression::zstd);
    ZSTD_DCtx *d = ZSTD_createDCtx();
    if (!d)
        return result.out_of_memory();
    DecompressResult r = result.ok();
    // Frames that declare their sizes decode in one call; the declared sum is
    // a hint only, and a buffer it does not fit falls back to streaming.
    const size_t declared = zstd_declared_size(in, size);
    if (declared > 0 && out.reserve_spare(declared)) {
        const size_t written = ZSTD_decompressDCtx(d, out.spare(), out.spare_size(), in, size);
        if (!ZSTD_isError(written)) {
            out.commit(written);
            ZSTD_freeDCtx(d);
            return r;
        }
        if (ZSTD_getErrorCode(written) != ZSTD_error_dstSize_tooSmall) {
            ZSTD_freeDCtx(d);
            return zstd_failure(result, written);
        }
        ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
    }
    if (!reserve_hint(out, 0, size)) {
        ZSTD_freeDCtx(d);
        return result.out_of_memory();
    }
    ZSTD_inBuffer input = {in, size, 0};
    for (;;) {
        if (!make_room(out)) {
            r = result.out_of_memory();
            break;
        }
        ZSTD_outBuffer output = {out.spare(), out.spare_size(), 0};
        const size_t status = ZSTD_decompressStream(d, &output, &input);
        out.commit(output.pos);
        if (ZSTD_isError(status)) {
            r = zstd_failure(result, status);
            break;
        }
        if (input.pos == input.size) {
            if (status == 0)
                break;   // the last frame is complete
            if (output.pos < output.size) {
                r = result.truncated();
                break;
            }
        }
    }
    ZSTD_freeDCtx(d);
    return r;
}

}  // namespace decompress_detail
}  // namespace dralvo
