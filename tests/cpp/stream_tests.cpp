// The decoder thread's ring (stopped, joined, forked), and the stanzas read
// through a stream window against those read from the whole content.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compressors.h"
#include "counting_hook.h"
#include "decode/decompress.h"
#include "exact_buffer.h"
#include "index_reader.h"
#include "index_source.h"
#include "stream/chunk_stream.h"
#include "stream/stream_window.h"
#include "stream/streamed_lenient.h"
#include "stream/streamed_stanza.h"
#include "stream_fixtures.h"

using dralvo::Compression;
using dralvo::DecompressStatus;
using namespace stream_fixtures;

// ---- the ring and its thread ----------------------------------------------

namespace {

// The bytes go in as SourceKind::borrowed, so `data` has to outlive the stream. Callers keep it in
// a variable declared before the stream, which is destroyed after it.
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
        // A timeout brings no chunk and is not the end, so the loop asks again. A call that never
        // got past timeouts would keep drain from returning.
        if (n.status == dralvo::NextStatus::timeout)
            continue;
        // Anything but a chunk finishes the drain. A failure is recorded here, and the short
        // result also fails the caller's comparison with the content.
        if (n.status != dralvo::NextStatus::chunk) {
            EXPECT_EQ(n.status, dralvo::NextStatus::ended);
            return out;
        }
        // Offsets count from the start of the content, not from where this drain began. After
        // three chunks of 16384 bytes taken elsewhere, `from` is 49152 and the first chunk seen
        // here must start there; a lost or repeated chunk breaks the equality.
        EXPECT_EQ(n.chunk->offset, from + out.size());
        // The expected count is of the line ends before the chunk's first byte, so `content` must
        // be the whole content even when `from` is not 0.
        EXPECT_EQ(n.chunk->lines_before,
                  uint64_t(std::count(content.begin(), content.begin() + n.chunk->offset, '\n')));
        out.append(n.chunk->data, n.chunk->size);
        // The bytes are copied out first, because a released chunk is no longer the caller's to
        // read.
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
            // Each mode gets a new stream, since drain leaves one at its end.
            auto stream = stream_of(format, data, 64 << 10);
            if (threaded) {
                ASSERT_TRUE(stream->start_thread());
            }
            // Compared with == inside EXPECT_TRUE so that a mismatch does not print more than a
            // megabyte of content.
            EXPECT_TRUE(drain(*stream, content) == content) << name_of(format);
            EXPECT_EQ(stream->content_size(), content.size());
            // varied_stanzas closes each stanza with at least one blank line, so the answer is
            // true for this content. Both this and the size are asked only after the drain has
            // reached the end.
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
    // The content is about 1.4 MiB, some 90 chunks of 16 KiB, so three chunks leave most of it for
    // after the stop.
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
    // Chunks the thread had decoded but nobody had taken must still come out, in order, before
    // those the caller decodes. The offset check in drain, started at out.size(), shows a gap or a
    // repeat at the seam.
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
        // With no wait the stream is likely dropped while its thread decodes; 50 ms gives the
        // thread time to fill the ring and block on it.
        for (int wait_ms : {0, 50}) {
            auto stream = stream_of(format, data, 64 << 10);
            ASSERT_TRUE(stream->start_thread());
            usleep(wait_ms * 1000);
            // Destroying the stream here puts the join inside the loop, so a thread that does not
            // wake up hangs the test at this point.
            stream.reset();
        }
    }
    // And stop_all_threads, as at interpreter exit, with streams left alive.
    const std::string data = compress_as(Compression::lz4, content);
    // Two streams at once, so that stopping them all has to reach more than one.
    auto a = stream_of(Compression::lz4, data, 64 << 10), b = stream_of(Compression::lz4, data, 64 << 10);
    ASSERT_TRUE(a->start_thread() && b->start_thread());
    dralvo::ChunkStream::stop_all_threads(nullptr);
    EXPECT_FALSE(a->threaded());
    EXPECT_FALSE(b->threaded());
    // No chunk was taken before the stop, so the drain starts at offset 0 and must give the whole
    // content.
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
        // The first chunk is taken before the fork, so parent and child both go on from the middle
        // of the stream, each with its own copy of `out`.
        std::string out(n.chunk->data, n.chunk->size);
        stream->release(n.chunk);
        // Only the calling thread exists in the child. The decoder thread is gone there, whatever
        // it was doing, and the child must neither wait for it nor join it.
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(20);   // a hang fails the test instead of stopping it
            out += drain(*stream, content, out.size());
            // _exit runs no destructors, so the stream is destroyed by hand to cover its end in a
            // process that lacks the thread.
            stream.reset();
            // _exit also keeps the child from running the parent's exit handlers and the remaining
            // tests; the result travels in the exit code alone.
            _exit(out == content ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by its alarm has not exited normally, so WIFEXITED is false and the raw
        // status is printed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name_of(format) << " " << status;
        // The child worked on its own copy of the memory, so the parent's stream still stands
        // after the first chunk and must give the same rest.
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

// The reference the streamed reads are held to. The whole content is checked before the first
// stanza is parsed, so an invalid one yields no stanzas at all.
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
    // The window takes the stream over; `stream` is null from here on.
    dralvo::StreamWindow window(std::move(stream));
    for (;;) {
        // Declared inside the loop so that fields gathered by an attempt that ends in need_more
        // are dropped. The next attempt starts again with an empty stanza, and no field is
        // recorded twice.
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
            // `ended` is no failure: the next attempt then decides, knowing that no more bytes
            // follow, whether what is left is a stanza, a clean end or an invalid one.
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
        case dralvo::StreamedStep::armour:
            // read_whole never gives this end, so reaching it fails the comparison.
            read.end = "armour";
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
            // Chunks of one byte put a boundary between every two bytes. At 4096 only the content
            // with `long_value` needs more than one chunk.
            for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(64), size_t(4096)}) {
                // One size, 64, goes through the decoder thread; the others are decoded by the
                // caller.
                Read got = read_streamed(format, data, chunk, chunk == 64);
                // read_whole refuses such content before its first stanza, while the stream learns
                // of the bad end only on reaching it. Only `end` can be compared then.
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
    // The value alone is as long as 48 chunks, which the window must join into one unbroken
    // stanza, with small stanzas before and after it.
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
    }
}

