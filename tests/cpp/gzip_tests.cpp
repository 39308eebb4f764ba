// gzip: the fast inflate (ISA-L's, where the build has it) against zlib's,
// streaming and whole, in rooms of several sizes; zlib's message for every
// fault; the members of a file of many decoded ahead in threads; the bytes a
// header holds outside the compressed stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compressors.h"
#include "decode/decompress.h"
#include "decode/stream_decoder.h"
#include "exact_buffer.h"
#include "stream_fixtures.h"

using dralvo::Compression;
using dralvo::DecompressStatus;
using dralvo::GzipDecoder;
using namespace stream_fixtures;

namespace {

dralvo::DecompressOptions gzip_options(GzipDecoder decoder, unsigned threads)
{
    dralvo::DecompressOptions o;
    o.gzip = decoder;
    o.gzip_threads = threads;
    o.gzip_ahead_input = 0;   // threads whatever the input's size
    return o;
}

struct Way {
    const char *name;
    GzipDecoder decoder;
    unsigned threads;
};

const Way ways[] = {{"fast", GzipDecoder::fast, 1}, {"zlib", GzipDecoder::zlib, 1},
                    {"fast, 4 threads", GzipDecoder::fast, 4}, {"zlib, 3 threads", GzipDecoder::zlib, 3}};

struct Outcome {
    DecompressStatus status;
    std::string message;
    std::string content;
};

Outcome whole(const std::string &data, const dralvo::DecompressOptions &options)
{
    ExactBuffer in(data);
    dralvo::OwnedBuffer out;
    const dralvo::DecompressResult r = dralvo::decompress(Compression::gzip, in.begin(), in.size, out, options);
    return {r.status, r.message, std::string(out.data() ? out.data() : "", out.size())};
}

Outcome streamed(const std::string &data, const dralvo::DecompressOptions &options, size_t room)
{
    ExactBuffer in(data);
    dralvo::DecompressResult failure;
    std::unique_ptr<dralvo::StreamDecoder> decoder =
        dralvo::open_stream_decoder(Compression::gzip, in.begin(), in.size, options, &failure);
    if (!decoder)
        return {failure.status, failure.message, ""};
    DecompressStatus status;
    const std::string out = fill_all(*decoder, room, &status);
    return {status, decoder->message(), out};
}

std::string many_members(const std::string &content, size_t each)
{
    std::string out;
    for (size_t at = 0; at < content.size(); at += each)
        out += gzip_member(content.substr(at, each), at % (3 * each) == 0);
    return out;
}

// A member whose deflate block has an incomplete literal/length code (three
// codes of two bits, the fourth unused), which zlib refuses and ISA-L reads:
// "A", then `matches` copies of 258 bytes at distance 1; then the end of
// the block, or the unused code.
std::string incomplete_code_member(size_t matches, bool ends_well, std::string *content)
{
    std::vector<bool> bits;
    auto put = [&](unsigned value, int n) {   // fields: least significant bit first
        for (int i = 0; i < n; ++i)
            bits.push_back((value >> i) & 1);
    };
    auto code = [&](unsigned value, int n) {   // Huffman codes: most significant bit first
        for (int i = n - 1; i >= 0; --i)
            bits.push_back((value >> i) & 1);
    };
    put(1, 1);                 // the last block
    put(2, 2);                 // dynamic codes
    put(286 - 257, 5);         // literal/length codes, up to 285
    put(0, 5);                 // one distance code
    put(19 - 4, 4);            // every code length code
    const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int symbol : order)
        put(symbol < 16 ? 4 : 0, 3);   // lengths 0-15 in four bits each: a complete code
    for (int symbol = 0; symbol < 286; ++symbol)
        code(symbol == 'A' || symbol == 256 || symbol == 285 ? 2 : 0, 4);
    code(1, 4);                // the distance code: one bit
    code(0, 2);                // 'A': 00 (256: 01, 285: 10, 11 unused)
    for (size_t i = 0; i < matches; ++i) {
        code(2, 2);            // length 258
        code(0, 1);            // distance 1
    }
    code(ends_well ? 1 : 3, 2);
    std::string deflate((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            deflate[i / 8] = static_cast<char>(deflate[i / 8] | (1 << (i % 8)));
    *content = std::string(1 + 258 * matches, 'A');
    return gzip_wrap(std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10), deflate, *content);
}

}  // namespace

