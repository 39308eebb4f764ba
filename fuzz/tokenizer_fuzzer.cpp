// libFuzzer target over the depends tokenizer.
//
// The tokenizer reads what stands for a NUL-terminated string, so the input
// is cut at its first NUL and copied to a heap buffer of exactly the bytes
// before it: a read of the terminator's place, or beyond, trips
// AddressSanitizer. Tokens are checked against a plain reading of the same
// string that walks the NUL-terminated copy byte by byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "depends_tokenizer.h"
#include "require.h"

namespace {

bool is_terminator(char c) { return c && std::strchr(" ,()|", c); }
bool is_separator(char c) { return c == ',' || c == '|'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Offsets [start, end) of each token, read off a NUL-terminated string: a
// token runs to the next terminator; after it everything up to the next comma
// or bar is dropped, and after that everything up to a name-start byte.
std::vector<std::pair<size_t, size_t>> tokens_slowly(const char *line)
{
    std::vector<std::pair<size_t, size_t>> out;
    const char *start = line;
    while (*start) {
        const char *end = start;
        while (*end && !is_terminator(*end))
            ++end;
        out.emplace_back(start - line, end - line);
        if (!*end)
            break;
        start = end;
        while (*start && !is_separator(*start))
            ++start;
        if (!*start)
            break;
        while (*start && !is_name_start(*start))
            ++start;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    const void *nul = std::memchr(input, 0, size);
    const size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - input) : size;
    const std::string terminated(reinterpret_cast<const char *>(input), length);

    std::unique_ptr<char[]> copy(new char[length]);
    if (length)
        std::memcpy(copy.get(), input, length);
    const char *const begin = copy.get();
    const char *const end = begin + length;

    std::vector<std::pair<size_t, size_t>> tokens;
    const bool ok = dralvo::tokenize_depends(begin, end, [&](const char *st, const char *tok_end) {
        REQUIRE(begin <= st && st <= tok_end && tok_end <= end);
        for (const char *p = st; p < tok_end; ++p)
            REQUIRE(!is_terminator(*p));
        REQUIRE(tok_end == end || is_terminator(*tok_end));
        if (tokens.empty())
            REQUIRE(st == begin);   // the first token is taken unfiltered
        else
            REQUIRE(st < tok_end && is_name_start(*st) &&
                    st >= begin + tokens.back().second);
        tokens.emplace_back(st - begin, tok_end - begin);
        return true;
    });
    REQUIRE(ok);
    REQUIRE(tokens == tokens_slowly(terminated.c_str()));
    return 0;
}
