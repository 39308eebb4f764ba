// Clear-signed content (RFC 4880 section 7): InRelease, .dsc, .changes.
//
// It is recognised by its armour header line, as compressed content is by
// its magic, and checked whole before anything is read from it: only the
// signed text is content. Text before the header or after the signatures, a
// second signed message, a signature block that is missing or never ends,
// an armour header other than Hash, or a NUL byte anywhere, refuse the
// whole input, so that nothing outside the signed text can ever be read as
// a stanza (the class of hole apt closed in its own InRelease reading). One
// or more signature blocks may follow the text, white space between them,
// as apt and gpgv take them.
//
// The signed text is what gpgv --output gives for the same input: each line
// dash-unescaped, with its trailing spaces, tabs and CRs (which the
// signature does not cover) removed, and a CRLF line end kept where the
// line ended in one. Nothing here verifies a signature. Nothing knows the
// interpreter; every search is bounded by the content's size.
#ifndef DRALVO_CLEAR_SIGNED_H
#define DRALVO_CLEAR_SIGNED_H

#include <cstddef>
#include <cstdint>

namespace dralvo {

// The offset of the first line that starts with "-----BEGIN PGP ", or -1.
// Content that has one is either a clear-signed message or refused.
int64_t find_armour_line(const char *data, int64_t size);

// Whether the first text of [data, data + size), after white space, is
// "-----BEGIN PGP " (content that can only be clear-signed, or refused), or
// there is no text: the first chunk of a content that may be either.
bool may_start_with_armour(const char *data, int64_t size);

struct ClearSignedParts {
    int64_t text_start, text_end;            // the dash-escaped lines, each with its newline
    int64_t signature_start, signature_end;  // the first BEGIN PGP SIGNATURE line .. the
                                             // end of the last END line
};

struct ClearSignedCheck {
    const char *problem;   // null when the content is a sound clear-signed message
    int64_t offset;        // on a problem: where, in the content as given
    int64_t line;          // and on which line, 1-based
    ClearSignedParts parts;
};

// Checks the whole of [data, data + size), whose first armour line
// (find_armour_line) is at `armour_line`.
ClearSignedCheck check_clear_signed(const char *data, int64_t size, int64_t armour_line);

// Writes the signed text of checked parts to `out`, which has room for
// text_end - text_start bytes (the signed text is never longer); gives the
// number written.
size_t write_signed_text(const char *data, const ClearSignedParts &parts, char *out);

}  // namespace dralvo

#endif
