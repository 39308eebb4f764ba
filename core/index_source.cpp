#include "index_source.h"

#include <cstdlib>
#include <cstring>

#include "clear_signed.h"
#include "index_reader.h"
#include "mapped_file.h"

namespace dralvo {

static const char no_bytes[1] = {0};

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

static LoadResult empty_content()
{
    return loaded({SourceKind::empty, no_bytes, 0});
}

static LoadResult refused_armour(const ClearSignedCheck &check)
{
    LoadResult r = failed(LoadFailure::armour);
    std::strncpy(r.message, check.problem, sizeof r.message - 1);
    r.offset = check.offset;
    r.line = check.line;
    return r;
}

// Clear-signed content, checked whole: its signed text in memory of its
// own, and a copy of its signature block. `source` is released either way.
static LoadResult signed_text_of(const IndexSource &source, int64_t armour_line)
{
    const ClearSignedCheck check = check_clear_signed(source.data, source.size, armour_line);
    if (check.problem) {
        release_index_source(source);
        return refused_armour(check);
    }
    const ClearSignedParts &parts = check.parts;
    const size_t signature_size = static_cast<size_t>(parts.signature_end - parts.signature_start);
    char *signature = static_cast<char *>(std::malloc(signature_size));
    OwnedBuffer text;
    const size_t room = static_cast<size_t>(parts.text_end - parts.text_start);
    if (!signature || (room && !text.reserve_spare(room))) {
        std::free(signature);
        release_index_source(source);
        return failed(LoadFailure::out_of_memory);
    }
    std::memcpy(signature, source.data + parts.signature_start, signature_size);
    if (room)
        text.commit(write_signed_text(source.data, parts, text.spare()));
    release_index_source(source);
    const int64_t text_size = static_cast<int64_t>(text.size());
    const char *text_bytes = text.release_to_caller();
    LoadResult r = text_bytes ? loaded({SourceKind::owned, text_bytes, text_size}) : empty_content();
    r.signature = signature;
    r.signature_size = signature_size;
    return r;
}

// The framing's rule over the bytes to be read, and the release of a source
// that breaks it; in lenient framing, clear-signed content is taken apart.
static LoadResult framed(const IndexSource &source, Framing framing)
{
    if (framing == Framing::strict) {
        if (check_mapping(source.data, source.size))
            return loaded(source);
        release_index_source(source);
        return failed(LoadFailure::invalid);
    }
    if (source.size == 0) {
        release_index_source(source);
        return empty_content();
    }
    const int64_t armour_line = find_armour_line(source.data, source.size);
    if (armour_line < 0)
        return loaded(source);
    return signed_text_of(source, armour_line);
}

// Decompresses [data, data + size) in `format` into memory of its own.
static LoadResult decompressed(Compression format, const char *data, size_t size,
                               const LoadOptions &options)
{
    OwnedBuffer out;
    const DecompressResult r = decompress(format, data, size, out, options.decompress);
    if (r.status == DecompressStatus::out_of_memory)
        return failed(LoadFailure::out_of_memory);
    if (r.status == DecompressStatus::corrupt) {
        LoadResult result = failed(LoadFailure::corrupt);
        std::memcpy(result.message, r.message, sizeof result.message);
        return result;
    }
    // Empty content owns nothing: strict framing refuses it like an empty file.
    const int64_t content_size = static_cast<int64_t>(out.size());
    const char *content = out.release_to_caller();
    if (!content)
        return framed({SourceKind::empty, no_bytes, 0}, options.framing);
    return framed({SourceKind::owned, content, content_size}, options.framing);
}

LoadResult load_index_file(const char *path, const LoadOptions &options)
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
        // An empty file cannot be mapped; lenient framing reads it as empty.
        if (options.framing == Framing::lenient && mapped.regular && mapped.size == 0)
            return empty_content();
        return failed(LoadFailure::mmap, mapped.error);
    }
    const size_t size = static_cast<size_t>(mapped.size);
    const Compression format = detect_compression(mapped.data, size);
    if (format == Compression::none)
        return framed({SourceKind::mapped, mapped.data, mapped.size}, options.framing);
    LoadResult r = decompressed(format, mapped.data, size, options);
    unmap_index_file(mapped.data, mapped.size);
    return r;
}

LoadResult load_index_bytes(const char *data, int64_t size, const LoadOptions &options)
{
    const Compression format = detect_compression(data, static_cast<size_t>(size));
    if (format == Compression::none)
        return framed({size ? SourceKind::borrowed : SourceKind::empty, size ? data : no_bytes, size},
                      options.framing);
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
    case SourceKind::empty:
    case SourceKind::borrowed:
        break;
    }
    return 0;
}

}  // namespace dralvo
