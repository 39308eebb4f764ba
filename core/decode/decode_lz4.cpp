// lz4: liblz4's frame decoder, streaming; frames and skippable frames one
// after the other, as lz4 reads them. A frame's window is its block size,
// which the format caps at 4 MiB.
#include "decoders.h"

#include <lz4frame.h>

#include "decode/frame_walk.h"

namespace dralvo {
namespace decompress_detail {
namespace {

struct FreeDCtx {
    void operator()(LZ4F_dctx *d) const { LZ4F_freeDecompressionContext(d); }
};
typedef std::unique_ptr<LZ4F_dctx, FreeDCtx> DCtx;

// "ERROR_contentChecksum_invalid" reads as "contentChecksum invalid".
DecompressResult lz4_failure(LZ4F_errorCode_t code)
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
        return Result::out_of_memory();
    return Result(Compression::lz4).corrupt(what);
}

class Lz4Decoder final : public StreamDecoder {
public:
    Lz4Decoder(const char *in, size_t size, const DecompressOptions &options, DCtx d)
        : StreamDecoder(Compression::lz4, options), d_(std::move(d)), in_(in), size_(size)
    {
    }

private:
    DecompressResult decode(char *out, size_t capacity, size_t *written, bool *ended) override
    {
        const Result result(Compression::lz4);
        size_t done = 0;
        while (done < capacity) {
            size_t produced = std::min(capacity - done, poll_window);
            size_t consumed = size_ - pos_;
            // Default options: the decoder keeps its own copy of the history
            // it needs, so the output may move between calls.
            const size_t status =
                LZ4F_decompress(d_.get(), out + done, &produced, in_ + pos_, &consumed, nullptr);
            const bool room_left = produced < std::min(capacity - done, poll_window);
            done += produced;
            pos_ += consumed;
            *written = done;
            if (LZ4F_isError(status))
                return lz4_failure(status);
            if (pos_ == size_) {
                if (status == 0) {
                    *ended = true;   // the last frame is complete
                    return result.ok();
                }
                if (room_left)
                    return result.truncated();
            } else if (status == 0 && !starts_with(in_ + pos_, size_ - pos_, lz4_magic) &&
                       !starts_skippable_frame(in_ + pos_, size_ - pos_)) {
                return result.trailing_garbage();   // neither a frame nor a skippable frame
            }
            if (stop_after(produced + consumed))
                return result.cancelled();
        }
        return result.ok();
    }

    DCtx d_;
    const char *in_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace

// The content size in the first frame's descriptor, if it gives one.
size_t lz4_size_hint(const char *in, size_t size)
{
    if (size < 15 || !(static_cast<unsigned char>(in[4]) & 0x08))
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in + 6);
    uint64_t content = 0;
    for (int i = 7; i >= 0; --i)
        content = content << 8 | p[i];
    return content > SIZE_MAX ? 0 : static_cast<size_t>(content);
}

std::unique_ptr<StreamDecoder> open_lz4(const char *in, size_t size, const DecompressOptions &options,
                                        DecompressResult *failure)
{
    LZ4F_dctx *raw = nullptr;
    std::unique_ptr<StreamDecoder> decoder;
    if (!LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
        DCtx d(raw);
        decoder.reset(new (std::nothrow) Lz4Decoder(in, size, options, std::move(d)));
    }
    if (!decoder)
        *failure = Result::out_of_memory();
    return decoder;
}

}  // namespace decompress_detail
}  // namespace dralvo
