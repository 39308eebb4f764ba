#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "case_file.h"
#include "compressors.h"
#include "decode/decompress.h"
#include "exact_buffer.h"
#include "index_reader.h"
#include "index_source.h"

using dralvo::Compression;
using dralvo::DecompressStatus;

namespace {

const Compression all_formats[] = {Compression::gzip, Compression::xz, Compression::zstd,
                                   Compression::lz4, Compression::bzip2};

const std::string stanzas = "Package: a\nVersion: 1\n\nPackage: b\nDepends: a\n\n";

// Content that compresses far better than the decoders' first guess, so the
// output buffer has to grow several times.
std::string repetitive(size_t size)
{
    std::string s;
    while (s.size() < size)
        s += "Package: libexample" + std::to_string(s.size() % 97) + "\nVersion: 1.0\n\n";
    return s;
}

struct Outcome {
    DecompressStatus status;
    std::string message;
    std::string content;
};

Outcome run(Compression format, const std::string &data,
            const dralvo::DecompressOptions &options = dralvo::DecompressOptions())
{
    ExactBuffer in(data);
    dralvo::OwnedBuffer out;
    const dralvo::DecompressResult r = dralvo::decompress(format, in.begin(), in.size, out, options);
    return {r.status, r.message, std::string(out.data() ? out.data() : "", out.size())};
}

std::string name_of(Compression format) { return dralvo::compression_name(format); }

dralvo::DecompressOptions with_xz_threads(unsigned threads)
{
    dralvo::DecompressOptions o;
    o.xz_threads = threads;
    return o;
}

dralvo::DecompressOptions with_gzip(dralvo::GzipDecoder decoder)
{
    dralvo::DecompressOptions o;
    o.gzip = decoder;
    return o;
}

}  // namespace

TEST(Detect, MagicNumbersNotNames)
{
    for (Compression format : all_formats)
        EXPECT_EQ(dralvo::detect_compression(compress_as(format, stanzas).data(),
                                             compress_as(format, stanzas).size()),
                  format)
            << name_of(format);
    const struct {
        std::string data;
        Compression expected;
    } cases[] = {
        {stanzas, Compression::none},
        {"", Compression::none},
        {"\x1f", Compression::none},
        {"\xfd" "7zXZ", Compression::none},               // one byte short
        {"BZh9: a field so named\n\n", Compression::none},  // text, not a block
        {"BZh0" "\x31\x41\x59\x26\x53\x59", Compression::none},
        {"\x50\x2a\x4d\x18" "skippable", Compression::none},   // a skippable frame cut short
        {std::string("\x5f\x2a\x4d\x18\x02\0\0\0ab", 10), Compression::zstd},   // skippable frames alone
        {std::string("\x50\x2a\x4d\x18\x01\0\0\0a", 9) + zstd_frame(stanzas), Compression::zstd},
        {std::string("\x50\x2a\x4d\x18\x01\0\0\0a\x51\x2a\x4d\x18\0\0\0\0", 17) + lz4_frame(stanzas),
         Compression::lz4},
        {std::string("\x50\x2a\x4d\x18\x01\0\0\0a", 9) + stanzas, Compression::none},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dralvo::detect_compression(c.data.data(), c.data.size()), c.expected) << c.data;
}

TEST(Decompress, EveryFormatSingleAndConcatenated)
{
    const std::string big = repetitive(3 << 20);
    for (Compression format : all_formats) {
        const std::string one = compress_as(format, stanzas);
        const struct {
            std::string data, content;
        } cases[] = {
            {one, stanzas},
            {one + compress_as(format, "A: 2\n\n"), stanzas + "A: 2\n\n"},
            {one + compress_as(format, "") + one, stanzas + stanzas},
            {compress_as(format, ""), ""},
            {compress_as(format, big), big},
        };
        for (const auto &c : cases) {
            const Outcome o = run(format, c.data);
            EXPECT_EQ(o.status, DecompressStatus::ok) << name_of(format) << ": " << o.message;
            EXPECT_TRUE(o.content == c.content) << name_of(format) << " gives " << o.content.size()
                                                << " bytes of " << c.content.size();
        }
    }
}

