#include "clear_signed.h"

#include <algorithm>

#include <cstring>
#include <string_view>

#include "newline_scan.h"

namespace dralvo {

namespace {

constexpr std::string_view armour_start = "-----BEGIN PGP ";
constexpr std::string_view message_header = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr std::string_view signature_header = "-----BEGIN PGP SIGNATURE-----";
constexpr std::string_view signature_footer = "-----END PGP SIGNATURE-----";
constexpr std::string_view armour_end_start = "-----END PGP ";

// The hash names RFC 4880 gives the Hash armour header (section 9.4).
constexpr std::string_view known_hashes[] = {"MD5",    "SHA1",   "RIPEMD160", "SHA224",
                                             "SHA256", "SHA384", "SHA512"};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool is_trailing_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

bool line_starts_with(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

// `line` is `text` and then only spaces, tabs or a CR.
bool is_line(std::string_view line, std::string_view text)
{
    if (!line_starts_with(line, text))
        return false;
    for (char c : line.substr(text.size()))
        if (!is_trailing_space(c))
            return false;
    return true;
}

bool is_blank_line(std::string_view line)
{
    return is_line(line, "");
}

// "Hash: SHA256" or "Hash: SHA1,SHA256", names of known algorithms only.
bool is_hash_header(std::string_view line)
{
    constexpr std::string_view key = "Hash:";
    if (!line_starts_with(line, key))
        return false;
    line.remove_prefix(key.size());
    while (!line.empty() && is_trailing_space(line.back()))
        line.remove_suffix(1);
    bool any = false;
    while (!line.empty()) {
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        const size_t comma = line.find(',');
        std::string_view name = line.substr(0, comma);
        while (!name.empty() && name.back() == ' ')
            name.remove_suffix(1);
        bool known = false;
        for (std::string_view hash : known_hashes)
            known |= name == hash;
        if (!known)
            return false;
        any = true;
        if (comma == std::string_view::npos)
            break;
        line.remove_prefix(comma + 1);
        if (line.empty())
            return false;   // a comma with no name after it
    }
    return any;
}

// The lines of the content, one after another, each without its newline.
class Lines {
public:
    Lines(const char *data, int64_t size, int64_t from) : data_(data), size_(size), next_(from) {}

    bool done() const { return next_ >= size_; }

    // The next line; `start` is its offset, `after` the offset past its newline.
    std::string_view take(int64_t *start)
    {
        *start = next_;
        const char *line = data_ + next_;
        const char *nl = static_cast<const char *>(
            std::memchr(line, '\n', static_cast<size_t>(size_ - next_)));
        const int64_t length = nl ? nl - line : size_ - next_;
        next_ += length + (nl ? 1 : 0);
        return std::string_view(line, static_cast<size_t>(length));
    }

    int64_t after() const { return next_; }

private:
    const char *data_;
    int64_t size_;
    int64_t next_;
};

int64_t line_number(const char *data, int64_t offset)
{
    int64_t line = 1;
    for (const char *p = data, *end = data + offset;
         (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr;
         ++p)
        ++line;
    return line;
}

ClearSignedCheck refused(const char *data, const char *problem, int64_t offset)
{
    return {problem, offset, line_number(data, offset), {0, 0, 0, 0}};
}

// The first byte at or after `from` that is not white space, or `size`.
int64_t skip_space(const char *data, int64_t size, int64_t from)
{
    while (from < size && is_space(data[from]))
        ++from;
    return from;
}

// The first line start after `from` whose line starts with a dash: the
// offset after a "\n-" pair at or after `from`, or -1. Every lenient load
// looks for armour through the whole content, and lines starting with a
// dash are rare in an index, so the pairs are found 64 bytes at a time.
int64_t next_dash_line_scalar(const char *data, int64_t size, int64_t from)
{
    for (int64_t i = from; i + 1 < size; ++i) {
        const char *nl = static_cast<const char *>(
            std::memchr(data + i, '\n', static_cast<size_t>(size - 1 - i)));
        if (!nl)
            return -1;
        i = nl - data;
        if (nl[1] == '-')
            return i + 1;
    }
    return -1;
}

#if DRALVO_WIDE_SCAN
// Each byte is loaded once: a block's newline mask, shifted by one, meets
// its dash mask, and the block's last newline carries to the next block's
// first byte.
__attribute__((target("avx2"))) int64_t next_dash_line_avx2(const char *data, int64_t size,
                                                               int64_t from)
{
    const __m256i newline = _mm256_set1_epi8('\n');
    const __m256i dash = _mm256_set1_epi8('-');
    int64_t i = from;
    uint64_t carry = 0;   // the byte before `i` is a newline at or after `from`
    for (; i + 64 <= size; i += 64) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i + 32));
        const uint64_t newlines =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, newline))) |
            static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, newline))))
                << 32;
        const uint64_t dashes =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, dash))) |
            static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, dash))))
                << 32;
        const uint64_t pairs = (newlines << 1 | carry) & dashes;
        if (pairs)
            return i + __builtin_ctzll(pairs);
        carry = newlines >> 63;
    }
    return next_dash_line_scalar(data, size, carry ? i - 1 : i);
}

