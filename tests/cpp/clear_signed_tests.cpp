#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "case_file.h"
#include "clear_signed.h"
#include "exact_buffer.h"
#include "lenient_reader.h"
#include "stanza_fields.h"

namespace {

std::vector<Fields> stanzas_of(const std::string &text)
{
    ExactBuffer content(text);
    const dralvo::ContentWindow window{content.begin(), static_cast<int64_t>(content.size), true};
    std::vector<Fields> stanzas;
    int64_t pos = 0;
    for (;;) {
        Fields fields;
        const auto r = dralvo::read_lenient_stanza(
            window, pos, [&](const char *ks, dralvo::LineSplit<dralvo::NothingKnown> split, dralvo::FieldValue v) {
                std::string value(v.st, v.end);
                if (v.cleaned)
                    value.resize(dralvo::clean_value(v.st, v.end, &value[0]));
                set_field(fields, std::string(ks, split.colon), value);
                return true;
            });
        if (r.status != dralvo::LenientStatus::ok) {
            EXPECT_EQ(r.status, dralvo::LenientStatus::end);
            return stanzas;
        }
        stanzas.push_back(fields);
        pos = r.next;
    }
}

// tests/cases/clear_signed.json: a clear-signed input and its signature
// blocks, signed text (where given) and stanzas, or the problem that refuses
// it, where.
class ClearSignedCases : public testing::TestWithParam<cases::Json> {};

TEST_P(ClearSignedCases, CheckedAsTheTableSays)
{
    const cases::Json &c = GetParam();
    ExactBuffer input(c["input"].bytes());
    const int64_t size = static_cast<int64_t>(input.size);
    const int64_t armour = dralvo::find_armour_line(input.begin(), size);
    ASSERT_GE(armour, 0);
    const dralvo::ClearSignedCheck check = dralvo::check_clear_signed(input.begin(), size, armour);
    if (c.has("error")) {
        const cases::Json &error = c["error"];
        ASSERT_NE(check.problem, nullptr);
        EXPECT_EQ(check.problem, error["problem"].bytes());
        EXPECT_EQ(check.offset, error["offset"].number());
        EXPECT_EQ(check.line, error["line"].number());
        return;
    }
    ASSERT_EQ(check.problem, nullptr) << check.problem;
    const dralvo::ClearSignedParts &parts = check.parts;
    EXPECT_EQ(std::string(input.begin() + parts.signature_start, input.begin() + parts.signature_end),
              c["signature"].bytes());
    std::string text(static_cast<size_t>(parts.text_end - parts.text_start), '\0');
    text.resize(dralvo::write_signed_text(input.begin(), parts, &text[0]));
    if (c.has("text")) {
        EXPECT_EQ(text, c["text"].bytes());
    }
    std::vector<Fields> expected;
    for (const cases::Json &stanza : c["stanzas"].array()) {
        Fields fields;
        for (const cases::Json &pair : stanza.array())
            fields.emplace_back(pair.array().at(0).bytes(), pair.array().at(1).bytes());
        expected.push_back(fields);
    }
    EXPECT_EQ(stanzas_of(text), expected);
}

INSTANTIATE_TEST_SUITE_P(ClearSigned, ClearSignedCases,
                         testing::ValuesIn(cases::load_cases("clear_signed")), cases::CaseName());

TEST(ClearSigned, SignedTextIsWhatGpgvGives)
{
    // As `gpgv --output -` gives it: dash-escaping undone, trailing spaces
    // and tabs gone, each line end as written.
    const std::string input =
        "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n"
        "A: 1  \n- -dash\nB: x\t \r\n- - \n"
        "-----BEGIN PGP SIGNATURE-----\n\nxx\n-----END PGP SIGNATURE-----\n";
    ExactBuffer in(input);
    const auto check = dralvo::check_clear_signed(in.begin(), static_cast<int64_t>(in.size), 0);
    ASSERT_EQ(check.problem, nullptr);
    std::string text(static_cast<size_t>(check.parts.text_end - check.parts.text_start), '\0');
    text.resize(dralvo::write_signed_text(in.begin(), check.parts, &text[0]));
    EXPECT_EQ(text, "A: 1\n-dash\nB: x\r\n-\n");
}

TEST(ClearSigned, ArmourLinesCountOnlyAtALineStart)
{
    const std::string a = "A: x -----BEGIN PGP SIGNED MESSAGE-----\n";
    EXPECT_EQ(dralvo::find_armour_line(a.data(), static_cast<int64_t>(a.size())), -1);
    const std::string b = "A: x\n -----BEGIN PGP SIGNATURE-----\n-----BEGIN PGP MESSAGE-----\n";
    EXPECT_EQ(dralvo::find_armour_line(b.data(), static_cast<int64_t>(b.size())), 36);
    const std::string cut = "A: 1\n-----BEGIN PGP";   // ends before the whole marker
    EXPECT_EQ(dralvo::find_armour_line(cut.data(), static_cast<int64_t>(cut.size())), -1);
}

}  // namespace