TEST(Decompress, VariantsOfTheFormats)
{
    const std::string big = repetitive(1 << 20);
    const struct {
        const char *what;
        Compression format;
        std::string data, content;
        dralvo::DecompressOptions options;
    } cases[] = {
        {"xz of many blocks", Compression::xz, xz_stream(big, 64 << 10), big, {}},
        {"xz of many blocks, one thread", Compression::xz, xz_stream(big, 64 << 10), big, with_xz_threads(1)},
        {"xz with stream padding", Compression::xz, xz_stream(stanzas) + std::string(8, '\0'), stanzas, {}},
        {"zstd without declared size", Compression::zstd, zstd_frame(big, false), big, {}},
        {"zstd frames with and without", Compression::zstd, zstd_frame(big) + zstd_frame(stanzas, false), big + stanzas, {}},
        {"lz4 with declared size", Compression::lz4, lz4_frame(big, true), big, {}},
        {"gzip through zlib", Compression::gzip, gzip_member(big) + gzip_member(stanzas), big + stanzas, with_gzip(dralvo::GzipDecoder::zlib)},
        // The length field of the last member is far too small for the first.
        {"gzip hint too small", Compression::gzip, gzip_member(big) + gzip_member("A: 1\n\n"), big + "A: 1\n\n", {}},
    };
    for (const auto &c : cases) {
        const Outcome o = run(c.format, c.data, c.options);
        EXPECT_EQ(o.status, DecompressStatus::ok) << c.what << ": " << o.message;
        EXPECT_TRUE(o.content == c.content) << c.what;
    }
}

TEST(Decompress, TruncatedCorruptAndTrailingData)
{
    const std::string content = repetitive(200 << 10);
    for (Compression format : all_formats) {
        const std::string whole = compress_as(format, content);
        const std::string truncated = "Truncated " + name_of(format) + " data";
        const std::string corrupt = "Corrupt " + name_of(format) + " data: ";
        for (size_t keep : {whole.size() - 1, whole.size() - 5, whole.size() / 2, size_t(12)}) {
            const Outcome o = run(format, whole.substr(0, keep));
            EXPECT_EQ(o.status, DecompressStatus::corrupt) << name_of(format) << " cut at " << keep;
            EXPECT_TRUE(o.message == truncated || o.message.rfind(corrupt, 0) == 0)
                << name_of(format) << " cut at " << keep << ": " << o.message;
        }
        // Cut inside the data (not the trailer): the stream goes on past the end.
        EXPECT_EQ(run(format, whole.substr(0, whole.size() / 2)).message, truncated);

        std::string flipped = whole;
        flipped[flipped.size() / 2] ^= 0x20;
        const Outcome f = run(format, flipped);
        EXPECT_EQ(f.status, DecompressStatus::corrupt) << name_of(format);
        EXPECT_EQ(f.message.rfind(corrupt, 0), 0u) << name_of(format) << ": " << f.message;

        // Long enough for the header of a next stream: less reads as truncated.
        const Outcome g = run(format, whole + "garbage after the end");
        EXPECT_EQ(g.status, DecompressStatus::corrupt) << name_of(format);
        EXPECT_EQ(g.message.rfind(corrupt, 0), 0u) << name_of(format) << ": " << g.message;
    }
}

TEST(Decompress, ZlibNamesWhatTheFastInflateRefuses)
{
    std::string bad_block = gzip_member(stanzas);
    bad_block[10] = static_cast<char>(0x07);   // first block header: BFINAL, type 3
    EXPECT_EQ(run(Compression::gzip, bad_block).message, "Corrupt gzip data: invalid block type");

    std::string bad_crc = gzip_member(stanzas);
    bad_crc[bad_crc.size() - 8] ^= 1;
    EXPECT_EQ(run(Compression::gzip, bad_crc).message, "Corrupt gzip data: incorrect data check");
}

TEST(Decompress, GzipHeaderChecksBothDecodersMake)
{
    const std::string full = gzip_member(stanzas, true);
    std::string bad_header_crc = full;
    bad_header_crc[12] ^= 1;   // in the extra field, under the header's CRC
    std::string reserved_flag = gzip_member(stanzas);
    reserved_flag[3] |= 0x20;
    for (dralvo::GzipDecoder decoder : {dralvo::GzipDecoder::fast, dralvo::GzipDecoder::zlib}) {
        dralvo::DecompressOptions options;
        options.gzip = decoder;
        const Outcome ok = run(Compression::gzip, full + gzip_member(stanzas, true), options);
        EXPECT_EQ(ok.status, DecompressStatus::ok) << ok.message;
        EXPECT_EQ(ok.content, stanzas + stanzas);
        EXPECT_EQ(run(Compression::gzip, bad_header_crc, options).message,
                  "Corrupt gzip data: header crc mismatch");
        EXPECT_EQ(run(Compression::gzip, reserved_flag, options).message,
                  "Corrupt gzip data: unknown header flags set");
    }
}

