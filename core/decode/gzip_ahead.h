// The members of a gzip file of many (bgzip's blocks, gzip files
// concatenated), decoded ahead of the one being read by threads of their
// own, so that independent members decode in parallel while the content
// stays in order.
//
// Where the next members start is found from the members themselves: bgzip's
// block size in a header says where the next one is; otherwise the input is
// searched for the start of a member header (1f 8b 08 and a header that reads
// as sound). A position found so is only a guess until the member before it
// is seen to end there: the reader asks for the member at the position it
// knows, and guesses it passes by are dropped unread. A guess that is no
// member fails to decode, or decodes to bytes nobody takes.
//
// Memory is bounded: at most `jobs_ahead(threads)` members are held ahead,
// each with at most `member_bytes` of its content decoded (a longer member
// is given with its decoder, to go on with) and its decoder's state. The
// threads never run the caller's code, nor its cancel hook; they are joined
// by stop() and on destruction, and a child of fork() never touches them (it
// decodes alone).
#ifndef DRALVO_GZIP_AHEAD_H
#define DRALVO_GZIP_AHEAD_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "decode/member_inflate.h"

namespace dralvo {
namespace decompress_detail {

// The content of one member decoded ahead that a job holds at most, and the
// input it reads at most before it hands the member on as it is.
const size_t member_bytes = size_t(1) << 20;
// Members held ahead (decoded, being decoded or waiting for a thread).
constexpr unsigned jobs_ahead(unsigned threads) { return 2 * threads + 2; }
const unsigned max_jobs = jobs_ahead(4);

// What the reader gets for the member it asks for.
struct AheadMember {
    enum Kind {
        none,      // not decoded ahead (or it failed there): the reader decodes it
        waiting,   // a thread is decoding it: ask again
        decoded,   // its first `size` bytes, all of it when `ended`
    } kind = none;
    char *bytes = nullptr;   // to be given back with give_back()
    size_t size = 0;
    bool ended = false;
    size_t end = 0;          // when ended: the input offset after the member
    std::unique_ptr<MemberInflate> inflate;   // when not ended: where it stopped
};

class MembersAhead {
public:
    // Threads over the gzip input [in, in + size), each decoding with the
    // fast inflate (`fast`) or zlib's; null when none can start. Where the
    // input is a file's mapping, `input_lost` is its mark of lost pages
    // (mapping_guard.h): the threads guard their reads with it.
    static std::unique_ptr<MembersAhead> start(const char *in, size_t size, unsigned threads, bool fast,
                                               std::atomic<bool> *input_lost);
    ~MembersAhead();
    MembersAhead(const MembersAhead &) = delete;
    MembersAhead &operator=(const MembersAhead &) = delete;

    // The member that starts at `at` (where the member before it ended, or
    // the first). Everything ahead of `at` is dropped, and more members past
    // it are found. Waits at most `wait_ms` for a thread that decodes it.
    AheadMember take(size_t at, unsigned wait_ms);
    // The bytes of a member taken, once copied out.
    void give_back(char *bytes);
    // Joins the threads for good; take() then gives `none`.
    void stop();

private:
    struct Job;
    MembersAhead(const char *in, size_t size, bool fast, std::atomic<bool> *input_lost);
    static void *thread_main(void *self);
    void work();
    void decode(Job &job);
    bool usable() const;
    void drop_before(size_t at);
    void find_more(size_t after);
    size_t next_member_guess(size_t after);
    void recycle(Job &job);
    char *buffer(size_t want);

    const char *in_;
    size_t size_;
    bool fast_;
    std::atomic<bool> *input_lost_;
    pid_t pid_;
    pthread_mutex_t lock_;
    pthread_cond_t work_ready_;   // threads wait: a job to do, or stop
    pthread_cond_t job_done_;     // the reader waits: a job done
    pthread_t threads_[4];
    unsigned thread_count_ = 0;
    bool stopping_ = false, stopped_ = false;
    std::unique_ptr<Job[]> jobs_;
    unsigned job_limit_ = 0;
    size_t guessed_to_ = 0;   // members are guessed past this offset
    size_t searched_to_ = 0;  // no member header starts before this offset past guessed_to_
    char *spare_[max_jobs + 1] = {};   // buffers given back, to reuse
    std::unique_ptr<MemberInflate> spare_inflate_[max_jobs];
};

}  // namespace decompress_detail
}  // namespace dralvo

#endif
