// The table tokenizers: checksum tables and Package-List, over their case
// files, each value read from a buffer of exactly its size.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "case_file.h"
#include "checksum_table.h"
#include "exact_buffer.h"
#include "package_list.h"

namespace {

std::string text(dralvo::ByteRange r) { return std::string(r.begin, r.end); }

// Where and why a parse stopped, shared by both tokenizers' tests. The defaults stand for success,
// so a reader fills it in only on an error.
struct Position {
    std::string error;   // empty when the value was read whole
    size_t offset = 0;
    size_t line = 0;
};

// ---- checksum tables -----------------------------------------------------

dralvo::DigestKind kind_named(const std::string &name)
{
    // A name that matches none of the four, the empty one included, gives `any`. Cases without a
    // "digest" key rely on this.
    for (dralvo::DigestKind k : {dralvo::DigestKind::md5, dralvo::DigestKind::sha1,
                                 dralvo::DigestKind::sha256, dralvo::DigestKind::sha512})
        if (name == dralvo::digest_name(k))
            return k;
    return dralvo::DigestKind::any;
}

struct Checksums {
    std::vector<std::vector<std::string>> entries;   // digest, size, name
    Position where;
};

// The error as parse_checksums' binding words it, so one case file serves both.
std::string checksum_problem(const dralvo::ChecksumResult &r, const std::string &value,
                             dralvo::DigestKind kind)
{
    // Only a wrong length has numbers in its message; the other errors have a fixed text.
    if (r.error != dralvo::ChecksumError::wrong_digest_length)
        return dralvo::checksum_error_text(r.error);
    // The digest runs from the error's offset to the next blank or line end, or to the end of the
    // value. For "abc 1 x" read as md5, the offset is 0 and the blank is at 3, so the message says
    // 3 hex digits, not the 32.
    const size_t end = value.find_first_of(" \t\n", r.where.offset);
    const size_t length = (end == std::string::npos ? value.size() : end) - r.where.offset;
    return "Digest has " + std::to_string(length) + " hex digits, not the " +
           std::to_string(dralvo::digest_length(kind)) + " of " + dralvo::digest_name(kind);
}

Checksums read_checksums(const std::string &value, dralvo::DigestKind kind)
{
    ExactBuffer buf(value);
    Checksums out;
    const dralvo::ChecksumResult r =
        dralvo::parse_checksums(buf.begin(), buf.end(), kind, [&](const dralvo::FileEntryRanges &e) {
            // The ranges point into `buf`, which is gone when this function returns, so their
            // bytes are copied. The size arrives as a number and is written back as decimal text.
            out.entries.push_back({text(e.digest), std::to_string(e.size), text(e.name)});
            return true;
        });
    // Entries delivered before the error stay in `out`.
    if (r.error != dralvo::ChecksumError::none)
        out.where = {checksum_problem(r, value, kind), r.where.offset, r.where.line};
    return out;
}

class ChecksumCases : public testing::TestWithParam<cases::Json> {};

TEST_P(ChecksumCases, GiveTheirEntriesOrTheirProblem)
{
    const cases::Json &c = GetParam();
    const Checksums out = read_checksums(c["input"].bytes(),
                                         kind_named(c.has("digest") ? c["digest"].bytes() : ""));
    if (c.has("error")) {
        // For an error case only the problem and its position are compared, not the entries read
        // before it.
        EXPECT_EQ(out.where.error, c["error"].bytes());
        EXPECT_EQ(out.where.offset, static_cast<size_t>(c["offset"].number()));
        EXPECT_EQ(out.where.line, static_cast<size_t>(c["line"].number()));
        return;
    }
    EXPECT_EQ(out.where.error, "");
    std::vector<std::vector<std::string>> expected;
    for (const cases::Json &e : c["entries"].array()) {
        // Sizes are written as decimal text; a leading zero reads as no digit.
        std::string size = e.array()[1].bytes();
        // "007" loses two characters and becomes "7". For "000" no other digit is found, so the
        // limit of size() - 1 keeps the last zero and leaves "0", as std::to_string writes it.
        size.erase(0, std::min(size.find_first_not_of('0'), size.size() - 1));
        expected.push_back({e.array()[0].bytes(), size, e.array()[2].bytes()});
    }
    EXPECT_EQ(out.entries, expected);
}

INSTANTIATE_TEST_SUITE_P(Tables, ChecksumCases, testing::ValuesIn(cases::load_cases("checksums")),
                         cases::CaseName());

// Each byte in a digest: a hex digit is kept, a blank splits the line, and
// any other byte is refused where it stands.
TEST(Checksums, EachByteOfADigest)
{
    for (int c = 0; c < 256; ++c) {
        // The byte stands between two hex digits, so the outcome depends on it alone. Appending it
        // as a char keeps the zero byte in the string too.
        const std::string value = std::string("a") + static_cast<char>(c) + "b 1 x";
        const Checksums out = read_checksums(value, dralvo::DigestKind::any);
        if (std::isxdigit(c)) {
            // An assertion, not an expectation, because the next line needs an entry to exist. The
            // kind is `any`, so a digest of three digits is not refused for its length.
            ASSERT_EQ(out.where.error, "") << c;
            // The digest comes back as written: for 'F' it is "aFb", with its case unchanged.
            EXPECT_EQ(out.entries[0][0], value.substr(0, 3)) << c;
        } else if (c == ' ' || c == '\t') {
            EXPECT_EQ(out.where.error, "Size is not a decimal integer") << c;   // "b" is the size
        } else if (c == '\n') {
            // The line ends right after the digest "a", and "b 1 x" belongs to the next line, so
            // the size is what is missing.
            EXPECT_EQ(out.where.error, "Missing size") << c;
        } else {
            EXPECT_EQ(out.where.error, "Digest is not hexadecimal") << c;
            // Offset 1 is the byte itself, not the start of the digest at 0.
            EXPECT_EQ(out.where.offset, 1u) << c;
        }
    }
}

TEST(Checksums, RangesPointIntoTheValue)
{
    // The line end is byte 0 and the blank byte 1, so the digest starts at 2, the size at 5 and
    // the name at 8, running to the end of the buffer.
    ExactBuffer buf("\n ab 12 x.dsc");
    dralvo::parse_checksums(buf.begin(), buf.end(), dralvo::DigestKind::any,
                            [&](const dralvo::FileEntryRanges &e) {
        EXPECT_EQ(e.digest.begin, buf.begin() + 2);
        EXPECT_EQ(e.name.begin, buf.begin() + 8);
        EXPECT_EQ(e.name.end, buf.end());
        return true;
    });
}

TEST(Checksums, SinkFailureStopsAtItsLine)
{
    ExactBuffer buf("ab 1 x\n cd 2 y\n ef 3 z");
    int calls = 0;
    const dralvo::ChecksumResult r = dralvo::parse_checksums(
        buf.begin(), buf.end(), dralvo::DigestKind::any,
        [&](const dralvo::FileEntryRanges &) { return ++calls < 2; });
    EXPECT_EQ(r.error, dralvo::ChecksumError::sink_failed);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(r.where.line, 2u);
}

// ---- Package-List ----------------------------------------------------------

struct PackageList {
    std::vector<std::vector<std::string>> entries;   // name, type, section, priority, key, value, ...
    Position where;
};

// Flattens each entry into one list of strings: the four fixed fields, then a key and a value for
// each extra. An entry with two extras has 4 + 2 * 2 = 8 strings, which lets a plain vector
// comparison cover them.
PackageList read_package_list(const std::string &value)
{
    ExactBuffer buf(value);
    PackageList out;
    const dralvo::PackageListResult r =
        dralvo::parse_package_list(buf.begin(), buf.end(), [&](const dralvo::PackageListRanges &e) {
            std::vector<std::string> entry{text(e.name), text(e.type), text(e.section), text(e.priority)};
            dralvo::for_each_extra(e.extras, [&](dralvo::ByteRange key, dralvo::ByteRange v) {
                entry.push_back(text(key));
                entry.push_back(text(v));
            });
            out.entries.push_back(entry);
            return true;
        });
    if (r.error != dralvo::PackageListError::none)
        out.where = {dralvo::package_list_error_text(r.error), r.where.offset, r.where.line};
    return out;
}

class PackageListCases : public testing::TestWithParam<cases::Json> {};

TEST_P(PackageListCases, GiveTheirEntriesOrTheirProblem)
{
    const cases::Json &c = GetParam();
    const PackageList out = read_package_list(c["input"].bytes());
    if (c.has("error")) {
        EXPECT_EQ(out.where.error, c["error"].bytes());
        EXPECT_EQ(out.where.offset, static_cast<size_t>(c["offset"].number()));
        EXPECT_EQ(out.where.line, static_cast<size_t>(c["line"].number()));
        return;
    }
    EXPECT_EQ(out.where.error, "");
    std::vector<std::vector<std::string>> expected;
    for (const cases::Json &e : c["entries"].array()) {
        std::vector<std::string> entry;
        // In the case file an entry is an array of four strings and, fifth, an array of key and
        // value pairs. It is flattened in the same order as read_package_list does it.
        for (int i = 0; i < 4; ++i)
            entry.push_back(e.array()[i].bytes());
        for (const cases::Json &pair : e.array()[4].array())
            for (const cases::Json &part : pair.array())
                entry.push_back(part.bytes());
        expected.push_back(entry);
    }
    EXPECT_EQ(out.entries, expected);
}

INSTANTIATE_TEST_SUITE_P(Tables, PackageListCases,
                         testing::ValuesIn(cases::load_cases("package_list")), cases::CaseName());

TEST(PackageList, ExtrasRangeSpansFirstToLastExtra)
{
    // The two blanks before the first extra and the two after the last are left out of the range;
    // the one between the extras stays in.
    ExactBuffer buf("foo deb x y  a=1 b=2  ");
    dralvo::parse_package_list(buf.begin(), buf.end(), [&](const dralvo::PackageListRanges &e) {
        EXPECT_EQ(text(e.extras), "a=1 b=2");
        return true;
    });
}

TEST(PackageList, SinkFailureStopsAtItsLine)
{
    ExactBuffer buf("\n a deb x y\n b deb x y");
    const dralvo::PackageListResult r = dralvo::parse_package_list(
        buf.begin(), buf.end(), [](const dralvo::PackageListRanges &) { return false; });
    EXPECT_EQ(r.error, dralvo::PackageListError::sink_failed);
    EXPECT_EQ(r.where.line, 2u);
}

}  // namespace
