// bzip2: libbz2, streaming; streams one after the other, as bzip2 reads
// them. A block, the format's window, is at most 900 kB before its run
// lengths are expanded (45 MB after, for a block of runs), and each block is
// held back until its CRC has passed (HeldOutput): a corrupt block is the
// CRC error before any of its bytes is read.
//
// libbz2 reads a block's input whole before it gives any of its output,
// and checks the block's CRC once the last byte is out: so a call with no
// input gives the rest of the block at hand and stops, with room left,
// exactly when that block has passed. Each block is drawn out that way: a
// call with the input and room for one byte (the next block read, its first
// byte out), then calls without input until one leaves room.
#include "decoders.h"

#include <bzlib.h>

namespace dralvo {
namespace decompress_detail {
namespace {

// A decompression stream of libbz2's, ended with it.
class BzStream {
public:
    // The null allocator fields this leaves make libbz2 use malloc and free.
    BzStream() { std::memset(&s_, 0, sizeof s_); }
    ~BzStream() { end(); }
    BzStream(const BzStream &) = delete;
    BzStream &operator=(const BzStream &) = delete;

    // Serves the first stream and each later one: any state still open is freed first, and the
    // input and output fields are zeroed, so the caller must set them again.
    bool start()
    {
        end();
        started_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
        return started_;
    }
    bz_stream &s() { return s_; }

private:
    void end()
    {
        if (started_)
            BZ2_bzDecompressEnd(&s_);
        std::memset(&s_, 0, sizeof s_);
        started_ = false;
    }

    bz_stream s_;
    bool started_ = false;
};

class Bzip2Decoder final : public StreamDecoder {
public:
    Bzip2Decoder(const char *in, size_t size, const DecompressOptions &options)
        : StreamDecoder(Compression::bzip2, options), in_(in), size_(size)
    {
    }

    bool start() { return stream_.start(); }

private:
    DecompressResult decode(char *out, size_t capacity, size_t *written, bool *ended) override
    {
        return held_.fill(out, capacity, written, ended, [this] { return next_block(); });
    }

    // Decodes the next block into held_ until its CRC has passed (or the
    // last stream has ended), polling the cancel hook between calls.
    DecompressResult next_block()
    {
        const Result result(Compression::bzip2);
        bz_stream &s = stream_.s();
        for (;;) {
            size_t room = 1;   // with input: the next block read, one byte of it out
            if (draining_) {
                room = poll_window;   // without: the rest of that block
            } else if (s.avail_in == 0 && fed_ < size_) {
                s.next_in = const_cast<char *>(in_ + fed_);
                s.avail_in = (unsigned)std::min(size_ - fed_, window_limit);
                fed_ += s.avail_in;
            }
            if (!held_.reserve(room))
                return Result::out_of_memory();
            const unsigned withheld = draining_ ? s.avail_in : 0;
            s.avail_in -= withheld;
            s.next_out = held_.spare();
            s.avail_out = (unsigned)std::min(held_.spare_size(), poll_window);
            if (!draining_)
                s.avail_out = 1;
            const unsigned offered = s.avail_out, given = s.avail_in;
            const int status = BZ2_bzDecompress(&s);
            s.avail_in += withheld;
            const size_t out = offered - s.avail_out;
            held_.commit(out);
            const size_t work = out + given - (s.avail_in - withheld);
            if (status == BZ_STREAM_END) {
                held_.verify_all();
                draining_ = false;
                const size_t consumed = fed_ - s.avail_in;
                if (consumed == size_) {
                    held_.end();
                    return result.ok();
                }
                if (!is_bzip2_stream(in_ + consumed, size_ - consumed))
                    return result.trailing_garbage();
                if (!stream_.start())
                    return result.out_of_memory();
                fed_ = consumed;
                if (held_.has_verified())
                    return result.ok();
            } else if (status == BZ_OK) {
                if (draining_ && s.avail_out > 0) {
                    draining_ = false;   // the block is out, and its CRC has passed
                    held_.verify_all();
                    return result.ok();
                }
                if (!draining_ && out > 0)
                    draining_ = true;
                else if (!draining_ && s.avail_in == 0 && fed_ == size_)
                    return result.truncated();
            } else {
                switch (status) {
                case BZ_MEM_ERROR:
                    return result.out_of_memory();
                case BZ_DATA_ERROR_MAGIC:
                    return result.corrupt("bad magic number");
                case BZ_DATA_ERROR:
                    return result.corrupt("data integrity (CRC) error");
                default:
                    return result.corrupt("the decoder failed");
                }
            }
            if (stop_after(work))
                return result.cancelled();
        }
    }

    const char *in_;
    size_t size_;
    size_t fed_ = 0;   // input handed to libbz2 so far
    BzStream stream_;
    HeldOutput held_;
    bool draining_ = false;   // a block's first byte is out: the rest comes without input
};

}  // namespace

// Gives a decoder ready for its first decode, or null with *failure set; *failure is untouched on
// success.
std::unique_ptr<StreamDecoder> open_bzip2(const char *in, size_t size, const DecompressOptions &options,
                                          DecompressResult *failure)
{
    std::unique_ptr<Bzip2Decoder> decoder(new (std::nothrow) Bzip2Decoder(in, size, options));
    if (!decoder || !decoder->start()) {
        *failure = Result::out_of_memory();
        return nullptr;
    }
    return decoder;
}

}  // namespace decompress_detail
}  // namespace dralvo
