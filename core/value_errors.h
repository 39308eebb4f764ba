// The words of a refused value, as the module's ValueError gives them and
// as the loader stores them: one place for both. Each is written into the
// caller's buffer (value_error_room bytes are enough) and its length given.
#ifndef DRALVO_VALUE_ERRORS_H
#define DRALVO_VALUE_ERRORS_H

#include <cstdio>

#include "checksum_table.h"
#include "relation_tokenizer.h"

namespace dralvo {

enum { value_error_room = 256 };

inline size_t written(int n, size_t room)
{
    return n < 0 ? 0 : static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

// "Missing version at byte offset 8", "Version is empty at byte offset 9".
inline size_t relation_error_message(const RelationResult &r, char *out, size_t room)
{
    if (r.error == RelationError::invalid_version)
        return written(std::snprintf(out, room, "Version %s at byte offset %zu",
                                     version_problem_text(r.version_problem), r.offset), room);
    return written(std::snprintf(out, room, "%s at byte offset %zu", relation_error_text(r.error),
                                 r.offset), room);
}

// "<problem> at line 2 (byte offset 40)": a table value's line and offset.
inline size_t table_error_message(const char *problem, size_t offset, size_t line, char *out,
                                  size_t room)
{
    return written(std::snprintf(out, room, "%s at line %zu (byte offset %zu)", problem, line,
                                 offset), room);
}

// A checksum table's problem; a digest of the wrong length says its length
// and the one wanted.
inline size_t checksum_error_message(const ChecksumResult &r, const char *begin, const char *end,
                                     DigestKind kind, char *out, size_t room)
{
    if (r.error == ChecksumError::wrong_digest_length) {
        const char *digest = begin + r.where.offset;
        char problem[96];
        std::snprintf(problem, sizeof problem, "Digest has %zu hex digits, not the %zu of %s",
                      static_cast<size_t>(word_end(digest, end) - digest), digest_length(kind),
                      digest_name(kind));
        return table_error_message(problem, r.where.offset, r.where.line, out, room);
    }
    return table_error_message(checksum_error_text(r.error), r.where.offset, r.where.line, out,
                               room);
}

}  // namespace dralvo

#endif
