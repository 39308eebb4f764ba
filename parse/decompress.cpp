#include "decompress.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <bzlib.h>
#include <libdeflate.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace dralvo {

namespace {

const unsigned char gzip_magic[] = {0x1f, 0x8b};
const unsigned char xz_magic[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
const unsigned char zstd_magic[] = {0x28, 0xb5, 0x2f, 0xfd};
const unsigned char lz4_magic[] = {0x04, 0x22, 0x4d, 0x18};
// bzip2: "BZh", the block size digit, then the magic of a first block or of
// the end of an empty stream. Six bytes after the text "BZh9" make a file
// that starts with a field named so read as the text it is.
const unsigned char bzip2_block_magic[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
const unsigned char bzip2_end_magic[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

template <size_t N>
bool starts_with(const char *data, size_t size, const unsigned char (&magic)[N])
{
    return size >= N && std::memcmp(data, magic, N) == 0;
}

bool is_bzip2_stream(const char *data, size_t size)
{
    if (size < 10 || std::memcmp(data, "BZh", 3) != 0 || data[3] < '1' || data[3] > '9')
        return false;
    return std::memcmp(data + 4, bzip2_block_magic, 6) == 0 ||
           std::memcmp(data + 4, bzip2_end_magic, 6) == 0;
}

// What a decoder's output buffer is first given when the format declares no
// size: compressed Packages files hold four to eight times their size, and
// the buffer doubles (without copying) while that is too little.
size_t first_guess(size_t compressed)
{
    const size_t floor = size_t(1) << 16;
    return compressed > SIZE_MAX / 4 ? SIZE_MAX / 4 : std::max(floor, compressed * 4);
}

// Reserves room for a size the data declares, or for the guess when the
// data declares none or the declared room cannot be had: a declared size is
// a hint, and may be false.
bool reserve_hint(OwnedBuffer &out, size_t declared, size_t compressed)
{
    return (declared && out.reserve_spare(declared)) || out.reserve_spare(first_guess(compressed));
}

// Room for the next call of a streaming decoder: at least one more byte
// than there is, which doubles the buffer.
bool make_room(OwnedBuffer &out)
{
    return out.spare_size() > 0 || out.reserve_spare(1);
}

// Streaming decoders count in 32-bit lengths: longer inputs and outputs go
// to them in windows of this size.
const size_t window_limit = size_t(1) << 30;

class Result {
public:
    explicit Result(Compression format) : format_(compression_name(format)) {}

    DecompressResult ok() const { return {DecompressStatus::ok, {0}}; }
    DecompressResult out_of_memory() const { return {DecompressStatus::out_of_memory, {0}}; }
    DecompressResult truncated() const
    {
        DecompressResult r{DecompressStatus::corrupt, {0}};
        std::snprintf(r.message, sizeof r.message, "Truncated %s data", format_);
        return r;
    }
    DecompressResult corrupt(const char *what) const
    {
        DecompressResult r{DecompressStatus::corrupt, {0}};
        std::snprintf(r.message, sizeof r.message, "Corrupt %s data: %s", format_, what);
        return r;
    }
    DecompressResult trailing_garbage() const { return corrupt("trailing garbage after the data"); }

private:
    const char *format_;
};

// ---- gzip ----------------------------------------------------------------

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

DecompressResult gunzip_zlib(const char *in, size_t size, OwnedBuffer &out)
{
    const Result result(Compression::gzip);
    if (!reserve_hint(out, gzip_size_hint(in, size), size))
        return result.out_of_memory();
    z_stream z;
    std::memset(&z, 0, sizeof z);
    // 16 + MAX_WBITS: the gzip wrapper, with its CRC-32 and length checked.
    switch (inflateInit2(&z, 16 + MAX_WBITS)) {
    case Z_OK:
        break;
    case Z_MEM_ERROR:
        return result.out_of_memory();
    default:
        return result.corrupt("the decoder could not start");
    }
    DecompressResult r = result.ok();
    size_t pos = 0;
    for (;;) {
        if (z.avail_in == 0) {
            z.next_in = (Bytef *)(in + pos);
            z.avail_in = (uInt)std::min(size - pos, window_limit);
            pos += z.avail_in;
        }
        if (!make_room(out)) {
            r = result.out_of_memory();
            break;
        }
        z.next_out = (Bytef *)out.spare();
        z.avail_out = (uInt)std::min(out.spare_size(), window_limit);
        const uInt offered = z.avail_out;
        const int status = inflate(&z, Z_NO_FLUSH);
        out.commit(offered - z.avail_out);
        if (status == Z_STREAM_END) {
            const size_t consumed = pos - z.avail_in;
            if (consumed == size)
                break;
            if (!starts_with(in + consumed, size - consumed, gzip_magic)) {
                r = result.trailing_garbage();
                break;
            }
            inflateReset(&z);
            continue;
        }
        if (status == Z_OK || status == Z_BUF_ERROR) {
            // Room left and no input left: the member goes on past the end.
            if (z.avail_in == 0 && pos == size && z.avail_out > 0) {
                r = result.truncated();
                break;
            }
            continue;
        }
        if (status == Z_MEM_ERROR)
            r = result.out_of_memory();
        else
            r = result.corrupt(z.msg ? z.msg : "invalid data");
        break;
    }
    inflateEnd(&z);
    return r;
}

DecompressResult gunzip_libdeflate(const char *in, size_t size, OwnedBuffer &out)
{
    const Result result(Compression::gzip);
    if (!reserve_hint(out, gzip_size_hint(in, size), size))
        return result.out_of_memory();
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (!d)
        return result.out_of_memory();
    DecompressResult r = result.ok();
    size_t pos = 0;
    while (pos < size) {
        if (!starts_with(in + pos, size - pos, gzip_magic)) {
            r = result.trailing_garbage();
            break;
        }
        size_t in_used = 0, out_used = 0;
        const libdeflate_result status = libdeflate_gzip_decompress_ex(
            d, in + pos, size - pos, out.spare(), out.spare_size(), &in_used, &out_used);
        if (status == LIBDEFLATE_SUCCESS) {
            out.commit(out_used);
            pos += in_used;
            continue;
        }
        if (status == LIBDEFLATE_INSUFFICIENT_SPACE) {
            // The member starts again in a buffer twice the size: a hint
            // that was too small costs at most as much again.
            if (!out.reserve_spare(out.spare_size() + 1)) {
                r = result.out_of_memory();
                break;
            }
            continue;
        }
        // libdeflate tells bad data from nothing else: zlib reads the rest
        // again and says what is wrong.
        libdeflate_free_decompressor(d);
        return gunzip_zlib(in + pos, size - pos, out);
    }
    libdeflate_free_decompressor(d);
    return r;
}

// ---- xz ------------------------------------------------------------------

// The threaded decoder hands out what its threads have decoded only between
// calls: with all the room at once it would wait for each block in turn.
const size_t xz_window = size_t(1) << 20;
const size_t xz_threaded_input = size_t(1) << 20;

DecompressResult unxz(const char *in, size_t size, OwnedBuffer &out, unsigned threads)
{
    const Result result(Compression::xz);
    lzma_mt mt;
    std::memset(&mt, 0, sizeof mt);
    // Concatenated streams and their padding; fail at the first bad byte
    // rather than after the blocks decoded before it in other threads.
    mt.flags = LZMA_CONCATENATED | LZMA_FAIL_FAST;
    mt.threads = threads ? threads : std::max(1u, lzma_cputhreads());
    mt.timeout = 0;
    // The threads hold blocks of their own: fewer threads when that would
    // pass a quarter of the memory (liblzma's advice), never a refusal.
    mt.memlimit_threading = std::max<uint64_t>(lzma_physmem() / 4, uint64_t(64) << 20);
    mt.memlimit_stop = UINT64_MAX;
    lzma_stream s = LZMA_STREAM_INIT;
    // Threads pay only for input of several blocks, which takes megabytes.
    const bool threaded = size >= xz_threaded_input;
    switch (threaded ? lzma_stream_decoder_mt(&s, &mt)
                     : lzma_stream_decoder(&s, UINT64_MAX, mt.flags)) {
    case LZMA_OK:
        break;
    case LZMA_MEM_ERROR:
        return result.out_of_memory();
    default:
        return result.corrupt("the decoder could not start");
    }
    if (!reserve_hint(out, 0, size)) {
        lzma_end(&s);
        return result.out_of_memory();
    }
    s.next_in = reinterpret_cast<const uint8_t *>(in);
    s.avail_in = size;
    DecompressResult r = result.ok();
    for (;;) {
        if (!make_room(out)) {
            r = result.out_of_memory();
            break;
        }
        s.next_out = reinterpret_cast<uint8_t *>(out.spare());
        s.avail_out = std::min(out.spare_size(), xz_window);
        const size_t offered = s.avail_out;
        const lzma_ret status = lzma_code(&s, LZMA_FINISH);
        out.commit(offered - s.avail_out);
        if (status == LZMA_STREAM_END)
            break;
        if (status == LZMA_OK)
            continue;
        if (status == LZMA_BUF_ERROR && s.avail_out == 0)
            continue;
        switch (status) {
        case LZMA_BUF_ERROR:
            r = result.truncated();
            break;
        case LZMA_MEM_ERROR:
        case LZMA_MEMLIMIT_ERROR:
            r = result.out_of_memory();
            break;
        case LZMA_FORMAT_ERROR:
            r = s.total_in == 0 ? result.corrupt("not in the xz format") : result.trailing_garbage();
            break;
        case LZMA_OPTIONS_ERROR:
            r = result.corrupt("unsupported options");
            break;
        case LZMA_DATA_ERROR:
            r = result.corrupt("compressed data is corrupt");
            break;
        default:
            r = result.corrupt("the decoder failed");
            break;
        }
        break;
    }
    lzma_end(&s);
    return r;
}

// ---- zstd ----------------------------------------------------------------

// The sum of the sizes the frames declare, or 0 when one does not.
size_t zstd_declared_size(const char *in, size_t size)
{
    size_t total = 0;
    while (size > 0) {
        const unsigned long long content = ZSTD_getFrameContentSize(in, size);
        const size_t frame = ZSTD_findFrameCompressedSize(in, size);
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
            ZSTD_isError(frame) || content > SIZE_MAX - total)
            return 0;
        total += static_cast<size_t>(content);
        in += frame;
        size -= frame;
    }
    return total;
}

DecompressResult zstd_failure(const Result &result, size_t code)
{
    switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_memory_allocation:
        return result.out_of_memory();
    case ZSTD_error_srcSize_wrong:
        return result.truncated();
    default:
        return result.corrupt(ZSTD_getErrorName(code));
    }
}

DecompressResult unzstd(const char *in, size_t size, OwnedBuffer &out)
{
    const Result result(Compression::zstd);
    ZSTD_DCtx *d = ZSTD_createDCtx();
    if (!d)
        return result.out_of_memory();
    DecompressResult r = result.ok();
    // Frames that declare their sizes decode in one call; the declared sum is
    // a hint only, and a buffer it does not fit falls back to streaming.
    const size_t declared = zstd_declared_size(in, size);
    if (declared > 0 && out.reserve_spare(declared)) {
        const size_t written = ZSTD_decompressDCtx(d, out.spare(), out.spare_size(), in, size);
        if (!ZSTD_isError(written)) {
            out.commit(written);
            ZSTD_freeDCtx(d);
            return r;
        }
        if (ZSTD_getErrorCode(written) != ZSTD_error_dstSize_tooSmall) {
            ZSTD_freeDCtx(d);
            return zstd_failure(result, written);
        }
        ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
    }
    if (!reserve_hint(out, 0, size)) {
        ZSTD_freeDCtx(d);
        return result.out_of_memory();
    }
    ZSTD_inBuffer input = {in, size, 0};
    for (;;) {
        if (!make_room(out)) {
            r = result.out_of_memory();
            break;
        }
        ZSTD_outBuffer output = {out.spare(), out.spare_size(), 0};
        const size_t status = ZSTD_decompressStream(d, &output, &input);
        out.commit(output.pos);
        if (ZSTD_isError(status)) {
            r = zstd_failure(result, status);
            break;
        }
        if (input.pos == input.size) {
            if (status == 0)
                break;   // the last frame is complete
            if (output.pos < output.size) {
                r = result.truncated();
                break;
            }
        }
    }
    ZSTD_freeDCtx(d);
    return r;
}

// ---- lz4 -----------------------------------------------------------------

// The content size in the first frame's descriptor, if it gives one.
size_t lz4_declared_size(const char *in, size_t size)
{
    if (size < 15 || !(static_cast<unsigned char>(in[4]) & 0x08))
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in + 6);
    uint64_t content = 0;
    for (int i = 7; i >= 0; --i)
        content = content << 8 | p[i];
    return content > SIZE_MAX ? 0 : static_cast<size_t>(content);
}

// "ERROR_contentChecksum_invalid" reads as "contentChecksum invalid".
DecompressResult lz4_failure(const Result &result, LZ4F_errorCode_t code)
{
    char what[96];
    const char *name = LZ4F_getErrorName(code);
    if (std::strncmp(name, "ERROR_", 6) == 0)
        name += 6;
    std::snprintf(what, sizeof what, "%s", name);
    for (char *c = what; *c; ++c)
        if (*c == '_')
            *c = ' ';
    if (std::strstr(what, "allocation"))
        return result.out_of_memory();
    return result.corrupt(what);
}

DecompressResult unlz4(const char *in, size_t size, OwnedBuffer &out)
{
    const Result result(Compression::lz4);
    LZ4F_dctx *d = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION)))
        return result.out_of_memory();
    if (!reserve_hint(out, lz4_declared_size(in, size), size)) {
        LZ4F_freeDecompressionContext(d);
        return result.out_of_memory();
    }
    DecompressResult r = result.ok();
    size_t pos = 0;
    for (;;) {
        if (!make_room(out)) {
            r = result.out_of_memory();
            break;
        }
        size_t written = out.spare_size();
        size_t consumed = size - pos;
        // Default options: the decoder keeps its own copy of the history it
        // needs, so the buffer may move between calls.
        const size_t status = LZ4F_decompress(d, out.spare(), &written, in + pos, &consumed, nullptr);
        const bool room_left = written < out.spare_size();
        out.commit(written);
        pos += consumed;
        if (LZ4F_isError(status)) {
            r = lz4_failure(result, status);
            break;
        }
        if (pos == size) {
            if (status == 0)
                break;   // the last frame is complete
            if (room_left) {
                r = result.truncated();
                break;
            }
        } else if (status == 0 && !starts_with(in + pos, size - pos, lz4_magic) &&
                   !(size - pos >= 4 && (static_cast<unsigned char>(in[pos]) & 0xf0) == 0x50 &&
                     std::memcmp(in + pos + 1, "\x2a\x4d\x18", 3) == 0)) {
            r = result.trailing_garbage();   // neither a frame nor a skippable frame
            break;
        }
    }
    LZ4F_freeDecompressionContext(d);
    return r;
}

