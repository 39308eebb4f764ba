#include "copy_rows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relation_tokenizer.h"
#include "utf8_check.h"
#include "value_errors.h"
#include "version_compare.h"
#include "version_key.h"

namespace dralvo {

CopyBuffer::~CopyBuffer() { std::free(data_); }

bool CopyBuffer::reserve(size_t more)
{
    if (failed_)
        return false;
    if (capacity_ - size_ >= more)
        return true;
    size_t capacity = capacity_ ? capacity_ : 4096;
    while (capacity - size_ < more) {
        if (capacity > SIZE_MAX / 2) {
            failed_ = true;
            return false;
        }
        capacity *= 2;
    }
    char *data = static_cast<char *>(std::realloc(data_, capacity));
    if (!data) {
        failed_ = true;
        return false;
    }
    data_ = data;
    capacity_ = capacity;
    return true;
}

void CopyBuffer::append(const char *p, size_t n)
{
    if (n && reserve(n)) {
        std::memcpy(end(), p, n);
        grow(n);
    }
}

namespace {

const char null_column[] = "\\N";
const char not_text[] = "not valid UTF-8, or holds a NUL byte";
const char hex_digits[] = "0123456789abcdef";

void append_text(CopyBuffer &out, const char *text) { out.append(text, std::strlen(text)); }

// The bytes COPY's text format reads as syntax inside a column, and the
// letter each is escaped with.
struct CopyEscapes {
    char of[256];
    constexpr CopyEscapes() : of()
    {
        of[static_cast<unsigned char>('\\')] = '\\';
        of[static_cast<unsigned char>('\t')] = 't';
        of[static_cast<unsigned char>('\n')] = 'n';
        of[static_cast<unsigned char>('\r')] = 'r';
    }
};

inline constexpr CopyEscapes copy_escapes{};

char copy_escape(unsigned char c) { return copy_escapes.of[c]; }

// Most values hold no byte to escape: each run of plain bytes is copied whole.
void append_escaped(CopyBuffer &out, const char *p, size_t n)
{
    if (!out.reserve(2 * n))
        return;
    char *q = out.end();
    const char *const end = p + n;
    while (p < end) {
        const char *run = p;
        while (p < end && !copy_escape(static_cast<unsigned char>(*p)))
            ++p;
        std::memcpy(q, run, static_cast<size_t>(p - run));
        q += p - run;
        if (p == end)
            break;
        *q++ = '\\';
        *q++ = copy_escape(static_cast<unsigned char>(*p++));
    }
    out.grow(q - out.end());
}

void append_hex(CopyBuffer &out, const char *p, size_t n)
{
    if (!out.reserve(2 * n))
        return;
    char *q = out.end();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        *q++ = hex_digits[c >> 4];
        *q++ = hex_digits[c & 15];
    }
    out.grow(2 * n);
}

// Raw bytes as a bytea column: the hex form, its backslash escaped for COPY.
void append_bytea(CopyBuffer &out, const char *p, size_t n)
{
    out.append("\\\\x", 3);
    append_hex(out, p, n);
}

// A JSON string's body, escaped for COPY after: a JSON backslash is two in
// the COPY text. At most seven bytes a byte (a control byte's \u00XX).
void append_json_string(CopyBuffer &out, const char *p, size_t n)
{
    if (!out.reserve(7 * n))
        return;
    char *q = out.end();
    for (size_t i = 0; i < n; ++i) {
        size_t plain = i;
        while (plain < n && static_cast<unsigned char>(p[plain]) >= 0x20 && p[plain] != '"' &&
               p[plain] != '\\')
            ++plain;
        std::memcpy(q, p + i, plain - i);
        q += plain - i;
        i = plain;
        if (i == n)
            break;
        const unsigned char c = static_cast<unsigned char>(p[i]);
        *q++ = '\\';
        *q++ = '\\';
        switch (c) {
        case '"': *q++ = '"'; break;
        case '\\': *q++ = '\\'; *q++ = '\\'; break;
        case '\n': *q++ = 'n'; break;
        case '\t': *q++ = 't'; break;
        case '\r': *q++ = 'r'; break;
        default:
            *q++ = 'u';
            *q++ = '0';
            *q++ = '0';
            *q++ = hex_digits[c >> 4];
            *q++ = hex_digits[c & 15];
        }
    }
    out.grow(q - out.end());
}

// One element of a text[] column, inside its quotes: its quotes and
// backslashes escaped for the array, then everything for COPY.
void append_array_text(CopyBuffer &out, const char *p, size_t n)
{
    if (!out.reserve(4 * n))
        return;
    char *q = out.end();
    for (size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '"') {
            *q++ = '\\';
            *q++ = '\\';
            *q++ = '"';
        } else if (c == '\\') {
            for (int k = 0; k < 4; ++k)
                *q++ = '\\';
        } else if (const char e = copy_escape(static_cast<unsigned char>(c))) {
            *q++ = '\\';
            *q++ = e;
        } else {
            *q++ = c;
        }
    }
    out.grow(q - out.end());
}

