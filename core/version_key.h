// A sort key for a version: bytes whose order (memcmp, a prefix first) is
// dpkg's order of the versions, for a store that has no version type of its
// own (a PostgreSQL bytea column, a sorted file).
#ifndef DRALVO_VERSION_KEY_H
#define DRALVO_VERSION_KEY_H

#include <cstddef>

#include "version_compare.h"

namespace dralvo {

// The most bytes the key of a version of `size` bytes takes.
inline size_t version_key_bound(size_t size) { return 8 * size + 32; }

// Writes the key of a version that check_version accepted (its `parts`) at
// `out`, which has room for version_key_bound of its size; returns the end.
// Versions compare_versions calls equal ("1.0" and "1.00", "1" and "1-0")
// get the same key.
char *write_version_key(const VersionParts &parts, char *out);

}  // namespace dralvo

#endif
