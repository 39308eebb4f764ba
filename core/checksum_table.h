// Checksum tables: the values of Files and Checksums-* (Sources, .dsc,
// .changes) and of MD5Sum, SHA1, SHA256 and SHA512 (Release). Each line is
//
//   digest size name       (white space before, between and after: blanks)
//
// with a hexadecimal digest, a decimal size that fits 64 bits unsigned and a
// name of any bytes but blanks. Each entry goes to the caller's sink as byte
// ranges into the value; a malformed line stops the reading with its
// problem, offset and line (value_lines.h).
#ifndef DRALVO_CHECKSUM_TABLE_H
#define DRALVO_CHECKSUM_TABLE_H

#include <cstddef>
#include <cstdint>

#include "byte_range.h"
#include "value_lines.h"

namespace dralvo {

// The digest a table holds, when the caller knows it: its length is checked.
enum class DigestKind : uint8_t { any, md5, sha1, sha256, sha512 };

// Hex digits of a digest of `kind`; 0 for any.
inline size_t digest_length(DigestKind kind)
{
    static const size_t length[] = {0, 32, 40, 64, 128};
    return length[static_cast<int>(kind)];
}

inline const char *digest_name(DigestKind kind)
{
    static const char *const name[] = {"", "md5", "sha1", "sha256", "sha512"};
    return name[static_cast<int>(kind)];
}

struct FileEntryRanges {
    ByteRange digest;
    uint64_t size;
    ByteRange name;
};

enum class ChecksumError : uint8_t {
    none,
    sink_failed,
    empty_line,
    missing_size,
    missing_name,
    digest_not_hex,
    wrong_digest_length,
    size_not_decimal,
    size_overflow,
    text_after_name,
};

struct ChecksumResult {
    ChecksumError error;
    ValuePosition where;
};

inline const char *checksum_error_text(ChecksumError error)
{
    switch (error) {
    case ChecksumError::none: return "No error";
    case ChecksumError::sink_failed: return "Stopped by the caller";
    case ChecksumError::empty_line: return "Empty line";
    case ChecksumError::missing_size: return "Missing size";
    case ChecksumError::missing_name: return "Missing name";
    case ChecksumError::digest_not_hex: return "Digest is not hexadecimal";
    case ChecksumError::wrong_digest_length: return "Wrong digest length";
    case ChecksumError::size_not_decimal: return "Size is not a decimal integer";
    case ChecksumError::size_overflow: return "Size does not fit in 64 bits";
    case ChecksumError::text_after_name: return "Text after the name";
    }
    return "Unknown error";
}

namespace checksum_detail {

struct HexDigits {
    bool of[256];
    constexpr HexDigits() : of()
    {
        for (int c = 0; c < 256; ++c)
            of[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
};

inline constexpr HexDigits hex{};

inline bool is_hex(char c) { return hex.of[static_cast<uint8_t>(c)]; }

// The first byte of [p, end) that is not a hex digit, or end.
inline const char *hex_end(const char *p, const char *end)
{
    while (p < end && is_hex(*p))
        ++p;
    return p;
}

}  // namespace checksum_detail

// Reads the checksum table [begin, end), calling sink(const FileEntryRanges &)
// for each line in order; a sink that returns false stops the reading with
// sink_failed. With a `kind` other than any, every digest must have its
// length. On an error the sink has seen the lines before it: callers drop
// what they built. An empty or blank value is an empty table.
template <class Sink>
ChecksumResult parse_checksums(const char *begin, const char *end, DigestKind kind, Sink &&sink)
{
    using checksum_detail::hex_end;
    ValueLines lines(begin, end);
    const size_t want_length = digest_length(kind);
    ByteRange line;
    auto fail = [&](ChecksumError e, const char *p) { return ChecksumResult{e, lines.at(p)}; };
    while (lines.next(line)) {
        FileEntryRanges entry;
        const char *p = skip_blanks(line.begin, line.end);
        if (p == line.end)
            return fail(ChecksumError::empty_line, line.begin);

        const char *q = word_end(p, line.end);
        const char *bad = hex_end(p, q);
        if (bad != q)
            return fail(ChecksumError::digest_not_hex, bad);
        if (want_length && static_cast<size_t>(q - p) != want_length)
            return fail(ChecksumError::wrong_digest_length, p);
        entry.digest = {p, q};

        p = skip_blanks(q, line.end);
        if (p == line.end)
            return fail(ChecksumError::missing_size, p);
        q = word_end(p, line.end);
        uint64_t size = 0;
        for (const char *d = p; d < q; ++d) {
            const unsigned digit = static_cast<unsigned char>(*d) - '0';
            if (digit > 9)
                return fail(ChecksumError::size_not_decimal, d);
            if (size > (UINT64_MAX - digit) / 10)
                return fail(ChecksumError::size_overflow, p);
            size = size * 10 + digit;
        }
        entry.size = size;

        p = skip_blanks(q, line.end);
        if (p == line.end)
            return fail(ChecksumError::missing_name, p);
        q = word_end(p, line.end);
        entry.name = {p, q};

        p = skip_blanks(q, line.end);
        if (p != line.end)
            return fail(ChecksumError::text_after_name, p);
        if (!sink(static_cast<const FileEntryRanges &>(entry)))
            return fail(ChecksumError::sink_failed, line.begin);
    }
    return {ChecksumError::none, {0, 0}};
}

}  // namespace dralvo

#endif
