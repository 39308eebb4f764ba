// gzip: members one after the other, as gzip reads them, each streamed
// through the fast inflate (ISA-L's, where the build has it) or zlib's. A
// member the fast one fails on is decoded again by zlib from its start, so
// that the message, and the bytes before the fault, are zlib's; a header
// zlib would refuse goes to zlib at once. In a file of many members, the
// members past the one being read are decoded ahead by threads
// (gzip_ahead.h). Header fields and bytes after the last member are no
// content: they are refused when they hold PGP armour (outside_armour.h).
#include "decoders.h"

#include <sched.h>

#include "decode/gzip_ahead.h"
#include "decode/gzip_header.h"
#include "decode/member_inflate.h"
#include "decode/outside_armour.h"

namespace dralvo {
namespace decompress_detail {
// The last member's length field: the whole content's size, modulo 4 GiB,
// when there is one member.
size_t gzip_size_hint(const char *in, size_t size)
{
    if (size < 18)
        return 0;
    const unsigned char *t = reinterpret_cast<const unsigned char *>(in + size - 4);
    const size_t length = size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
    // Deflate expands at most 1032 times: more is a false length.
    return size <= SIZE_MAX / 1032 && length > size * 1032 ? 0 : length;
}

namespace {

// How long the reader waits for a thread decoding the member it needs
// before it asks the cancel hook again.
const unsigned ahead_wait_ms = 20;

unsigned processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return 1;
}

class GzipMembers final : public StreamDecoder {
public:
    GzipMembers(const char *in, size_t size, const DecompressOptions &options)
        : StreamDecoder(Compression::gzip, options), in_(in), size_(size),
          fast_wanted_(options.gzip == GzipDecoder::fast && fast_inflate_built())
    {
        const unsigned threads = options.gzip_threads;
        threads_ = threads ? threads : std::min(processors(), max_gzip_threads);
        threads_ = std::min(threads_, max_gzip_threads);
    }

    void stop_helpers() override
    {
        if (ahead_)
            ahead_->stop();
    }

private:
    enum class Phase { member_start, inflating, copying };

    DecompressResult decode(char *out, size_t capacity, size_t *written, bool *ended) override
    {
        const Result result(Compression::gzip);
        const uint64_t room_start = produced();   // the content offset of out[0]
        size_t done = 0;
        while (done < capacity) {
            size_t work = 0;
            switch (phase_) {
            case Phase::member_start: {
                if (pos_ == size_ && pos_ > 0) {
                    *ended = true;
                    return result.ok();
                }
                DecompressResult failure;
                if (!begin_member(room_start + done, &failure))
                    return failure;
                continue;
            }
            case Phase::copying: {
                const size_t n = std::min(taken_.size - copied_, capacity - done);
                std::memcpy(out + done, taken_.bytes + copied_, n);
                copied_ += n;
                done += n;
                *written = done;
                if (copied_ == taken_.size)
                    end_copy();
                work = n;
                break;
            }
            case Phase::inflating: {
                InflateStep step;
                const size_t before = inflate_->consumed();
                if (skip_ > 0) {
                    // zlib again over what was handed out already.
                    step = inflate_->step(scratch_, std::min<uint64_t>(skip_, sizeof scratch_));
                    skip_ -= step.written;
                } else {
                    step = inflate_->step(out + done, std::min(capacity - done, poll_window));
                    done += step.written;
                    *written = done;
                }
                work = step.written + (inflate_->consumed() - before);
                switch (step.status) {
                case InflateStatus::more:
                    break;
                case InflateStatus::member_end:
                    if (skip_ > 0)   // zlib's member is shorter than what was handed out
                        return result.corrupt("the member ends before the bytes already decoded");
                    pos_ = member_ + inflate_->consumed();
                    ++members_ended_;
                    handed_.reset();
                    phase_ = Phase::member_start;
                    break;
                case InflateStatus::out_of_memory:
                    return Result::out_of_memory();
                case InflateStatus::truncated:
                case InflateStatus::failed:
                    if (inflate_ != zlib_.get()) {
                        if (!decode_again_with_zlib(room_start, &done))
                            return Result::out_of_memory();
                        *written = done;
                        continue;
                    }
                    return step.status == InflateStatus::truncated ? result.truncated()
                                                                    : result.corrupt(inflate_->message());
                }
                break;
            }
            }
            if (stop_after(work))
                return Result::cancelled();
        }
        // The room is full: a member that ended exactly there may be the last.
        if (phase_ == Phase::member_start && pos_ == size_)
            *ended = true;
        return result.ok();
    }