void append_number(CopyBuffer &out, uint64_t n)
{
    char digits[24];
    char *const end = digits + sizeof digits;
    char *p = end;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    out.append(p, static_cast<size_t>(end - p));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool plain_size(const char *p, size_t n)
{
    if (n == 0 || n > 18 || (p[0] == '0' && n > 1))
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!is_digit(p[i]))
            return false;
    return true;
}

bool named(const StanzaField &f, const char *name)
{
    const size_t n = std::strlen(name);
    return f.name_size == n && std::memcmp(f.name, name, n) == 0;
}

bool set_name(CopyName &name, const char *p, size_t n)
{
    if (n >= CopyName::capacity)
        return false;
    std::memcpy(name.bytes, p, n);
    name.size = static_cast<uint8_t>(n);
    return true;
}

void append_key_column(CopyBuffer &out, const char *p, size_t n, CopyRows &rows, bool counted)
{
    VersionParts parts;
    if (check_version(p, p + n, &parts).problem != VersionProblem::none) {
        rows.refused_versions += counted;
        append_text(out, null_column);
        return;
    }
    // The key's bytes go first where the bytea's hex will end, then are
    // read from there as the hex is written in front of them.
    const size_t bound = version_key_bound(n);
    if (!out.reserve(3 + 3 * bound))
        return;
    char *const key = out.end() + 3 + 2 * bound;
    const size_t size = static_cast<size_t>(write_version_key(parts, key) - key);
    append_bytea(out, key, size);
}

struct Value {
    const char *data = nullptr;
    size_t size = 0;
    bool present = false;
};

Value text_of(const StanzaField *f)
{
    if (f && is_copy_text(f->value, f->value_size))
        return {f->value, f->value_size, true};
    return {};
}

// (source, source_version) of a binary package: `Source: name (version)`,
// or the package's own name and version where the field leaves them out.
void derive_source(const StanzaField *source, const StanzaField *package,
                   const StanzaField *version, Value &name, Value &source_version)
{
    if (!source) {
        name = text_of(package);
        source_version = text_of(version);
        return;
    }
    if (!is_copy_text(source->value, source->value_size))
        return;
    const char *p = source->value, *end = p + source->value_size;
    const char *open = nullptr;
    for (const char *q = p; q + 1 < end && !open; ++q)
        if (q[0] == ' ' && q[1] == '(')
            open = q;
    if (open && end[-1] == ')') {
        name = {p, static_cast<size_t>(open - p), true};
        source_version = {open + 2, static_cast<size_t>(end - 1 - (open + 2)), true};
        return;
    }
    name = {p, source->value_size, true};
    source_version = text_of(version);
}

// The start of a relation, file or refusal row: the stanza's number and the
// field's name.
void append_owner(CopyBuffer &out, uint64_t number, const StanzaField &f)
{
    append_number(out, number);
    out.append("\t", 1);
    append_escaped(out, f.name, f.name_size);
    out.append("\t", 1);
}