// ---- bzip2 ---------------------------------------------------------------

DecompressResult unbzip2(const char *in, size_t size, OwnedBuffer &out)
{
    const Result result(Compression::bzip2);
    if (!reserve_hint(out, 0, size))
        return result.out_of_memory();
    bz_stream s;
    std::memset(&s, 0, sizeof s);
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK)
        return result.out_of_memory();
    DecompressResult r = result.ok();
    size_t pos = 0;
    for (;;) {
        if (s.avail_in == 0) {
            s.next_in = const_cast<char *>(in + pos);
            s.avail_in = (unsigned)std::min(size - pos, window_limit);
            pos += s.avail_in;
        }
        if (!make_room(out)) {
            r = result.out_of_memory();
            break;
        }
        s.next_out = out.spare();
        s.avail_out = (unsigned)std::min(out.spare_size(), window_limit);
        const unsigned offered = s.avail_out;
        const int status = BZ2_bzDecompress(&s);
        out.commit(offered - s.avail_out);
        if (status == BZ_STREAM_END) {
            const size_t consumed = pos - s.avail_in;
            if (consumed == size)
                break;
            if (!is_bzip2_stream(in + consumed, size - consumed)) {
                r = result.trailing_garbage();
                break;
            }
            BZ2_bzDecompressEnd(&s);
            std::memset(&s, 0, sizeof s);
            if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
                r = result.out_of_memory();
                return r;
            }
            pos = consumed;
            continue;
        }
        if (status == BZ_OK) {
            if (s.avail_in == 0 && pos == size && s.avail_out > 0) {
                r = result.truncated();
                break;
            }
            continue;
        }
        switch (status) {
        case BZ_MEM_ERROR:
            r = result.out_of_memory();
            break;
        case BZ_DATA_ERROR_MAGIC:
            r = result.corrupt("bad magic number");
            break;
        case BZ_DATA_ERROR:
            r = result.corrupt("data integrity (CRC) error");
            break;
        default:
            r = result.corrupt("the decoder failed");
            break;
        }
        break;
    }
    BZ2_bzDecompressEnd(&s);
    return r;
}

}  // namespace

