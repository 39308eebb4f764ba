// bzip2: libbz2, streaming; streams one after the other, as bzip2 reads
// them. A block, the format's window, is at most 900 kB.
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
        const Result result(Compression::bzip2);
        size_t done = 0;
        while (done < capacity) {
            bz_stream &s = stream_.s();
            // Refills only once libbz2 has used up the last piece; avail_in is an unsigned int, so
            // a large input goes in by pieces.
            if (s.avail_in == 0 && fed_ < size_) {
                s.next_in = const_cast<char *>(in_ + fed_);
                s.avail_in = (unsigned)std::min(size_ - fed_, window_limit);
                fed_ += s.avail_in;
            }
            s.next_out = out + done;
            // The cap brings control back to stop_after() below even when the caller's room is
            // huge.
            s.avail_out = (unsigned)std::min(capacity - done, poll_window);
            const unsigned offered = s.avail_out, given = s.avail_in;
            const int status = BZ2_bzDecompress(&s);
            done += offered - s.avail_out;
            *written = done;
            // Counts input as well as output, so a call that reads much and writes nothing still
            // moves the poll on.
            const size_t work = offered - s.avail_out + given - s.avail_in;
            if (status == BZ_STREAM_END) {
                // libbz2 stops at the stream's last byte: with 1000 bytes fed and 200 left in
                // avail_in, the next stream would begin at offset 800.
                const size_t consumed = fed_ - s.avail_in;
                if (consumed == size_) {
                    *ended = true;
                    return result.ok();
                }
                if (!is_bzip2_stream(in_ + consumed, size_ - consumed))
                    return result.trailing_garbage();
                if (!stream_.start())
                    return result.out_of_memory();
                // start() has zeroed avail_in, so stepping back here makes the next turn feed from
                // the new stream's first byte.
                fed_ = consumed;
            } else if (status == BZ_OK) {
                // Spare room with all input used means the stream wants more bytes; when the room
                // is full, libbz2 may still hold output, so that is no sign of truncation.
                if (s.avail_in == 0 && fed_ == size_ && s.avail_out > 0)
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
        // The room filled before the end was seen: fed_ and stream_ keep the place for the next
        // call.
        return result.ok();
    }

    // Not copied: the input must outlive the decoder.
    const char *in_;
    size_t size_;
    size_t fed_ = 0;   // input handed to libbz2 so far
    BzStream stream_;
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
