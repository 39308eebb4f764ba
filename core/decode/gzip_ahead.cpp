#include "decode/gzip_ahead.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "decode/gzip_header.h"
#include "mapping_guard.h"
#include "decoding_threads.h"

namespace dralvo {
namespace decompress_detail {

struct MembersAhead::Job {
    enum State { free, pending, running, done } state = free;
    bool dropped = false;   // passed by while running: its thread frees it
    bool failed = false;    // done, but not as a member: the reader decodes it
    size_t start = 0;
    char *bytes = nullptr;
    size_t size = 0;
    bool ended = false;
    size_t end = 0;
    std::unique_ptr<MemberInflate> inflate;
};

namespace {

const size_t no_member = ~size_t(0);

const unsigned char member_magic[] = {0x1f, 0x8b, 0x08};

class Locked {
public:
    explicit Locked(pthread_mutex_t *lock) : lock_(lock) { pthread_mutex_lock(lock_); }
    ~Locked() { pthread_mutex_unlock(lock_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pthread_mutex_t *lock_;
};

}  // namespace

MembersAhead::MembersAhead(const char *in, size_t size, bool fast, std::atomic<bool> *input_lost)
    : in_(in), size_(size), fast_(fast), input_lost_(input_lost), pid_(getpid())
{
    pthread_mutex_init(&lock_, nullptr);
    init_monotonic_condition(&work_ready_);
    init_monotonic_condition(&job_done_);
}

std::unique_ptr<MembersAhead> MembersAhead::start(const char *in, size_t size, unsigned threads, bool fast,
                                                  std::atomic<bool> *input_lost)
{
    std::unique_ptr<MembersAhead> ahead(new (std::nothrow) MembersAhead(in, size, fast, input_lost));
    if (!ahead)
        return nullptr;
    if (threads > sizeof ahead->threads_ / sizeof ahead->threads_[0])
        threads = sizeof ahead->threads_ / sizeof ahead->threads_[0];
    ahead->job_limit_ = jobs_ahead(threads);
    ahead->jobs_.reset(new (std::nothrow) Job[ahead->job_limit_]);
    if (!ahead->jobs_)
        return nullptr;
    while (ahead->thread_count_ < threads &&
           start_decoding_thread(&ahead->threads_[ahead->thread_count_], size_t(256) << 10, thread_main,
                                 ahead.get()))
        ++ahead->thread_count_;
    if (ahead->thread_count_ == 0)
        return nullptr;
    return ahead;
}

MembersAhead::~MembersAhead()
{
    if (getpid() != pid_) {
        // A child of fork(): the threads are the parent's, and the lock may
        // have been held by one of them. All of it is left as it is.
        (void)jobs_.release();
        for (auto &inflate : spare_inflate_)
            (void)inflate.release();
        return;
    }
    stop();
    if (jobs_)
        for (unsigned i = 0; i < job_limit_; ++i)
            std::free(jobs_[i].bytes);
    for (char *bytes : spare_)
        std::free(bytes);
    pthread_cond_destroy(&work_ready_);
    pthread_cond_destroy(&job_done_);
    pthread_mutex_destroy(&lock_);
}

void MembersAhead::stop()
{
    if (stopped_ || getpid() != pid_)
        return;
    {
        Locked locked(&lock_);
        stopping_ = true;
        pthread_cond_broadcast(&work_ready_);
    }
    for (unsigned i = 0; i < thread_count_; ++i)
        pthread_join(threads_[i], nullptr);
    thread_count_ = 0;
    stopped_ = true;
}

bool MembersAhead::usable() const { return !stopped_ && getpid() == pid_; }

void *MembersAhead::thread_main(void *self)
{
    static_cast<MembersAhead *>(self)->work();
    return nullptr;
}

void MembersAhead::work()
{
    Locked locked(&lock_);
    for (;;) {
        if (stopping_)
            return;
        Job *next = nullptr;
        for (unsigned i = 0; i < job_limit_; ++i)
            if (jobs_[i].state == Job::pending && (!next || jobs_[i].start < next->start))
                next = &jobs_[i];
        if (!next) {
            pthread_cond_wait(&work_ready_, &lock_);
            continue;
        }
        Job &job = *next;
        job.state = Job::running;
        if (!job.inflate) {
            for (auto &spare : spare_inflate_)
                if (spare) {
                    job.inflate = std::move(spare);
                    break;
                }
        }
        if (!job.bytes)
            job.bytes = buffer(member_bytes);
        pthread_mutex_unlock(&lock_);
        // A file's pages that cannot be read are zeros to the guarded reads,
        // and the mark tells the decoding thread: the job's bytes go unused.
        GuardEntry *guard = input_lost_ ? arm_mapping_guard(in_, static_cast<int64_t>(size_), input_lost_)
                                        : nullptr;
        decode(job);
        disarm_mapping_guard(guard);
        pthread_mutex_lock(&lock_);
        job.state = Job::done;
        if (job.dropped)
            recycle(job);
        pthread_cond_broadcast(&job_done_);
    }
}

// Without the lock: the job is this thread's while it runs.
void MembersAhead::decode(Job &job)
{
    job.failed = true;
    job.size = 0;
    job.ended = false;
    if (!job.bytes)
        return;
    if (!job.inflate)
        job.inflate = fast_ ? new_fast_inflate() : new_zlib_inflate();
    if (!job.inflate)
        return;
    const unsigned char *member = reinterpret_cast<const unsigned char *>(in_ + job.start);
    const size_t available = size_ - job.start;
    const GzipHeader header = read_gzip_header(member, available);
    if (header.status != GzipHeaderStatus::sound || !job.inflate->start(member, available, header.size))
        return;
    for (;;) {
        const InflateStep step = job.inflate->step(job.bytes + job.size, member_bytes - job.size);
        job.size += step.written;
        if (input_lost_ && input_lost_->load(std::memory_order_relaxed))
            return;   // zeros read for the file's bytes
        switch (step.status) {
        case InflateStatus::member_end:
            job.failed = false;
            job.ended = true;
            job.end = job.start + job.inflate->consumed();
            return;
        case InflateStatus::more:
            if (job.size == member_bytes || job.inflate->consumed() >= member_bytes) {
                job.failed = false;   // handed on with its decoder
                return;
            }
            continue;
        default:
            return;
        }
    }
}

// Under the lock: the job's buffer and decoder to the spares, its slot free.
void MembersAhead::recycle(Job &job)
{
    if (job.bytes) {
        char **slot = nullptr;
        for (char *&spare : spare_)
            if (!spare && !slot)
                slot = &spare;
        if (slot)
            *slot = job.bytes;
        else
            std::free(job.bytes);
    }
    if (job.inflate)
        for (auto &spare : spare_inflate_)
            if (!spare) {
                spare = std::move(job.inflate);
                break;
            }
    job = Job();
}

char *MembersAhead::buffer(size_t want)
{
    for (char *&spare : spare_)
        if (spare) {
            char *bytes = spare;
            spare = nullptr;
            return bytes;
        }
    return static_cast<char *>(std::malloc(want));
}

void MembersAhead::give_back(char *bytes)
{
    if (!bytes)
        return;
    if (!usable()) {
        if (getpid() == pid_)
            std::free(bytes);
        return;
    }
    Locked locked(&lock_);
    for (char *&spare : spare_)
        if (!spare) {
            spare = bytes;
            return;
        }
    std::free(bytes);
}

void MembersAhead::drop_before(size_t at)
{
    for (unsigned i = 0; i < job_limit_; ++i) {
        Job &job = jobs_[i];
        if (job.state == Job::free || job.start >= at)
            continue;
        if (job.state == Job::running)
            job.dropped = true;
        else if (!job.dropped)
            recycle(job);
    }
}

// Where a member plausibly starts after the one at `after`: where bgzip's
// block size puts it, else the next gzip magic with a sound header.
size_t MembersAhead::next_member_guess(size_t after)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(in_);
    auto sound_at = [&](size_t at) {
        return size_ - at >= sizeof member_magic && std::memcmp(in + at, member_magic, sizeof member_magic) == 0 &&
               read_gzip_header(in + at, size_ - at).status == GzipHeaderStatus::sound;
    };
    const GzipHeader header = read_gzip_header(in + after, size_ - after);
    if (header.bgzip_member_size && header.bgzip_member_size < size_ - after &&
        sound_at(after + header.bgzip_member_size))
        return after + header.bgzip_member_size;
    size_t from = searched_to_ > after + 1 ? searched_to_ : after + 1;
    while (from < size_) {
        const void *hit = memmem(in + from, size_ - from, member_magic, sizeof member_magic);
        if (!hit)
            break;
        const size_t at = static_cast<size_t>(static_cast<const unsigned char *>(hit) - in);
        searched_to_ = at + 1;
        if (sound_at(at))
            return at;
        from = at + 1;
    }
    searched_to_ = size_;
    return no_member;
}

void MembersAhead::find_more(size_t after)
{
    if (guessed_to_ < after)
        guessed_to_ = after;
    for (unsigned i = 0; i < job_limit_; ++i) {
        Job &job = jobs_[i];
        if (job.state != Job::free)
            continue;
        const size_t next = next_member_guess(guessed_to_);
        if (next == no_member)
            break;
        guessed_to_ = next;
        job.state = Job::pending;
        job.start = next;
    }
    pthread_cond_broadcast(&work_ready_);
}

AheadMember MembersAhead::take(size_t at, unsigned wait_ms)
{
    AheadMember taken;
    if (!usable())
        return taken;
    Locked locked(&lock_);
    drop_before(at);
    Job *job = nullptr;
    for (unsigned i = 0; i < job_limit_; ++i)
        if (jobs_[i].state != Job::free && !jobs_[i].dropped && jobs_[i].start == at)
            job = &jobs_[i];
    if (job && job->state == Job::running) {
        const timespec deadline = monotonic_deadline(wait_ms);
        while (job->state == Job::running)
            if (pthread_cond_timedwait(&job_done_, &lock_, &deadline) != 0)
                break;
        if (job->state == Job::running) {
            taken.kind = AheadMember::waiting;
            return taken;
        }
    }
    if (job && job->state == Job::done && !job->failed) {
        taken.kind = AheadMember::decoded;
        taken.bytes = job->bytes;
        taken.size = job->size;
        taken.ended = job->ended;
        taken.end = job->end;
        job->bytes = nullptr;
        if (!job->ended)
            taken.inflate = std::move(job->inflate);
    }
    if (job)
        recycle(*job);   // a guess not yet begun, or failed: the reader's
    find_more(at);
    return taken;
}

}  // namespace decompress_detail
}  // namespace dralvo