const bool use_avx2 = cpu_has_avx2();
#endif

int64_t next_dash_line(const char *data, int64_t size, int64_t from)
{
#if DRALVO_WIDE_SCAN
    if (use_avx2)
        return next_dash_line_avx2(data, size, from);
#endif
    return next_dash_line_scalar(data, size, from);
}

}  // namespace

int64_t find_armour_line(const char *data, int64_t size)
{
    const auto is_armour = [&](int64_t at) {
        return std::string_view(data + at, static_cast<size_t>(size - at)).substr(0, armour_start.size()) ==
               armour_start;
    };
    if (size > 0 && data[0] == '-' && is_armour(0))
        return 0;
    for (int64_t at = next_dash_line(data, size, 0); at >= 0; at = next_dash_line(data, size, at)) {
        if (is_armour(at))
            return at;
    }
    return -1;
}

bool may_start_with_armour(const char *data, int64_t size)
{
    const int64_t first_text = skip_space(data, size, 0);
    const int64_t left = size - first_text;
    const size_t compared = std::min(static_cast<size_t>(left), armour_start.size());
    return std::memcmp(data + first_text, armour_start.data(), compared) == 0;
}

ClearSignedCheck check_clear_signed(const char *data, int64_t size, int64_t armour_line)
{
    if (const void *nul = std::memchr(data, '\0', static_cast<size_t>(size)))
        return refused(data, "NUL byte in clear-signed content", static_cast<const char *>(nul) - data);
    Lines lines(data, size, armour_line);
    int64_t at;
    if (!is_line(lines.take(&at), message_header))
        return refused(data, "PGP armour that is not a clear-signed message", at);
    const int64_t first_text = skip_space(data, size, 0);
    if (first_text < armour_line)
        return refused(data, "text before the signed message", first_text);

    // Armour headers, up to a blank line: Hash only.
    for (;;) {
        if (lines.done())
            return refused(data, "signed message without a signature block", size);
        const std::string_view line = lines.take(&at);
        if (is_blank_line(line))
            break;
        if (!is_hash_header(line))
            return refused(data,
                           line_starts_with(line, "Hash:") ? "unknown hash algorithm in the armour header"
                                                      : "armour header other than Hash",
                           at);
    }

    ClearSignedParts parts;
    parts.text_start = lines.after();
    for (;;) {
        if (lines.done())
            return refused(data, "signed message without a signature block", size);
        const std::string_view line = lines.take(&at);
        if (line.empty() || line.front() != '-' || line_starts_with(line, "- "))
            continue;
        if (is_line(line, signature_header))
            break;
        if (is_line(line, message_header))
            return refused(data, "second signed message", at);
        if (line_starts_with(line, armour_start) || line_starts_with(line, armour_end_start))
            return refused(data, "PGP armour line inside the signed text", at);
        // A line starting with a dash that gpg would have escaped: text, as
        // gpg reads it too.
    }
    parts.text_end = at;
    parts.signature_start = at;

    // One signature block or more (a file signed again after a key
    // rotation, as apt reads them), white space between them.
    for (;;) {
        for (;;) {
            if (lines.done())
                return refused(data, "unterminated signature block", parts.signature_start);
            const std::string_view line = lines.take(&at);
            if (is_line(line, signature_footer))
                break;
            if (line_starts_with(line, armour_start) || line_starts_with(line, armour_end_start))
                return refused(data, "armour line inside the signature block", at);
            // Radix-64 has no dash and no armour header starts with one: a
            // header this check would not know, or a line to trick it.
            if (!line.empty() && line.front() == '-')
                return refused(data, "line starting with a dash inside the signature block", at);
        }
        parts.signature_end = lines.after();

        const int64_t after = skip_space(data, size, parts.signature_end);
        if (after == size)
            return {nullptr, 0, 0, parts};
        const bool line_start = data[after - 1] == '\n';
        lines = Lines(data, size, after);
        const std::string_view line = lines.take(&at);
        if (line_start && is_line(line, signature_header))
            continue;
        const bool message = line_start && line_starts_with(line, message_header);
        return refused(data, message ? "second signed message" : "text after the signature", after);
    }
}

size_t write_signed_text(const char *data, const ClearSignedParts &parts, char *out)
{
    char *o = out;
    Lines lines(data, parts.text_end, parts.text_start);
    int64_t at;
    while (!lines.done()) {
        std::string_view line = lines.take(&at);   // every text line ends with a newline
        if (line_starts_with(line, "- "))
            line.remove_prefix(2);
        // gpg keeps a CRLF line end only where the CR stands right before
        // the newline: "A\r \n" gives "A\n".
        const bool crlf = !line.empty() && line.back() == '\r';
        while (!line.empty() && is_trailing_space(line.back()))
            line.remove_suffix(1);
        std::memcpy(o, line.data(), line.size());
        o += line.size();
        if (crlf)
            *o++ = '\r';
        *o++ = '\n';
    }
    return static_cast<size_t>(o - out);
}

}  // namespace dralvo
