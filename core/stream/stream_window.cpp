#include "stream/stream_window.h"

#include <algorithm>
#include <cstring>

#include "stream/newline_count.h"

namespace dralvo {

namespace {

// The carry takes at least this much of a chunk at a time: the rest of a
// stanza of the usual size (a few hundred bytes to a few kilobytes) in one go.
const size_t least_carry_share = size_t(16) << 10;
// The most carry kept for the next stanza that spans chunks.
const size_t kept_carry = size_t(4) << 20;

}  // namespace

StreamWindow::~StreamWindow()
{
    // The chunks go back before the stream, which joins its thread.
    if (chunk_)
        stream_->release(chunk_);
    if (pending_)
        stream_->release(pending_);
}

void StreamWindow::read_chunk(Chunk *chunk, const char *at)
{
    chunk_ = chunk;
    in_carry_ = false;
    begin_ = chunk->data;
    end_ = chunk->data + chunk->size;
    pos_ = at;
    offset_ = chunk->offset;
}

void StreamWindow::read_carry(uint64_t pos_offset)
{
    in_carry_ = true;
    begin_ = carry_.data();
    end_ = carry_.data() + carry_.size();
    pos_ = begin_ + (pos_offset - offset_);
}

void StreamWindow::advance_to(const char *next)
{
    pos_ = next;
    if (!in_carry_ || !pending_)
        return;
    // Past the stanza that needed the carry: back to reading the chunk its
    // last bytes come from, in place.
    const char *from_pending = end_ - pending_used_;
    if (next < from_pending)
        return;
    Chunk *chunk = pending_;
    pending_ = nullptr;
    read_chunk(chunk, chunk->data + (next - from_pending));
    // A carry grown for a huge stanza is given back: the stanzas after it
    // need a few kilobytes of it at a time.
    if (carry_.capacity() > kept_carry)
        carry_.reset();
    else
        carry_.clear();
}

WindowStatus StreamWindow::next_chunk(unsigned wait_ms, const CancelHook &cancel, Chunk **chunk)
{
    const Next n = stream_->next(wait_ms, cancel);
    *chunk = n.chunk;
    switch (n.status) {
    case NextStatus::chunk: return WindowStatus::ready;
    case NextStatus::ended: return WindowStatus::ended;
    case NextStatus::failed: return WindowStatus::failed;
    case NextStatus::timeout: return WindowStatus::timeout;
    case NextStatus::cancelled: break;
    }
    return WindowStatus::cancelled;
}

WindowStatus StreamWindow::extend(unsigned wait_ms, const CancelHook &cancel)
{
    if (final_)
        return WindowStatus::ended;
    if (!in_carry_ && pos_ == end_) {
        // Nothing of the window left to keep: the next chunk is the window.
        Chunk *next = nullptr;
        const WindowStatus status = next_chunk(wait_ms, cancel, &next);
        if (status == WindowStatus::ended)
            final_ = true;
        if (status != WindowStatus::ready)
            return status;
        if (chunk_)
            stream_->release(chunk_);
        read_chunk(next, next->data);
        return WindowStatus::ready;
    }
    if (!in_carry_) {
        // The stanza's first part, from the chunk, starts the carry.
        const size_t tail = static_cast<size_t>(end_ - pos_);
        carry_.clear();
        if (!carry_.reserve_spare(std::max(2 * tail, tail + least_carry_share)))
            return WindowStatus::out_of_memory;
        std::memcpy(carry_.spare(), pos_, tail);
        carry_.commit(tail);
        tail_newlines_ = count_newlines(pos_, end_);
        carry_lines_known_ = false;
        const uint64_t at = position();
        stream_->release(chunk_);
        chunk_ = nullptr;
        offset_ = at;
        read_carry(at);
    }
    return grow_carry(wait_ms, cancel);
}

WindowStatus StreamWindow::grow_carry(unsigned wait_ms, const CancelHook &cancel)
{
    const uint64_t at = position();
    if (!pending_ || pending_used_ == pending_->size) {
        Chunk *next = nullptr;
        const WindowStatus status = next_chunk(wait_ms, cancel, &next);
        if (status == WindowStatus::ended) {
            final_ = true;
            if (!carry_lines_known_) {
                carry_lines_ = stream_->content_lines() - tail_newlines_;
                carry_lines_known_ = true;
            }
        }
        if (status != WindowStatus::ready)
            return status;
        if (pending_)
            stream_->release(pending_);
        pending_ = next;
        pending_used_ = 0;
        if (!carry_lines_known_) {
            carry_lines_ = next->lines_before - tail_newlines_;
            carry_lines_known_ = true;
        }
    }
    // Stanzas already read from the carry's front are dropped once they are
    // half of it, so the carry holds little more than the stanza at hand.
    const size_t consumed = static_cast<size_t>(at - offset_);
    if (consumed > 0 && consumed >= carry_.size() / 2) {
        carry_lines_ += count_newlines(carry_.data(), carry_.data() + consumed);
        std::memmove(carry_.data(), carry_.data() + consumed, carry_.size() - consumed);
        carry_.clear();
        carry_.commit(static_cast<size_t>(end_ - pos_));
        offset_ = at;
    }
    const size_t live = carry_.size() - static_cast<size_t>(at - offset_);
    const size_t share = std::min(pending_->size - pending_used_, std::max(live, least_carry_share));
    if (!carry_.reserve_spare(share))
        return WindowStatus::out_of_memory;
    std::memcpy(carry_.spare(), pending_->data + pending_used_, share);
    carry_.commit(share);
    pending_used_ += share;
    read_carry(at);
    return WindowStatus::ready;
}

uint64_t StreamWindow::lines_before(const char *at) const
{
    const uint64_t before = in_carry_ ? carry_lines_ : chunk_ ? chunk_->lines_before : 0;
    return before + count_newlines(begin_, at);
}

}  // namespace dralvo
