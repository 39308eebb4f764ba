// Field filter: the set of field names a caller asked for.
//
// A parser given a filter still reads every line of a stanza (its structure
// and its errors do not change), but makes objects only for the fields
// named. The filter is asked once per distinct name a parser meets: the key
// memo keeps its answer with the name (see the module's key refs).
//
// Names match ignoring ASCII case, as apt and deb822(5) match field names:
// "package" asks for "Package" and "PACKAGE" alike.
//
// Nothing here knows the interpreter. The names are byte ranges the caller
// keeps alive as long as the filter; all-zero memory is "no filter", so it
// can live in a zero-filled record without a constructor.
#ifndef DRALVO_FIELD_FILTER_H
#define DRALVO_FIELD_FILTER_H

#include <algorithm>
#include <cstddef>

namespace dralvo {

struct FieldName {
    const char *bytes;
    size_t length;
};

struct FieldFilter {
    bool active;        // false: every field is wanted
    FieldName *names;   // the caller's array, sorted by set()
    size_t count;

    // Wants only the `count` names of `names`, which may repeat; sorts the
    // array in place.
    void set(FieldName *given, size_t given_count)
    {
        std::sort(given, given + given_count, less);
        active = true;
        names = given;
        count = given_count;
    }

    bool wants(const char *st, size_t length) const
    {
        if (!active)
            return true;
        const FieldName name{st, length};
        const FieldName *end = names + count;
        const FieldName *found = std::lower_bound(static_cast<const FieldName *>(names), end, name, less);
        return found != end && !less(name, *found);
    }

private:
    static unsigned char ascii_lower(char c)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
    }

    // Shorter names first, then by their bytes in lower case: the length
    // alone settles most.
    static bool less(const FieldName &a, const FieldName &b)
    {
        if (a.length != b.length)
            return a.length < b.length;
        for (size_t i = 0; i < a.length; ++i) {
            const unsigned char x = ascii_lower(a.bytes[i]), y = ascii_lower(b.bytes[i]);
            if (x != y)
                return x < y;
        }
        return false;
    }
};

}  // namespace dralvo

#endif
