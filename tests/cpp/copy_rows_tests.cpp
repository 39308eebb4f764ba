#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "copy_rows.h"

namespace {

typedef std::vector<std::pair<std::string, std::string>> Stanza;

struct Rows {
    std::string main, relation, file, relation_error;
    uint64_t relations, files, relation_errors, refused_versions;
};

std::string text(const dralvo::CopyBuffer &b) { return std::string(b.data(), b.size()); }

dralvo::CopyPlan plan(bool keys = false)
{
    dralvo::CopyPlan p;
    p.add_column("Package", 7, dralvo::CopyConvert::text);
    p.add_column("Version", 7, dralvo::CopyConvert::version);
    p.add_column("Source", 6, dralvo::CopyConvert::source_name);
    p.add_column("Source", 6, dralvo::CopyConvert::source_version);
    p.add_column("Size", 4, dralvo::CopyConvert::size);
    p.add_column("Essential", 9, dralvo::CopyConvert::boolean);
    p.add_column("Date", 4, dralvo::CopyConvert::date);
    p.add_relation_field("Depends", 7);
    p.add_relation_field("Pre-Depends", 11);
    p.add_checksum_field("Files", 5, dralvo::DigestKind::md5);
    p.version_keys = keys;
    return p;
}

Rows copy(const Stanza &stanza, const dralvo::CopyPlan &p = plan(), uint64_t number = 7)
{
    std::vector<dralvo::StanzaField> fields;
    for (const auto &f : stanza)
        fields.push_back({f.first.data(), f.first.size(), f.second.data(), f.second.size()});
    dralvo::CopyRows out;
    EXPECT_TRUE(dralvo::copy_stanza(p, fields.data(), fields.size(), number, out));
    return {text(out.main), text(out.relation), text(out.file), text(out.relation_error),
            out.relations, out.files, out.relation_errors, out.refused_versions};
}

// The columns in the plan's order: Package, Version, source, source_version,
// Size, Essential, Date, then fields and raw_fields.
TEST(CopyRows, NamedColumnsTakeTheirFieldsAndTheRestIsJson)
{
    const Rows r = copy({{"Package", "a\tb"}, {"Version", "1:2.0-1"}, {"Size", "120"},
                         {"Essential", "yes"}, {"Description", "x \"q\" \\ \n .\x01"}});
    EXPECT_EQ(r.main, "7\ta\\tb\t1:2.0-1\ta\\tb\t1:2.0-1\t120\tt\t\\N\t"
                      "{\"Description\":\"x \\\\\"q\\\\\" \\\\\\\\ \\\\n .\\\\u0001\"}\t\\N\n");
}

TEST(CopyRows, ValuesKeptExactlyOrNotTaken)
{
    // Sizes that would not come back as written, and a boolean that is
    // neither: the fields stay in `fields`.
    for (const char *size : {"0123", "", "1234567890123456789", "12a"}) {
        const Rows r = copy({{"Size", size}, {"Essential", "maybe"}});
        EXPECT_EQ(r.main, std::string("7\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\t{\"Size\":\"") + size +
                              "\",\"Essential\":\"maybe\"}\t\\N\n") << size;
    }
    EXPECT_EQ(copy({{"Size", "0"}, {"Essential", "no"}}).main,
              "7\t\\N\t\\N\t\\N\t\\N\t0\tf\t\\N\t{}\t\\N\n");
}

TEST(CopyRows, WhatIsNotTextGoesRawByteForByte)
{
    const Rows r = copy({{"Package", std::string("n\0m", 3)}, {"X", "\xff"}, {"Y", "ok"}});
    // Package not text: its column NULL (so is the source derived from it).
    EXPECT_EQ(r.main, "7\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\t{\"Y\":\"ok\"}\t"
                      "\\\\x5061636b6167653a206e006d0a583a20ff0a\n");
}

TEST(CopyRows, SourceDerivedFromItsFieldOrThePackage)
{
    EXPECT_EQ(copy({{"Package", "p"}, {"Version", "2"}, {"Source", "s (1.0)"}}).main,
              "7\tp\t2\ts\t1.0\t\\N\t\\N\t\\N\t{\"Source\":\"s (1.0)\"}\t\\N\n");
    EXPECT_EQ(copy({{"Package", "p"}, {"Version", "2"}, {"Source", "s"}}).main,
              "7\tp\t2\ts\t2\t\\N\t\\N\t\\N\t{\"Source\":\"s\"}\t\\N\n");
}

TEST(CopyRows, DatesAsAptWritesThem)
{
    const std::pair<const char *, const char *> cases[] = {
        {"Sat, 10 Jun 2023 08:55:02 UTC", "2023-06-10 08:55:02+00:00"},
        {"10 Jun 2023 08:55 +0130", "2023-06-10 08:55:00+01:30"},
        {"Thu, 29 Feb 2024 00:00:00 GMT", "2024-02-29 00:00:00+00:00"},
        {"Wed, 29 Feb 2023 00:00:00 GMT", "\\N"},
        {"Sat, 10 Jun 2023 08:55:02 EST", "\\N"},
        {"yesterday", "\\N"},
    };
    for (const auto &c : cases) {
        const Rows r = copy({{"Date", c.first}});
        EXPECT_EQ(r.main, std::string("7\t\\N\t\\N\t\\N\t\\N\t\\N\t\\N\t") + c.second +
                              "\t{\"Date\":\"" + c.first + "\"}\t\\N\n") << c.first;
    }
}

TEST(CopyRows, RelationsInThePlansOrderWithTheirParts)
{
    const Rows r = copy({{"Depends", "a:any (>= 1) | b [amd64 !i386] <!nocheck> <x y>, c"},
                         {"Pre-Depends", "d"}});
    EXPECT_EQ(r.relation,
              "7\tDepends\t0\t0\ta\tany\t>=\t1\t{}\t{}\n"
              "7\tDepends\t0\t1\tb\t\\N\t\\N\t\\N\t{\"amd64\",\"!i386\"}\t{\"!nocheck\",\"x y\"}\n"
              "7\tDepends\t1\t0\tc\t\\N\t\\N\t\\N\t{}\t{}\n"
              "7\tPre-Depends\t0\t0\td\t\\N\t\\N\t\\N\t{}\t{}\n");
    EXPECT_EQ(r.relations, 4u);
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\\\\x";
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(CopyRows, RefusedValuesAreRowsOfTheirOwn)
{
    const std::string files = " 0123456789abcdef0123456789abcdef 12 f\n nothex 1 g";
    const Rows r = copy({{"Depends", "a (>= "}, {"Pre-Depends", "\xc3"}, {"Files", files}});
    EXPECT_EQ(r.relation, "");
    EXPECT_EQ(r.file, "");   // a table refused leaves no entry of it
    EXPECT_EQ(r.relation_error,
              "7\tDepends\t" + hex("a (>= ") + "\tUnclosed parenthesis at byte offset 2\n"
              "7\tPre-Depends\t" + hex("\xc3") + "\tnot valid UTF-8, or holds a NUL byte\n"
              "7\tFiles\t" + hex(files) +
                  "\tDigest is not hexadecimal at line 2 (byte offset 40)\n");
    EXPECT_EQ(r.relation_errors, 3u);
}

TEST(CopyRows, ChecksumEntriesEscapedForCopy)
{
    const Rows r = copy({{"Files", " 0123456789abcdef0123456789abcdef 12 a\\b\n"
                                   " 0123456789abcdef0123456789abcdef 18446744073709551615 c"}});
    EXPECT_EQ(r.file, "7\tFiles\t0123456789abcdef0123456789abcdef\t12\ta\\\\b\n"
                      "7\tFiles\t0123456789abcdef0123456789abcdef\t18446744073709551615\tc\n");
    EXPECT_EQ(r.files, 2u);
}

TEST(CopyRows, SortKeysBesideVersionsAndNoneForARefusedOne)
{
    const dralvo::CopyPlan keyed = plan(true);
    const Rows good = copy({{"Version", "1.0"}, {"Depends", "a (>= 1)"}}, keyed);
    // Version, its key, source_version, its key: "1.0" is the epoch's empty
    // number, then the upstream's rounds, then the empty revision.
    const std::string key = "\\\\x00030131" "7f2e030002" "030002";
    EXPECT_EQ(good.main, "7\t\\N\t1.0\t" + key + "\t\\N\t1.0\t" + key +
                             "\t\\N\t\\N\t\\N\t{\"Depends\":\"a (>= 1)\"}\t\\N\n");
    EXPECT_EQ(good.relation, "7\tDepends\t0\t0\ta\t\\N\t>=\t1\t\\\\x0003013102030002\t{}\t{}\n");
    const Rows refused = copy({{"Version", "1.0_1"}}, keyed);
    EXPECT_EQ(refused.main, "7\t\\N\t1.0_1\t\\N\t\\N\t1.0_1\t\\N\t\\N\t\\N\t\\N\t{}\t\\N\n");
    EXPECT_EQ(refused.refused_versions, 1u);   // the derived copy is not counted again
}

TEST(CopyPlan, RefusesWhatItCannotHold)
{
    dralvo::CopyPlan p;
    const std::string long_name(dralvo::CopyName::capacity, 'x');
    EXPECT_FALSE(p.add_column(long_name.data(), long_name.size(), dralvo::CopyConvert::text));
    for (int i = 0; i < dralvo::CopyPlan::max_relation_fields; ++i) {
        const std::string name = "R" + std::to_string(i);
        EXPECT_TRUE(p.add_relation_field(name.data(), name.size()));
    }
    EXPECT_FALSE(p.add_relation_field("one more", 8));
    EXPECT_EQ(p.roles_of("R3", 2).relation, 3);
    EXPECT_EQ(p.roles_of("R", 1).relation, -1);
}

}  // namespace
