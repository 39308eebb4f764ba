// Field filter: the set of field names a caller asked for.
//
// A parser given a filter still reads every line of a stanza (its structure
// and its errors do not change), but makes objects only for the fields
// named. The filter is asked once per distinct name a parser meets: the key
// memo keeps its answer with the name (see the module's key refs).
//
// Nothing here knows the interpreter. The names are byte ranges the caller
// keeps alive as long as the filter; all-zero memory is "no filter", so it
// can live in a zero-filled record without a constructor.
#ifndef DRALVO_FIELD_FILTER_H
#define DRALVO_FIELD_FILTER_H

#include <algorithm>
#include <cstddef>
#include <cstring>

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
    // Shorter names first, then by bytes: the length alone settles most.
    static bool less(const FieldName &a, const FieldName &b)
    {
        if (a.length != b.length)
            return a.length < b.length;
        return std::memcmp(a.bytes, b.bytes, a.length) < 0;
    }
};

}  // namespace dralvo

#endif
