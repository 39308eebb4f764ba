#include "index_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clear_signed.h"
#include "index_reader.h"
#include "mapped_file.h"
#include "stream/guarded_reads.h"

namespace dralvo {

namespace {

LoadResult load_failed(LoadFailure failure, int error = 0)
{
    LoadResult r;
    r.failure = failure;
    r.error = error;
    return r;
}

LoadResult failed_decoding(const DecompressResult &d)
{
    LoadResult r = load_failed(load_failure_of(d.status));
    if (r.failure == LoadFailure::unreadable)
        r.error = EIO;   // what a read of the lost pages gives
    std::snprintf(r.message, sizeof r.message, "%s", d.message);
    r.offset = d.offset;   // armour outside the compressed stream: where, in the input
    r.line = d.line;
    return r;
}

const char no_bytes[1] = {0};

// Empty content, for lenient framing: bytes to read (none), nothing to release.
ContentBytes empty_content()
{
    return ContentBytes(SourceKind::borrowed, no_bytes, 0);
}

LoadResult loaded(ContentBytes content)
{
    LoadResult r;
    r.content = std::move(content);
    return r;
}

// Clear-signed content, checked whole: its signed text in memory of its
// own, and a copy of its signature block. `content` goes either way.
LoadResult signed_text_of(ContentBytes content, int64_t armour_line)
{
    const char *data = content.data();
    const ClearSignedCheck check = check_clear_signed(data, content.size(), armour_line);
    if (check.problem) {
        LoadResult r = load_failed(LoadFailure::armour);
        std::snprintf(r.message, sizeof r.message, "%s", check.problem);
        r.offset = check.offset;
        r.line = check.line;
        return r;
    }
    const ClearSignedParts &parts = check.parts;
    LoadResult r;
    r.signature_size = static_cast<size_t>(parts.signature_end - parts.signature_start);
    r.signature.reset(static_cast<char *>(std::malloc(r.signature_size ? r.signature_size : 1)));
    OwnedBuffer text;
    const size_t room = static_cast<size_t>(parts.text_end - parts.text_start);
    if (!r.signature || (room && !text.reserve_spare(room)))
        return load_failed(LoadFailure::out_of_memory);
    std::memcpy(r.signature.get(), data + parts.signature_start, r.signature_size);
    if (room)
        text.commit(write_signed_text(data, parts, text.spare()));
    const int64_t text_size = static_cast<int64_t>(text.size());
    const char *text_bytes = text.release_to_caller();
    r.content = text_bytes ? ContentBytes(SourceKind::owned, text_bytes, text_size) : empty_content();
    return r;
}

// The framing's rule over the bytes to be read: strict, the validity rule
// (content that breaks it is released); lenient, any content, with
// clear-signed content taken apart.
LoadResult validated(ContentBytes content, Framing framing)
{
    if (framing == Framing::strict) {
        if (!check_mapping(content.data(), content.size()))
            return load_failed(LoadFailure::invalid);
        return loaded(std::move(content));
    }
    if (content.size() == 0)
        return loaded(empty_content());
    const int64_t armour_line = find_armour_line(content.data(), content.size());
    if (armour_line < 0)
        return loaded(std::move(content));
    return signed_text_of(std::move(content), armour_line);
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

LoadResult whole(ChunkStream &stream, const CancelHook &cancel, Framing framing)
{
    LoadResult r;
    ContentBytes content = decode_whole(stream, cancel, &r);
    if (r.failure != LoadFailure::none)
        return r;
    return validated(std::move(content), framing);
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
        return whole(*stream, options.decompress.cancel, options.framing);
    ChunkStream &chunks = *stream;
    std::unique_ptr<StreamWindow> window(new (std::nothrow) StreamWindow(std::move(stream)));
    if (!window)
        return load_failed(LoadFailure::out_of_memory);
    switch (window->extend(0, options.decompress.cancel)) {
    case WindowStatus::ready:
        break;
    case WindowStatus::ended:   // empty content: no stanza (lenient), or like an empty file
        return options.framing == Framing::lenient ? loaded(empty_content()) : load_failed(LoadFailure::invalid);
    case WindowStatus::failed:
        return failed_decoding(chunks.failure());
    case WindowStatus::cancelled:
        return load_failed(LoadFailure::cancelled);
    default:
        return load_failed(LoadFailure::out_of_memory);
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
            return load_failed(LoadFailure::out_of_memory);
        return validated(std::move(content), options.framing);
    }
    // Clear-signed content is checked whole before its first stanza: its
    // armour line starts it (after white space).
    if (options.framing == Framing::lenient && may_start_with_armour(first, static_cast<int64_t>(size)))
        return whole(chunks, options.decompress.cancel, options.framing);
    chunks.start_thread();   // or, failing that, the reader's calls decode
    LoadResult r;
    r.stream = std::move(window);
    return r;
}

}  // namespace

LoadFailure load_failure_of(DecompressStatus status)
{
    switch (status) {
    case DecompressStatus::ok: return LoadFailure::none;
    case DecompressStatus::corrupt: return LoadFailure::corrupt;
    case DecompressStatus::out_of_memory: return LoadFailure::out_of_memory;
    case DecompressStatus::too_large: return LoadFailure::too_large;
    case DecompressStatus::window_too_large: return LoadFailure::window_too_large;
    case DecompressStatus::unreadable: return LoadFailure::unreadable;
    case DecompressStatus::armour: return LoadFailure::armour;
    case DecompressStatus::cancelled: break;
    }
    return LoadFailure::cancelled;
}

ContentBytes decode_whole(ChunkStream &stream, const CancelHook &cancel, LoadResult *failure)
{
    DecompressOptions options = stream.options();
    const ContentBytes &in = stream.input();
    GuardedReads reads(in, options.input_lost, &cancel);
    options.cancel = reads.hook();
    OwnedBuffer out;
    DecompressResult d = reads.lost() ? DecompressResult{DecompressStatus::unreadable, {0}}
                                      : decompress(stream.format(), in.data(),
                                                   static_cast<size_t>(in.size()), out, options);
    if (reads.lost())
        d = DecompressResult{DecompressStatus::unreadable, {0}};   // what it decoded was zeros
    if (d.status != DecompressStatus::ok) {
        *failure = failed_decoding(d);
        return ContentBytes();
    }
    const int64_t size = static_cast<int64_t>(out.size());
    const char *bytes = out.release_to_caller();
    return ContentBytes(bytes ? SourceKind::owned : SourceKind::none, bytes, size);
}

namespace {

// A file whose size reads as 0 (procfs, sysfs), for lenient framing: read
// to its end, then loaded as any content. A file that is really empty reads
// as empty content.
LoadResult read_to_end(const char *path, const LoadOptions &options)
{
    OwnedBuffer out;
    const ReadFile read = read_whole_file(path, options.decompress.max_output, options.decompress.cancel, out);
    switch (read.failure) {
    case ReadFailure::none:
        break;
    case ReadFailure::open:
        return load_failed(LoadFailure::open, read.error);
    case ReadFailure::read:
        return load_failed(LoadFailure::read, read.error);
    case ReadFailure::too_large:
        return load_failed(LoadFailure::too_large);
    case ReadFailure::out_of_memory:
        return load_failed(LoadFailure::out_of_memory);
    case ReadFailure::cancelled:
        return load_failed(LoadFailure::cancelled);
    }
    const int64_t size = static_cast<int64_t>(out.size());
    const char *bytes = out.release_to_caller();
    if (!bytes)
        return loaded(empty_content());
    return load_index_content(ContentBytes(SourceKind::owned, bytes, size), options);
}

}  // namespace

LoadResult load_index_file(const char *path, const LoadOptions &options)
{
    const MappedFile mapped = map_whole_file(path);
    switch (mapped.failure) {
    case MapFailure::none:
        break;
    case MapFailure::open:
        return load_failed(LoadFailure::open, mapped.error);
    case MapFailure::fstat:
        return load_failed(LoadFailure::fstat, mapped.error);
    default:
        // A file of size 0 cannot be mapped; lenient framing reads it
        // (empty, or a file of procfs that is not empty once read).
        if (options.framing == Framing::lenient && mapped.regular && mapped.size == 0)
            return read_to_end(path, options);
        // A pipe read now would wait for its writer with the caller's lock
        // held, or give nothing yet (it is opened without blocking).
        if (options.framing == Framing::lenient && !mapped.regular)
            return load_failed(LoadFailure::not_regular, ENODEV);
        return load_failed(LoadFailure::mmap, mapped.error);
    }
    ContentBytes input(SourceKind::mapped, mapped.data, mapped.size);
    // What loading reads of the mapping itself (the magic number; plain
    // content's end, or all of it when lenient) is guarded as a step's
    // reads are; a compressed file's decoding guards its own.
    std::atomic<bool> lost{false};
    Compression format;
    LoadResult r;
    {
        GuardedReads reads(input, &lost, nullptr);
        format = detect_compression(input.data(), static_cast<size_t>(input.size()));
        if (format == Compression::none && !reads.lost())
            r = validated(std::move(input), options.framing);
    }
    if (lost.load())
        return load_failed(LoadFailure::unreadable, EIO);   // the content (and the mapping) go with `r`
    if (format != Compression::none)
        return decoded(format, std::move(input), options);
    return r;
}

LoadResult load_index_bytes(const char *data, int64_t size, const LoadOptions &options)
{
    return load_index_content(ContentBytes(SourceKind::borrowed, data, size), options);
}

LoadResult load_index_content(ContentBytes input, const LoadOptions &options)
{
    const Compression format = detect_compression(input.data(), static_cast<size_t>(input.size()));
    if (format == Compression::none)
        return validated(std::move(input), options.framing);
    return decoded(format, std::move(input), options);
}

}  // namespace dralvo
