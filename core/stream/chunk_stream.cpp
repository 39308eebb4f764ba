#include "stream/chunk_stream.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

#include "decoding_threads.h"
#include "stream/newline_count.h"

namespace dralvo {

namespace {

// One lock for every stream's ring: each takes it once per chunk (a
// megabyte of decoding), so sharing costs nothing, and fork() has a single
// lock to keep consistent.
pthread_mutex_t stream_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;
// Bumped in the child of every fork(): a stream started before it has no
// thread in this process.
unsigned long fork_generation = 0;
ChunkStream *live_streams = nullptr;   // streams with a thread, for stop_all_threads

class Locked {
public:
    Locked() { pthread_mutex_lock(&stream_lock); }
    ~Locked() { pthread_mutex_unlock(&stream_lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// The lock is held across fork(), so the child's copy is never taken by a
// thread it does not have; the child starts with a fresh one.
void lock_before_fork() { pthread_mutex_lock(&stream_lock); }
void unlock_in_parent() { pthread_mutex_unlock(&stream_lock); }
void reset_in_child()
{
    pthread_mutex_init(&stream_lock, nullptr);
    ++fork_generation;
    live_streams = nullptr;
}
void install_fork_handlers() { pthread_atfork(lock_before_fork, unlock_in_parent, reset_in_child); }

Chunk *pop(Chunk *&list)
{
    Chunk *chunk = list;
    if (chunk)
        list = chunk->next;
    return chunk;
}

void push(Chunk *&list, Chunk *chunk)
{
    chunk->next = list;
    list = chunk;
}

}  // namespace

ChunkStream::ChunkStream(Compression format, ContentBytes input, const DecompressOptions &options,
                         size_t chunk_size, const void *group)
    : format_(format), input_(std::move(input)), options_(options), chunk_size_(chunk_size), group_(group)
{
    options_.input_lost = input_.kind() == SourceKind::mapped ? &input_lost_ : nullptr;
    failure_.status = DecompressStatus::ok;
    failure_.message[0] = 0;
    init_monotonic_condition(&chunk_ready_);
    init_monotonic_condition(&chunk_free_);
}

std::unique_ptr<ChunkStream> ChunkStream::open(Compression format, ContentBytes input,
                                               const DecompressOptions &options,
                                               DecompressResult *failure, size_t chunk_size,
                                               const void *group)
{
    std::unique_ptr<ChunkStream> stream(
        new (std::nothrow) ChunkStream(format, std::move(input), options, chunk_size, group));
    if (!stream || !stream->allocate_ring()) {
        failure->status = DecompressStatus::out_of_memory;
        failure->message[0] = 0;
        return nullptr;
    }
    if (!stream->open_decoder(failure))
        return nullptr;
    return stream;
}

bool ChunkStream::open_decoder(DecompressResult *failure)
{
    DecompressOptions decoding = options_;
    decoding.cancel.stop = decoder_should_stop;
    decoding.cancel.context = this;
    // A decoder may read the input's header as it starts.
    GuardedReads reads(input_, &input_lost_, nullptr);
    decoder_ = open_stream_decoder(format_, input_.data(), static_cast<size_t>(input_.size()), decoding,
                                   failure);
    if (reads.lost()) {
        decoder_.reset();
        failure->status = DecompressStatus::unreadable;
        failure->message[0] = 0;
    }
    return decoder_ != nullptr;
}

bool ChunkStream::allocate_ring()
{
    memory_.reset(new (std::nothrow) char[ring_chunks * chunk_size_]);
    if (!memory_)
        return false;
    for (unsigned i = 0; i < ring_chunks; ++i) {
        chunks_[i].data = memory_.get() + i * chunk_size_;
        push(free_, &chunks_[i]);
    }
    return true;
}

ChunkStream::~ChunkStream()
{
    stop_thread();
    if (orphaned() || forked_away_) {
        // The child of a fork() while the thread decoded: the decoder's state
        // may be half-way through a call, and a threaded one would wait for
        // threads this process does not have. It is left unreleased, as are
        // the conditions a thread of the parent may have been waiting on.
        (void)decoder_.release();
        return;
    }
    pthread_cond_destroy(&chunk_ready_);
    pthread_cond_destroy(&chunk_free_);
}

bool ChunkStream::orphaned() const
{
    return thread_started_ && fork_generation_ != fork_generation;
}

bool ChunkStream::decoder_should_stop(void *self)
{
    const ChunkStream *stream = static_cast<const ChunkStream *>(self);
    // Lost pages, or the reader's own hook when the reader decodes.
    if (stream->reads_ && stream->reads_->stop_requested())
        return true;
    return !stream->caller_cancel_ && stream->stop_.load(std::memory_order_relaxed);
}

bool ChunkStream::start_thread()
{
    if (thread_started_ || ended_ || failed_)
        return false;
    pthread_once(&fork_handlers_once, install_fork_handlers);
    Locked locked;
    stop_ = false;
    thread_running_ = start_decoding_thread(&thread_, size_t(512) << 10, thread_main, this);
    if (!thread_running_)
        return false;
    thread_started_ = true;
    fork_generation_ = fork_generation;
    next_live_ = live_streams;
    prev_live_ = nullptr;
    if (live_streams)
        live_streams->prev_live_ = this;
    live_streams = this;
    return true;
}

void *ChunkStream::thread_main(void *self)
{
    static_cast<ChunkStream *>(self)->decode_ahead();
    return nullptr;
}

void ChunkStream::decode_ahead()
{
    Locked locked;
    while (!ended_ && !failed_) {
        while (!stop_ && !free_)
            pthread_cond_wait(&chunk_free_, &stream_lock);
        if (stop_)
            break;
        Chunk *chunk = pop(free_);
        pthread_mutex_unlock(&stream_lock);
        const FillResult r = decode_into(chunk, nullptr);
        pthread_mutex_lock(&stream_lock);
        publish_locked(chunk, r);
        pthread_cond_broadcast(&chunk_ready_);
        if (r.status == DecompressStatus::cancelled)
            break;   // stopped: the decoder is whole, and the reader's calls go on with it
    }
    if (ended_ || failed_) {
        // Its memory (and liblzma's threads) go now, not with the parser.
        pthread_mutex_unlock(&stream_lock);
        decoder_.reset();
        pthread_mutex_lock(&stream_lock);
    }
    thread_running_ = false;
    pthread_cond_broadcast(&chunk_ready_);
}

FillResult ChunkStream::decode_into(Chunk *chunk, const CancelHook *cancel)
{
    if (input_lost_.load(std::memory_order_seq_cst)) {
        chunk->size = 0;
        return {DecompressStatus::unreadable, 0, false};
    }
    caller_cancel_ = cancel;
    GuardedReads reads(input_, &input_lost_, cancel);
    reads_ = &reads;
    FillResult r = fill_chunk(chunk);
    reads_ = nullptr;
    caller_cancel_ = nullptr;
    if (reads.lost()) {
        // Decoded over the zeros that stand in for lost pages: dropped.
        chunk->size = 0;
        r = {DecompressStatus::unreadable, 0, false};
    }
    return r;
}

FillResult ChunkStream::fill_chunk(Chunk *chunk)
{
    FillResult r;
    chunk->size = 0;
    // After fork(): what the parent's thread had published is decoded again
    // and dropped.
    while (skip_ > 0) {
        r = decoder_->fill(chunk->data, static_cast<size_t>(std::min<uint64_t>(skip_, chunk_size_)));
        skip_ -= r.written;
        if (r.status != DecompressStatus::ok || (r.ended && skip_ > 0)) {
            if (r.status == DecompressStatus::ok)
                r.status = DecompressStatus::corrupt;   // shorter than the parent saw: cannot be
            return r;
        }
    }
    r = decoder_->fill(chunk->data, chunk_size_);
    chunk->size = r.written;
    chunk->newlines = count_newlines(chunk->data, chunk->data + r.written);
    return r;
}

void ChunkStream::publish_locked(Chunk *chunk, const FillResult &r)
{
    if (chunk->size > 0) {
        chunk->offset = published_end_;
        chunk->lines_before = published_lines_;
        published_end_ += chunk->size;
        published_lines_ += chunk->newlines;
        if (chunk->size >= 2) {
            last_two_[0] = chunk->data[chunk->size - 2];
        } else {
            last_two_[0] = last_two_[1];
        }
        last_two_[1] = chunk->data[chunk->size - 1];
        chunk->next = nullptr;
        if (ready_tail_)
            ready_tail_->next = chunk;
        else
            ready_ = chunk;
        ready_tail_ = chunk;
    } else {
        push(free_, chunk);
    }
    if (r.status == DecompressStatus::ok) {
        ended_ = r.ended;
    } else if (r.status != DecompressStatus::cancelled) {
        failed_ = true;
        const DecompressResult decoded = decoder_->failure();   // armour: where, too
        failure_ = decoded;
        failure_.status = r.status;
        const char *message = decoded.message;
        if (r.status == DecompressStatus::unreadable)
            message = "the compressed file's pages could not be read";
        else if (r.status == DecompressStatus::corrupt && !message[0])
            message = "Corrupt data: the content changed since it was first decoded";
        std::snprintf(failure_.message, sizeof failure_.message, "%s", message);
    }
}

bool ChunkStream::resume_in_child()
{
    (void)decoder_.release();   // see the destructor
    forked_away_ = true;
    thread_started_ = false;
    thread_running_ = false;
    DecompressResult failure;
    if (!open_decoder(&failure)) {
        failed_ = true;
        failure_ = failure;
        return false;
    }
    skip_ = published_end_;
    return true;
}

Next ChunkStream::next(unsigned wait_ms, const CancelHook &cancel)
{
    if (orphaned())
        resume_in_child();
    {
        Locked locked;
        if (thread_running_ && !ready_ && !failed_ && !ended_) {
            const timespec deadline = monotonic_deadline(wait_ms);
            while (thread_running_ && !ready_ && !failed_ && !ended_)
                if (pthread_cond_timedwait(&chunk_ready_, &stream_lock, &deadline) != 0)
                    break;
        }
        if (Chunk *chunk = pop(ready_)) {
            if (!ready_)
                ready_tail_ = nullptr;
            return {NextStatus::chunk, chunk};
        }
        if (failed_)
            return {NextStatus::failed, nullptr};
        if (ended_)
            return {NextStatus::ended, nullptr};
        if (thread_running_)
            return {NextStatus::timeout, nullptr};
    }
    // No thread: this call decodes the chunk.
    Chunk *chunk;
    {
        Locked locked;
        chunk = pop(free_);
    }
    if (!chunk) {
        // The reader holds two chunks at most, and the ring has more.
        failed_ = true;
        failure_.status = DecompressStatus::out_of_memory;
        return {NextStatus::failed, nullptr};
    }
    const FillResult r = decode_into(chunk, &cancel);
    std::unique_ptr<StreamDecoder> finished;   // at the end: released once unlocked
    Locked locked;
    publish_locked(chunk, r);
    if (ended_ || failed_)
        finished = std::move(decoder_);
    if (Chunk *decoded = pop(ready_)) {
        ready_tail_ = nullptr;
        if (r.status == DecompressStatus::cancelled) {
            ready_ = ready_tail_ = decoded;   // kept for the next call
            return {NextStatus::cancelled, nullptr};
        }
        return {NextStatus::chunk, decoded};
    }
    if (r.status == DecompressStatus::cancelled)
        return {NextStatus::cancelled, nullptr};
    return {failed_ ? NextStatus::failed : NextStatus::ended, nullptr};
}

bool ChunkStream::drained() const
{
    Locked locked;
    return ended_ && !ready_;
}

bool ChunkStream::has_failed() const
{
    Locked locked;
    return failed_;
}

void ChunkStream::release(Chunk *chunk)
{
    Locked locked;
    push(free_, chunk);
    if (thread_running_ && !orphaned())
        pthread_cond_signal(&chunk_free_);
}

void ChunkStream::stop_thread()
{
    stop_decoding_thread();
    // Then the decoder's own threads, once nothing decodes, whether or not
    // this one ran (in a fork's child they see that they are the parent's).
    if (decoder_)
        decoder_->stop_helpers();
}

void ChunkStream::stop_decoding_thread()
{
    if (!thread_started_ || orphaned())
        return;
    {
        Locked locked;
        stop_ = true;
        pthread_cond_broadcast(&chunk_free_);
        if (prev_live_)
            prev_live_->next_live_ = next_live_;
        else if (live_streams == this)
            live_streams = next_live_;
        if (next_live_)
            next_live_->prev_live_ = prev_live_;
        prev_live_ = next_live_ = nullptr;
    }
    pthread_join(thread_, nullptr);
    thread_started_ = false;
    stop_ = false;
}

void ChunkStream::stop_all_threads(const void *group)
{
    for (;;) {
        ChunkStream *stream;
        {
            Locked locked;
            stream = live_streams;
            while (stream && stream->group_ != group)
                stream = stream->next_live_;
        }
        if (!stream)
            return;
        stream->stop_thread();   // takes it off the list
    }
}

}  // namespace dralvo