TEST(Gzip, EveryWayGivesTheSameBytes)
{
    const std::string content = varied_stanzas(40000);
    const std::string small = varied_stanzas(30);
    const struct {
        const char *what;
        std::string data, content;
    } cases[] = {
        {"one member", gzip_member(content), content},
        {"one member, every header field", gzip_member(content, true), content},
        {"members of 100 kB", many_members(content, 100000), content},
        {"bgzip", bgzip_members(content), content},
        {"bgzip of small blocks, and one large member", bgzip_members(small, 7) + gzip_member(content),
         small + content},
        {"empty members between", gzip_member("") + gzip_member(small) + gzip_member("") + gzip_member(""),
         small},
    };
    for (const auto &c : cases)
        for (const Way &way : ways) {
            const dralvo::DecompressOptions options = gzip_options(way.decoder, way.threads);
            const Outcome w = whole(c.data, options);
            EXPECT_EQ(w.status, DecompressStatus::ok) << c.what << ", " << way.name << ": " << w.message;
            EXPECT_TRUE(w.content == c.content) << c.what << ", " << way.name;
            for (size_t room : {size_t(4093), size_t(1) << 20}) {
                const Outcome s = streamed(c.data, options, room);
                EXPECT_EQ(s.status, DecompressStatus::ok) << c.what << ", " << way.name << ": " << s.message;
                EXPECT_TRUE(s.content == c.content) << c.what << ", " << way.name << ", room " << room;
            }
        }
}

TEST(Gzip, AMemberThatEndsWhereTheRoomDoes)
{
    const std::string first = varied_stanzas(100).substr(0, 5000), second = "A: 2\n\n";
    for (const Way &way : ways) {
        for (const std::string &data : {gzip_member(first), gzip_member(first) + gzip_member(second)}) {
            ExactBuffer in(data);
            dralvo::DecompressResult failure;
            auto decoder = dralvo::open_stream_decoder(Compression::gzip, in.begin(), in.size,
                                                       gzip_options(way.decoder, way.threads), &failure);
            std::string room(first.size(), '\0');
            const dralvo::FillResult r = decoder->fill(&room[0], room.size());
            EXPECT_EQ(r.status, DecompressStatus::ok) << way.name;
            EXPECT_EQ(room, first) << way.name;
            const bool one = data.size() == gzip_member(first).size();
            // The last member's end is seen with the room full; a next one waits.
            EXPECT_EQ(r.ended, one) << way.name;
            const dralvo::FillResult next = decoder->fill(&room[0], room.size());
            EXPECT_EQ(next.status, DecompressStatus::ok) << way.name;
            EXPECT_EQ(room.substr(0, next.written), one ? "" : second) << way.name;
            EXPECT_TRUE(next.ended) << way.name;
        }
    }
}

TEST(Gzip, EveryFaultGivesZlibsMessageAndBytes)
{
    const std::string content = varied_stanzas(20000);
    const std::string one = gzip_member(content);
    const std::string many = bgzip_members(content);
    std::vector<std::pair<std::string, std::string>> cases;
    auto flipped = [](std::string data, size_t at, int bit) {
        data[at] = static_cast<char>(data[at] ^ (1 << bit));
        return data;
    };
    for (const std::string *data : {&one, &many}) {
        const std::string &d = *data;
        const std::string name = data == &one ? "one member" : "bgzip";
        for (size_t keep : {size_t(5), size_t(15), d.size() / 3, d.size() - 30, d.size() - 8, d.size() - 3})
            cases.push_back({name + " cut at " + std::to_string(keep), d.substr(0, keep)});
        for (size_t at : {size_t(20), d.size() / 5, d.size() / 2, d.size() - 100})
            for (int bit : {0, 3, 6})
                cases.push_back({name + " flipped at " + std::to_string(at), flipped(d, at, bit)});
        cases.push_back({name + ", CRC", flipped(d, d.size() - 8, 1)});
        cases.push_back({name + ", length", flipped(d, d.size() - 2, 1)});
        cases.push_back({name + ", trailing garbage", d + "garbage after it"});
        cases.push_back({name + ", a reserved flag", flipped(d, 3, 6)});
    }
    std::string bad_header_crc = gzip_member(content, true);
    bad_header_crc[12] ^= 1;
    cases.push_back({"header CRC", many + bad_header_crc});
    cases.push_back({"another method", one + std::string("\x1f\x8b\x07", 3) + one.substr(3)});
    for (const auto &c : cases) {
        const Outcome expected = streamed(c.second, gzip_options(GzipDecoder::zlib, 1), 65536);
        ASSERT_EQ(expected.status, DecompressStatus::corrupt) << c.first;
        for (const Way &way : ways) {
            const dralvo::DecompressOptions options = gzip_options(way.decoder, way.threads);
            const Outcome w = whole(c.second, options);
            EXPECT_EQ(w.status, DecompressStatus::corrupt) << c.first << ", " << way.name;
            EXPECT_EQ(w.message, expected.message) << c.first << ", " << way.name;
            const Outcome s = streamed(c.second, options, 65536);
            EXPECT_EQ(s.message, expected.message) << c.first << ", " << way.name;
            EXPECT_TRUE(s.content == expected.content)
                << c.first << ", " << way.name << ": " << s.content.size() << " bytes, zlib "
                << expected.content.size();
        }
    }
}

