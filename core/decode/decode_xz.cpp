// xz: liblzma, threaded for inputs of several blocks; concatenated streams
// and their padding, as xz reads them. The decoder's memory is capped
// (xz_memory_limit), so a header cannot claim a dictionary of gigabytes.
//
// A file of several blocks (as `xz -T` writes them) is decoded in at most
// xz_max_threads threads, their blocks within xz_memory_limit (liblzma then
// runs fewer, or decodes in the calling thread); where no thread can start,
// the plain decoder takes over from the start, and the output given so far
// is decoded again and dropped. Each block of such a file, up to
// xz_held_block bytes, is held back until its check has passed (HeldOutput):
// the blocks' ends come from the file's index, and the decoder gives bytes
// past a block's end only once that block's check passed. A file of one
// block, or of blocks that do not declare their sizes (concatenated
// streams of single-threaded xz), streams as it is decoded.
#include "decoders.h"

#include <lzma.h>

namespace dralvo {
namespace decompress_detail {
namespace {

// The threaded decoder hands out what its threads have decoded only between
// calls: with all the room at once it would wait for each block in turn.
const size_t xz_window = size_t(1) << 20;
const size_t xz_threaded_input = size_t(1) << 20;
const uint32_t xz_wait_ms = 20;
// Past this, a block streams unchecked, as a file of one block does: `xz -T`
// writes blocks of three dictionaries (24 MiB at the default -6).
const uint64_t xz_held_block = uint64_t(64) << 20;

// Whether the first block's header gives its compressed and uncompressed
// sizes, as multi-threaded encoders write them: liblzma's threaded decoder
// runs only such blocks in threads, so a stream as single-threaded `xz`
// writes it (one block) goes to the plain decoder, without the threaded
// one's output queue and memory.
bool first_block_has_sizes(const char *in, size_t size)
{
    const size_t stream_header = 12;
    if (size < stream_header + 2)
        return false;
    const unsigned char header_size = static_cast<unsigned char>(in[stream_header]);
    const unsigned char flags = static_cast<unsigned char>(in[stream_header + 1]);
    return header_size != 0 && (flags & 0xc0) == 0xc0;   // 0: the index, no block
}

// A stream of liblzma's, ended with it (which joins its threads).
class LzmaStream {
public:
    LzmaStream() : s_(LZMA_STREAM_INIT) {}
    ~LzmaStream() { lzma_end(&s_); }
    LzmaStream(const LzmaStream &) = delete;
    LzmaStream &operator=(const LzmaStream &) = delete;

    lzma_stream &s() { return s_; }
    void reset()
    {
        lzma_end(&s_);
        s_ = LZMA_STREAM_INIT;
    }

private:
    lzma_stream s_;
};

// The content offsets where the blocks of an xz file end, in order.
struct BlockEnds {
    std::unique_ptr<uint64_t[]> at;
    size_t count = 0;
};

// The blocks' ends of [in, in + size), from the indexes of its streams, for
// a file whose blocks give their sizes in their headers (as `xz -T` writes
// them: blocks of a size known before they are decoded). None for a file
// of fewer than two blocks, one larger than xz_held_block, or an index that
// cannot be read (decoding then says what is wrong).
BlockEnds held_block_ends(const char *in, size_t size)
{
    BlockEnds ends;
    if (!first_block_has_sizes(in, size))
        return ends;
    lzma_index *index = nullptr;
    LzmaStream info;
    if (lzma_file_info_decoder(&info.s(), &index, uint64_t(16) << 20, size) != LZMA_OK)
        return ends;
    info.s().next_in = reinterpret_cast<const uint8_t *>(in);
    info.s().avail_in = size;
    lzma_ret status;
    while ((status = lzma_code(&info.s(), LZMA_RUN)) == LZMA_SEEK_NEEDED) {
        // The whole file is given at once, so liblzma seeks within it.
        const uint64_t at = info.s().seek_pos;
        info.s().next_in = reinterpret_cast<const uint8_t *>(in + at);
        info.s().avail_in = size - static_cast<size_t>(at);
    }
    if (status != LZMA_STREAM_END || !index)
        return ends;
    const lzma_vli blocks = lzma_index_block_count(index);
    bool held = blocks >= 2 && blocks < (uint64_t(1) << 20);
    if (held)
        ends.at.reset(new (std::nothrow) uint64_t[blocks]);
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    while (held && ends.at && !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) {
        held = iter.block.uncompressed_size <= xz_held_block;
        ends.at[ends.count++] = iter.block.uncompressed_file_offset + iter.block.uncompressed_size;
    }
    lzma_index_end(index, nullptr);
    if (!held || ends.count < 2)
        return BlockEnds();
    return ends;
}

class XzDecoder final : public StreamDecoder {
public:
    XzDecoder(const char *in, size_t size, const DecompressOptions &options)
        : StreamDecoder(Compression::xz, options), in_(in), size_(size)
    {
    }

