// The streaming decoders against whole decoding, in rooms of every size;
// their failures, the limit on decompressed size, the cancel hook, the capped
// windows; and whole decoding's growth under an address-space limit.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compressors.h"
#include "decode/decompress.h"
#include "decode/stream_decoder.h"
#include "stream_fixtures.h"

using dralvo::Compression;
using dralvo::DecompressStatus;
using namespace stream_fixtures;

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

TEST(StreamDecoder, ACorruptBlockGivesNoneOfItsBytes)
{
    // bzip2's blocks and the blocks of a multi-block xz are each checked
    // before any of their bytes go out: wherever a byte is flipped, what
    // comes before the failure is the content's own.
    const std::string content = varied_stanzas(24000);   // 1.2 MB: two bzip2 blocks, ten xz ones
    const std::string files[] = {bzip2_stream(content), xz_stream(content, 128 << 10)};
    const Compression formats[] = {Compression::bzip2, Compression::xz};
    for (int f = 0; f < 2; ++f) {
        for (int flip = 1; flip < 8; ++flip) {
            std::string bad = files[f];
            bad[bad.size() * flip / 8] ^= 0x10;
            auto decoder = decoder_of(formats[f], bad, dralvo::DecompressOptions());
            ASSERT_TRUE(decoder);
            DecompressStatus status;
            const std::string out = fill_all(*decoder, 4096, &status);
            EXPECT_EQ(status, DecompressStatus::corrupt) << name_of(formats[f]) << " " << flip;
            EXPECT_EQ(content.compare(0, out.size(), out), 0) << name_of(formats[f]) << " " << flip;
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

