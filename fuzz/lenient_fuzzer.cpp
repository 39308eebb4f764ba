// libFuzzer target over the lenient reader and the clear-signed check: the
// input is a whole deb822 file.
//
// The content sits in a heap buffer of exactly its size, so AddressSanitizer
// stops any read past its last byte. Every stanza is checked against a
// plain, line-at-a-time reading of the same rules; every window of the
// content that is not final must give the same stanzas or ask for more
// (stanzas as dicts, a name met again in any case one item);
// every offset the seek checks accept (lenient and strict) must start a
// step there. Clear-signed content that passes the check must have only
// white space around its armour, a signed text whose lines end as gpg
// gives them, and armouring its signed text again must give the same
// signed text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clear_signed.h"
#include "index_reader.h"
#include "lenient_reader.h"
#include "require.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reading {
    std::vector<Fields> stanzas;
    std::vector<int64_t> starts;
    dralvo::LenientStatus last = dralvo::LenientStatus::end;
    int64_t failed_at = -1;
};

bool white(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A dict's item set: a name met again in any case keeps its first spelling
// and place, and takes the new value.
void set_ignoring_case(Fields &fields, const std::string &key, const std::string &value)
{
    for (auto &field : fields) {
        bool same = field.first.size() == key.size();
        for (size_t i = 0; same && i < key.size(); ++i)
            same = lower(field.first[i]) == lower(key[i]);
        if (same) {
            field.second = value;
            return;
        }
    }
    fields.emplace_back(key, value);
}

// The same where the names come as the reader hands them, first spellings.
void set_exact(Fields &fields, std::string key, std::string value)
{
    for (auto &field : fields)
        if (field.first == key) {
            field.second = std::move(value);
            return;
        }
    fields.emplace_back(std::move(key), std::move(value));
}

// The rules, one whole line at a time.
Reading read_slowly(const std::string &content)
{
    struct Line {
        int64_t start;
        std::string raw;   // without its newline
        bool newline;
    };
    std::vector<Line> lines;
    for (size_t at = 0; at < content.size();) {
        const size_t nl = content.find('\n', at);
        const size_t end = nl == std::string::npos ? content.size() : nl;
        lines.push_back({static_cast<int64_t>(at), content.substr(at, end - at), nl != std::string::npos});
        at = end + 1;
    }
    Reading r;
    Fields fields;
    bool in_stanza = false;
    std::string key, value;
    bool in_field = false;
    auto finish_field = [&] {
        if (!in_field)
            return;
        const size_t st = value.find_first_not_of(" \t\r\v\f\n");
        value = st == std::string::npos ? "" : value.substr(st, value.find_last_not_of(" \t\r\v\f\n") - st + 1);
        set_ignoring_case(fields, key, value);
        in_field = false;
    };
    int64_t start = 0;
    auto finish_stanza = [&] {
        finish_field();
        if (in_stanza) {
            r.stanzas.push_back(fields);
            r.starts.push_back(start);
        }
        fields.clear();
        in_stanza = false;
    };
    for (const Line &line : lines) {
        std::string text = line.raw;
        if (line.newline && !text.empty() && text.back() == '\r')
            text.pop_back();
        bool blank = true;
        for (char c : line.raw)
            blank &= white(c);
        if (blank) {
            finish_stanza();
            continue;
        }
        if (line.raw[0] == '#')
            continue;
        if (line.raw[0] == ' ' || line.raw[0] == '\t') {
            if (!in_stanza) {
                r.last = dralvo::LenientStatus::leading_blank;
                r.failed_at = line.start;
                return r;
            }
            value += "\n" + text;
            continue;
        }
        const size_t colon = line.raw.find(':');
        if (colon == std::string::npos) {
            r.last = dralvo::LenientStatus::no_colon;
            r.failed_at = line.start;
            return r;
        }
        finish_field();
        if (!in_stanza)
            start = line.start;
        in_stanza = in_field = true;
        size_t key_end = colon;
        while (key_end > 0 && white(line.raw[key_end - 1]))
            --key_end;
        key = line.raw.substr(0, key_end);
        value = text.substr(colon + 1);
    }
    finish_stanza();
    return r;
}

template <class Newlines>
Reading read_fast_with(const char *data, int64_t size, bool final)
{
    const dralvo::ContentWindow window{data, size, final};
    Reading r;
    int64_t pos = 0;
    for (;;) {
        Fields fields;
        const dralvo::LenientResult step = dralvo::read_lenient_stanza<Newlines>(
            window, pos,
            [&](const char *ks, dralvo::LineSplit<dralvo::NothingKnown> split, dralvo::FieldValue v) {
                // The name ends before its colon (or is an earlier spelling).
                REQUIRE(data <= ks && ks <= split.colon && split.colon < data + size);
                REQUIRE(split.colon < v.st || (v.st == v.end));
                REQUIRE(v.st <= v.end && v.end <= data + size);
                std::unique_ptr<char[]> copy(new char[static_cast<size_t>(v.end - v.st) + 1]);
                size_t length = static_cast<size_t>(v.end - v.st);
                if (v.cleaned)
                    length = dralvo::clean_value(v.st, v.end, copy.get());
                else
                    std::memcpy(copy.get(), v.st, length);
                REQUIRE(length <= static_cast<size_t>(v.end - v.st));
                set_exact(fields, std::string(ks, split.colon), std::string(copy.get(), length));
                return true;
            });
        if (step.status != dralvo::LenientStatus::ok) {
            r.last = step.status;
            r.failed_at = step.status == dralvo::LenientStatus::leading_blank ||
                                  step.status == dralvo::LenientStatus::no_colon
                              ? step.line
                              : -1;
            return r;
        }
        REQUIRE(step.start >= pos && step.next > step.start && step.next <= size);
        REQUIRE(step.next == size || data[step.next - 1] == '\n');
        // Whole content: the next step starts where a seek may go.
        REQUIRE(!final || dralvo::is_lenient_stanza_start(data, size, step.next));
        r.starts.push_back(step.start);
        r.stanzas.push_back(fields);
        pos = step.next;
    }
}

#if DRALVO_WIDE_SCAN
const bool cpu_has_avx2 = dralvo::cpu_has_avx2();
#endif

// The reading with the memchr scanner; the AVX2 one must read the same.
Reading read_fast(const char *data, int64_t size, bool final)
{
    Reading r = read_fast_with<dralvo::MemchrNewlines>(data, size, final);
#if DRALVO_WIDE_SCAN
    if (cpu_has_avx2) {
        const Reading wide = read_fast_with<dralvo::WideNewlines<dralvo::Avx2Block>>(data, size, final);
        REQUIRE(wide.stanzas == r.stanzas && wide.starts == r.starts && wide.last == r.last &&
                wide.failed_at == r.failed_at);
    }
#endif
    return r;
}

void check_framing(const std::string &content)
{
    std::unique_ptr<char[]> exact(new char[content.size() ? content.size() : 1]);
    std::memcpy(exact.get(), content.data(), content.size());
    const char *data = exact.get();
    const int64_t size = static_cast<int64_t>(content.size());

    const Reading fast = read_fast(data, size, true);
    const Reading slow = read_slowly(content);
    REQUIRE(fast.last == slow.last && fast.failed_at == slow.failed_at);
    REQUIRE(fast.stanzas == slow.stanzas && fast.starts == slow.starts);

    // Windows that go on: a few cuts, every one for small inputs.
    const size_t step = content.size() < 256 ? 1 : content.size() / 61 + 1;
    for (size_t n = 0; n <= content.size(); n += step) {
        const Reading part = read_fast(data, static_cast<int64_t>(n), false);
        REQUIRE(part.stanzas.size() <= fast.stanzas.size());
        for (size_t i = 0; i < part.stanzas.size(); ++i)
            REQUIRE(part.stanzas[i] == fast.stanzas[i]);
        REQUIRE(part.last == dralvo::LenientStatus::incomplete ||
                (part.last == fast.last && part.failed_at == fast.failed_at));
    }

    // Seek: what was shown is accepted; what is accepted starts a step.
    for (int64_t at : fast.starts)
        REQUIRE(dralvo::is_lenient_stanza_start(data, size, at));
    const dralvo::ContentWindow window{data, size, true};
    const int64_t stride = size < 4096 ? 1 : size / 1021 + 1;
    for (int64_t at = 1; at < size; at += stride) {
        if (!dralvo::is_lenient_stanza_start(data, size, at))
            continue;
        const dralvo::LenientResult found = dralvo::find_stanza_start(window, at);
        REQUIRE((found.status == dralvo::LenientStatus::ok && found.start == at) ||
                (found.status == dralvo::LenientStatus::leading_blank && found.line == at));
    }

    // The strict check against a strict walk, where the file is valid.
    if (!dralvo::check_mapping(data, size))
        return;
    std::vector<int64_t> shown;
    const char *pos = data;
    bool complete = true;
    while (!dralvo::stanza_iteration_done(data, size, pos)) {
        shown.push_back(pos - data);
        const auto r = dralvo::parse_record(pos, data + size,
            [](const char *, dralvo::LineSplit<dralvo::NothingKnown>, const char *, const char *) {
                return true;
            });
        if (r.status != dralvo::StanzaStatus::ok) {
            complete = false;
            break;
        }
        pos = r.next;
    }
    for (int64_t at : shown)
        REQUIRE(dralvo::is_strict_stanza_start(data, size, at));
    if (complete && size < 4096) {
        size_t accepted = 0;
        for (int64_t at = 1; at < size; ++at)
            accepted += dralvo::is_strict_stanza_start(data, size, at);
        REQUIRE(accepted + 1 == shown.size() + (shown.empty() || shown[0] != 0 ? 1 : 0));
    }
}

bool only_white_space(const char *p, const char *end)
{
    for (; p < end; ++p)
        if (!white(*p) && *p != '\n')
            return false;
    return true;
}

bool starts_with(const char *p, const char *end, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    return static_cast<size_t>(end - p) >= n && std::memcmp(p, prefix, n) == 0;
}

// The signed text of clear-signed content, or false when it is refused.
bool signed_text(const std::string &content, std::string *text, std::string *signature)
{
    std::unique_ptr<char[]> exact(new char[content.size() ? content.size() : 1]);
    std::memcpy(exact.get(), content.data(), content.size());
    const char *data = exact.get();
    const int64_t size = static_cast<int64_t>(content.size());
    const int64_t armour = dralvo::find_armour_line(data, size);
    if (armour < 0) {
        for (size_t at = 0; at < content.size(); at = content.find('\n', at) + 1) {
            REQUIRE(!starts_with(data + at, data + size, "-----BEGIN PGP "));
            if (content.find('\n', at) == std::string::npos)
                break;
        }
        return false;
    }
    REQUIRE(armour == 0 || data[armour - 1] == '\n');
    REQUIRE(starts_with(data + armour, data + size, "-----BEGIN PGP "));
    const dralvo::ClearSignedCheck check = dralvo::check_clear_signed(data, size, armour);
    if (check.problem) {
        REQUIRE(check.offset >= 0 && check.offset <= size && check.line >= 1);
        return false;
    }
    const dralvo::ClearSignedParts &p = check.parts;
    REQUIRE(only_white_space(data, data + armour));
    REQUIRE(armour < p.text_start && p.text_start <= p.text_end && p.text_end == p.signature_start);
    REQUIRE(p.signature_start < p.signature_end && p.signature_end <= size);
    REQUIRE(starts_with(data + p.signature_start, data + size, "-----BEGIN PGP SIGNATURE-----"));
    REQUIRE(only_white_space(data + p.signature_end, data + size));
    REQUIRE(std::memchr(data, '\0', content.size()) == nullptr);
    const size_t room = static_cast<size_t>(p.text_end - p.text_start);
    std::unique_ptr<char[]> out(new char[room ? room : 1]);
    const size_t written = dralvo::write_signed_text(data, p, out.get());
    REQUIRE(written <= room);
    text->assign(out.get(), written);
    signature->assign(data + p.signature_start, data + p.signature_end);
    return true;
}

void check_armour(const std::string &content)
{
    std::string text, signature;
    if (!signed_text(content, &text, &signature))
        return;
    check_framing(text);
    // Armoured again, dash-escaped as gpg writes it, it reads the same.
    std::string again = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n";
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        REQUIRE(nl != std::string::npos);   // every line of a signed text ends
        // As gpg gives it: no white space at the end, a CR only right
        // before the newline, and none before that CR.
        const size_t end = nl > at && text[nl - 1] == '\r' ? nl - 1 : nl;
        REQUIRE(end == at || (text[end - 1] != ' ' && text[end - 1] != '\t' && text[end - 1] != '\r'));
        if (text[at] == '-')
            again += "- ";
        again.append(text, at, nl + 1 - at);
        at = nl + 1;
    }
    again += signature;
    std::string text2, signature2;
    REQUIRE(signed_text(again, &text2, &signature2));
    REQUIRE(text2 == text && signature2 == signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    const std::string content(reinterpret_cast<const char *>(input), size);
    check_framing(content);
    check_armour(content);
    return 0;
}
