/*
 * Gives bytes back by the route their kind calls for, then empties the object so that a second
 * release does nothing.
 */
#include "content_bytes.h"

#include <cstddef>

#include "decode/owned_buffer.h"
#include "mapped_file.h"

namespace dralvo {

int ContentBytes::release_now()
{
    switch (kind_) {
    case SourceKind::mapped:
        // Returns before the fields are cleared, so the mapping stays held.
        if (int error = unmap_index_file(data_, size_))
            return error;
        break;
    case SourceKind::owned:
        release_owned_bytes(data_, static_cast<size_t>(size_));
        break;
    case SourceKind::none:
    case SourceKind::borrowed:
        break;
    }
    kind_ = SourceKind::none;
    data_ = nullptr;
    size_ = 0;
    return 0;
}

}  // namespace dralvo
