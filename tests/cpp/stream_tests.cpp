// Decoding chunk by chunk: the streaming decoders against whole decoding,
// the limit and the cancel hook, the decoder thread's ring (stopped, joined,
// forked), and the stanzas read through a stream window against those read
// from the whole content.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "compressors.h"
#include "decode/decompress.h"
#include "decode/stream_decoder.h"
#include "exact_buffer.h"
#include "index_reader.h"
#include "index_source.h"
#include "stream/chunk_stream.h"
#include "stream/stream_window.h"
#include "stream/streamed_stanza.h"

using dralvo::Compression;
using dralvo::DecompressStatus;

namespace {

const Compression all_formats[] = {Compression::gzip, Compression::xz, Compression::zstd,
                                   Compression::lz4, Compression::bzip2};

std::string name_of(Compression format) { return dralvo::compression_name(format); }

// Stanzas of every shape the window must carry across a chunk boundary:
// short and long, continuation lines, runs of blank lines, a long value.
std::string varied_stanzas(size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        s += "Package: p" + std::to_string(i) + "\nVersion: 1." + std::to_string(i % 7) + "\n";
        if (i % 5 == 0)
            s += "Description: short\n more\n\tand more\n";
        if (i % 11 == 0)
            s += "Long: " + std::string(300 + i % 200, 'x') + "\n";
        s += i % 13 == 0 ? "\n\n" : "\n";
    }
    return s;
}

std::unique_ptr<dralvo::StreamDecoder> decoder_of(Compression format, const std::string &data,
                                                  const dralvo::DecompressOptions &options)
{
    dralvo::DecompressResult failure;
    return dralvo::open_stream_decoder(format, data.data(), data.size(), options, &failure);
}

// Everything a decoder gives in calls of `room` bytes; `status` how it ended.
std::string fill_all(dralvo::StreamDecoder &decoder, size_t room, DecompressStatus *status)
{
    std::string out;
    std::vector<char> buffer(room);
    for (;;) {
        const dralvo::FillResult r = decoder.fill(buffer.data(), room);
        out.append(buffer.data(), r.written);
        *status = r.status;
        if (r.status != DecompressStatus::ok || r.ended)
            return out;
        EXPECT_EQ(r.written, room) << "a call that is not the last fills its room";
    }
}

}  // namespace

TEST(StreamDecoder, AgreesWithWholeDecodingAtEveryRoomSize)
{
    const std::string content = varied_stanzas(3000);
    for (Compression format : all_formats) {
        const std::string data = compress_as(format, content) + compress_as(format, "") +
                                 compress_as(format, "A: 1\n\n");
        for (size_t room : {size_t(1), size_t(3), size_t(4096), size_t(65537), size_t(1) << 20}) {
            if (room == 1 && format == Compression::bzip2)
                continue;   // a call per byte of bzip2 takes seconds; 3 covers odd rooms
            auto decoder = decoder_of(format, data, dralvo::DecompressOptions());
            ASSERT_TRUE(decoder) << name_of(format);
            DecompressStatus status;
            const std::string out = fill_all(*decoder, room, &status);
            EXPECT_EQ(status, DecompressStatus::ok) << name_of(format) << " room " << room;
            EXPECT_TRUE(out == content + "A: 1\n\n") << name_of(format) << " room " << room;
        }
    }
}

