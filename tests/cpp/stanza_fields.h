// A stanza as the C++ tests compare it: its fields in order, each set as the
// module's dict sets an item (a name met again keeps its place and takes the
// new value; the lenient reader hands an earlier spelling for a name met in
// another case).
#ifndef DRALVO_TESTS_STANZA_FIELDS_H
#define DRALVO_TESTS_STANZA_FIELDS_H

#include <string>
#include <utility>
#include <vector>

using Fields = std::vector<std::pair<std::string, std::string>>;

inline void set_field(Fields &fields, std::string name, std::string value)
{
    for (auto &field : fields)
        if (field.first == name) {
            field.second = std::move(value);
            return;
        }
    fields.emplace_back(std::move(name), std::move(value));
}

#endif