void refuse(CopyRows &out, uint64_t number, const StanzaField &f, const char *why, size_t size)
{
    append_owner(out.relation_error, number, f);
    append_bytea(out.relation_error, f.value, f.value_size);
    out.relation_error.append("\t", 1);
    append_escaped(out.relation_error, why, size);
    out.relation_error.append("\n", 1);
    ++out.relation_errors;
}

void copy_relations(const CopyPlan &plan, const StanzaField &f, uint64_t number, CopyRows &out)
{
    if (!is_copy_text(f.value, f.value_size)) {
        refuse(out, number, f, not_text, std::strlen(not_text));
        return;
    }
    CopyBuffer &row = out.relation;
    const size_t rollback = row.size();
    uint64_t alternatives = 0, group = 0, alternative = 0;
    bool started = false;
    const RelationResult r = parse_relations(
        f.value, f.value + f.value_size, [&](const Relation &rel, bool starts_group) {
            if (starts_group) {
                group += started;
                started = true;
                alternative = 0;
            }
            append_owner(row, number, f);
            append_number(row, group);
            row.append("\t", 1);
            append_number(row, alternative++);
            row.append("\t", 1);
            append_escaped(row, rel.name.begin, rel.name.size());
            row.append("\t", 1);
            if (rel.archqual.empty())
                append_text(row, null_column);
            else
                append_escaped(row, rel.archqual.begin, rel.archqual.size());
            row.append("\t", 1);
            append_text(row, rel.op == RelationOp::none ? null_column : relation_op_text(rel.op));
            row.append("\t", 1);
            if (rel.version.empty())
                append_text(row, null_column);
            else
                append_escaped(row, rel.version.begin, rel.version.size());
            if (plan.version_keys) {
                row.append("\t", 1);
                if (rel.version.empty())
                    append_text(row, null_column);
                else
                    append_key_column(row, rel.version.begin, rel.version.size(), out, true);
            }
            row.append("\t{", 2);
            bool first = true;
            for_each_word(rel.arches, [&](ByteRange w) {
                row.append(first ? "\"" : ",\"", first ? 1 : 2);
                first = false;
                append_array_text(row, w.begin, w.size());
                row.append("\"", 1);
            });
            row.append("}\t{", 3);
            first = true;
            for_each_profile_group(rel.profiles, [&](ByteRange g) {
                row.append(first ? "\"" : ",\"", first ? 1 : 2);
                first = false;
                bool first_term = true;
                for_each_word(g, [&](ByteRange w) {
                    if (!first_term)
                        row.append(" ", 1);
                    first_term = false;
                    append_array_text(row, w.begin, w.size());
                });
                row.append("\"", 1);
            });
            row.append("}\n", 2);
            ++alternatives;
            return !row.failed();
        });
    if (r.error != RelationError::none) {
        if (row.failed())
            return;
        row.truncate(rollback);
        char why[value_error_room];
        refuse(out, number, f, why, relation_error_message(r, why, sizeof why));
        return;
    }
    out.relations += alternatives;
}

void copy_checksums(DigestKind kind, const StanzaField &f, uint64_t number, CopyRows &out)
{
    if (!is_copy_text(f.value, f.value_size)) {
        refuse(out, number, f, not_text, std::strlen(not_text));
        return;
    }
    CopyBuffer &row = out.file;
    const size_t rollback = row.size();
    uint64_t entries = 0;
    const ChecksumResult r = parse_checksums(
        f.value, f.value + f.value_size, kind, [&](const FileEntryRanges &e) {
            append_owner(row, number, f);
            append_escaped(row, e.digest.begin, e.digest.size());
            row.append("\t", 1);
            append_number(row, e.size);
            row.append("\t", 1);
            append_escaped(row, e.name.begin, e.name.size());
            row.append("\n", 1);
            ++entries;
            return !row.failed();
        });
    if (r.error != ChecksumError::none) {
        if (row.failed())
            return;
        row.truncate(rollback);
        char why[value_error_room];
        refuse(out, number, f, why,
               checksum_error_message(r, f.value, f.value + f.value_size, kind, why, sizeof why));
        return;
    }
    out.files += entries;
}

