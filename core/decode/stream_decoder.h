// A compressed content decoded piece by piece into buffers the caller gives,
// for readers that never hold the whole content: each call fills the room it
// is given, and the decoder's own memory is its window, not the content.
#ifndef DRALVO_STREAM_DECODER_H
#define DRALVO_STREAM_DECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decompress.h"

namespace dralvo {

struct FillResult {
    DecompressStatus status;   // ok, or why decoding stopped
    size_t written;            // bytes written, valid content even on failure
    bool ended;                // on ok: the content's end was reached
};

class StreamDecoder {
public:
    virtual ~StreamDecoder() = default;
    StreamDecoder(const StreamDecoder &) = delete;
    StreamDecoder &operator=(const StreamDecoder &) = delete;

    // Decodes into [out, out + capacity): fills it whole, unless the content
    // ends first (ok, `ended`) or decoding fails. A failure is final: every
    // later call gives it again, writing nothing. Past max_output bytes in
    // all: too_large, with the bytes up to the limit written.
    FillResult fill(char *out, size_t capacity);

    // The failure's message (corrupt, window_too_large, armour), else empty.
    const char *message() const { return failure_.message; }
    // The failure whole: for armour, where it is.
    const DecompressResult &failure() const { return failure_; }
    uint64_t produced() const { return produced_; }
    // Counts `bytes` decoded before this decoder took over (by another path,
    // of the same content) against max_output.
    void count_earlier(uint64_t bytes) { produced_ += bytes; }
    Compression format() const { return format_; }
    // Joins for good any threads of the decoder's own (gzip's members
    // decoded ahead); decoding goes on without them. Safe in a child of
    // fork(), where such threads are the parent's.
    virtual void stop_helpers() {}

protected:
    StreamDecoder(Compression format, const DecompressOptions &options)
        : format_(format), options_(options)
    {
    }

    // The format's own step: writes at most `capacity` bytes at `out`, all of
    // them unless the content ends first (then `*ended`); polls
    // options().cancel between library calls.
    virtual DecompressResult decode(char *out, size_t capacity, size_t *written, bool *ended) = 0;

    const DecompressOptions &options() const { return options_; }

    // `bytes` more of input read or output written; true when the cancel
    // hook, asked once per cancel_poll_bytes of work, says stop.
    bool stop_after(size_t bytes)
    {
        since_poll_ += bytes;
        if (since_poll_ < cancel_poll_bytes)
            return false;
        since_poll_ = 0;
        return options_.cancel.stop_requested();
    }

private:
    Compression format_;
    DecompressOptions options_;
    DecompressResult failure_;
    uint64_t produced_ = 0;
    size_t since_poll_ = 0;
    bool ended_ = false;
};

// A decoder of [data, data + size) in `format` (not none), reading the input
// in place: it must stay valid for the decoder's life. Null with `*failure`
// set when the library cannot start (out_of_memory, or the header's own
// refusal).
std::unique_ptr<StreamDecoder> open_stream_decoder(Compression format, const char *data, size_t size,
                                                   const DecompressOptions &options,
                                                   DecompressResult *failure);

}  // namespace dralvo

#endif
