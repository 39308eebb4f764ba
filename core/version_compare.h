// dpkg's order of version strings ([epoch:]upstream[-revision]) over byte
// ranges, and the check that refuses what dpkg refuses.
#ifndef DRALVO_VERSION_COMPARE_H
#define DRALVO_VERSION_COMPARE_H

#include <cstdint>

namespace dralvo {

enum class VersionProblem : uint8_t {
    none,
    empty,
    white_space,
    invalid_character,
    empty_epoch,
    epoch_not_number,
    epoch_too_big,
    nothing_after_colon,
    empty_upstream,
    empty_revision,
    no_leading_digit,
};

struct VersionCheck {
    VersionProblem problem;
    const char *where;   // the offending byte (or the range's end); null when none
};

// Policy's syntax as dpkg enforces it: epoch all digits, at most INT32_MAX
// (dpkg's limit); upstream version starting with a digit, of letters,
// digits and ".+-~:", revision (after the last hyphen) of letters, digits
// and ".+~". White space and every other byte are refused: dpkg only warns
// about them (and about a first byte other than a digit), but its parser
// fails on them all, they break the relation syntax and their order differs
// between platforms (signed char).
// On success also fills `parts`, when given, for compare_versions.
struct VersionParts {
    int64_t epoch;
    const char *upstream, *upstream_end;
    const char *revision, *revision_end;   // empty when there is no hyphen
};
VersionCheck check_version(const char *begin, const char *end, VersionParts *parts = nullptr);

// Short text of a problem, to follow "Version " or "First version ":
// "has an empty epoch", ...
const char *version_problem_text(VersionProblem problem);

// <0, 0, >0 as version a sorts before, equal to or after b. Both must pass
// check_version; the result's magnitude means nothing.
int compare_versions(const char *a_begin, const char *a_end, const char *b_begin,
                     const char *b_end);
// The same over what check_version found, which saves splitting again.
int compare_versions(const VersionParts &a, const VersionParts &b);

}  // namespace dralvo

#endif