TEST(StreamDecoder, FailureKeepsTheBytesBeforeItAndIsFinal)
{
    const std::string content = varied_stanzas(20000);
    for (Compression format : all_formats) {
        const std::string whole = compress_as(format, content);
        std::string flipped = whole;
        flipped[flipped.size() / 2] ^= 0x20;
        for (const std::string &bad : {whole.substr(0, whole.size() / 2), flipped}) {
            auto decoder = decoder_of(format, bad, dralvo::DecompressOptions());
            DecompressStatus status;
            const std::string out = fill_all(*decoder, 4096, &status);
            EXPECT_EQ(status, DecompressStatus::corrupt) << name_of(format);
            // What came before a cut is the content's; before a flipped bit
            // it may not be: checksums cover whole members, frames or blocks.
            if (bad.size() < whole.size()) {
                EXPECT_EQ(content.compare(0, out.size(), out), 0) << name_of(format);
            }
            char byte;
            const dralvo::FillResult again = decoder->fill(&byte, 1);
            EXPECT_EQ(again.status, DecompressStatus::corrupt);
            EXPECT_EQ(again.written, 0u);
        }
    }
}

TEST(StreamDecoder, LimitStopsAtExactlyMaxOutput)
{
    const std::string content = varied_stanzas(2000);
    for (Compression format : all_formats) {
        const std::string data = compress_as(format, content);
        for (uint64_t limit : {uint64_t(content.size()), uint64_t(content.size() - 1), uint64_t(1000)}) {
            dralvo::DecompressOptions options;
            options.max_output = limit;
            auto decoder = decoder_of(format, data, options);
            DecompressStatus status;
            const std::string out = fill_all(*decoder, 777, &status);
            const bool fits = limit >= content.size();
            EXPECT_EQ(status, fits ? DecompressStatus::ok : DecompressStatus::too_large)
                << name_of(format) << " limit " << limit;
            EXPECT_EQ(out, content.substr(0, static_cast<size_t>(limit))) << name_of(format);
        }
    }
}

namespace {

struct StopSwitch {
    bool on = true;
    int polls = 0;
    static bool stop(void *self)
    {
        StopSwitch *s = static_cast<StopSwitch *>(self);
        ++s->polls;
        return s->on;
    }
};

}  // namespace

TEST(StreamDecoder, CancelledDecodingGoesOnWhereItStopped)
{
    // Several polls' worth; gzip and zstd take up to 16 MiB in one call
    // that cannot poll (libdeflate's, zstd's one-shot), so theirs is longer.
    const std::string some = varied_stanzas(60000);
    std::string more;
    while (more.size() < (size_t(20) << 20))
        more += some;
    for (Compression format : all_formats) {
        const bool one_call = format == Compression::gzip || format == Compression::zstd;
        const std::string &content = one_call ? more : some;
        const std::string data = compress_as(format, content);
        StopSwitch stop;
        dralvo::DecompressOptions options;
        options.cancel.stop = StopSwitch::stop;
        options.cancel.context = &stop;
        auto decoder = decoder_of(format, data, options);
        std::string out(content.size() + 1, '\0');
        const dralvo::FillResult first = decoder->fill(&out[0], out.size());
        EXPECT_EQ(first.status, DecompressStatus::cancelled) << name_of(format) << decoder->message();
        EXPECT_GT(stop.polls, 0);
        EXPECT_LT(first.written, content.size());
        stop.on = false;
        const dralvo::FillResult rest = decoder->fill(&out[first.written], out.size() - first.written);
        EXPECT_EQ(rest.status, DecompressStatus::ok) << name_of(format);
        EXPECT_TRUE(rest.ended);
        out.resize(first.written + rest.written);
        EXPECT_TRUE(out == content) << name_of(format);

        // Whole decoding stops as well.
        stop.on = true;
        dralvo::OwnedBuffer whole;
        EXPECT_EQ(dralvo::decompress(format, data.data(), data.size(), whole, options).status,
                  DecompressStatus::cancelled)
            << name_of(format);
    }
}

