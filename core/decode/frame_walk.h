// zstd's and lz4's frames walked by their headers and block sizes, without
// decoding anything: the bytes that lie outside the frames (the contents of
// skippable frames, bytes after the last frame) are looked at for PGP armour
// (outside_armour.h) before decoding starts. The walk stops at the first
// thing it cannot read; the decoder then meets it and says what is wrong.
#ifndef DRALVO_FRAME_WALK_H
#define DRALVO_FRAME_WALK_H

#include <cstddef>

#include "decode/decompress.h"

namespace dralvo {
namespace decompress_detail {

// Whether the skippable frames' magic numbers (0x184D2A50 to 0x184D2A5F,
// shared by zstd and lz4) start [in, in + size).
bool starts_skippable_frame(const char *in, size_t size);

// Past the skippable frames that start [in, in + size): the offset of the
// first byte after them (`size` when they end there), or SIZE_MAX when one
// runs past the end.
size_t after_skippable_frames(const char *in, size_t size);

// False, with `*failure` the refusal, where a zstd or lz4 input holds armour
// outside its frames; true for every other format.
bool frames_hold_no_armour(Compression format, const char *in, size_t size, DecompressResult *failure);

}  // namespace decompress_detail
}  // namespace dralvo

#endif
