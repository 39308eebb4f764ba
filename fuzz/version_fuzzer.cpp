// libFuzzer target over version_compare.h.
//
// The input is cut at its first two NUL bytes into three versions, each held
// in an exact-size heap buffer. They are read twice: as they are, and mapped
// onto the bytes versions are made of (so most of them are valid). For each:
// check_version agrees with a plain model of dpkg's checks; for valid ones,
// compare_versions is zero on a version and itself, antisymmetric,
// transitive over the three, and equal in sign to a model of dpkg's
// algorithm written here over NUL-terminated strings.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "require.h"
#include "version_compare.h"

namespace {

using dralvo::VersionProblem;

// ---- the model -----------------------------------------------------------

struct ModelVersion {
    unsigned long epoch = 0;
    std::string upstream, revision;
};

bool model_digit(char c) { return c >= '0' && c <= '9'; }
bool model_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// dpkg's parseversion, refusing what it warns about: a first byte other
// than a digit, bad characters.
VersionProblem model_parse(const std::string &s, ModelVersion &out)
{
    if (s.empty())
        return VersionProblem::empty;
    if (s.find_first_of(" \t\n\r\v\f") != std::string::npos)
        return VersionProblem::white_space;
    std::string rest = s;
    const size_t colon = s.find(':');
    if (colon != std::string::npos) {
        const std::string epoch = s.substr(0, colon);
        if (epoch.empty())
            return VersionProblem::empty_epoch;
        for (char c : epoch)
            if (!model_digit(c))
                return VersionProblem::epoch_not_number;
        const std::string trimmed = epoch.substr(std::min(epoch.find_first_not_of('0'), epoch.size()));
        if (trimmed.size() > 10 || (trimmed.size() == 10 && trimmed > "2147483647"))
            return VersionProblem::epoch_too_big;
        out.epoch = std::strtoul(epoch.c_str(), nullptr, 10);
        rest = s.substr(colon + 1);
        if (rest.empty())
            return VersionProblem::nothing_after_colon;
    }
    const size_t hyphen = rest.rfind('-');
    out.upstream = rest.substr(0, hyphen);
    if (hyphen != std::string::npos) {
        out.revision = rest.substr(hyphen + 1);
        if (out.revision.empty())
            return VersionProblem::empty_revision;
    }
    if (out.upstream.empty())
        return VersionProblem::empty_upstream;
    if (!model_digit(out.upstream[0]))
        return VersionProblem::no_leading_digit;
    for (char c : out.upstream)
        if (!model_digit(c) && !model_letter(c) && (!c || !std::strchr(".-+~:", c)))
            return VersionProblem::invalid_character;
    for (char c : out.revision)
        if (!model_digit(c) && !model_letter(c) && (!c || !std::strchr(".+~", c)))
            return VersionProblem::invalid_character;
    return VersionProblem::none;
}

int model_order(int c)
{
    if (model_digit(c))
        return 0;
    if (model_letter(c))
        return c;
    if (c == '~')
        return -1;
    if (c)
        return c + 256;
    return 0;
}

// dpkg's verrevcmp, as written over C strings.
int model_verrevcmp(const char *a, const char *b)
{
    while (*a || *b) {
        int first_diff = 0;
        while ((*a && !model_digit(*a)) || (*b && !model_digit(*b))) {
            int ac = model_order(*a);
            int bc = model_order(*b);
            if (ac != bc)
                return ac - bc;
            a++;
            b++;
        }
        while (*a == '0')
            a++;
        while (*b == '0')
            b++;
        while (model_digit(*a) && model_digit(*b)) {
            if (!first_diff)
                first_diff = *a - *b;
            a++;
            b++;
        }
        if (model_digit(*a))
            return 1;
        if (model_digit(*b))
            return -1;
        if (first_diff)
            return first_diff;
    }
    return 0;
}

int model_compare(const ModelVersion &a, const ModelVersion &b)
{
    if (a.epoch != b.epoch)
        return a.epoch > b.epoch ? 1 : -1;
    int r = model_verrevcmp(a.upstream.c_str(), b.upstream.c_str());
    if (r)
        return r;
    return model_verrevcmp(a.revision.c_str(), b.revision.c_str());
}

int sign(int x) { return (x > 0) - (x < 0); }

// ---- the harness ---------------------------------------------------------

struct Exact {
    explicit Exact(const std::string &s) : bytes(new char[s.size() ? s.size() : 1]), size(s.size())
    {
        std::memcpy(bytes.get(), s.data(), s.size());
    }
    const char *begin() const { return bytes.get(); }
    const char *end() const { return bytes.get() + size; }
    std::unique_ptr<char[]> bytes;
    size_t size;
};

int compare(const Exact &a, const Exact &b)
{
    return sign(dralvo::compare_versions(a.begin(), a.end(), b.begin(), b.end()));
}

void check_three(const std::vector<std::string> &versions)
{
    std::vector<Exact> valid;
    std::vector<ModelVersion> models;
    for (const std::string &v : versions) {
        ModelVersion m;
        const VersionProblem expected = model_parse(v, m);
        Exact copy(v);
        const dralvo::VersionCheck got = dralvo::check_version(copy.begin(), copy.end());
        REQUIRE(got.problem == expected);
        if (expected == VersionProblem::none) {
            REQUIRE(got.where == nullptr);
            valid.push_back(std::move(copy));
            models.push_back(m);
        } else {
            REQUIRE(copy.begin() <= got.where && got.where <= copy.end());
        }
    }
    const size_t n = valid.size();
    for (size_t i = 0; i < n; ++i) {
        REQUIRE(compare(valid[i], valid[i]) == 0);
        for (size_t j = 0; j < n; ++j) {
            const int ij = compare(valid[i], valid[j]);
            REQUIRE(ij == -compare(valid[j], valid[i]));
            REQUIRE(ij == sign(model_compare(models[i], models[j])));
            for (size_t k = 0; k < n; ++k) {
                const int jk = compare(valid[j], valid[k]);
                if (ij <= 0 && jk <= 0)
                    REQUIRE(compare(valid[i], valid[k]) == (ij < 0 || jk < 0 ? -1 : 0));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    std::vector<std::string> raw;
    const char *p = reinterpret_cast<const char *>(input);
    const char *const end = p + size;
    for (int i = 0; i < 2; ++i) {
        const char *nul = static_cast<const char *>(std::memchr(p, 0, end - p));
        if (!nul)
            break;
        raw.emplace_back(p, nul);
        p = nul + 1;
    }
    raw.emplace_back(p, end);
    check_three(raw);

    // Few raw bytes make valid versions: map each onto the version alphabet,
    // weighted to digits and separators, the first byte onto a digit (the
    // raw inputs try the others).
    static const char alphabet[] = "0123456789000111.-+~:aAzZb.-~";
    std::vector<std::string> mapped;
    for (const std::string &v : raw) {
        std::string m;
        for (char c : v)
            m += alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
        if (!m.empty())
            m[0] = static_cast<char>('0' + static_cast<unsigned char>(v[0]) % 10);
        mapped.push_back(m);
    }
    check_three(mapped);
    return 0;
}