    lzma_ret start()
    {
        // Concatenated streams and their padding; fail at the first bad byte
        // rather than after the blocks decoded before it in other threads.
        const uint32_t flags = LZMA_CONCATENATED | LZMA_FAIL_FAST;
        const unsigned asked = options().xz_threads ? options().xz_threads : lzma_cputhreads();
        const unsigned threads = std::min(std::max(1u, asked), xz_max_threads);
        // Threads pay only for input of several blocks, which takes megabytes.
        threaded_ = size_ >= xz_threaded_input && threads > 1 && first_block_has_sizes(in_, size_);
        held_ends_ = held_block_ends(in_, size_);
        if (threaded_) {
            lzma_mt mt;
            std::memset(&mt, 0, sizeof mt);
            mt.flags = flags;
            mt.threads = threads;
            // A call that waits for a block's threads returns after this
            // long, so the cancel hook is asked while a large block decodes.
            mt.timeout = xz_wait_ms;
            // The threads hold blocks of their own: fewer threads past the
            // cap, one thread's need past it refused.
            mt.memlimit_threading = xz_memory_limit;
            mt.memlimit_stop = xz_memory_limit;
            if (lzma_stream_decoder_mt(&stream_.s(), &mt) == LZMA_OK) {
                feed();
                return LZMA_OK;
            }
            stream_.reset();   // no threads to be had: the plain decoder
            threaded_ = false;
        }
        const lzma_ret status = lzma_stream_decoder(&stream_.s(), xz_memory_limit, flags);
        feed();
        return status;
    }

private:
    void feed()
    {
        stream_.s().next_in = reinterpret_cast<const uint8_t *>(in_);
        stream_.s().avail_in = size_;
    }

    // The failure of a status of lzma_code's that is not ok; `memory` for
    // LZMA_MEM_ERROR.
    DecompressResult failure_of(lzma_ret status) const
    {
        const Result result(Compression::xz);
        switch (status) {
        case LZMA_BUF_ERROR:
            return result.truncated();
        case LZMA_MEM_ERROR:
            return result.out_of_memory();
        case LZMA_MEMLIMIT_ERROR:
            return result.window_too_large("more decoder memory", xz_memory_limit);
        case LZMA_FORMAT_ERROR:
            return stream_total_in_ == 0 ? result.corrupt("not in the xz format") : result.trailing_garbage();
        case LZMA_OPTIONS_ERROR:
            return result.corrupt("unsupported options");
        case LZMA_DATA_ERROR:
            return result.corrupt("compressed data is corrupt");
        default:
            return result.corrupt("the decoder failed");
        }
    }

    // One call of liblzma's into [out, out + room): the bytes given, with
    // `*status` its status (LZMA_OK also for a threaded decoder whose wait
    // timed out, or that fell back to the plain one: no bytes then). The
    // bytes it gave again after a fall-back are dropped here.
    size_t code(char *out, size_t room, lzma_ret *status, size_t *work)
    {
        lzma_stream &s = stream_.s();
        const bool skipping = skip_ > 0;
        s.next_out = reinterpret_cast<uint8_t *>(out);
        s.avail_out = skipping ? static_cast<size_t>(std::min<uint64_t>(skip_, room)) : room;
        const size_t offered = s.avail_out, given = s.avail_in;
        *status = lzma_code(&s, LZMA_FINISH);
        const size_t produced = offered - s.avail_out;
        *work = produced + given - s.avail_in;
        stream_total_in_ = s.total_in;
        if (*status == LZMA_MEM_ERROR && threaded_) {
            // A thread could not start (or its block have memory): the plain
            // decoder from the start, dropping what was given already.
            stream_.reset();
            threaded_ = false;
            skip_ = given_;
            *status = lzma_stream_decoder(&stream_.s(), xz_memory_limit, LZMA_CONCATENATED | LZMA_FAIL_FAST);
            feed();
            return 0;
        }
        if (*status == LZMA_BUF_ERROR && s.avail_out == 0)
            *status = LZMA_OK;   // the room was full: no error
        if (skipping) {
            skip_ -= produced;
            if (*status == LZMA_STREAM_END && skip_ > 0)
                *status = LZMA_DATA_ERROR;   // shorter than it was: cannot be
            return 0;
        }
        given_ += produced;
        return produced;
    }

