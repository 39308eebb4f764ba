// What decompress.cpp and the decoders (decode_*.cpp, one per format) share:
// the formats' magic numbers, the output buffer's growth, the failures as
// messages. Private to those files.
#ifndef DRALVO_DECODERS_H
#define DRALVO_DECODERS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "decompress.h"
#include "owned_buffer.h"

namespace dralvo {
namespace decompress_detail {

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

inline bool is_bzip2_stream(const char *data, size_t size)
{
    if (size < 10 || std::memcmp(data, "BZh", 3) != 0 || data[3] < '1' || data[3] > '9')
        return false;
    return std::memcmp(data + 4, bzip2_block_magic, 6) == 0 ||
           std::memcmp(data + 4, bzip2_end_magic, 6) == 0;
}

// What a decoder's output buffer is first given when the format declares no
// size: compressed Packages files hold four to eight times their size, and
// the buffer doubles (without copying) while that is too little.
inline size_t first_guess(size_t compressed)
{
    const size_t floor = size_t(1) << 16;
    return compressed > SIZE_MAX / 4 ? SIZE_MAX / 4 : std::max(floor, compressed * 4);
}

// Reserves room for a size the data declares, or for the guess when the
// data declares none or the declared room cannot be had: a declared size is
// a hint, and may be false.
inline bool reserve_hint(OwnedBuffer &out, size_t declared, size_t compressed)
{
    return (declared && out.reserve_spare(declared)) || out.reserve_spare(first_guess(compressed));
}

// Room for the next call of a streaming decoder: at least one more byte
// than there is, which doubles the buffer.
inline bool make_room(OwnedBuffer &out)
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

// The decoders, each over the whole of [in, in + size), appending to `out`.
DecompressResult gunzip_libdeflate(const char *in, size_t size, OwnedBuffer &out);
DecompressResult gunzip_zlib(const char *in, size_t size, OwnedBuffer &out);
DecompressResult unxz(const char *in, size_t size, OwnedBuffer &out, unsigned threads);
DecompressResult unzstd(const char *in, size_t size, OwnedBuffer &out);
DecompressResult unlz4(const char *in, size_t size, OwnedBuffer &out);
DecompressResult unbzip2(const char *in, size_t size, OwnedBuffer &out);

}  // namespace decompress_detail
}  // namespace dralvo

#endif
