// The reader's view of a chunked content: one contiguous window of bytes
// that holds the next stanza whole, whichever chunks it spans.
//
// The window is a chunk, read in place, until a stanza runs past the chunk's
// end. Then the stanza's first part is copied into a carry buffer with the
// start of the next chunk after it, and the carry is the window until the
// reader is past the stanza, when the window is that next chunk again, read
// in place from there. Each extension doubles the carry's share of the next
// chunk, up to the whole chunk, so each byte is copied once.
//
// A stanza found to run past the window is a span: the readers then look
// for its end from where the last try stopped (span()), and read it only once
// it is whole, so a stanza of any length costs time linear in its length;
// memory is the ring, plus about twice the longest stanza.
#ifndef DRALVO_STREAM_WINDOW_H
#define DRALVO_STREAM_WINDOW_H

#include <cstdint>
#include <memory>

#include "decode/owned_buffer.h"
#include "stream/chunk_stream.h"

namespace dralvo {

enum class WindowStatus {
    ready,           // the window holds more bytes than before
    ended,           // nothing follows the window: it is final now
    failed,          // decoding failed: stream().failure() says why (sticky)
    out_of_memory,   // the carry could not grow
    timeout,         // the decoder thread has not got there yet: ask again
    cancelled,       // the cancel hook said stop while the caller decoded
};

class StreamWindow {
public:
    explicit StreamWindow(std::unique_ptr<ChunkStream> stream) : stream_(std::move(stream)) {}
    ~StreamWindow();
    StreamWindow(const StreamWindow &) = delete;
    StreamWindow &operator=(const StreamWindow &) = delete;

    // The bytes to read now, [begin(), end()), with pos() in them: the next
    // stanza's first byte. Empty before the first extend().
    const char *begin() const { return begin_; }
    const char *end() const { return end_; }
    const char *pos() const { return pos_; }
    // The content offset of begin(), and of pos().
    uint64_t offset() const { return offset_; }
    uint64_t position() const { return offset_ + static_cast<uint64_t>(pos_ - begin_); }
    // True once end() is the content's end.
    bool final() const { return final_; }

    // The reader is past a stanza: the next one starts at `next`, in
    // [pos(), end()].
    void advance_to(const char *next);

    // More bytes after end(), for a stanza at pos() that reaches it; pos()
    // stays where it is in the content, but the window may move. Waits up to
    // `wait_ms` for the decoder thread, or decodes polling `cancel`. On any
    // status but `ready` the window holds the bytes it held (perhaps moved),
    // `ended` making it final.
    WindowStatus extend(unsigned wait_ms, const CancelHook &cancel);

    // Newlines in the content before `at`, a byte of the window: a line number.
    uint64_t lines_before(const char *at) const;

    // Where the search for the end of a stanza that spans the window got to:
    // content offsets, valid across extensions (the window may move).
    struct Span {
        uint64_t line;      // the first line not yet known to be whole
        uint64_t scanned;   // where the search for that line's newline goes on
        bool in_stanza;     // lenient: past the blank and comment lines before the stanza
    };
    // True once start_span() was called for the stanza at pos().
    bool spanning() const { return span_stanza_ == position(); }
    // The stanza at pos() runs past the window: its lines are whole up to `line`.
    void start_span(uint64_t line)
    {
        span_stanza_ = position();
        span_ = Span{line, line, false};
    }
    Span &span() { return span_; }
    // A content offset in the window as a pointer, and back.
    const char *at(uint64_t content_offset) const { return begin_ + (content_offset - offset_); }
    uint64_t offset_of(const char *p) const { return offset_ + static_cast<uint64_t>(p - begin_); }

    ChunkStream &stream() { return *stream_; }

private:
    void read_chunk(Chunk *chunk, const char *at);
    void read_carry(uint64_t pos_offset);
    WindowStatus next_chunk(unsigned wait_ms, const CancelHook &cancel, Chunk **chunk);
    WindowStatus grow_carry(unsigned wait_ms, const CancelHook &cancel);

    std::unique_ptr<ChunkStream> stream_;
    const char *begin_ = nullptr, *end_ = nullptr, *pos_ = nullptr;
    uint64_t offset_ = 0;
    bool final_ = false;

    Chunk *chunk_ = nullptr;     // the chunk the window reads in place, if it does
    OwnedBuffer carry_;          // else the window is the carry's bytes
    bool in_carry_ = false;
    Chunk *pending_ = nullptr;   // the chunk the carry's last bytes come from
    size_t pending_used_ = 0;    // bytes of it in the carry
    // Newlines before the carry's first byte: known once what follows the
    // stanza's first part (copied from a chunk) is known, from that chunk's count.
    uint64_t carry_lines_ = 0;
    uint64_t tail_newlines_ = 0;
    bool carry_lines_known_ = false;

    uint64_t span_stanza_ = ~uint64_t(0);   // the stanza the span is about: none yet
    Span span_ = {0, 0, false};
};

}  // namespace dralvo

#endif
