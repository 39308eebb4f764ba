// Relation tokenizer: reads a relation field value (Depends, Build-Depends,
// Provides, ...) into OR-groups of alternatives, checking its syntax, and
// hands each alternative to a caller's sink as byte ranges into the value.
//
//   value       = [group *("," group)] [","]       (all white space optional)
//   group       = alternative *("|" alternative)
//   alternative = name [":" archqual] ["(" op version ")"] ["[" arch+ "]"]
//                 *("<" term+ ">")
//
// White space is space, tab and newline (continuation lines) and may stand
// between any two tokens, except around the qualifier's colon. The range
// holds no NUL terminator; every read is bounded by its end.
#ifndef DRALVO_RELATION_TOKENIZER_H
#define DRALVO_RELATION_TOKENIZER_H

#include <cstddef>
#include <cstdint>

#include "byte_range.h"
#include "cancel.h"
#include "version_compare.h"

namespace dralvo {

// dpkg's relations; the obsolete "<" and ">" read as "<=" and ">=".
enum class RelationOp : uint8_t { none, earlier, earlier_equal, equal, later_equal, later };

inline const char *relation_op_text(RelationOp op)
{
    static const char *const text[] = {"", "<<", "<=", "=", ">=", ">>"};
    return text[static_cast<int>(op)];
}

struct Relation {
    ByteRange name;
    ByteRange archqual;   // empty when absent
    RelationOp op;
    ByteRange version;    // empty when unversioned
    ByteRange arches;     // inside "[...]": words split by white space; empty when absent
    ByteRange profiles;   // first "<" to last ">": groups of words; empty when absent
};

enum class RelationError : uint8_t {
    none,
    sink_failed,
    empty_group,
    empty_alternative,
    missing_name,
    name_start,
    name_character,
    text_after_name,
    empty_archqual,
    archqual_character,
    text_after_archqual,
    unclosed_parenthesis,
    missing_operator,
    unknown_operator,
    missing_version,
    invalid_version,
    text_after_version,
    text_after_parenthesis,
    unclosed_bracket,
    empty_arch_list,
    invalid_arch,
    text_after_arch_list,
    unclosed_angle,
    empty_profile_group,
    invalid_profile,
    text_after_profiles,
    cancelled,   // the cancel hook said stop
};

struct RelationResult {
    RelationError error;
    size_t offset;                 // byte offset in the value of the problem
    VersionProblem version_problem;   // for invalid_version
};

inline const char *relation_error_text(RelationError error)
{
    switch (error) {
    case RelationError::none: return "No error";
    case RelationError::sink_failed: return "Stopped by the caller";
    case RelationError::cancelled: return "Cancelled";
    case RelationError::empty_group: return "Empty group";
    case RelationError::empty_alternative: return "Empty alternative";
    case RelationError::missing_name: return "Missing package name";
    case RelationError::name_start: return "Package name must start with a letter or digit";
    case RelationError::name_character: return "Invalid character in package name";
    case RelationError::text_after_name: return "Text after the package name";
    case RelationError::empty_archqual: return "Empty architecture qualifier";
    case RelationError::archqual_character: return "Invalid character in architecture qualifier";
    case RelationError::text_after_archqual: return "Text after the architecture qualifier";
    case RelationError::unclosed_parenthesis: return "Unclosed parenthesis";
    case RelationError::missing_operator: return "Missing operator";
    case RelationError::unknown_operator: return "Unknown operator";
    case RelationError::missing_version: return "Missing version";
    case RelationError::invalid_version: return "Invalid version";
    case RelationError::text_after_version: return "Text after the version";
    case RelationError::text_after_parenthesis: return "Text after the closing parenthesis";
    case RelationError::unclosed_bracket: return "Unclosed bracket";
    case RelationError::empty_arch_list: return "Empty architecture list";
    case RelationError::invalid_arch: return "Invalid architecture name";
    case RelationError::text_after_arch_list: return "Text after the architecture list";
    case RelationError::unclosed_angle: return "Unclosed angle bracket";
    case RelationError::empty_profile_group: return "Empty build profile group";
    case RelationError::invalid_profile: return "Invalid build profile name";
    case RelationError::text_after_profiles: return "Text after the build profiles";
    }
    return "Unknown error";
}

namespace relation_detail {

enum : uint8_t { white = 1, alnum = 2, name_rest = 4, arch_rest = 8, op_char = 16, word_end = 32 };

struct ByteClasses {
    uint8_t of[256];
    constexpr ByteClasses() : of()
    {
        for (const char *p = " \t\n"; *p; ++p)
            of[static_cast<uint8_t>(*p)] |= white | word_end;
        for (int c = 0; c < 256; ++c) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            const bool digit = c >= '0' && c <= '9';
            if (letter || digit)
                of[c] |= alnum | name_rest | arch_rest;
        }
        for (const char *p = "+-."; *p; ++p)
            of[static_cast<uint8_t>(*p)] |= name_rest;
        of[static_cast<uint8_t>('-')] |= arch_rest;
        for (const char *p = "<>=!"; *p; ++p)
            of[static_cast<uint8_t>(*p)] |= op_char;
        for (const char *p = ")]>"; *p; ++p)
            of[static_cast<uint8_t>(*p)] |= word_end;
    }
};

inline constexpr ByteClasses classes{};

inline bool has(char c, uint8_t cls) { return classes.of[static_cast<uint8_t>(c)] & cls; }

inline const char *skip_white(const char *p, const char *end)
{
    while (p < end && has(*p, white))
        ++p;
    return p;
}

inline const char *skip(const char *p, const char *end, uint8_t cls)
{
    while (p < end && has(*p, cls))
        ++p;
    return p;
}

// A word of a restriction list: an optional "!", then a letter or digit, then
// bytes of `rest`. Gives the word's end, or null when it is not one.
inline const char *restriction_word(const char *p, const char *end, uint8_t rest)
{
    if (p < end && *p == '!')
        ++p;
    if (p == end || !has(*p, alnum))
        return nullptr;
    return skip(p + 1, end, rest);
}

class Reader {
public:
    Reader(const char *begin, const char *end, const CancelHook &cancel)
        : begin_(begin), end_(end), cancel_(cancel)
    {
    }

