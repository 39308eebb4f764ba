#include "decode/frame_walk.h"

#include <cstdint>
#include <cstring>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "decoders.h"
#include "decode/outside_armour.h"

namespace dralvo {
namespace decompress_detail {

namespace {

const size_t not_walked = ~size_t(0);

uint32_t little32(const char *p)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
    return b[0] | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A skippable frame's size, header included, if it fits in `size`.
size_t skippable_size(const char *in, size_t size)
{
    if (size < 8)
        return not_walked;
    const uint64_t whole = uint64_t(8) + little32(in + 4);
    return whole <= size ? static_cast<size_t>(whole) : not_walked;
}

// An lz4 frame's size (lz4's frame format: descriptor, blocks each with its
// size, the end mark, the optional checksums), if it fits in `size`.
size_t lz4_frame_size(const char *in, size_t size)
{
    enum : unsigned { content_checksum = 0x04, content_size = 0x08, block_checksum = 0x10, dict_id = 0x01 };
    if (size < 7)
        return not_walked;
    const unsigned flags = static_cast<unsigned char>(in[4]);
    if ((flags >> 6) != 1)
        return not_walked;
    size_t pos = 4 + 2 + (flags & content_size ? 8 : 0) + (flags & dict_id ? 4 : 0) + 1;
    const size_t block_trailer = flags & block_checksum ? 4 : 0;
    for (;;) {
        if (pos > size || size - pos < 4)
            return not_walked;
        const uint32_t block = little32(in + pos) & 0x7fffffffu;
        pos += 4;
        if (block == 0)
            break;
        if (size - pos < uint64_t(block) + block_trailer)
            return not_walked;
        pos += block + block_trailer;
    }
    if (flags & content_checksum) {
        if (size - pos < 4)
            return not_walked;
        pos += 4;
    }
    return pos;
}

size_t frame_size(Compression format, const char *in, size_t size)
{
    if (format == Compression::zstd) {
        const size_t found = ZSTD_findFrameCompressedSize(in, size);
        return ZSTD_isError(found) ? not_walked : found;
    }
    return lz4_frame_size(in, size);
}

}  // namespace

bool starts_skippable_frame(const char *in, size_t size)
{
    return size >= 4 && (little32(in) & 0xfffffff0u) == 0x184d2a50u;
}

size_t after_skippable_frames(const char *in, size_t size)
{
    size_t pos = 0;
    while (pos < size && starts_skippable_frame(in + pos, size - pos)) {
        const size_t frame = skippable_size(in + pos, size - pos);
        if (frame == not_walked)
            return not_walked;
        pos += frame;
    }
    return pos;
}

bool frames_hold_no_armour(Compression format, const char *in, size_t size, DecompressResult *failure)
{
    if (format != Compression::zstd && format != Compression::lz4)
        return true;
    const unsigned char *magic = format == Compression::zstd ? zstd_magic : lz4_magic;
    size_t pos = 0;
    while (pos < size) {
        const char *at = in + pos;
        size_t frame;
        if (starts_skippable_frame(at, size - pos)) {
            const size_t held = size - pos < 8 ? 0 : std::min<uint64_t>(little32(at + 4), size - pos - 8);
            if (armour_outside(format, in, pos + 8, held, "a skippable frame", failure))
                return false;
            frame = skippable_size(at, size - pos);
        } else if (size - pos >= 4 && std::memcmp(at, magic, 4) == 0) {
            frame = frame_size(format, at, size - pos);
        } else {
            return !armour_outside(format, in, pos, size - pos, "the bytes after the last frame", failure);
        }
        if (frame == not_walked)
            return true;
        pos += frame;
    }
    return true;
}

}  // namespace decompress_detail
}  // namespace dralvo
