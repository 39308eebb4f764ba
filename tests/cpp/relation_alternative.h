// One alternative of a relation field as plain strings, for comparing what
// the relation tokenizer handed out (the unit tests and the fuzzer).
#ifndef DRALVO_TEST_RELATION_ALTERNATIVE_H
#define DRALVO_TEST_RELATION_ALTERNATIVE_H

#include <string>
#include <vector>

struct Alt {
    std::string name, archqual, op, version;
    std::vector<std::string> arches;
    std::vector<std::vector<std::string>> profiles;
    bool operator==(const Alt &o) const
    {
        return name == o.name && archqual == o.archqual && op == o.op && version == o.version &&
               arches == o.arches && profiles == o.profiles;
    }
};
typedef std::vector<std::vector<Alt>> Groups;

#endif
