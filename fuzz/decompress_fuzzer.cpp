// libFuzzer target over the path from a buffer's bytes to its stanzas:
// recognise a compression format, decompress, validate, then read every
// stanza, as Parser.from_buffer does; and the streaming path beside it.
//
// The input sits in a heap buffer of exactly its size, so AddressSanitizer
// stops any read past it by a decoder or the reader. Corrupt input must give
// an error, never a crash; gzip's two decoders must agree on what is valid
// and on the bytes it holds; every field read lies inside the bytes the
// source gave. Streaming must agree with whole decoding: the same bytes from
// the decoder in rooms of any size, and, for small contents, the same
// stanzas read through a window of chunks as small as one byte, so that a
// chunk boundary falls at every offset.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decode/decompress.h"
#include "decode/stream_decoder.h"
#include "index_reader.h"
#include "index_source.h"
#include "require.h"
#include "clear_signed.h"
#include "lenient_reader.h"
#include "stream/streamed_lenient.h"
#include "stream/streamed_stanza.h"

namespace {

// Bounds a decompression bomb: more output counts as too large.
const size_t max_output = size_t(64) << 20;
// Contents up to this size are also read through windows of tiny chunks.
const size_t small_content = 4096;

// `threads` above 1: gzip's members decoded ahead in threads, whatever the
// input's size.
dralvo::DecompressOptions options(dralvo::GzipDecoder gzip, unsigned threads = 1)
{
    dralvo::DecompressOptions o;
    o.max_output = max_output;
    o.gzip = gzip;
    o.xz_threads = 2;
    o.gzip_threads = threads;
    o.gzip_ahead_input = 0;
    return o;
}

bool ran_out(dralvo::DecompressStatus status)
{
    return status == dralvo::DecompressStatus::out_of_memory ||
           status == dralvo::DecompressStatus::too_large;
}

// zlib refuses a deflate block whose Huffman code leaves codes unused;
// ISA-L decodes with it, and the member passes when its CRC-32 matches
// (docs/format.md).
bool refused_as_incomplete_code(const char *message)
{
    for (const char *what : {"invalid code lengths set", "invalid literal/lengths set", "invalid distances set"})
        if (std::string(message) == std::string("Corrupt gzip data: ") + what)
            return true;
    return false;
}

struct Whole {
    dralvo::DecompressResult result;
    dralvo::OwnedBuffer content;
};

void decode_whole(const char *data, size_t size, const dralvo::DecompressOptions &o, Whole *whole)
{
    whole->result = dralvo::decompress(dralvo::Compression::gzip, data, size, whole->content, o);
}

// The fast inflate against zlib's: the same bytes where both take the data,
// zlib's message where both refuse it (the fast one decodes the member it
// fails on again with zlib). And the members decoded ahead in threads give
// exactly what one thread gives.
void check_gzip_decoders_agree(const char *data, size_t size)
{
    Whole fast, named, threaded;
    decode_whole(data, size, options(dralvo::GzipDecoder::fast), &fast);
    decode_whole(data, size, options(dralvo::GzipDecoder::zlib), &named);
    decode_whole(data, size, options(dralvo::GzipDecoder::fast, 3), &threaded);
    if (!ran_out(fast.result.status) && !ran_out(threaded.result.status)) {
        REQUIRE(fast.result.status == threaded.result.status);
        REQUIRE(std::strcmp(fast.result.message, threaded.result.message) == 0);
        if (fast.result.status == dralvo::DecompressStatus::ok)
            REQUIRE(fast.content.size() == threaded.content.size() &&
                    std::memcmp(fast.content.data(), threaded.content.data(), fast.content.size()) == 0);
    }
    if (ran_out(fast.result.status) || ran_out(named.result.status))
        return;   // the limit stops them at different points
    if (dralvo::gzip_inflate_name() != std::string("zlib") && refused_as_incomplete_code(named.result.message))
        return;   // the fast one may take it, or fail further on
    REQUIRE(fast.result.status == named.result.status);
    if (fast.result.status == dralvo::DecompressStatus::ok) {
        REQUIRE(fast.content.size() == named.content.size());
        REQUIRE(std::memcmp(fast.content.data(), named.content.data(), fast.content.size()) == 0);
    } else {
        REQUIRE(std::strcmp(fast.result.message, named.result.message) == 0);
        REQUIRE(fast.result.offset == named.result.offset && fast.result.line == named.result.line);
        REQUIRE(std::strncmp(fast.result.message, "Truncated gzip data", 19) == 0 ||
                std::strncmp(fast.result.message, "Corrupt gzip data: ", 19) == 0 ||
                std::strncmp(fast.result.message, "PGP armour outside the gzip data", 32) == 0);
    }
}

// The streaming decoder, in rooms of `room` bytes, against whole decoding;
// for gzip, with `gzip` and `threads` saying how it is decoded.
void check_streaming_agrees(dralvo::Compression format, const char *data, size_t size,
                            const dralvo::DecompressResult &whole_result, const dralvo::OwnedBuffer &whole,
                            size_t room, dralvo::GzipDecoder gzip, unsigned threads = 1)
{
    dralvo::DecompressResult failure;
    std::unique_ptr<dralvo::StreamDecoder> decoder =
        dralvo::open_stream_decoder(format, data, size, options(gzip, threads), &failure);
    if (!decoder)
        return;
    std::string out;
    std::vector<char> buffer(room);
    dralvo::FillResult r;
    do {
        r = decoder->fill(buffer.data(), room);
        out.append(buffer.data(), r.written);
    } while (r.status == dralvo::DecompressStatus::ok && !r.ended);
    if (ran_out(r.status) || ran_out(whole_result.status))
        return;
    REQUIRE((r.status == dralvo::DecompressStatus::ok) == (whole_result.status == dralvo::DecompressStatus::ok));
    if (r.status == dralvo::DecompressStatus::ok)
        REQUIRE(out.size() == whole.size() && std::memcmp(out.data(), whole.data(), out.size()) == 0);
}

typedef std::vector<std::pair<std::string, std::string>> Stanza;

// The stanzas of a whole content, and how reading ended ("done", "invalid"
// or the error's status and offset).
std::string read_whole(const char *data, size_t size, std::vector<Stanza> *stanzas)
{
    if (!dralvo::check_mapping(data, static_cast<int64_t>(size)))
        return "invalid";
    const char *pos = data;
    while (!dralvo::stanza_iteration_done(data, static_cast<int64_t>(size), pos)) {
        Stanza stanza;
        const dralvo::StanzaResult r = dralvo::parse_record(
            pos, data + size, [&](const char *ks, const dralvo::LineSplit<dralvo::NothingKnown> &split,
                                  const char *vs, const char *ve) {
                stanza.emplace_back(std::string(ks, split.colon), std::string(vs, ve));
                return true;
            });
        if (r.status != dralvo::StanzaStatus::ok)
            return std::to_string(int(r.status)) + "@" + std::to_string(r.line - data) + " line " +
                   std::to_string(1 + std::count(data, r.line, '\n'));
        stanzas->push_back(stanza);
        pos = r.next;
    }
    return "done";
}

// Where a streamed reader's error lies: the strict reader gives the line's
// first byte, the lenient one its offset in the window.
const char *error_line(const dralvo::StanzaResult &r, const dralvo::StreamWindow &)
{
    return r.line;
}

const char *error_line(const dralvo::LenientResult &r, const dralvo::StreamWindow &window)
{
    return window.begin() + r.line;
}

// Every stanza of the `format` content [data, data + size) through a
// stream window of `chunk_size` chunks, each read by `read(window, &stanza)`
// (a streamed reader, its fields put into the stanza), and how reading
// ended: "done", "invalid", "armour", or the error's status, offset and line.
// gzip's members are decoded in `threads` (1: none ahead).
template <class Read>
std::string read_through_window(dralvo::Compression format, const char *data, size_t size,
                                size_t chunk_size, unsigned threads, std::vector<Stanza> *stanzas,
                                Read &&read)
{
    dralvo::DecompressResult failure;
    std::unique_ptr<dralvo::ChunkStream> stream = dralvo::ChunkStream::open(
        format, dralvo::ContentBytes(dralvo::SourceKind::borrowed, data, static_cast<int64_t>(size)),
        options(dralvo::GzipDecoder::fast, threads), &failure, chunk_size);
    REQUIRE(stream);
    dralvo::StreamWindow window(std::move(stream));
    for (;;) {
        Stanza stanza;
        const auto s = read(window, &stanza);
        switch (s.step) {
        case dralvo::StreamedStep::stanza:
            stanzas->push_back(stanza);
            continue;
        case dralvo::StreamedStep::need_more: {
            const dralvo::WindowStatus status = window.extend(0, dralvo::CancelHook());
            REQUIRE(status == dralvo::WindowStatus::ready || status == dralvo::WindowStatus::ended);
            continue;
        }
        case dralvo::StreamedStep::done:
            return "done";
        case dralvo::StreamedStep::invalid:
            return "invalid";
        case dralvo::StreamedStep::armour:
            return "armour";
        case dralvo::StreamedStep::error: {
            const char *at = error_line(s.result, window);
            return std::to_string(int(s.result.status)) + "@" +
                   std::to_string(window.offset() + static_cast<uint64_t>(at - window.begin())) +
                   " line " + std::to_string(1 + window.lines_before(at));
        }
        }
    }
}

// The strict reader's reading through a window (zlib for gzip).
std::string read_streamed(dralvo::Compression format, const char *data, size_t size, size_t chunk_size,
                          std::vector<Stanza> *stanzas)
{
    return read_through_window(
        format, data, size, chunk_size, 1, stanzas,
        [](dralvo::StreamWindow &window, Stanza *stanza) {
            return dralvo::read_streamed_stanza(
                window, [&](const char *ks, const dralvo::LineSplit<dralvo::NothingKnown> &split,
                            const char *vs, const char *ve) {
                    REQUIRE(window.begin() <= ks && ks <= split.colon && split.colon < vs);
                    REQUIRE(vs <= ve && ve < window.end());
                    stanza->emplace_back(std::string(ks, split.colon), std::string(vs, ve));
                    return true;
                });
        });
}

// The lenient reader's stanzas of a whole content (values cleaned of CRs
// and comment lines, as the binding gives them), and how reading ended.
std::string value_of(const dralvo::FieldValue &value)
{
    std::string out(static_cast<size_t>(value.end - value.st), '\0');
    if (!value.cleaned)
        return std::string(value.st, value.end);
    out.resize(dralvo::clean_value(value.st, value.end, &out[0]));
    return out;
}

std::string read_whole_lenient(const char *data, size_t size, std::vector<Stanza> *stanzas)
{
    const dralvo::ContentWindow window = {data, static_cast<int64_t>(size), true};
    int64_t pos = 0;
    for (;;) {
        Stanza stanza;
        const dralvo::LenientResult r = dralvo::read_lenient_stanza(
            window, pos, [&](const char *ks, const dralvo::LineSplit<dralvo::NothingKnown> &split,
                             const dralvo::FieldValue &value) {
                stanza.emplace_back(std::string(ks, split.colon), value_of(value));
                return true;
            });
        if (r.status == dralvo::LenientStatus::end)
            return "done";
        if (r.status != dralvo::LenientStatus::ok)
            return std::to_string(int(r.status)) + "@" + std::to_string(r.line) + " line " +
                   std::to_string(1 + std::count(data, data + r.line, '\n'));
        REQUIRE(r.next > pos);
        stanzas->push_back(stanza);
        pos = r.next;
    }
}

// The lenient reader's reading through a window (gzip's members decoded
// ahead in two threads); an armour line past the start is refused where it
// is met.
std::string read_streamed_lenient(dralvo::Compression format, const char *data, size_t size,
                                  size_t chunk_size, std::vector<Stanza> *stanzas)
{
    return read_through_window(
        format, data, size, chunk_size, 2, stanzas,
        [](dralvo::StreamWindow &window, Stanza *stanza) {
            return dralvo::read_streamed_lenient_stanza(
                window, [&](const char *ks, const dralvo::LineSplit<dralvo::NothingKnown> &split,
                            const dralvo::FieldValue &value) {
                    REQUIRE(window.begin() <= ks && ks <= split.colon && value.end <= window.end());
                    stanza->emplace_back(std::string(ks, split.colon), value_of(value));
                    return true;
                });
        });
}

void check_windows_agree(dralvo::Compression format, const char *data, size_t size,
                         const dralvo::OwnedBuffer &whole)
{
    std::vector<Stanza> expected;
    const std::string end = read_whole(whole.data() ? whole.data() : "", whole.size(), &expected);
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64)}) {
        std::vector<Stanza> got;
        const std::string got_end = read_streamed(format, data, size, chunk, &got);
        if (end == "invalid") {
            // Found only at the end, after the stanzas before it; a stanza
            // that breaks the format before the end fails first.
            REQUIRE(got_end == "invalid" || got_end.find('@') != std::string::npos);
        } else {
            REQUIRE(got_end == end);
            REQUIRE(got == expected);
        }
    }
    // Lenient: the same as a whole content's reading, for content without
    // armour (that is the clear-signed check's, whole or refused).
    const char *content = whole.data() ? whole.data() : "";
    if (dralvo::find_armour_line(content, static_cast<int64_t>(whole.size())) >= 0)
        return;
    std::vector<Stanza> lenient;
    const std::string lenient_end = read_whole_lenient(content, whole.size(), &lenient);
    for (size_t chunk : {size_t(1), size_t(2), size_t(5), size_t(64)}) {
        std::vector<Stanza> got;
        REQUIRE(read_streamed_lenient(format, data, size, chunk, &got) == lenient_end);
        REQUIRE(got == lenient);
    }
}

