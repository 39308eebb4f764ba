// Case files: the tables of inputs and expected results under tests/cases/,
// shared by these tests, the Python suite and the fuzzers' seed corpus.
//
// A case file is a JSON array of objects. Byte strings are JSON strings whose
// code points are all <= U+00FF, one byte each (latin-1). The reader is strict
// (no floats, no duplicate keys, no trailing text) so that a typo in a table
// fails loudly instead of dropping a case.
#ifndef DRALVO_TEST_CASE_FILE_H
#define DRALVO_TEST_CASE_FILE_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace cases {

struct Json {
    enum class Kind { null, boolean, integer, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    int64_t integer = 0;
    std::u32string text;                              // string: its code points
    std::vector<Json> items;                          // array
    std::vector<std::pair<std::string, Json>> members;  // object, in file order

    // Object member `key`; throws std::runtime_error if there is none.
    const Json &operator[](const std::string &key) const;
    bool has(const std::string &key) const;

    // Typed access; each throws std::runtime_error on another kind.
    const std::vector<Json> &array() const;
    int64_t number() const;
    // A string as bytes, one per code point; refuses code points above 0xFF.
    std::string bytes() const;
};

// Parses one JSON document; throws std::runtime_error naming the byte offset.
Json parse_json(const std::string &text);

// The cases of tests/cases/<behaviour>.json (the directory is compiled in as
// DRALVO_CASES_DIR). Every case must have a "name" of [A-Za-z0-9_], unique in
// its file, so it can name a test.
std::vector<Json> load_cases(const std::string &behaviour);

// What GoogleTest prints for a case parameter: its name, not its bytes.
void PrintTo(const Json &value, std::ostream *os);

// The name generator of INSTANTIATE_TEST_SUITE_P: the case's "name".
struct CaseName {
    template <class ParamInfo>
    std::string operator()(const ParamInfo &info) const { return info.param["name"].bytes(); }
};

}  // namespace cases

#endif