uint32_t name_hash(const char *p, size_t n)
{
    uint32_t h = 2166136261u;   // FNV-1a
    for (size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
    return h;
}

}  // namespace

CopyPlan::Slot *CopyPlan::slot_of(const char *name, size_t size)
{
    for (uint32_t i = name_hash(name, size) % slots, tries = 0; tries < slots;
         i = (i + 1) % slots, ++tries) {
        Slot &s = table_[i];
        if (!s.name || (s.name->size == size && std::memcmp(s.name->bytes, name, size) == 0))
            return &s;
    }
    return nullptr;
}

const CopyPlan::Slot *CopyPlan::find(const char *name, size_t size) const
{
    for (uint32_t i = name_hash(name, size) % slots, tries = 0; tries < slots;
         i = (i + 1) % slots, ++tries) {
        const Slot &s = table_[i];
        if (!s.name)
            return nullptr;
        if (s.name->size == size && std::memcmp(s.name->bytes, name, size) == 0)
            return &s;
    }
    return nullptr;
}

bool CopyPlan::add_column(const char *field, size_t size, CopyConvert convert)
{
    if (column_count == max_columns || !set_name(columns[column_count].field, field, size))
        return false;
    Column &c = columns[column_count];
    c.convert = convert;
    // A derived column names the field it reads, which it leaves in place.
    if (convert != CopyConvert::source_name && convert != CopyConvert::source_version &&
        convert != CopyConvert::date) {
        Slot *s = slot_of(field, size);
        if (!s)
            return false;
        s->name = s->name ? s->name : &c.field;
        s->roles.column = static_cast<int16_t>(column_count);
    }
    ++column_count;
    return true;
}

bool CopyPlan::add_relation_field(const char *field, size_t size)
{
    if (relation_count == max_relation_fields || !set_name(relation_fields[relation_count], field,
                                                           size))
        return false;
    Slot *s = slot_of(field, size);
    if (!s)
        return false;
    s->name = s->name ? s->name : &relation_fields[relation_count];
    s->roles.relation = static_cast<int16_t>(relation_count++);
    return true;
}

bool CopyPlan::add_checksum_field(const char *field, size_t size, DigestKind kind)
{
    if (checksum_count == max_checksum_fields ||
        !set_name(checksum_fields[checksum_count].field, field, size))
        return false;
    checksum_fields[checksum_count].kind = kind;
    Slot *s = slot_of(field, size);
    if (!s)
        return false;
    s->name = s->name ? s->name : &checksum_fields[checksum_count].field;
    s->roles.checksums = static_cast<int16_t>(checksum_count++);
    return true;
}

CopyPlan::Roles CopyPlan::roles_of(const char *name, size_t size) const
{
    const Slot *s = find(name, size);
    return s ? s->roles : Roles();
}

bool is_copy_text(const char *data, size_t size)
{
    return !std::memchr(data, 0, size) && first_invalid_utf8(data, size) < 0;
}