    template <class Sink>
    RelationResult run(Sink &sink)
    {
        const char *p = skip_white(begin_, end_);
        if (p == end_)
            return ok();
        const char *poll_at = cancel_window_end(p, end_);
        unsigned until_poll = cancel_poll_items;
        for (;;) {
            bool first = true;
            for (;;) {   // alternatives of one group
                if (--until_poll == 0 || p >= poll_at) {
                    if (cancel_.stop_requested())
                        return fail(RelationError::cancelled, p);
                    poll_at = cancel_window_end(p, end_);
                    until_poll = cancel_poll_items;
                }
                Relation r{};
                if (!alternative(p, r)) {
                    // Nothing before a comma (or the end) is a group left empty.
                    if (first && result_.error == RelationError::empty_alternative &&
                        (p == end_ || *p == ','))
                        return fail(RelationError::empty_group, p);
                    return result_;
                }
                if (!sink(static_cast<const Relation &>(r), first))
                    return fail(RelationError::sink_failed, p);
                first = false;
                p = skip_white(p, end_);
                if (p == end_ || *p != '|')
                    break;
                p = skip_white(p + 1, end_);
            }
            if (p == end_)
                return ok();
            if (*p != ',')
                return fail(after_error_, p);
            p = skip_white(p + 1, end_);
            if (p == end_)
                return ok();   // a trailing comma adds nothing
        }
    }

private:
    RelationResult ok() { return {RelationError::none, 0, VersionProblem::none}; }

