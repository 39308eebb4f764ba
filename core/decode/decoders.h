// What decompress.cpp and the decoders (decode_*.cpp, one per format) share:
// the formats' magic numbers, the failures as messages, the polling of the
// cancel hook, and each format's entry points. Private to those files.
#ifndef DRALVO_DECODERS_H
#define DRALVO_DECODERS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "decompress.h"
#include "owned_buffer.h"
#include "stream_decoder.h"

namespace dralvo {
namespace decompress_detail {

const unsigned char gzip_magic[] = {0x1f, 0x8b};
const unsigned char xz_magic[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
const unsigned char zstd_magic[] = {0x28, 0xb5, 0x2f, 0xfd};
const unsigned char lz4_magic[] = {0x04, 0x22, 0x4d, 0x18};
// bzip2: "BZh", the block size digit, then the magic of a first block or of
// the end of an empty stream. Six bytes after the text "BZh9" make a file
// that starts with a field named so read as the text it is.
const unsigned char bzip2_block_magic[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
const unsigned char bzip2_end_magic[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

template <size_t N>
bool starts_with(const char *data, size_t size, const unsigned char (&magic)[N])
{
    return size >= N && std::memcmp(data, magic, N) == 0;
}

inline bool is_bzip2_stream(const char *data, size_t size)
{
    if (size < 10 || std::memcmp(data, "BZh", 3) != 0 || data[3] < '1' || data[3] > '9')
        return false;
    return std::memcmp(data + 4, bzip2_block_magic, 6) == 0 ||
           std::memcmp(data + 4, bzip2_end_magic, 6) == 0;
}

// Streaming decoders count in 32-bit lengths: longer inputs and outputs go
// to them in windows of this size.
const size_t window_limit = size_t(1) << 30;

// The most output one streaming library call is given, so the cancel hook is
// polled between calls at its interval.
const size_t poll_window = cancel_poll_bytes;

// The most output a single library call that cannot poll the cancel hook
// (zstd's one-shot) is given: 30-40 ms of its work on a loaded machine
// (zstd measured 360-640 MB/s).
const size_t one_call_max = size_t(16) << 20;

// The most room whole decoding ever needs: the limit, and one byte to see
// that the content goes on past it.
inline size_t room_bound(const DecompressOptions &options)
{
    const uint64_t limit = options.max_output;
    return limit && limit < SIZE_MAX ? static_cast<size_t>(limit) + 1 : SIZE_MAX;
}

// What an output buffer is first given when the format declares no size:
// compressed Packages files hold four to eight times their size.
inline size_t first_guess(size_t compressed)
{
    const size_t floor = size_t(1) << 16;
    return compressed > SIZE_MAX / 4 ? SIZE_MAX / 4 : std::max(floor, compressed * 4);
}

class Result {
public:
    explicit Result(Compression format) : format_(compression_name(format)) {}

    static DecompressResult ok() { return with(DecompressStatus::ok); }
    static DecompressResult out_of_memory() { return with(DecompressStatus::out_of_memory); }
    static DecompressResult cancelled() { return with(DecompressStatus::cancelled); }
    static DecompressResult too_large() { return with(DecompressStatus::too_large); }
    DecompressResult truncated() const
    {
        DecompressResult r = with(DecompressStatus::corrupt);
        std::snprintf(r.message, sizeof r.message, "Truncated %s data", format_);
        return r;
    }
    DecompressResult corrupt(const char *what) const
    {
        DecompressResult r = with(DecompressStatus::corrupt);
        std::snprintf(r.message, sizeof r.message, "Corrupt %s data: %s", format_, what);
        return r;
    }
    DecompressResult trailing_garbage() const { return corrupt("trailing garbage after the data"); }
    // `more`: what the stream asks for, e.g. "a larger window".
    DecompressResult window_too_large(const char *more, uint64_t cap) const
    {
        DecompressResult r = with(DecompressStatus::window_too_large);
        std::snprintf(r.message, sizeof r.message, "%s data needs %s than the %llu MiB allowed",
                      format_, more, static_cast<unsigned long long>(cap >> 20));
        return r;
    }

private:
    static DecompressResult with(DecompressStatus status)
    {
        DecompressResult r;
        r.status = status;
        return r;
    }

    const char *format_;
};

// Output held back until the format's check has vouched for it: a block is
// decoded whole into this buffer, and only the bytes of blocks whose check
// passed go out, so nothing of a corrupt block reaches a reader before the
// error that names it. Memory: one block (the formats that use it bound
// theirs), and the buffer is kept for the next.
class HeldOutput {
public:
    // Room for at least `n` more decoded bytes at spare(); false when the
    // system refuses it.
    bool reserve(size_t n) { return buffer_.spare_size() >= n || buffer_.reserve_spare(n); }
    char *spare() const { return buffer_.spare(); }
    size_t spare_size() const { return buffer_.spare_size(); }
    void commit(size_t n) { buffer_.commit(n); }
    // The decoded bytes so far all passed their check.
    void verify_all() { verified_ = buffer_.size(); }
    // Those before the `n` decoded last passed theirs.
    void verify_all_but(size_t n) { verified_ = buffer_.size() - n; }
    bool has_verified() const { return given_ < verified_; }
    bool empty() const { return buffer_.size() == given_; }
    // The content has ended: every byte decoded passed its check.
    void end()
    {
        verify_all();
        ended_ = true;
    }

    // A decoder's step through the buffer: fills [out, out + capacity)
    // with verified bytes, calling `more()` (a DecompressResult) for the
    // next ones, until the room is full, the content has ended, or more()
    // fails or stops.
    template <class More>
    DecompressResult fill(char *out, size_t capacity, size_t *written, bool *ended, More &&more)
    {
        size_t done = 0;
        for (;;) {
            done += give(out + done, capacity - done);
            *written = done;
            if (done == capacity)
                return Result::ok();
            if (ended_) {
                *ended = true;
                return Result::ok();
            }
            const DecompressResult r = more();
            if (r.status != DecompressStatus::ok)
                return r;
        }
    }

    // Copies verified bytes not yet given to [out, out + room): how many.
    size_t give(char *out, size_t room)
    {
        const size_t n = std::min(room, verified_ - given_);
        if (n)
            std::memcpy(out, buffer_.data() + given_, n);
        given_ += n;
        if (given_ == verified_) {
            // The bytes not yet verified (a byte or two past a block's end)
            // move to the front for the next block.
            const size_t rest = buffer_.size() - verified_;
            if (rest)
                std::memmove(buffer_.data(), buffer_.data() + verified_, rest);
            buffer_.clear();
            buffer_.commit(rest);
            given_ = verified_ = 0;
        }
        return n;
    }

private:
    OwnedBuffer buffer_;
    size_t given_ = 0, verified_ = 0;
    bool ended_ = false;
};

// Counts a decoder's work between polls of the cancel hook.
class CancelPoll {
public:
    explicit CancelPoll(const CancelHook &hook) : hook_(hook) {}

    // `bytes` more of input read or output written; true when the hook,
    // asked once per cancel_poll_bytes of work, says stop.
    bool stop_after(size_t bytes)
    {
        since_ += bytes;
        if (since_ < cancel_poll_bytes)
            return false;
        since_ = 0;
        return hook_.stop_requested();
    }

private:
    CancelHook hook_;
    size_t since_ = 0;
};

// The decompressed size the data declares (a hint: it may be false), or 0.
size_t gzip_size_hint(const char *in, size_t size);
size_t zstd_size_hint(const char *in, size_t size);
size_t lz4_size_hint(const char *in, size_t size);

// Each format's streaming decoder over [in, in + size), or null with
// `*failure` set.
std::unique_ptr<StreamDecoder> open_gzip(const char *in, size_t size, const DecompressOptions &options,
                                         DecompressResult *failure);
std::unique_ptr<StreamDecoder> open_xz(const char *in, size_t size, const DecompressOptions &options,
                                       DecompressResult *failure);
std::unique_ptr<StreamDecoder> open_zstd(const char *in, size_t size, const DecompressOptions &options,
                                         DecompressResult *failure);
std::unique_ptr<StreamDecoder> open_lz4(const char *in, size_t size, const DecompressOptions &options,
                                        DecompressResult *failure);
std::unique_ptr<StreamDecoder> open_bzip2(const char *in, size_t size, const DecompressOptions &options,
                                          DecompressResult *failure);

// Decodes all that `decoder` gives, appending to `out` (grown geometrically);
// `hint` is the room to start with.
DecompressResult decode_rest(StreamDecoder &decoder, OwnedBuffer &out, size_t hint,
                             const DecompressOptions &options);

// The whole-content path that beats streaming: zstd's one call for frames
// that declare a moderate size.
DecompressResult unzstd_whole(const char *in, size_t size, OwnedBuffer &out,
                              const DecompressOptions &options);

}  // namespace decompress_detail
}  // namespace dralvo

#endif