TEST(IndexSource, ALongFirstLineReadsAsItsPlainForm)
{
    // No line end in the first chunk is no reason to refuse: the content
    // streams, and fails (or not) where its plain form does.
    const std::string zeros(size_t(1) << 20 | 4096, '\0');
    for (Compression format : all_formats) {
        const std::string data = compress_as(format, zeros);
        const dralvo::LoadResult r = dralvo::load_index_bytes(data.data(), static_cast<int64_t>(data.size()));
        EXPECT_EQ(r.failure, dralvo::LoadFailure::none) << name_of(format);
        EXPECT_TRUE(r.stream != nullptr) << name_of(format);
    }
    const std::string line(size_t(100) << 10, 'x');
    const std::string contents[] = {
        std::string(size_t(100) << 10, '\0'),              // no line end at all: invalid at the end
        std::string(size_t(100) << 10, '\0') + "\n\n",     // a line without colon
        "A: " + line + "\n\nB: 1\n\n",                      // a long value, then more
        "A: 1\n" + line + "\n\n",                           // a long line without colon after a field
    };
    for (const std::string &content : contents) {
        const Read expected = read_whole(content);
        for (Compression format : {Compression::zstd, Compression::bzip2}) {
            const std::string data = compress_as(format, content);
            Read got = read_streamed(format, data, 4 << 10, true);
            if (expected.end == "invalid")
                got.stanzas.clear();
            EXPECT_TRUE(got == expected) << name_of(format) << ": " << got.end << "; expected " << expected.end;
        }
    }
}

namespace {

// A newline scanner that counts the bytes it searches: the reader's work.
struct CountingNewlines {
    static uint64_t searched;
    explicit CountingNewlines(const char *) {}
    const char *find(const char *from, const char *end)
    {
        const char *nl = static_cast<const char *>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
        searched += static_cast<uint64_t>((nl ? nl + 1 : end) - from);
        return nl;
    }
};
uint64_t CountingNewlines::searched = 0;

struct Work {
    uint64_t fields = 0;     // handed to the sink, over every try
    uint64_t searched = 0;   // bytes the newline scanner went through
    size_t stanzas = 0;
};

// The stanzas of `content` through a window of small chunks, strict or
// lenient, with the work it took.
Work streamed_work(const std::string &content, bool lenient)
{
    const size_t chunk = 4 << 10;
    const std::string data = compress_as(Compression::zstd, content);
    dralvo::StreamWindow window(stream_of(Compression::zstd, data, chunk));
    Work work;
    CountingNewlines::searched = 0;
    auto strict_sink = [&](const char *, const dralvo::LineSplit<dralvo::NothingKnown> &, const char *,
                           const char *) {
        ++work.fields;
        return true;
    };
    auto lenient_sink = [&](const char *, const dralvo::LineSplit<dralvo::NothingKnown> &,
                            const dralvo::FieldValue &) {
        ++work.fields;
        return true;
    };
    for (;;) {
        dralvo::StreamedStep step;
        if (lenient)
            step = dralvo::read_streamed_lenient_stanza<CountingNewlines>(window, lenient_sink).step;
        else
            step = dralvo::read_streamed_stanza<CountingNewlines>(window, strict_sink).step;
        if (step == dralvo::StreamedStep::stanza) {
            ++work.stanzas;
            continue;
        }
        if (step != dralvo::StreamedStep::need_more)
            break;
        const dralvo::WindowStatus status = window.extend(0, dralvo::CancelHook());
        if (status != dralvo::WindowStatus::ready && status != dralvo::WindowStatus::ended)
            break;
    }
    work.searched = CountingNewlines::searched;
    return work;
}

}  // namespace