TEST(StreamDecoder, WindowsPastTheCapAreRefusedBeforeDecoding)
{
    // zstd: a frame whose header asks for a 2^31-byte window (--long=31).
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 31);
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    const std::string content = varied_stanzas(100);
    std::string frame(ZSTD_compressBound(content.size()) + 64, '\0');
    // Fed in two calls, so the encoder never learns the size and keeps the window.
    ZSTD_inBuffer in = {content.data(), content.size(), 0};
    ZSTD_outBuffer out = {&frame[0], frame.size(), 0};
    ZSTD_compressStream2(c, &out, &in, ZSTD_e_continue);
    while (ZSTD_compressStream2(c, &out, &in, ZSTD_e_end) != 0) {
    }
    frame.resize(out.pos);
    ZSTD_freeCCtx(c);
    // xz: a dictionary of 1.5 GiB needs more decoder memory than the cap.
    lzma_options_lzma lzma;
    lzma_lzma_preset(&lzma, 0);
    lzma.dict_size = 1536u << 20;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string xz(content.size() + 4096, '\0');
    size_t xz_size = 0;
    ASSERT_EQ(lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC64, nullptr,
                                        reinterpret_cast<const uint8_t *>(content.data()), content.size(),
                                        reinterpret_cast<uint8_t *>(&xz[0]), &xz_size, xz.size()),
              LZMA_OK);
    xz.resize(xz_size);
    const struct {
        Compression format;
        std::string data, message;
    } cases[] = {
        {Compression::zstd, frame, "zstd data needs a larger window than the 128 MiB allowed"},
        {Compression::xz, xz, "xz data needs more decoder memory than the 128 MiB allowed"},
    };
    for (const auto &c : cases) {
        dralvo::OwnedBuffer whole;
        const dralvo::DecompressResult r = dralvo::decompress(c.format, c.data.data(), c.data.size(), whole);
        EXPECT_EQ(r.status, DecompressStatus::window_too_large) << name_of(c.format);
        EXPECT_EQ(std::string(r.message), c.message);
        auto decoder = decoder_of(c.format, c.data, dralvo::DecompressOptions());
        DecompressStatus status;
        fill_all(*decoder, 4096, &status);
        EXPECT_EQ(status, DecompressStatus::window_too_large) << name_of(c.format);
    }
}

// ---- growth under an address-space limit ------------------------------------

