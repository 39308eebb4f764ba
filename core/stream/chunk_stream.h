// Compressed content decoded as a sequence of chunks, ahead of the reader, by
// a thread of its own that never runs the caller's code.
//
// The chunks come from a small ring: the thread decodes into a free chunk,
// hands it over in content order, and waits when the reader holds or has not
// yet taken every chunk; so memory is the ring plus the decoder's window,
// whatever the content's size. Where no thread can be started (an address
// space limit, say), or after fork() in the child (which has no copy of the
// thread), the reader's own calls decode each chunk as it is asked for.
//
// One reader: next() and release() are called by one thread at a time (the
// binding's interpreter lock and busy flag see to that); the decoder thread
// is the only other party.
#ifndef DRALVO_CHUNK_STREAM_H
#define DRALVO_CHUNK_STREAM_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cancel.h"
#include "content_bytes.h"
#include "decode/stream_decoder.h"
#include "stream/guarded_reads.h"

namespace dralvo {

// Measured with bench/stream_bench (256 KiB to 4 MiB): see docs/performance.md.
constexpr size_t default_chunk_size = size_t(1) << 20;
// Two chunks held by the reader (the one it reads and the next, while a
// stanza spans them) and two decoded ahead.
constexpr unsigned ring_chunks = 4;

struct Chunk {
    char *data = nullptr;
    size_t size = 0;             // bytes of content in it
    uint64_t offset = 0;         // the content offset of data[0]
    uint64_t lines_before = 0;   // newlines in the content before data[0]
    uint64_t newlines = 0;       // newlines in it
    Chunk *next = nullptr;       // in the ring's lists
};

enum class NextStatus {
    chunk,       // `chunk` is the next one in content order
    ended,       // the content has no more bytes
    failed,      // decoding failed; failure() says why (sticky)
    timeout,     // the thread has not decoded it yet: ask again
    cancelled,   // the cancel hook said stop while the caller decoded
};

struct Next {
    NextStatus status;
    Chunk *chunk;
};

class ChunkStream {
public:
    // A stream over `input`, a compressed content in `format` (not none);
    // the stream owns the input (a borrowed one must outlive it). Nothing is
    // decoded yet. Null with `*failure` set when the decoder cannot start.
    // `group` names the streams stop_all_threads(group) stops (the
    // binding's interpreter).
    static std::unique_ptr<ChunkStream> open(Compression format, ContentBytes input,
                                             const DecompressOptions &options,
                                             DecompressResult *failure,
                                             size_t chunk_size = default_chunk_size,
                                             const void *group = nullptr);
    ~ChunkStream();
    ChunkStream(const ChunkStream &) = delete;
    ChunkStream &operator=(const ChunkStream &) = delete;

    // Starts the decoder thread; false when none can start (decoding then
    // stays with next()). Signals are blocked in the thread.
    bool start_thread();
    bool threaded() const { return thread_started_ && !orphaned(); }

    // The next chunk in content order, to be given back with release(). With
    // a thread: waits at most `wait_ms` for it. Without: decodes it now,
    // polling `cancel` (a cancelled chunk stays for the next call).
    Next next(unsigned wait_ms, const CancelHook &cancel);
    void release(Chunk *chunk);

    // Stops the decoder thread and joins it (within one chunk's decoding),
    // and then the decoder's own threads; the stream goes on in the caller's
    // calls from where the thread stopped.
    void stop_thread();

    // True once the content's end is decoded and every chunk taken.
    bool drained() const;
    // True once decoding has failed, even if chunks decoded before the
    // failure are still to be taken.
    bool has_failed() const;
    const DecompressResult &failure() const { return failure_; }
    Compression format() const { return format_; }
    size_t chunk_size() const { return chunk_size_; }
    const ContentBytes &input() const { return input_; }
    // Its options, with the input's mark of lost pages where it is a mapping
    // (decoding it again elsewhere reads under a guard with that mark too).
    const DecompressOptions &options() const { return options_; }
    // Once next() gave `ended`: the content's size, newlines and last two bytes.
    uint64_t content_size() const { return published_end_; }
    uint64_t content_lines() const { return published_lines_; }
    bool ends_with_blank_line() const { return last_two_[0] == '\n' && last_two_[1] == '\n'; }

    // Stops the decoder thread of every stream of `group`, for interpreter
    // exit: no thread may run once the caller's objects are torn down. Must
    // not run at the same time as another call on those streams.
    static void stop_all_threads(const void *group);

private:
    ChunkStream(Compression format, ContentBytes input, const DecompressOptions &options,
                size_t chunk_size, const void *group);
    bool allocate_ring();
    void stop_decoding_thread();
    // decoder_, from the input's start; false with `*failure` set.
    bool open_decoder(DecompressResult *failure);
    static void *thread_main(void *self);
    void decode_ahead();
    // Decodes one chunk's worth into `chunk`, taken from the free list,
    // polling `cancel`; called without the lock, by whichever side decodes.
    // The reads of a mapped input are guarded: lost pages give unreadable,
    // and nothing of the chunk.
    FillResult decode_into(Chunk *chunk, const CancelHook *cancel);
    FillResult fill_chunk(Chunk *chunk);
    // Hands `chunk` to the reader (or back to the free list when empty) and
    // records how decoding stopped. Under the lock.
    void publish_locked(Chunk *chunk, const FillResult &r);
    static bool decoder_should_stop(void *self);
    // After fork() in the child: a new decoder that skips what was published.
    bool resume_in_child();
    bool orphaned() const;

    Compression format_;
    ContentBytes input_;
    DecompressOptions options_;
    size_t chunk_size_;
    const void *group_;
    std::unique_ptr<StreamDecoder> decoder_;
    DecompressResult failure_;

    std::unique_ptr<char[]> memory_;   // the ring's chunk buffers
    Chunk chunks_[ring_chunks];
    Chunk *free_ = nullptr;            // ready to be filled
    Chunk *ready_ = nullptr, *ready_tail_ = nullptr;   // decoded, in content order
    uint64_t published_end_ = 0;       // content offset after the last chunk published
    uint64_t published_lines_ = 0;
    char last_two_[2] = {0, 0};
    bool ended_ = false;               // the decoder reached the content's end
    bool failed_ = false;

    // The thread's side, under the process-wide stream lock (chunk_stream.cpp).
    pthread_t thread_;
    pthread_cond_t chunk_ready_;       // reader waits: a chunk was published, or the thread ended
    pthread_cond_t chunk_free_;        // thread waits: a chunk was released, or stop
    bool thread_started_ = false;
    bool forked_away_ = false;         // resumed in a fork's child: the conditions are the parent's
    bool thread_running_ = false;      // until the thread leaves decode_ahead
    std::atomic<bool> stop_{false};    // the thread is to stop (read by its cancel hook too)
    const CancelHook *caller_cancel_ = nullptr;   // while the reader's call decodes
    GuardedReads *reads_ = nullptr;    // the decoding side's guard, during a fill
    // A mapped input's lost pages (mapping_guard.h): set by the guard of
    // whichever thread met them; every decoding of the input then fails.
    std::atomic<bool> input_lost_{false};
    uint64_t skip_ = 0;                // after fork: content the new decoder decodes again and drops
    unsigned long fork_generation_ = 0;
    ChunkStream *prev_live_ = nullptr, *next_live_ = nullptr;   // streams with a thread
};

}  // namespace dralvo

#endif