TEST(Decompress, SkippableFramesWhereverTheyStand)
{
    auto skippable = [](const std::string &bytes) {
        std::string frame("\x53\x2a\x4d\x18", 4);
        for (int i = 0; i < 4; ++i)
            frame += static_cast<char>((bytes.size() >> (8 * i)) & 0xff);
        return frame + bytes;
    };
    const std::string armour = "x\n-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nA: 1\n";
    for (Compression format : {Compression::zstd, Compression::lz4}) {
        const std::string one = compress_as(format, stanzas);
        for (const std::string &data : {skippable("first") + one, one + skippable("between") + one,
                                        skippable("") + skippable("two") + one + skippable("last")}) {
            ASSERT_EQ(dralvo::detect_compression(data.data(), data.size()), format) << name_of(format);
            const Outcome o = run(format, data);
            EXPECT_EQ(o.status, DecompressStatus::ok) << name_of(format) << ": " << o.message;
            EXPECT_EQ(o.content.substr(0, stanzas.size()), stanzas) << name_of(format);
        }
        const struct {
            std::string data, where;
            size_t offset;
        } refused[] = {
            {skippable(armour) + one, "a skippable frame", 10},
            {one + one + skippable(armour), "a skippable frame", 2 * one.size() + 10},
            {one + armour, "the bytes after the last frame", one.size() + 2},
        };
        for (const auto &r : refused) {
            const Outcome o = run(format, r.data);
            EXPECT_EQ(o.status, DecompressStatus::armour) << name_of(format) << ": " << o.message;
            EXPECT_EQ(o.message, "PGP armour outside the " + name_of(format) + " data (" + r.where + ")");
            ExactBuffer in(r.data);
            dralvo::DecompressResult failure;
            EXPECT_FALSE(dralvo::open_stream_decoder(format, in.begin(), in.size, dralvo::DecompressOptions(),
                                                     &failure));
            EXPECT_EQ(failure.status, DecompressStatus::armour);
            EXPECT_EQ(failure.offset, int64_t(r.offset)) << name_of(format) << ", " << r.where;
            const std::string before = r.data.substr(0, r.offset);
            EXPECT_EQ(failure.line, 1 + std::count(before.begin(), before.end(), '\n'));
        }
    }
}

TEST(Decompress, LimitIsTooLarge)
{
    const std::string big = repetitive(4 << 20);
    for (Compression format : all_formats) {
        dralvo::DecompressOptions options;
        options.max_output = 1 << 20;
        EXPECT_EQ(run(format, compress_as(format, big), options).status, DecompressStatus::too_large)
            << name_of(format);
        options.max_output = big.size();
        EXPECT_EQ(run(format, compress_as(format, big), options).status, DecompressStatus::ok)
            << name_of(format);
        options.max_output = 8 << 20;
        EXPECT_EQ(run(format, compress_as(format, big), options).status, DecompressStatus::ok)
            << name_of(format);
    }
}

using Stanza = std::vector<std::pair<std::string, std::string>>;

// Every stanza of a valid source, as (name, value) pairs in file order.
static std::vector<Stanza> stanzas_of(const dralvo::ContentBytes &source)
{
    std::vector<Stanza> read;
    const char *pos = source.data();
    while (!dralvo::stanza_iteration_done(source.data(), source.size(), pos)) {
        Stanza stanza;
        const dralvo::StanzaResult r = dralvo::parse_record(
            pos, source.data() + source.size(),
            [&](const char *ks, const dralvo::LineSplit<dralvo::NothingKnown> &split,
                const char *vs, const char *ve) {
                stanza.emplace_back(std::string(ks, split.colon), std::string(vs, ve));
                return true;
            });
        if (r.status != dralvo::StanzaStatus::ok)
            break;
        read.push_back(stanza);
        pos = r.next;
    }
    return read;
}

// tests/cases/compressed_content.json: the case's streams, each compressed
// alone in one format, concatenated; then its stanzas, or "File not valid"
// for content that breaks the validity rule.
class CompressedContentCases : public testing::TestWithParam<cases::Json> {};