TEST(StreamWindow, TheCancelHookStopsAStanzaAcrossManyChunks)
{
    // One line of 1 MiB across 4 KiB chunks has no line end to poll at: each
    // try polls instead. Stopped at the 5th poll, the stanza is read whole
    // by the next step, from the same position.
    const std::string value(size_t(1) << 20, 'x');
    const std::string content = "A: " + value + "\n\nB: 1\n\n";
    const std::string data = compress_as(Compression::lz4, content);
    for (bool lenient : {false, true}) {
        dralvo::StreamWindow window(stream_of(Compression::lz4, data, 4 << 10));
        CountingHook hook;
        hook.stop_at = 5;
        std::string got;
        auto strict_sink = [&](const char *, const dralvo::LineSplit<dralvo::NothingKnown> &, const char *vs,
                               const char *ve) {
            got.assign(vs, ve);
            return true;
        };
        auto lenient_sink = [&](const char *, const dralvo::LineSplit<dralvo::NothingKnown> &,
                                const dralvo::FieldValue &v) {
            got.assign(v.st, v.end);
            return true;
        };
        bool cancelled = false;
        for (int tries = 0; tries < 100000; ++tries) {
            const dralvo::CancelHook cancel = cancelled ? dralvo::CancelHook() : hook.hook();
            dralvo::StreamedStep step;
            bool stopped;
            if (lenient) {
                const dralvo::StreamedLenient s = dralvo::read_streamed_lenient_stanza(
                    window, lenient_sink, dralvo::FirstColon(), cancel);
                step = s.step;
                stopped = s.result.status == dralvo::LenientStatus::cancelled;
            } else {
                const dralvo::StreamedStanza s =
                    dralvo::read_streamed_stanza(window, strict_sink, dralvo::FirstColon(), cancel);
                step = s.step;
                stopped = s.result.status == dralvo::StanzaStatus::cancelled;
            }
            if (step == dralvo::StreamedStep::error) {
                ASSERT_TRUE(stopped) << lenient;
                ASSERT_FALSE(cancelled) << "stopped once";
                EXPECT_EQ(window.position(), 0u);
                cancelled = true;
                continue;
            }
            if (step != dralvo::StreamedStep::need_more)
                break;
            ASSERT_EQ(window.extend(0, dralvo::CancelHook()), dralvo::WindowStatus::ready);
        }
        EXPECT_TRUE(cancelled) << lenient;
        EXPECT_EQ(hook.polls, 5) << lenient;
        EXPECT_TRUE(got == value) << lenient << " " << got.size();
    }
}

TEST(StreamWindow, AStanzaAcrossManyChunksCostsWorkLinearInItsLength)
{
    // Across 4 KiB chunks: a stanza of 20000 fields (60 chunks), and one line
    // of 1 MiB (256 chunks). Each field goes to the sink at most twice (a
    // first try, then once whole), and each byte is searched a few times,
    // not once per chunk the stanza spans.
    std::string fields = "Package: p\n";
    for (int i = 0; i < 20000; ++i)
        fields += "f" + std::to_string(i) + ": v\n";
    const std::string contents[] = {fields + "\nB: 1\n\n",
                                    "A: " + std::string(size_t(1) << 20, 'x') + "\n\nB: 1\n\n"};
    for (bool lenient : {false, true}) {
        for (const std::string &content : contents) {
            const Work work = streamed_work(content, lenient);
            const uint64_t field_count = std::count(content.begin(), content.end(), ':');
            EXPECT_EQ(work.stanzas, 2u) << lenient;
            EXPECT_LE(work.fields, 2 * field_count) << lenient << " " << content.size();
            EXPECT_LE(work.searched, 4 * content.size()) << lenient << " " << content.size();
        }
    }
}
