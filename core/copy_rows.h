// One stanza as rows of PostgreSQL's COPY text format, by a plan of named
// columns: the rows of the loader's main table (a list's packages, sources,
// descriptions or Release), of its relation alternatives, its checksum table
// entries and the values it refused. The caller gives the stanza's fields as
// byte ranges; the rows go to buffers of the caller's.
//
// A value is text when it is valid UTF-8 without a NUL byte. A named column
// takes its field where it keeps the value exactly (text; a size that a
// bigint holds and gives back as written; yes or no), and the field then
// leaves the `fields` column. The other text fields become `fields` (a JSON
// object); a field whose name or value is not text goes to `raw_fields`
// (bytea, as its stanza lines), never changed.
#ifndef DRALVO_COPY_ROWS_H
#define DRALVO_COPY_ROWS_H

#include <cstddef>
#include <cstdint>

#include "checksum_table.h"

namespace dralvo {

// Bytes that grow by doubling (malloc, realloc); a failed growth is kept
// (`failed`), and later appends do nothing.
class CopyBuffer {
public:
    CopyBuffer() = default;
    CopyBuffer(const CopyBuffer &) = delete;
    CopyBuffer &operator=(const CopyBuffer &) = delete;
    ~CopyBuffer();

    // Room for `more` bytes at end(); false (and failed) where there is none.
    bool reserve(size_t more);
    char *end() { return data_ + size_; }
    void grow(size_t n) { size_ += n; }   // after writing n bytes at end()
    void append(const char *p, size_t n);
    void clear() { size_ = 0; }
    void truncate(size_t size) { size_ = size < size_ ? size : size_; }
    const char *data() const { return data_; }
    size_t size() const { return size_; }
    bool failed() const { return failed_; }

private:
    char *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
    bool failed_ = false;
};

enum class CopyConvert : uint8_t {
    text,            // the value as written
    version,         // the same, with a sort key column beside it where asked
    size,            // a plain decimal of at most 18 digits, no leading zero
    boolean,         // yes or no, as t or f
    source_name,     // derived from Source ("name (version)"), else Package
    source_version,  // derived from Source, else Version (a version column)
    date,            // derived from the field: an RFC 2822 date as timestamptz
};

struct CopyName {
    enum { capacity = 64 };
    char bytes[capacity];
    uint8_t size;
};

// What a load writes for a kind of list. Made once, then read only.
struct CopyPlan {
    enum { max_columns = 64, max_relation_fields = 32, max_checksum_fields = 8, slots = 256 };

    struct Column {
        CopyName field;
        CopyConvert convert;
    } columns[max_columns];
    size_t column_count = 0;
    CopyName relation_fields[max_relation_fields];
    size_t relation_count = 0;
    struct Checksums {
        CopyName field;
        DigestKind kind;
    } checksum_fields[max_checksum_fields];
    size_t checksum_count = 0;
    bool version_keys = false;   // a bytea sort key column after each version column

    // false where a name is too long or a list full.
    bool add_column(const char *field, size_t size, CopyConvert convert);
    bool add_relation_field(const char *field, size_t size);
    bool add_checksum_field(const char *field, size_t size, DigestKind kind);

    // What a field name is to the plan: its column, relation field and
    // checksum table (-1 for none), found by a table of names the add_
    // calls fill.
    struct Roles {
        int16_t column = -1, relation = -1, checksums = -1;
    };
    Roles roles_of(const char *name, size_t size) const;

private:
    struct Slot {
        const CopyName *name = nullptr;
        Roles roles;
    } table_[slots];
    Slot *slot_of(const char *name, size_t size);
    const Slot *find(const char *name, size_t size) const;
};

struct StanzaField {
    const char *name;
    size_t name_size;
    const char *value;
    size_t value_size;
};

struct CopyRows {
    CopyBuffer main, relation, file, relation_error;
    uint64_t relations = 0;         // alternatives written
    uint64_t files = 0;             // checksum entries written
    uint64_t relation_errors = 0;   // refused values
    uint64_t refused_versions = 0;  // version columns without a key (dralvo refuses them)

    bool failed() const
    {
        return main.failed() || relation.failed() || file.failed() || relation_error.failed();
    }
};

// Appends the rows of the stanza numbered `number` (its `count` fields) to
// `out`; false where memory ran out (the rows are then incomplete). Every
// row starts with the number; the list and load are the table's defaults.
bool copy_stanza(const CopyPlan &plan, const StanzaField *fields, size_t count, uint64_t number,
                 CopyRows &out);

// Whether the bytes can be a text or jsonb value unchanged.
bool is_copy_text(const char *data, size_t size);

// An RFC 2822 date as apt writes them ("Sat, 10 Jun 2023 08:55:02 UTC", a
// zone of UTC, GMT, UT, Z or +hhmm) written at `out` (room for 32 bytes) as
// "2023-06-10 08:55:02+00:00"; returns the end, or null where it is none.
char *write_rfc2822_timestamp(const char *begin, const char *end, char *out);

}  // namespace dralvo

#endif