    // The member at pos_: its header's fields looked at, then its content
    // taken from the threads that decoded it ahead, or its decoding begun.
    // False with `*failure` set; true also when it is to be asked for again.
    bool begin_member(uint64_t content_offset, DecompressResult *failure)
    {
        const Result result(Compression::gzip);
        if (!starts_with(in_ + pos_, size_ - pos_, gzip_magic)) {
            if (!armour_outside(Compression::gzip, in_, pos_, size_ - pos_, "the bytes after the last member",
                                failure))
                *failure = result.trailing_garbage();
            return false;
        }
        const unsigned char *member = reinterpret_cast<const unsigned char *>(in_ + pos_);
        const GzipHeader header = read_gzip_header(member, size_ - pos_);
        for (unsigned i = 0; i < header.field_count; ++i) {
            const GzipHeaderField &field = header.fields[i];
            if (armour_outside(Compression::gzip, in_, pos_ + field.offset, field.size, field.name, failure))
                return false;
        }
        member_ = pos_;
        member_content_ = content_offset;
        if (start_ahead(header)) {
            AheadMember taken = ahead_->take(pos_, ahead_wait_ms);
            if (taken.kind == AheadMember::waiting) {
                if (options().cancel.stop_requested()) {
                    *failure = Result::cancelled();
                    return false;
                }
                return true;
            }
            if (taken.kind == AheadMember::decoded) {
                taken_ = std::move(taken);
                copied_ = 0;
                phase_ = Phase::copying;
                if (taken_.size == 0)
                    end_copy();
                return true;
            }
        }
        // A header zlib would refuse goes to zlib, which names the fault.
        const bool fast = fast_wanted_ && header.status == GzipHeaderStatus::sound;
        std::unique_ptr<MemberInflate> &inflate = fast ? fast_ : zlib_;
        if (!inflate)
            inflate = fast ? new_fast_inflate() : new_zlib_inflate();
        if (!inflate || !inflate->start(member, size_ - pos_, header.size)) {
            *failure = Result::out_of_memory();
            return false;
        }
        inflate_ = inflate.get();
        skip_ = 0;
        phase_ = Phase::inflating;
        return true;
    }

    // Threads for the members ahead, once the file shows it has many: a
    // bgzip header, or a first member that ended before the input does.
    bool start_ahead(const GzipHeader &header)
    {
        if (!ahead_ && !ahead_tried_ && threads_ > 1 && (header.bgzip_member_size || members_ended_ > 0)) {
            ahead_tried_ = true;
            if (size_ - pos_ >= options().gzip_ahead_input)
                ahead_ = MembersAhead::start(in_, size_, threads_, fast_wanted_, options().input_lost);
        }
        return ahead_ != nullptr;
    }

    // The member taken from the threads is copied out: it ended, or goes on
    // with the decoder they began it with.
    void end_copy()
    {
        ahead_->give_back(taken_.bytes);
        taken_.bytes = nullptr;
        if (taken_.ended) {
            pos_ = taken_.end;
            ++members_ended_;
            phase_ = Phase::member_start;
            return;
        }
        handed_ = std::move(taken_.inflate);
        inflate_ = handed_.get();
        skip_ = 0;
        phase_ = Phase::inflating;
    }

    // The fast inflate failed on the member: zlib decodes it again from its
    // start. The bytes of it already handed out (before this room) are
    // decoded again and dropped; those in this room are written again.
    bool decode_again_with_zlib(uint64_t room_start, size_t *done)
    {
        if (!zlib_)
            zlib_ = new_zlib_inflate();
        if (!zlib_ || !zlib_->start(reinterpret_cast<const unsigned char *>(in_ + member_), size_ - member_, 0))
            return false;
        inflate_ = zlib_.get();
        handed_.reset();
        if (member_content_ >= room_start) {
            *done = static_cast<size_t>(member_content_ - room_start);
            skip_ = 0;
        } else {
            *done = 0;
            skip_ = room_start - member_content_;
        }
        return true;
    }

    const char *in_;
    size_t size_;
    bool fast_wanted_;
    unsigned threads_ = 1;
    Phase phase_ = Phase::member_start;
    size_t pos_ = 0;               // at a member's start: its first byte
    size_t member_ = 0;            // the member being decoded
    uint64_t member_content_ = 0;  // the content offset of its first byte
    uint64_t members_ended_ = 0;
    uint64_t skip_ = 0;            // zlib's bytes to drop before writing again
    MemberInflate *inflate_ = nullptr;   // fast_, zlib_ or handed_
    std::unique_ptr<MemberInflate> fast_, zlib_, handed_;
    std::unique_ptr<MembersAhead> ahead_;
    bool ahead_tried_ = false;
    AheadMember taken_;
    size_t copied_ = 0;
    char scratch_[16 << 10];
};

}  // namespace

std::unique_ptr<StreamDecoder> open_gzip(const char *in, size_t size, const DecompressOptions &options,
                                         DecompressResult *failure)
{
    std::unique_ptr<StreamDecoder> decoder(new (std::nothrow) GzipMembers(in, size, options));
    if (!decoder)
        *failure = Result::out_of_memory();
    return decoder;
}

}  // namespace decompress_detail
}  // namespace dralvo