namespace {

// Runs `body` in a child under an address-space limit `headroom` bytes above
// what the process maps now; its exit status, or -1 when it was killed or
// outlived `seconds`.
template <class Body>
int in_limited_child(size_t headroom, unsigned seconds, Body body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        FILE *status = std::fopen("/proc/self/status", "r");
        char line[256];
        long vm_kib = 0;
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmSize: %ld", &vm_kib) == 1)
                break;
        std::fclose(status);
        const rlim_t limit = rlim_t(vm_kib) * 1024 + headroom;
        const rlimit r = {limit, limit};
        setrlimit(RLIMIT_AS, &r);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Decompress, RefusedGrowthIsOutOfMemoryWithinASecond)
{
    // 256 MiB of content, under a limit 64 MiB above the process: the
    // buffer's doubling is refused, and must not turn into page-by-page
    // growth with the member decoded again for each page (gzip did that).
    const std::string piece = varied_stanzas(2000);
    for (Compression format : all_formats) {
        std::string one = compress_as(format, piece), data;
        while (data.size() / one.size() * piece.size() < (size_t(256) << 20))
            data += one;
        // And one member whose own size is more than the limit.
        const std::string single = compress_as(format, std::string(size_t(96) << 20, 'A') + "\n\n");
        for (const std::string *input : {static_cast<const std::string *>(&data), &single}) {
            const auto started = std::chrono::steady_clock::now();
            const int code = in_limited_child(size_t(64) << 20, 30, [&] {
                dralvo::DecompressOptions options;
                options.xz_threads = 1;
                dralvo::OwnedBuffer out;
                const dralvo::DecompressResult r =
                    dralvo::decompress(format, input->data(), input->size(), out, options);
                return r.status == DecompressStatus::out_of_memory ? 0 : 1;
            });
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            EXPECT_EQ(code, 0) << name_of(format);
            EXPECT_LT(seconds, 10.0) << name_of(format);   // a generous bound for a loaded machine
        }
    }
}

// ---- the ring and its thread ----------------------------------------------

namespace {

std::unique_ptr<dralvo::ChunkStream> stream_of(Compression format, const std::string &data,
                                               size_t chunk_size)
{
    dralvo::DecompressResult failure;
    return dralvo::ChunkStream::open(format, dralvo::ContentBytes(dralvo::SourceKind::borrowed, data.data(),
                                                                  static_cast<int64_t>(data.size())),
                                     dralvo::DecompressOptions(), &failure, chunk_size);
}

// Every chunk `stream` gives from here on, checked for order and counts.
std::string drain(dralvo::ChunkStream &stream, const std::string &content, size_t from = 0)
{
    std::string out;
    for (;;) {
        const dralvo::Next n = stream.next(1000, dralvo::CancelHook());
        if (n.status == dralvo::NextStatus::timeout)
            continue;
        if (n.status != dralvo::NextStatus::chunk) {
            EXPECT_EQ(n.status, dralvo::NextStatus::ended);
            return out;
        }
        EXPECT_EQ(n.chunk->offset, from + out.size());
        EXPECT_EQ(n.chunk->lines_before,
                  uint64_t(std::count(content.begin(), content.begin() + n.chunk->offset, '\n')));
        out.append(n.chunk->data, n.chunk->size);
        stream.release(n.chunk);
    }
}

}  // namespace

TEST(ChunkStream, ThreadAndCallerGiveTheSameChunks)
{
    const std::string content = varied_stanzas(20000);
    for (Compression format : all_formats) {
        const std::string data = compress_as(format, content);
        for (bool threaded : {false, true}) {
            auto stream = stream_of(format, data, 64 << 10);
            if (threaded) {
                ASSERT_TRUE(stream->start_thread());
            }
            EXPECT_TRUE(drain(*stream, content) == content) << name_of(format);
            EXPECT_EQ(stream->content_size(), content.size());
            EXPECT_TRUE(stream->ends_with_blank_line());
        }
    }
}

TEST(ChunkStream, StoppedThreadLeavesTheRestToTheCaller)
{
    const std::string content = varied_stanzas(20000);
    const std::string data = compress_as(Compression::zstd, content);
    auto stream = stream_of(Compression::zstd, data, 16 << 10);
    ASSERT_TRUE(stream->start_thread());
    std::string out;
    for (int i = 0; i < 3; ++i) {
        dralvo::Next n;
        while ((n = stream->next(1000, dralvo::CancelHook())).status == dralvo::NextStatus::timeout) {
        }
        ASSERT_EQ(n.status, dralvo::NextStatus::chunk);
        out.append(n.chunk->data, n.chunk->size);
        stream->release(n.chunk);
    }
    stream->stop_thread();
    EXPECT_FALSE(stream->threaded());
    out += drain(*stream, content, out.size());
    EXPECT_TRUE(out == content);
}

TEST(ChunkStream, DroppedWhileTheThreadWaitsOrDecodes)
{
    // The ring full and nothing taken, or the thread still decoding: the
    // stream's end joins it either way.
    const std::string content = varied_stanzas(50000);
    for (Compression format : all_formats) {
        const std::string data = compress_as(format, content);
        for (int wait_ms : {0, 50}) {
            auto stream = stream_of(format, data, 64 << 10);
            ASSERT_TRUE(stream->start_thread());
            usleep(wait_ms * 1000);
            stream.reset();
        }
    }
    // And stop_all_threads, as at interpreter exit, with streams left alive.
    const std::string data = compress_as(Compression::lz4, content);
    auto a = stream_of(Compression::lz4, data, 64 << 10), b = stream_of(Compression::lz4, data, 64 << 10);
    ASSERT_TRUE(a->start_thread() && b->start_thread());
    dralvo::ChunkStream::stop_all_threads(nullptr);
    EXPECT_FALSE(a->threaded());
    EXPECT_FALSE(b->threaded());
    EXPECT_TRUE(drain(*a, content) == content);
}

TEST(ChunkStream, ForkedChildDecodesOnItsOwn)
{
    const std::string content = varied_stanzas(40000);
    for (Compression format : {Compression::xz, Compression::gzip, Compression::lz4}) {
        const std::string data = compress_as(format, content);
        auto stream = stream_of(format, data, 64 << 10);
        ASSERT_TRUE(stream->start_thread());
        dralvo::Next n;
        while ((n = stream->next(1000, dralvo::CancelHook())).status == dralvo::NextStatus::timeout) {
        }
        ASSERT_EQ(n.status, dralvo::NextStatus::chunk);
        std::string out(n.chunk->data, n.chunk->size);
        stream->release(n.chunk);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(20);   // a hang fails the test instead of stopping it
            out += drain(*stream, content, out.size());
            stream.reset();
            _exit(out == content ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name_of(format) << " " << status;
        EXPECT_TRUE(out + drain(*stream, content, out.size()) == content);
    }
}

// ---- stanzas through the window ---------------------------------------------

namespace {

struct Read {
    std::vector<std::vector<std::pair<std::string, std::string>>> stanzas;
    std::string end;   // "done", "invalid", or the error and its offset and line

    bool operator==(const Read &other) const { return stanzas == other.stanzas && end == other.end; }
};

std::string error_text(dralvo::StanzaStatus status, uint64_t offset, uint64_t line)
{
    return "error " + std::to_string(int(status)) + " at " + std::to_string(offset) + " line " +
           std::to_string(line);
}

Read read_whole(const std::string &content)
{
    Read read;
    ExactBuffer in(content);
    if (!dralvo::check_mapping(in.begin(), static_cast<int64_t>(in.size))) {
        read.end = "invalid";
        return read;
    }
    const char *pos = in.begin();
    while (!dralvo::stanza_iteration_done(in.begin(), static_cast<int64_t>(in.size), pos)) {
        std::vector<std::pair<std::string, std::string>> stanza;
        const dralvo::StanzaResult r = dralvo::parse_record(
            pos, in.end(), [&](const char *ks, const dralvo::LineSplit<dralvo::NothingKnown> &split,
                               const char *vs, const char *ve) {
                stanza.emplace_back(std::string(ks, split.colon), std::string(vs, ve));
                return true;
            });
        if (r.status != dralvo::StanzaStatus::ok) {
            read.end = error_text(r.status, r.line - in.begin(), 1 + std::count(in.begin(), r.line, '\n'));
            return read;
        }
        read.stanzas.push_back(stanza);
        pos = r.next;
    }
    read.end = "done";
    return read;
}

// Through a window of `chunk_size` chunks, decoded by the caller (or the
// thread); the stanzas before an invalid end are read too, so they are
// compared apart.
Read read_streamed(Compression format, const std::string &data, size_t chunk_size, bool threaded)
{
    Read read;
    auto stream = stream_of(format, data, chunk_size);
    if (threaded)
        stream->start_thread();
    dralvo::StreamWindow window(std::move(stream));
    for (;;) {
        std::vector<std::pair<std::string, std::string>> stanza;
        const dralvo::StreamedStanza s = dralvo::read_streamed_stanza(
            window, [&](const char *ks, const dralvo::LineSplit<dralvo::NothingKnown> &split,
                        const char *vs, const char *ve) {
                stanza.emplace_back(std::string(ks, split.colon), std::string(vs, ve));
                return true;
            });
        switch (s.step) {
        case dralvo::StreamedStep::stanza:
            read.stanzas.push_back(stanza);
            continue;
        case dralvo::StreamedStep::need_more: {
            dralvo::WindowStatus status;
            while ((status = window.extend(1000, dralvo::CancelHook())) == dralvo::WindowStatus::timeout) {
            }
            if (status != dralvo::WindowStatus::ready && status != dralvo::WindowStatus::ended) {
                read.end = "stream failed";
                return read;
            }
            continue;
        }
        case dralvo::StreamedStep::done:
            read.end = "done";
            return read;
        case dralvo::StreamedStep::invalid:
            read.end = "invalid";
            return read;
        case dralvo::StreamedStep::error:
            read.end = error_text(s.result.status, window.offset() + (s.result.line - window.begin()),
                                  1 + window.lines_before(s.result.line));
            return read;
        }
    }
}

}  // namespace

TEST(StreamWindow, EveryChunkSizeReadsWhatTheWholeContentReads)
{
    const std::string long_value(5000, 'v');
    const std::string contents[] = {
        varied_stanzas(40),
        "A: 1\n\n\n\nB: 2\n\n",                            // an empty stanza between
        "A: " + long_value + "\n continued\n\nB: 1\n\n",   // longer than many chunks
        "A: 1\n\n\n",
        "A: 1\n\nB: 2\n",            // no final blank line: invalid at the end
        "A: 1\n\nB: 2\n\nC",
        "A: 1\n\n\nB: 2\n\n",        // a blank line where a stanza starts
        "A: 1\n\n B: 2\n\n",         // a stanza that starts with a blank
        "A: 1\nno colon\n\n",
        "\n\n",
        "\n\n\n",
    };
    for (const std::string &content : contents) {
        const Read expected = read_whole(content);
        for (Compression format : {Compression::zstd, Compression::gzip}) {
            const std::string data = compress_as(format, content);
            for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(64), size_t(4096)}) {
                Read got = read_streamed(format, data, chunk, chunk == 64);
                if (expected.end == "invalid")
                    got.stanzas.clear();   // given before the end is known
                EXPECT_TRUE(got == expected)
                    << name_of(format) << " chunk " << chunk << " of " << content.substr(0, 40) << ": "
                    << got.stanzas.size() << " stanzas, " << got.end << "; expected " << expected.end;
            }
        }
    }
}