Compression detect_compression(const char *data, size_t size)
{
    if (starts_with(data, size, gzip_magic))
        return Compression::gzip;
    if (starts_with(data, size, xz_magic))
        return Compression::xz;
    if (starts_with(data, size, zstd_magic))
        return Compression::zstd;
    if (starts_with(data, size, lz4_magic))
        return Compression::lz4;
    if (is_bzip2_stream(data, size))
        return Compression::bzip2;
    return Compression::none;
}

const char *compression_name(Compression format)
{
    switch (format) {
    case Compression::gzip:
        return "gzip";
    case Compression::xz:
        return "xz";
    case Compression::zstd:
        return "zstd";
    case Compression::lz4:
        return "lz4";
    case Compression::bzip2:
        return "bzip2";
    case Compression::none:
        break;
    }
    return "none";
}

DecompressResult decompress(Compression format, const char *data, size_t size, OwnedBuffer &out,
                            const DecompressOptions &options)
{
    out.set_limit(options.max_output);
    switch (format) {
    case Compression::gzip:
        return options.gzip == GzipDecoder::zlib ? gunzip_zlib(data, size, out)
                                                 : gunzip_libdeflate(data, size, out);
    case Compression::xz:
        return unxz(data, size, out, options.xz_threads);
    case Compression::zstd:
        return unzstd(data, size, out);
    case Compression::lz4:
        return unlz4(data, size, out);
    case Compression::bzip2:
        return unbzip2(data, size, out);
    case Compression::none:
        break;
    }
    return Result(format).corrupt("not compressed");
}

}  // namespace dralvo
