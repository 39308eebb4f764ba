// Field names compared ignoring ASCII case, as apt and deb822(5) compare
// them: "Package", "package" and "PACKAGE" are one name; bytes from 0x80 up
// match themselves alone.
#ifndef DRALVO_ASCII_CASE_H
#define DRALVO_ASCII_CASE_H

#include <cstddef>

namespace dralvo {

inline unsigned char ascii_fold(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return static_cast<unsigned>(u - 'A') < 26u ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// [a, a + n) and [b, b + n) are equal ignoring ASCII case.
inline bool same_name_ignoring_case(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (ascii_fold(a[i]) != ascii_fold(b[i]))
            return false;
    return true;
}

}  // namespace dralvo

#endif