TEST(Gzip, AnIncompleteHuffmanCode)
{
    std::string content;
    const std::string taken = incomplete_code_member(10000, true, &content);
    const Outcome named = whole(taken, gzip_options(GzipDecoder::zlib, 1));
    EXPECT_EQ(named.message, "Corrupt gzip data: invalid literal/lengths set");
    const Outcome fast = whole(taken, gzip_options(GzipDecoder::fast, 1));
    if (dralvo::gzip_inflate_name() == std::string("zlib")) {
        EXPECT_EQ(fast.message, named.message);
        return;
    }
    // ISA-L reads it, and the CRC-32 vouches for the bytes.
    EXPECT_EQ(fast.status, DecompressStatus::ok);
    EXPECT_TRUE(fast.content == content);

    // With the unused code at its end ISA-L fails too: zlib's message. Whole,
    // the bytes are zlib's; streamed, the rooms ISA-L filled before the room
    // it failed in are handed out already (here 2 MiB of 2.5 MB, where zlib
    // gives none).
    const std::string failing = incomplete_code_member(10000, false, &content);
    EXPECT_EQ(whole(failing, gzip_options(GzipDecoder::fast, 1)).message, named.message);
    const Outcome s = streamed(failing, gzip_options(GzipDecoder::fast, 1), size_t(1) << 20);
    EXPECT_EQ(s.status, DecompressStatus::corrupt);
    EXPECT_EQ(s.message, named.message);
    EXPECT_EQ(s.content.size(), size_t(2) << 20);
    EXPECT_TRUE(s.content == content.substr(0, s.content.size()));
}

TEST(Gzip, GuessesThatAreNoMembers)
{
    // The content of the first members is gzip data itself, stored (deflate
    // level 0): a header the threads take for a member's start, which the
    // member around it passes by.
    const std::string inner = bgzip_members(varied_stanzas(3000), 4000);
    const std::string stored = gzip_member(inner, false, 0);
    const std::string tail = varied_stanzas(5000);
    const std::string data = stored + stored + bgzip_members(tail);
    // A bgzip block size that lies: it points into the member after it.
    std::string lying = bgzip_members(tail);
    lying[16] = static_cast<char>(lying[16] + 40);
    for (const Way &way : ways) {
        const Outcome s = streamed(data, gzip_options(way.decoder, way.threads), 8191);
        EXPECT_EQ(s.status, DecompressStatus::ok) << way.name << ": " << s.message;
        EXPECT_TRUE(s.content == inner + inner + tail) << way.name;
        const Outcome l = streamed(lying, gzip_options(way.decoder, way.threads), 8191);
        EXPECT_EQ(l.status, DecompressStatus::ok) << way.name << ": " << l.message;
        EXPECT_TRUE(l.content == tail) << way.name;
    }
}

namespace {

struct StopAfter {
    int polls_left;
    static bool stop(void *self) { return --static_cast<StopAfter *>(self)->polls_left < 0; }
};

}  // namespace