    RelationResult fail(RelationError e, const char *where)
    {
        result_ = {e, static_cast<size_t>(where - begin_), VersionProblem::none};
        return result_;
    }

    bool failed(RelationError e, const char *where)
    {
        fail(e, where);
        return false;
    }

    // Reads one alternative from p (at a non-white byte or the end); on
    // success p is just past it and after_error_ says what text there means.
    bool alternative(const char *&p, Relation &r)
    {
        if (p == end_ || *p == ',' || *p == '|')
            return failed(RelationError::empty_alternative, p);
        if (!has(*p, alnum)) {
            if (has(*p, name_rest))
                return failed(RelationError::name_start, p);
            if (*p == '(' || *p == '[' || *p == '<' || *p == ':' || has(*p, word_end))
                return failed(RelationError::missing_name, p);
            return failed(RelationError::name_character, p);
        }
        const char *q = skip(p + 1, end_, name_rest);
        r.name = {p, q};
        after_error_ = RelationError::text_after_name;
        if (q < end_ && *q == ':') {
            const char *a = q + 1;
            if (a == end_ || !has(*a, alnum)) {
                if (a < end_ && !has(*a, word_end) && *a != ',' && *a != '|' && *a != '(' &&
                    *a != '[' && *a != '<')
                    return failed(RelationError::archqual_character, a);
                return failed(RelationError::empty_archqual, a);
            }
            q = skip(a + 1, end_, arch_rest);
            r.archqual = {a, q};
            after_error_ = RelationError::text_after_archqual;
            if (q < end_ && !ends_token(*q))
                return failed(RelationError::archqual_character, q);
        } else if (q < end_ && !ends_token(*q)) {
            return failed(RelationError::name_character, q);
        }
        q = skip_white(q, end_);

        if (q < end_ && *q == '(') {
            if (!version_clause(q, r))
                return false;
            after_error_ = RelationError::text_after_parenthesis;
            q = skip_white(q, end_);
        }
        if (q < end_ && *q == '[') {
            if (!restriction_list(q, r.arches, ']', arch_rest, RelationError::unclosed_bracket,
                                  RelationError::empty_arch_list, RelationError::invalid_arch))
                return false;
            after_error_ = RelationError::text_after_arch_list;
            q = skip_white(q, end_);
        }
        if (q < end_ && *q == '<') {
            const char *first = q;
            while (q < end_ && *q == '<') {
                ByteRange group;
                if (!restriction_list(q, group, '>', name_rest, RelationError::unclosed_angle,
                                      RelationError::empty_profile_group,
                                      RelationError::invalid_profile))
                    return false;
                r.profiles = {first, q};
                q = skip_white(q, end_);
            }
            after_error_ = RelationError::text_after_profiles;
        }
        p = q;
        return true;
    }

    // What may directly follow a name or qualifier.
    static bool ends_token(char c)
    {
        return has(c, white) || c == ',' || c == '|' || c == '(' || c == '[' || c == '<' ||
               c == ')' || c == ']' || c == '>';
    }

    // "(" op version ")" from q (at the parenthesis); q ends just past it.
    bool version_clause(const char *&q, Relation &r)
    {
        const char *open = q;
        const char *p = skip_white(q + 1, end_);
        if (p == end_)
            return failed(RelationError::unclosed_parenthesis, open);
        const char *op_end = skip(p, end_, op_char);
        r.op = operator_of(p, op_end);
        if (r.op == RelationOp::none)
            return failed(p == op_end ? RelationError::missing_operator
                                      : RelationError::unknown_operator, p);
        p = skip_white(op_end, end_);
        const char *v = p;
        while (p < end_ && !has(*p, white) && *p != ')')
            ++p;
        if (v == p)
            return p == end_ ? failed(RelationError::unclosed_parenthesis, open)
                             : failed(RelationError::missing_version, v);
        const VersionCheck check = check_version(v, p);
        if (check.problem != VersionProblem::none) {
            fail(RelationError::invalid_version, check.where);
            result_.version_problem = check.problem;
            return false;
        }
        r.version = {v, p};
        p = skip_white(p, end_);
        if (p == end_)
            return failed(RelationError::unclosed_parenthesis, open);
        if (*p != ')')
            return failed(RelationError::text_after_version, p);
        q = p + 1;
        return true;
    }