    DecompressResult decode(char *out, size_t capacity, size_t *written, bool *ended) override
    {
        return held_ends_.count ? decode_held(out, capacity, written, ended)
                                : decode_direct(out, capacity, written, ended);
    }

    // Straight into the caller's room.
    DecompressResult decode_direct(char *out, size_t capacity, size_t *written, bool *ended)
    {
        size_t done = 0;
        while (done < capacity) {
            lzma_ret status;
            size_t work;
            const size_t offered = std::min(capacity - done, xz_window);
            const size_t produced = code(out + done, offered, &status, &work);
            done += produced;
            *written = done;
            if (status == LZMA_STREAM_END) {
                *ended = true;
                return Result::ok();
            }
            if (status != LZMA_OK)
                return failure_of(status);
            // Nothing in or out: the threaded decoder's wait timed out.
            if (work == 0 && options().cancel.stop_requested())
                return Result::cancelled();
            if (stop_after(work))
                return Result::cancelled();
        }
        return Result::ok();
    }

    // Through held_: a block's bytes go out once the decoder has given a
    // byte past its end (its check passed), or the content has ended.
    DecompressResult decode_held(char *out, size_t capacity, size_t *written, bool *ended)
    {
        return held_.fill(out, capacity, written, ended, [this] { return decode_into_held(); });
    }

    // One call of liblzma's into held_, up to a byte past the end of the
    // block being decoded, no more.
    DecompressResult decode_into_held()
    {
        size_t room = xz_window;
        const uint64_t *ends = held_ends_.at.get();
        if (next_end_ < held_ends_.count && given_ <= ends[next_end_])
            room = static_cast<size_t>(std::min<uint64_t>(room, ends[next_end_] + 1 - given_));
        if (!held_.reserve(room))
            return Result::out_of_memory();
        lzma_ret status;
        size_t work;
        const size_t produced = code(held_.spare(), room, &status, &work);
        held_.commit(produced);
        if (status == LZMA_STREAM_END) {
            held_.end();
            return Result::ok();
        }
        if (status != LZMA_OK)
            return failure_of(status);
        if (next_end_ < held_ends_.count && given_ > ends[next_end_]) {
            // Past the block's end: its check passed.
            while (next_end_ < held_ends_.count && given_ > ends[next_end_])
                ++next_end_;
            held_.verify_all_but(static_cast<size_t>(given_ - ends[next_end_ - 1]));
        }
        if (work == 0 && options().cancel.stop_requested())
            return Result::cancelled();
        if (stop_after(work))
            return Result::cancelled();
        return Result::ok();
    }

    const char *in_;
    size_t size_;
    LzmaStream stream_;
    bool threaded_ = false;
    uint64_t stream_total_in_ = 0;
    uint64_t given_ = 0;   // content decoded so far (into the room or held_)
    uint64_t skip_ = 0;    // after a fall-back: content to decode again and drop
    // Held back: the blocks' ends, the next one not yet passed.
    BlockEnds held_ends_;
    size_t next_end_ = 0;
    HeldOutput held_;
};

}  // namespace

std::unique_ptr<StreamDecoder> open_xz(const char *in, size_t size, const DecompressOptions &options,
                                       DecompressResult *failure)
{
    const Result result(Compression::xz);
    std::unique_ptr<XzDecoder> decoder(new (std::nothrow) XzDecoder(in, size, options));
    if (!decoder) {
        *failure = result.out_of_memory();
        return nullptr;
    }
    switch (decoder->start()) {
    case LZMA_OK:
        return decoder;
    case LZMA_MEM_ERROR:
        *failure = result.out_of_memory();
        return nullptr;
    default:
        *failure = result.corrupt("the decoder could not start");
        return nullptr;
    }
}

}  // namespace decompress_detail
}  // namespace dralvo