TEST_P(CompressedContentCases, EveryFormatReadsAsTheTableSays)
{
    const cases::Json &c = GetParam();
    for (Compression format : all_formats) {
        std::string data;
        for (const cases::Json &stream : c["streams"].array())
            data += compress_as(format, stream.bytes());
        ExactBuffer in(data);
        const dralvo::LoadResult r = dralvo::load_index_bytes(in.begin(), in.size);
        if (c.has("error")) {
            EXPECT_EQ(c["error"].bytes(), "File not valid");
            EXPECT_EQ(r.failure, dralvo::LoadFailure::invalid) << name_of(format);
            continue;
        }
        ASSERT_EQ(r.failure, dralvo::LoadFailure::none) << name_of(format) << ": " << r.message;
        std::vector<Stanza> expected;
        for (const cases::Json &stanza : c["stanzas"].array()) {
            expected.emplace_back();
            for (const cases::Json &pair : stanza.array())
                expected.back().emplace_back(pair.array().at(0).bytes(), pair.array().at(1).bytes());
        }
        EXPECT_EQ(stanzas_of(r.content), expected) << name_of(format);
    }
}

INSTANTIATE_TEST_SUITE_P(Decompress, CompressedContentCases,
                         testing::ValuesIn(cases::load_cases("compressed_content")), cases::CaseName());

TEST(IndexSource, BytesBorrowedOrDecompressed)
{
    for (Compression format : all_formats) {
        const std::string data = compress_as(format, stanzas);
        dralvo::LoadResult r = dralvo::load_index_bytes(data.data(), data.size());
        ASSERT_EQ(r.failure, dralvo::LoadFailure::none) << name_of(format);
        EXPECT_EQ(r.content.kind(), dralvo::SourceKind::owned);
        EXPECT_EQ(std::string(r.content.data(), r.content.size()), stanzas);
        EXPECT_EQ(r.content.release_now(), 0);

        for (const std::string &bad : {std::string(""), std::string("A: 1\n")}) {
            const std::string packed = compress_as(format, bad);
            r = dralvo::load_index_bytes(packed.data(), packed.size());
            EXPECT_EQ(r.failure, dralvo::LoadFailure::invalid) << name_of(format);
            EXPECT_TRUE(r.content.empty() && !r.stream);
        }
        const std::string cut = data.substr(0, data.size() - 3);
        r = dralvo::load_index_bytes(cut.data(), cut.size());
        EXPECT_EQ(r.failure, dralvo::LoadFailure::corrupt);
        EXPECT_NE(std::string(r.message).find(name_of(format)), std::string::npos) << r.message;
    }
    dralvo::LoadResult plain = dralvo::load_index_bytes(stanzas.data(), stanzas.size());
    EXPECT_EQ(plain.content.kind(), dralvo::SourceKind::borrowed);
    EXPECT_EQ(plain.content.data(), stanzas.data());
    EXPECT_EQ(dralvo::load_index_bytes("", 0).failure, dralvo::LoadFailure::invalid);
}

TEST(IndexSource, FilesMappedOrDecompressed)
{
    char dir[] = "/tmp/dralvo-source-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string path = std::string(dir) + "/Packages";
    const struct {
        std::string data;
        dralvo::LoadFailure failure;
        dralvo::SourceKind kind;
    } cases[] = {
        {stanzas, dralvo::LoadFailure::none, dralvo::SourceKind::mapped},
        {xz_stream(stanzas), dralvo::LoadFailure::none, dralvo::SourceKind::owned},
        {"A: 1\n", dralvo::LoadFailure::invalid, dralvo::SourceKind::none},
        {"", dralvo::LoadFailure::mmap, dralvo::SourceKind::none},
        {gzip_member(stanzas).substr(0, 20), dralvo::LoadFailure::corrupt, dralvo::SourceKind::none},
    };
    for (const auto &c : cases) {
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(c.data.data(), 1, c.data.size(), f);
        std::fclose(f);
        dralvo::LoadResult r = dralvo::load_index_file(path.c_str());
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_EQ(r.content.kind(), c.kind);
        if (r.failure == dralvo::LoadFailure::none) {
            EXPECT_EQ(std::string(r.content.data(), r.content.size()), stanzas);
            EXPECT_EQ(r.content.release_now(), 0);
        }
    }
    EXPECT_EQ(dralvo::load_index_file((std::string(dir) + "/missing").c_str()).failure,
              dralvo::LoadFailure::open);
    unlink(path.c_str());
    rmdir(dir);
}
