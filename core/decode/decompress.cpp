// The formats told apart by their magic numbers, each handed to its decoder
// (decode_*.cpp); the limit on decompressed size, and whole decoding over
// the streaming decoders.
#include "decompress.h"

#include "decoders.h"
#include "decode/frame_walk.h"

namespace dralvo {

using namespace decompress_detail;

Compression detect_compression(const char *data, size_t size)
{
    if (starts_skippable_frame(data, size)) {
        // zstd's and lz4's: the frame after them says which.
        const size_t first = after_skippable_frames(data, size);
        if (first == size)
            return Compression::zstd;
        if (first > size)
            return Compression::none;   // cut short: no frame of anything
        if (starts_with(data + first, size - first, lz4_magic))
            return Compression::lz4;
        return starts_with(data + first, size - first, zstd_magic) ? Compression::zstd : Compression::none;
    }
    if (starts_with(data, size, gzip_magic))
        return Compression::gzip;
    if (starts_with(data, size, xz_magic))
        return Compression::xz;
    if (starts_with(data, size, zstd_magic))
        return Compression::zstd;
    if (starts_with(data, size, lz4_magic))
        return Compression::lz4;
    if (is_bzip2_stream(data, size))
        return Compression::bzip2;
    return Compression::none;
}

// Returns string literals, so Result can keep the pointer without copying the name.
const char *compression_name(Compression format)
{
    switch (format) {
    case Compression::gzip:
        return "gzip";
    case Compression::xz:
        return "xz";
    case Compression::zstd:
        return "zstd";
    case Compression::lz4:
        return "lz4";
    case Compression::bzip2:
        return "bzip2";
    case Compression::none:
        break;
    }
    return "none";
}

// Wraps the format's decode with the output limit and the state that lasts between calls: bytes
// produced, end seen, first failure. A failure other than cancellation is final, and later calls
// return its status with nothing written.
FillResult StreamDecoder::fill(char *out, size_t capacity)
{
    if (failure_.status != DecompressStatus::ok)
        return {failure_.status, 0, false};
    // With no capacity the answer is ok, nothing written and not ended, so a caller must go by
    // `ended`, not by a zero count.
    if (ended_ || capacity == 0)
        return {DecompressStatus::ok, 0, ended_};
    // One byte past the limit is room enough to tell content that ends at
    // the limit from content that goes on.
    const uint64_t limit = options_.max_output;
    size_t room = capacity;
    // With a limit of 100, 90 produced and a capacity of 50, room is 11. With a capacity of 10 it
    // stays 10, so room never exceeds the capacity.
    if (limit && limit - produced_ < room)
        room = static_cast<size_t>(limit - produced_) + 1;
    size_t written = 0;
    bool ended = false;
    DecompressResult r = decode(out, room, &written, &ended);
    // In that example, 11 bytes written make 101: the count is cut to 10 and the result is
    // too_large. Content that stops at 100 passes.
    if (r.status == DecompressStatus::ok && limit && produced_ + written > limit) {
        written = static_cast<size_t>(limit - produced_);
        r = Result::too_large();
    }
    produced_ += written;
    if (r.status == DecompressStatus::cancelled)
        return {r.status, written, false};   // not final: the decoder can go on
    if (r.status != DecompressStatus::ok) {
        failure_ = r;
        return {r.status, written, false};
    }
    ended_ = ended;
    return {DecompressStatus::ok, written, ended};
}

std::unique_ptr<StreamDecoder> open_stream_decoder(Compression format, const char *data, size_t size,
                                                   const DecompressOptions &options,
                                                   DecompressResult *failure)
{
    if (!frames_hold_no_armour(format, data, size, failure))
        return nullptr;
    switch (format) {
    case Compression::gzip:
        return open_gzip(data, size, options, failure);
    case Compression::xz:
        return open_xz(data, size, options, failure);
    case Compression::zstd:
        return open_zstd(data, size, options, failure);
    case Compression::lz4:
        return open_lz4(data, size, options, failure);
    case Compression::bzip2:
        return open_bzip2(data, size, options, failure);
    case Compression::none:
        break;
    }
    *failure = Result(format).corrupt("not compressed");
    return nullptr;
}

namespace decompress_detail {

DecompressResult decode_rest(StreamDecoder &decoder, OwnedBuffer &out, size_t hint,
                             const DecompressOptions &options)
{
    const size_t bound = room_bound(options);
    // A declared size is a hint only: a false one that cannot be had falls
    // back to the guess.
    size_t first = std::min(hint ? hint : size_t(1) << 16, bound);
    if (!out.reserve_spare(first, bound) && !(hint && out.reserve_spare(size_t(1) << 16, bound)))
        return Result::out_of_memory();
    for (;;) {
        if (out.spare_size() == 0 && !out.reserve_spare(1, bound))
            return Result::out_of_memory();
        const FillResult r = decoder.fill(out.spare(), out.spare_size());
        out.commit(r.written);
        if (r.status == DecompressStatus::cancelled)
            return Result::cancelled();   // not final: no failure of the decoder's
        if (r.status != DecompressStatus::ok)
            return decoder.failure();
        if (r.ended)
            return Result::ok();
    }
}

}  // namespace decompress_detail

static size_t size_hint(Compression format, const char *data, size_t size)
{
    switch (format) {
    case Compression::gzip:
        return gzip_size_hint(data, size);
    case Compression::zstd:
        return zstd_size_hint(data, size);
    case Compression::lz4:
        return lz4_size_hint(data, size);
    default:
        break;
    }
    return 0;
}

DecompressResult decompress(Compression format, const char *data, size_t size, OwnedBuffer &out,
                            const DecompressOptions &options)
{
    if (format == Compression::zstd) {
        DecompressResult failure;
        if (!frames_hold_no_armour(format, data, size, &failure))
            return failure;
        return unzstd_whole(data, size, out, options);
    }
    DecompressResult failure;
    std::unique_ptr<StreamDecoder> decoder = open_stream_decoder(format, data, size, options, &failure);
    if (!decoder)
        return failure;
    size_t hint = size_hint(format, data, size);
    return decode_rest(*decoder, out, hint ? hint : first_guess(size), options);
}

}  // namespace dralvo
