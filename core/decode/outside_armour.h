// Bytes a compressed container holds outside its compressed stream (a gzip
// header's fields, zstd's and lz4's skippable frames, bytes after the last
// member or frame) are never content. gpgv verifies a file's bytes, so a
// signed message among them would be verified while the decoded text is
// read: such bytes are refused when they hold PGP armour, wherever it
// stands in them.
#ifndef DRALVO_OUTSIDE_ARMOUR_H
#define DRALVO_OUTSIDE_ARMOUR_H

#include <cstddef>

#include "decode/decompress.h"

namespace dralvo {
namespace decompress_detail {

// Whether [input + from, input + from + size) holds "-----BEGIN PGP "; if
// it does, `*failure` is the refusal, "PGP armour outside the F data
// (`where`)", with the armour's offset in `input` and its line there.
bool armour_outside(Compression format, const char *input, size_t from, size_t size, const char *where,
                    DecompressResult *failure);

}  // namespace decompress_detail
}  // namespace dralvo

#endif
