#include "index_source.h"

#include <cstdio>
#include <cstring>

#include "index_reader.h"
#include "mapped_file.h"

namespace dralvo {

namespace {

LoadResult failed(LoadFailure failure, int error = 0)
{
    LoadResult r;
    r.failure = failure;
    r.error = error;
    return r;
}

LoadResult failed_decoding(const DecompressResult &d)
{
    LoadResult r = failed(load_failure_of(d.status));
    std::snprintf(r.message, sizeof r.message, "%s", d.message);
    return r;
}

// The validity rule over the bytes to be read; a source that breaks it is
// released.
LoadResult validated(ContentBytes content)
{
    if (!check_mapping(content.data(), content.size()))
        return failed(LoadFailure::invalid);
    LoadResult r;
    r.content = std::move(content);
    return r;
}

}  // namespace

bool copy_to_owned(const char *data, size_t size, ContentBytes *copy)
{
    OwnedBuffer out;
    if (size > 0) {
        if (!out.reserve_spare(size))
            return false;
        std::memcpy(out.spare(), data, size);
        out.commit(size);
    }
    // Empty content owns nothing and fails the validity rule like an empty file.
    const char *bytes = out.release_to_caller();
    *copy = ContentBytes(bytes ? SourceKind::owned : SourceKind::none, bytes, static_cast<int64_t>(size));
    return true;
}

namespace {

LoadResult whole(ChunkStream &stream, const CancelHook &cancel)
{
    LoadResult r;
    ContentBytes content = decode_whole(stream, cancel, &r);
    if (r.failure != LoadFailure::none)
        return r;
    return validated(std::move(content));
}

// `input`, compressed in `format`: its first chunk decoded now, then the
// whole content, or a stream window that reads on from there.
LoadResult decoded(Compression format, ContentBytes input, const LoadOptions &options)
{
    DecompressResult failure;
    std::unique_ptr<ChunkStream> stream =
        ChunkStream::open(format, std::move(input), options.decompress, &failure, options.chunk_size,
                          options.stream_group);
    if (!stream)
        return failed_decoding(failure);
    if (options.whole)
        return whole(*stream, options.decompress.cancel);
    ChunkStream &chunks = *stream;
    std::unique_ptr<StreamWindow> window(new (std::nothrow) StreamWindow(std::move(stream)));
    if (!window)
        return failed(LoadFailure::out_of_memory);
    switch (window->extend(0, options.decompress.cancel)) {
    case WindowStatus::ready:
        break;
    case WindowStatus::ended:
        return failed(LoadFailure::invalid);   // empty content, like an empty file
    case WindowStatus::failed:
        return failed_decoding(chunks.failure());
    case WindowStatus::cancelled:
        return failed(LoadFailure::cancelled);
    default:
        return failed(LoadFailure::out_of_memory);
    }
    // Bad data in the first chunk fails here, as in whole decoding.
    if (chunks.has_failed())
        return failed_decoding(chunks.failure());
    const char *first = window->begin();
    const size_t size = static_cast<size_t>(window->end() - first);
    if (chunks.drained()) {
        // All of it in one chunk: whole, and checked now, as any content.
        ContentBytes content;
        if (!copy_to_owned(first, size, &content))
            return failed(LoadFailure::out_of_memory);
        return validated(std::move(content));
    }
    // A chunk of a megabyte without a line end is no index (a bomb of zeros,
    // say): refused before the rest is decoded.
    if (!std::memchr(first, '\n', size))
        return failed(LoadFailure::invalid);
    if (options.needs_whole && options.needs_whole(first, size))
        return whole(chunks, options.decompress.cancel);
    chunks.start_thread();   // or, failing that, the reader's calls decode
    LoadResult r;
    r.stream = std::move(window);
    return r;
}

}  // namespace

LoadFailure load_failure_of(DecompressStatus status)
{
    switch (status) {
    case DecompressStatus::ok:
        return LoadFailure::none;
    case DecompressStatus::corrupt:
        return LoadFailure::corrupt;
    case DecompressStatus::out_of_memory:
        return LoadFailure::out_of_memory;
    case DecompressStatus::too_large:
        return LoadFailure::too_large;
    case DecompressStatus::window_too_large:
        return LoadFailure::window_too_large;
    case DecompressStatus::cancelled:
        break;
    }
    return LoadFailure::cancelled;
}

ContentBytes decode_whole(ChunkStream &stream, const CancelHook &cancel, LoadResult *failure)
{
    DecompressOptions options = stream.options();
    options.cancel = cancel;
    const ContentBytes &in = stream.input();
    OwnedBuffer out;
    const DecompressResult d =
        decompress(stream.format(), in.data(), static_cast<size_t>(in.size()), out, options);
    if (d.status != DecompressStatus::ok) {
        *failure = failed_decoding(d);
        return ContentBytes();
    }
    const int64_t size = static_cast<int64_t>(out.size());
    const char *bytes = out.release_to_caller();
    return ContentBytes(bytes ? SourceKind::owned : SourceKind::none, bytes, size);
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
        return failed(LoadFailure::mmap, mapped.error);
    }
    return load_index_content(ContentBytes(SourceKind::mapped, mapped.data, mapped.size), options);
}

LoadResult load_index_bytes(const char *data, int64_t size, const LoadOptions &options)
{
    return load_index_content(ContentBytes(SourceKind::borrowed, data, size), options);
}

LoadResult load_index_content(ContentBytes input, const LoadOptions &options)
{
    const Compression format = detect_compression(input.data(), static_cast<size_t>(input.size()));
    if (format == Compression::none)
        return validated(std::move(input));
    return decoded(format, std::move(input), options);
}

}  // namespace dralvo
