// zstd: libzstd, streaming, with the window a frame may ask for capped
// (zstd_window_log_max); in one call for whole decoding of frames that
// declare a moderate size. Frames one after the other, as zstd reads them.
#include "decoders.h"

// The frame header reader (ZSTD_getFrameHeader), stable since 1.4 and
// exported by the shared library.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace dralvo {
namespace decompress_detail {
namespace {

struct FreeDCtx {
    void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};
typedef std::unique_ptr<ZSTD_DCtx, FreeDCtx> DCtx;

DecompressResult zstd_failure(size_t code)
{
    const Result result(Compression::zstd);
    switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_memory_allocation:
        return result.out_of_memory();
    case ZSTD_error_srcSize_wrong:
        return result.truncated();
    case ZSTD_error_frameParameter_windowTooLarge:
        return result.window_too_large("a larger window", uint64_t(1) << zstd_window_log_max);
    default:
        return result.corrupt(ZSTD_getErrorName(code));
    }
}

// A context whose frames may ask for at most the capped window.
DCtx new_context()
{
    DCtx d(ZSTD_createDCtx());
    if (d && ZSTD_isError(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, zstd_window_log_max)))
        d.reset();
    return d;
}

class ZstdDecoder final : public StreamDecoder {
public:
    ZstdDecoder(const char *in, size_t size, const DecompressOptions &options, DCtx d)
        : StreamDecoder(Compression::zstd, options), d_(std::move(d)), input_{in, size, 0}
    {
    }

private:
    DecompressResult decode(char *out, size_t capacity, size_t *written, bool *ended) override
    {
        size_t done = 0;
        while (done < capacity) {
            ZSTD_outBuffer output = {out + done, std::min(capacity - done, poll_window), 0};
            const size_t given = input_.pos;
            const size_t status = ZSTD_decompressStream(d_.get(), &output, &input_);
            done += output.pos;
            *written = done;
            if (ZSTD_isError(status))
                return zstd_failure(status);
            if (input_.pos == input_.size) {
                if (status == 0) {
                    *ended = true;   // the last frame is complete
                    return Result::ok();
                }
                if (output.pos < output.size)
                    return Result(Compression::zstd).truncated();
            }
            if (stop_after(output.pos + input_.pos - given))
                return Result::cancelled();
        }
        return Result::ok();
    }

    DCtx d_;
    ZSTD_inBuffer input_;
};

}  // namespace

// The sum of the sizes the frames declare, or 0 when one does not (or asks
// for a window past the cap, which only streaming refuses).
size_t zstd_size_hint(const char *in, size_t size)
{
    size_t total = 0;
    while (size > 0) {
        ZSTD_frameHeader header;
        const size_t frame = ZSTD_findFrameCompressedSize(in, size);
        if (ZSTD_getFrameHeader(&header, in, size) != 0 || ZSTD_isError(frame))
            return 0;
        const bool skippable = header.frameType == ZSTD_skippableFrame;
        const unsigned long long content = skippable ? 0 : header.frameContentSize;
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content > SIZE_MAX - total ||
            (!skippable && header.windowSize > (uint64_t(1) << zstd_window_log_max)))
            return 0;
        total += static_cast<size_t>(content);
        in += frame;
        size -= frame;
    }
    return total;
}

std::unique_ptr<StreamDecoder> open_zstd(const char *in, size_t size, const DecompressOptions &options,
                                         DecompressResult *failure)
{
    DCtx d = new_context();
    std::unique_ptr<StreamDecoder> decoder;
    if (d)
        decoder.reset(new (std::nothrow) ZstdDecoder(in, size, options, std::move(d)));
    if (!decoder)
        *failure = Result::out_of_memory();
    return decoder;
}

DecompressResult unzstd_whole(const char *in, size_t size, OwnedBuffer &out,
                              const DecompressOptions &options)
{
    // Frames that declare a moderate size decode in one call, which cannot
    // poll; the declared sum is a hint only, and a buffer it does not fit
    // falls back to streaming.
    const size_t declared = zstd_size_hint(in, size);
    if (declared > 0 && declared <= one_call_max && declared < room_bound(options) &&
        out.reserve_spare(declared)) {
        DCtx d = new_context();
        if (!d)
            return Result::out_of_memory();
        const size_t written = ZSTD_decompressDCtx(d.get(), out.spare(), out.spare_size(), in, size);
        if (!ZSTD_isError(written)) {
            out.commit(written);
            return Result::ok();
        }
        if (ZSTD_getErrorCode(written) != ZSTD_error_dstSize_tooSmall)
            return zstd_failure(written);
    }
    DecompressResult failure;
    std::unique_ptr<StreamDecoder> decoder = open_zstd(in, size, options, &failure);
    if (!decoder)
        return failure;
    return decode_rest(*decoder, out, declared ? declared : first_guess(size), options);
}

}  // namespace decompress_detail
}  // namespace dralvo
