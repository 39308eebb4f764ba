// xz: liblzma, threaded for inputs of several blocks; concatenated streams
// and their padding, as xz reads them. The decoder's memory is capped
// (xz_memory_limit), so a header cannot claim a dictionary of gigabytes.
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

private:
    lzma_stream s_;
};

class XzDecoder final : public StreamDecoder {
public:
    XzDecoder(const char *in, size_t size, const DecompressOptions &options)
        : StreamDecoder(Compression::xz, options), in_(in)
    {
        stream_.s().next_in = reinterpret_cast<const uint8_t *>(in);
        stream_.s().avail_in = size;
    }

    lzma_ret start(size_t size)
    {
        lzma_mt mt;
        std::memset(&mt, 0, sizeof mt);
        // Concatenated streams and their padding; fail at the first bad byte
        // rather than after the blocks decoded before it in other threads.
        mt.flags = LZMA_CONCATENATED | LZMA_FAIL_FAST;
        const unsigned threads = options().xz_threads;
        mt.threads = threads ? threads : std::max(1u, lzma_cputhreads());
        // A call that waits for a block's threads returns after this long,
        // so the cancel hook is asked while a large block decodes.
        mt.timeout = xz_wait_ms;
        // The threads hold blocks of their own: fewer threads when that would
        // pass a quarter of the memory (liblzma's advice); one thread's need
        // past the cap is refused.
        mt.memlimit_threading = std::max<uint64_t>(lzma_physmem() / 4, uint64_t(64) << 20);
        mt.memlimit_stop = xz_memory_limit;
        // Threads pay only for input of several blocks, which takes megabytes.
        const bool threaded = size >= xz_threaded_input && mt.threads > 1 &&
                              first_block_has_sizes(in_, size);
        return threaded ? lzma_stream_decoder_mt(&stream_.s(), &mt)
                        : lzma_stream_decoder(&stream_.s(), xz_memory_limit, mt.flags);
    }

private:
    DecompressResult decode(char *out, size_t capacity, size_t *written, bool *ended) override
    {
        const Result result(Compression::xz);
        lzma_stream &s = stream_.s();
        size_t done = 0;
        while (done < capacity) {
            s.next_out = reinterpret_cast<uint8_t *>(out + done);
            s.avail_out = std::min(capacity - done, xz_window);
            const size_t offered = s.avail_out, given = s.avail_in;
            const lzma_ret status = lzma_code(&s, LZMA_FINISH);
            done += offered - s.avail_out;
            *written = done;
            switch (status) {
            case LZMA_STREAM_END:
                *ended = true;
                return result.ok();
            case LZMA_OK:
                // Nothing in or out: the threaded decoder's wait timed out.
                if (s.avail_out == offered && s.avail_in == given && options().cancel.stop_requested())
                    return result.cancelled();
                break;
            case LZMA_BUF_ERROR:
                if (s.avail_out == 0)
                    break;
                return result.truncated();
            case LZMA_MEM_ERROR:
                return result.out_of_memory();
            case LZMA_MEMLIMIT_ERROR:
                return result.window_too_large("more decoder memory", xz_memory_limit);
            case LZMA_FORMAT_ERROR:
                return s.total_in == 0 ? result.corrupt("not in the xz format") : result.trailing_garbage();
            case LZMA_OPTIONS_ERROR:
                return result.corrupt("unsupported options");
            case LZMA_DATA_ERROR:
                return result.corrupt("compressed data is corrupt");
            default:
                return result.corrupt("the decoder failed");
            }
            if (stop_after(offered - s.avail_out + given - s.avail_in))
                return result.cancelled();
        }
        return result.ok();
    }

    const char *in_;
    LzmaStream stream_;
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
    switch (decoder->start(size)) {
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