bool copy_stanza(const CopyPlan &plan, const StanzaField *fields, size_t count, uint64_t number,
                 CopyRows &out)
{
    // The field each named column would take, and whether it did; the
    // relation and checksum fields, written in the plan's order.
    const StanzaField *by_column[CopyPlan::max_columns] = {};
    bool took[CopyPlan::max_columns] = {};
    const StanzaField *relations[CopyPlan::max_relation_fields] = {};
    const StanzaField *checksums[CopyPlan::max_checksum_fields] = {};
    const StanzaField *source = nullptr, *package = nullptr, *version = nullptr;
    // What is known of the first fields (most stanzas have fewer): taken by
    // a column; text or not (0 unknown, 1 text, 2 not).
    enum { known = 256 };
    bool taken[known] = {};
    unsigned char text[known] = {};
    auto is_text = [&](size_t i) {
        const StanzaField &f = fields[i];
        if (i >= known)
            return is_copy_text(f.name, f.name_size) && is_copy_text(f.value, f.value_size);
        if (!text[i])
            text[i] = is_copy_text(f.name, f.name_size) && is_copy_text(f.value, f.value_size)
                          ? 1 : 2;
        return text[i] == 1;
    };
    for (size_t i = 0; i < count; ++i) {
        const StanzaField &f = fields[i];
        if (named(f, "Source"))
            source = &f;
        else if (named(f, "Package"))
            package = &f;
        else if (named(f, "Version"))
            version = &f;
        const CopyPlan::Roles roles = plan.roles_of(f.name, f.name_size);
        if (roles.column >= 0)
            by_column[roles.column] = &f;
        if (roles.relation >= 0)
            relations[roles.relation] = &f;
        if (roles.checksums >= 0)
            checksums[roles.checksums] = &f;
    }
    for (size_t r = 0; r < plan.relation_count; ++r)
        if (relations[r])
            copy_relations(plan, *relations[r], number, out);
    for (size_t c = 0; c < plan.checksum_count; ++c)
        if (checksums[c])
            copy_checksums(plan.checksum_fields[c].kind, *checksums[c], number, out);

    Value source_name, source_version;
    derive_source(source, package, version, source_name, source_version);
    CopyBuffer &row = out.main;
    append_number(row, number);
    for (size_t c = 0; c < plan.column_count; ++c) {
        const CopyPlan::Column &column = plan.columns[c];
        row.append("\t", 1);
        Value v;
        bool is_version = false;
        const StanzaField *f = by_column[c];
        switch (column.convert) {
        case CopyConvert::text:
        case CopyConvert::version:
            is_version = column.convert == CopyConvert::version;
            v = text_of(f);
            break;
        case CopyConvert::size:
            if (f && plain_size(f->value, f->value_size))
                v = {f->value, f->value_size, true};
            break;
        case CopyConvert::boolean:
            if (f && f->value_size == 3 && std::memcmp(f->value, "yes", 3) == 0)
                v = {"t", 1, true};
            else if (f && f->value_size == 2 && std::memcmp(f->value, "no", 2) == 0)
                v = {"f", 1, true};
            break;
        case CopyConvert::source_name:
            v = source_name;
            break;
        case CopyConvert::source_version:
            v = source_version;
            is_version = true;
            break;
        case CopyConvert::date:
            for (size_t i = 0; i < count && !v.present; ++i) {
                const StanzaField &d = fields[i];
                char stamp[32];
                if (d.name_size == column.field.size &&
                    std::memcmp(d.name, column.field.bytes, d.name_size) == 0) {
                    char *end = write_rfc2822_timestamp(d.value, d.value + d.value_size, stamp);
                    if (end) {
                        row.append(stamp, static_cast<size_t>(end - stamp));
                        v.present = true;
                    }
                }
            }
            if (!v.present)
                append_text(row, null_column);
            continue;
        }
        took[c] = f && v.present && column.convert != CopyConvert::source_name &&
                  column.convert != CopyConvert::source_version;
        if (took[c] && static_cast<size_t>(f - fields) < known)
            taken[f - fields] = true;
        if (v.present)
            append_escaped(row, v.data, v.size);
        else
            append_text(row, null_column);
        if (is_version && plan.version_keys) {
            row.append("\t", 1);
            if (v.present)
                append_key_column(row, v.data, v.size, out,
                                  column.convert == CopyConvert::version);
            else
                append_text(row, null_column);
        }
    }

    // The fields left: text ones as JSON, the others raw, as stanza lines.
    row.append("\t{", 2);
    bool first = true, raw = false;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < count; ++i) {
            const StanzaField &f = fields[i];
            if (i < known) {
                if (taken[i])
                    continue;
            } else {
                const CopyPlan::Roles roles = plan.roles_of(f.name, f.name_size);
                if (roles.column >= 0 && took[roles.column] && by_column[roles.column] == &f)
                    continue;
            }
            const bool text = is_text(i);
            if (pass == 0 && text) {
                if (!first)
                    row.append(",", 1);
                first = false;
                row.append("\"", 1);
                append_json_string(row, f.name, f.name_size);
                row.append("\":\"", 3);
                append_json_string(row, f.value, f.value_size);
                row.append("\"", 1);
            } else if (pass == 1 && !text) {
                if (!raw) {
                    // The hex of the lines that follow, one after another.
                    row.append("\\\\x", 3);
                    raw = true;
                }
                append_hex(row, f.name, f.name_size);
                append_hex(row, ": ", 2);
                append_hex(row, f.value, f.value_size);
                append_hex(row, "\n", 1);
            }
        }
        if (pass == 0)
            row.append("}\t", 2);
    }
    if (!raw)
        append_text(row, null_column);
    row.append("\n", 1);
    return !out.failed();
}