TEST(Gzip, ThreadsStopAndDecodingGoesOn)
{
    const std::string content = varied_stanzas(60000);
    const std::string data = bgzip_members(content);
    for (GzipDecoder decoder : {GzipDecoder::fast, GzipDecoder::zlib}) {
        // Stopped for good half-way (as at exit): the rest decodes without them.
        ExactBuffer in(data);
        dralvo::DecompressResult failure;
        auto d = dralvo::open_stream_decoder(Compression::gzip, in.begin(), in.size, gzip_options(decoder, 4),
                                             &failure);
        std::string out(content.size() / 2, '\0');
        ASSERT_EQ(d->fill(&out[0], out.size()).written, out.size());
        d->stop_helpers();
        DecompressStatus status;
        out += fill_all(*d, 65536, &status);
        EXPECT_EQ(status, DecompressStatus::ok);
        EXPECT_TRUE(out == content);

        // Cancelled, then asked again: the same bytes.
        StopAfter stop{1};
        dralvo::DecompressOptions options = gzip_options(decoder, 4);
        options.cancel.stop = StopAfter::stop;
        options.cancel.context = &stop;
        auto c = dralvo::open_stream_decoder(Compression::gzip, in.begin(), in.size, options, &failure);
        std::string again(content.size() + 1, '\0');
        const dralvo::FillResult first = c->fill(&again[0], again.size());
        EXPECT_EQ(first.status, DecompressStatus::cancelled);
        EXPECT_LT(first.written, content.size());
        stop.polls_left = 1 << 30;
        const dralvo::FillResult rest = c->fill(&again[first.written], again.size() - first.written);
        EXPECT_EQ(rest.status, DecompressStatus::ok);
        EXPECT_TRUE(rest.ended);
        again.resize(first.written + rest.written);
        EXPECT_TRUE(again == content);
    }
}

TEST(Gzip, ArmourOutsideTheCompressedStream)
{
    const std::string armour = "\n-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nA: 1\n";
    const std::string content = "Package: a\n\n";
    const std::string deflate = raw_deflate(content);
    auto header = [](unsigned char flags, const std::string &fields) {
        return std::string("\x1f\x8b\x08", 3) + static_cast<char>(flags) + std::string("\0\0\0\0\0\x03", 6) +
               fields;
    };
    const std::string extra = std::string(1, char(armour.size())) + '\0' + armour;
    const struct {
        const char *what;
        std::string data;
        std::string message;
        int64_t offset, line;
    } cases[] = {
        {"comment", gzip_wrap(header(16, armour + '\0'), deflate, content), "a header's comment", 11, 2},
        {"name", gzip_wrap(header(8, "P" + armour + '\0'), deflate, content), "a header's file name", 12, 2},
        {"extra field", gzip_wrap(header(4, extra), deflate, content), "a header's extra field", 13, 2},
        {"name, unterminated", header(8, armour), "a header's file name", 11, 2},
        {"second member's comment",
         gzip_member(content) + gzip_wrap(header(16, armour + '\0'), deflate, content), "a header's comment",
         int64_t(gzip_member(content).size()) + 11, -1},
        {"after the last member", gzip_member(content) + "x" + armour, "the bytes after the last member",
         int64_t(gzip_member(content).size()) + 2, -1},
    };
    for (const auto &c : cases)
        for (const Way &way : ways) {
            ExactBuffer in(c.data);
            dralvo::OwnedBuffer out;
            const dralvo::DecompressResult r = dralvo::decompress(Compression::gzip, in.begin(), in.size, out,
                                                                  gzip_options(way.decoder, way.threads));
            EXPECT_EQ(r.status, DecompressStatus::armour) << c.what << ", " << way.name;
            EXPECT_EQ(r.message, "PGP armour outside the gzip data (" + c.message + ")") << c.what;
            EXPECT_EQ(r.offset, c.offset) << c.what;
            const std::string before = c.data.substr(0, static_cast<size_t>(r.offset));
            EXPECT_EQ(r.line, 1 + std::count(before.begin(), before.end(), '\n')) << c.what;
            if (c.line > 0) {
                EXPECT_EQ(r.line, c.line) << c.what;
            }
        }
    // Trailing bytes without armour are garbage, as before.
    EXPECT_EQ(whole(gzip_member(content) + "x" + armour.substr(0, 10), gzip_options(GzipDecoder::fast, 1)).message,
              "Corrupt gzip data: trailing garbage after the data");
}