    static RelationOp operator_of(const char *p, const char *end)
    {
        const size_t n = static_cast<size_t>(end - p);
        if (n == 1) {
            if (*p == '=')
                return RelationOp::equal;
            if (*p == '<')
                return RelationOp::earlier_equal;
            if (*p == '>')
                return RelationOp::later_equal;
        } else if (n == 2) {
            if (p[0] == '<' && p[1] == '<')
                return RelationOp::earlier;
            if (p[0] == '<' && p[1] == '=')
                return RelationOp::earlier_equal;
            if (p[0] == '>' && p[1] == '=')
                return RelationOp::later_equal;
            if (p[0] == '>' && p[1] == '>')
                return RelationOp::later;
        }
        return RelationOp::none;
    }

    // open-char word+ close from q (at the opening byte); `inside` gets the
    // bytes between the two, q ends just past the closing byte.
    bool restriction_list(const char *&q, ByteRange &inside, char close, uint8_t rest,
                          RelationError unclosed, RelationError empty, RelationError invalid)
    {
        const char *open = q;
        const char *p = skip_white(q + 1, end_);
        bool any = false;
        for (;;) {
            if (p == end_)
                return failed(unclosed, open);
            if (*p == close)
                break;
            const char *word_end_at = restriction_word(p, end_, rest);
            if (!word_end_at || (word_end_at < end_ && !has(*word_end_at, white) &&
                                 *word_end_at != close))
                return failed(invalid, p);
            any = true;
            p = skip_white(word_end_at, end_);
        }
        if (!any)
            return failed(empty, p);
        inside = {open + 1, p};
        q = p + 1;
        return true;
    }

    const char *begin_;
    const char *end_;
    const CancelHook &cancel_;
    RelationResult result_{RelationError::none, 0, VersionProblem::none};
    RelationError after_error_ = RelationError::text_after_name;
};

}  // namespace relation_detail

// Reads the relation value [begin, end). For each alternative, in order,
// calls sink(const Relation &, bool starts_group); a sink that returns false
// stops the reading with sink_failed. On a syntax error the sink has seen the
// alternatives before it: callers drop what they built. An empty or
// all-white value is an empty list. `cancel` is polled between alternatives,
// after each cancel_poll_items of them or cancel_poll_bytes of the value: a
// stop ends with cancelled.
template <class Sink>
RelationResult parse_relations(const char *begin, const char *end, Sink &&sink,
                               const CancelHook &cancel = CancelHook())
{
    relation_detail::Reader reader(begin, end, cancel);
    return reader.run(sink);
}

// Calls f(ByteRange) for each word of an arches range, or of one profile group.
template <class F>
void for_each_word(ByteRange range, F &&f)
{
    using namespace relation_detail;
    const char *p = skip_white(range.begin, range.end);
    while (p < range.end) {
        const char *q = p;
        while (q < range.end && !has(*q, white))
            ++q;
        f(ByteRange{p, q});
        p = skip_white(q, range.end);
    }
}

// Calls f(ByteRange) with the inside of each "<...>" group of a profiles range.
template <class F>
void for_each_profile_group(ByteRange range, F &&f)
{
    const char *p = range.begin;
    while (p < range.end) {
        while (p < range.end && *p != '<')
            ++p;
        if (p == range.end)
            break;
        const char *q = p + 1;
        while (q < range.end && *q != '>')
            ++q;
        f(ByteRange{p + 1, q});
        p = q + 1;
    }
}

}  // namespace dralvo

#endif
