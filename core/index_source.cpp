#include "index_source.h"

#include <cstring>

#include "index_reader.h"
#include "mapped_file.h"

namespace dralvo {

static LoadResult failed(LoadFailure failure, int error = 0)
{
    LoadResult r;
    std::memset(&r, 0, sizeof r);
    r.failure = failure;
    r.error = error;
    r.source = {SourceKind::none, nullptr, 0};
    return r;
}

static LoadResult loaded(IndexSource source)
{
    LoadResult r = failed(LoadFailure::none);
    r.source = source;
    return r;
}

// The validity rule over the bytes to be read, and the release of a source
// that breaks it.
static LoadResult validated(IndexSource source)
{
    if (check_mapping(source.data, source.size))
        return loaded(source);
    release_index_source(source);
    return failed(LoadFailure::invalid);
}

// Decompresses [data, data + size) in `format` into memory of its own.
static LoadResult decompressed(Compression format, const char *data, size_t size,
                               const DecompressOptions &options)
{
    OwnedBuffer out;
    const DecompressResult r = decompress(format, data, size, out, options);
    if (r.status == DecompressStatus::out_of_memory)
        return failed(LoadFailure::out_of_memory);
    if (r.status == DecompressStatus::corrupt) {
        LoadResult result = failed(LoadFailure::corrupt);
        std::memcpy(result.message, r.message, sizeof result.message);
        return result;
    }
    // Empty content owns nothing and fails the validity rule like an empty file.
    const int64_t content_size = static_cast<int64_t>(out.size());
    const char *content = out.release_to_caller();
    return validated({content ? SourceKind::owned : SourceKind::none, content, content_size});
}

LoadResult load_index_file(const char *path, const DecompressOptions &options)
{
    const MappedFile mapped = map_whole_file(path);
    switch (mapped.failure) {
    case MapFailure::none:
        break;
    case MapFailure::open:
        return failed(LoadFailure::open, mapped.error);
    case MapFailure::fstat:
        return failed(LoadFailure::fstat, mapped.error);
    default:
        return failed(LoadFailure::mmap, mapped.error);
    }
    const size_t size = static_cast<size_t>(mapped.size);
    const Compression format = detect_compression(mapped.data, size);
    if (format == Compression::none)
        return validated({SourceKind::mapped, mapped.data, mapped.size});
    LoadResult r = decompressed(format, mapped.data, size, options);
    unmap_index_file(mapped.data, mapped.size);
    return r;
}

LoadResult load_index_bytes(const char *data, int64_t size, const DecompressOptions &options)
{
    const Compression format = detect_compression(data, static_cast<size_t>(size));
    if (format == Compression::none)
        return validated({SourceKind::borrowed, data, size});
    return decompressed(format, data, static_cast<size_t>(size), options);
}

int release_index_source(const IndexSource &source)
{
    switch (source.kind) {
    case SourceKind::mapped:
        return unmap_index_file(source.data, source.size);
    case SourceKind::owned:
        release_owned_bytes(source.data, static_cast<size_t>(source.size));
        return 0;
    case SourceKind::none:
    case SourceKind::borrowed:
        break;
    }
    return 0;
}

}  // namespace dralvo