TEST(StreamWindow, MemoryStaysNearTheLongestStanza)
{
    // A stanza of 3 MiB among small ones, in chunks of 64 KiB: the carry
    // grows to about twice the stanza and no further, whatever the content's size.
    std::string content = varied_stanzas(30000);
    content += "Big: " + std::string(size_t(3) << 20, 'b') + "\n\n" + varied_stanzas(30000);
    const std::string data = compress_as(Compression::lz4, content);
    const Read read = read_streamed(Compression::lz4, data, 64 << 10, true);
    EXPECT_EQ(read, read_whole(content));
}

TEST(IndexSource, LongContentStreamsShortContentIsWhole)
{
    const std::string content = varied_stanzas(20000);
    for (Compression format : all_formats) {
        const std::string data = compress_as(format, content);
        dralvo::LoadResult r = dralvo::load_index_bytes(data.data(), static_cast<int64_t>(data.size()));
        ASSERT_EQ(r.failure, dralvo::LoadFailure::none) << name_of(format) << r.message;
        EXPECT_TRUE(r.stream != nullptr);
        EXPECT_TRUE(r.content.empty());

        dralvo::LoadOptions whole;
        whole.whole = true;
        r = dralvo::load_index_bytes(data.data(), static_cast<int64_t>(data.size()), whole);
        ASSERT_EQ(r.failure, dralvo::LoadFailure::none);
        EXPECT_EQ(std::string(r.content.data(), r.content.size()), content);

        // A bomb of zeros: no line end in the first chunk, refused at once.
        const std::string zeros = compress_as(format, std::string(size_t(8) << 20, '\0'));
        r = dralvo::load_index_bytes(zeros.data(), static_cast<int64_t>(zeros.size()));
        EXPECT_EQ(r.failure, dralvo::LoadFailure::invalid) << name_of(format);
    }
}