void read_every_stanza(const dralvo::ContentBytes &source)
{
    const char *const data = source.data();
    const char *const end = data + source.size();
    const char *pos = data;
    while (!dralvo::stanza_iteration_done(data, source.size(), pos)) {
        const dralvo::StanzaResult r = dralvo::parse_record(
            pos, end, [&](const char *key_st, const dralvo::LineSplit<dralvo::NothingKnown> &split,
                          const char *val_st, const char *val_end) {
                const char *const key_end = split.colon;
                REQUIRE(data <= key_st && key_st <= key_end && key_end < val_st);
                REQUIRE(val_st <= val_end && val_end < end);
                return true;
            });
        if (r.status != dralvo::StanzaStatus::ok)
            return;
        REQUIRE(r.next > pos && r.next <= end);
        pos = r.next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), input, size);
    const char *data = copy.get();

    const dralvo::Compression format = dralvo::detect_compression(data, size);
    if (format == dralvo::Compression::gzip)
        check_gzip_decoders_agree(data, size);
    if (format != dralvo::Compression::none) {
        dralvo::OwnedBuffer whole;
        const dralvo::DecompressResult r =
            dralvo::decompress(format, data, size, whole, options(dralvo::GzipDecoder::fast));
        // Small rooms cost a library call each: room 1 for small contents
        // only, and none past a megabyte (a bomb up to the limit).
        for (size_t room : {size_t(1), size_t(13), size_t(1) << 16}) {
            if (whole.size() > (room == 1 ? small_content : size_t(1) << 20))
                continue;
            check_streaming_agrees(format, data, size, r, whole, room, dralvo::GzipDecoder::fast);
            if (format == dralvo::Compression::gzip)
                check_streaming_agrees(format, data, size, r, whole, room, dralvo::GzipDecoder::fast, 3);
        }
        if (r.status == dralvo::DecompressStatus::ok && whole.size() <= small_content)
            check_windows_agree(format, data, size, whole);
    }

    dralvo::LoadOptions load;
    load.decompress = options(dralvo::GzipDecoder::fast);
    load.whole = true;
    const dralvo::LoadResult r = dralvo::load_index_bytes(data, static_cast<int64_t>(size), load);
    switch (r.failure) {
    case dralvo::LoadFailure::none:
        REQUIRE(r.content.kind() == (format == dralvo::Compression::none ? dralvo::SourceKind::borrowed
                                                                        : dralvo::SourceKind::owned));
        REQUIRE(dralvo::check_mapping(r.content.data(), r.content.size()));
        read_every_stanza(r.content);
        break;
    case dralvo::LoadFailure::corrupt: {
        REQUIRE(format != dralvo::Compression::none);
        const std::string message = r.message;
        const std::string name = dralvo::compression_name(format);
        REQUIRE(message == "Truncated " + name + " data" ||
                message.compare(0, name.size() + 15, "Corrupt " + name + " data: ") == 0);
        REQUIRE(r.content.empty() && !r.stream);
        break;
    }
    case dralvo::LoadFailure::armour:
        REQUIRE(format != dralvo::Compression::none);
        REQUIRE(std::strncmp(r.message, "PGP armour outside the ", 23) == 0);
        REQUIRE(r.content.empty() && !r.stream);
        break;
    case dralvo::LoadFailure::invalid:
    case dralvo::LoadFailure::out_of_memory:
    case dralvo::LoadFailure::too_large:
    case dralvo::LoadFailure::window_too_large:
        REQUIRE(r.content.empty() && !r.stream);
        break;
    default:
        REQUIRE(false);   // bytes in memory have no file to fail on
    }
    return 0;
}