namespace {

const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool read_number(const char *&p, const char *end, int digits_min, int digits_max, int &value)
{
    int n = 0;
    value = 0;
    while (p < end && is_digit(*p) && n < digits_max) {
        value = value * 10 + (*p++ - '0');
        ++n;
    }
    return n >= digits_min;
}

bool skip(const char *&p, const char *end, char c)
{
    if (p < end && *p == c) {
        ++p;
        return true;
    }
    return false;
}

void skip_spaces(const char *&p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
}

}  // namespace

char *write_rfc2822_timestamp(const char *p, const char *end, char *out)
{
    skip_spaces(p, end);
    if (p >= end)
        return nullptr;
    // An optional day name and comma.
    const char *comma =
        static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    if (comma && comma - p <= 9)
        p = comma + 1;
    skip_spaces(p, end);
    int day, year, hour, minute, second = 0;
    if (!read_number(p, end, 1, 2, day))
        return nullptr;
    skip_spaces(p, end);
    int month = 0;
    for (int m = 0; m < 12 && end - p >= 3; ++m)
        if (std::memcmp(p, month_names[m], 3) == 0)
            month = m + 1;
    if (!month)
        return nullptr;
    p += 3;
    skip_spaces(p, end);
    if (!read_number(p, end, 4, 4, year))
        return nullptr;
    skip_spaces(p, end);
    if (!read_number(p, end, 1, 2, hour) || !skip(p, end, ':') ||
        !read_number(p, end, 2, 2, minute))
        return nullptr;
    if (skip(p, end, ':') && !read_number(p, end, 2, 2, second))
        return nullptr;
    skip_spaces(p, end);
    const size_t rest = static_cast<size_t>(end - p);
    auto is = [&](const char *zone) {
        return rest == std::strlen(zone) && std::memcmp(p, zone, rest) == 0;
    };
    int offset = 0;
    if (rest == 5 && (p[0] == '+' || p[0] == '-')) {
        const char *q = p + 1;
        int hhmm;
        if (!read_number(q, end, 4, 4, hhmm) || hhmm % 100 >= 60)
            return nullptr;
        offset = (p[0] == '-' ? -1 : 1) * (hhmm / 100 * 60 + hhmm % 100);
    } else if (!(is("UTC") || is("GMT") || is("UT") || is("Z"))) {
        return nullptr;
    }
    static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1 || day < 1 || day > month_days[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59)
        return nullptr;
    const int size = std::snprintf(out, 32, "%04d-%02d-%02d %02d:%02d:%02d%c%02d:%02d", year,
                                   month, day, hour, minute, second, offset < 0 ? '-' : '+',
                                   std::abs(offset) / 60 % 100, std::abs(offset) % 60);
    return out + size;
}

}  // namespace dralvo
