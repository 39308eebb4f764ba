// The packages an installability check works on, read from the stanzas of
// Packages (or dpkg status) lists: names and versions interned, the relation
// fields read into alternatives once, copies of one package merged, and only
// the architectures asked for kept. The relations are resolved to packages
// later (relation_graph.h); this is what the stanzas said.
#ifndef DRALVO_INSTALL_UNIVERSE_H
#define DRALVO_INSTALL_UNIVERSE_H

#include <cstdint>
#include <string>
#include <vector>

#include "relation_tokenizer.h"
#include "string_table.h"

namespace dralvo {
namespace install {

enum class MultiArch : uint8_t { no, same, foreign, allowed };

// Architecture numbers: the native one is 0, the foreign ones follow in the
// order given. Two more stand for a qualifier: `:any` and one naming an
// architecture that is not in the set.
constexpr uint16_t native_arch = 0;
constexpr uint16_t any_arch = 0xfffe;
constexpr uint16_t unknown_arch = 0xffff;

struct Architectures {
    std::string native;                 // e.g. "amd64"
    std::vector<std::string> foreign;   // e.g. {"i386"}
    size_t count() const { return 1 + foreign.size(); }
};

// One alternative of a relation: name[:archqual] [(op version)].
struct Alternative {
    uint32_t name;       // StringTable id
    uint32_t archqual;   // id, or no_id when there is none
    uint32_t version;    // id, or no_id when unversioned
    RelationOp op;
};

// An OR-group: alternatives [begin, end) of Universe::alternatives.
struct Group {
    uint32_t begin, end;
};

struct Package {
    uint32_t name;        // StringTable id
    uint32_t version;     // StringTable id
    uint32_t arch_text;   // the Architecture field as written ("all", "amd64")
    uint16_t arch;        // its number; "all" is the native architecture
    MultiArch multi_arch;
    bool essential;
    bool foreground;
    uint32_t list;        // the list it was first read from
    // Pre-Depends then Depends, as groups [depends_begin, depends_end) of
    // Universe::groups; Breaks then Conflicts and Provides as alternatives.
    uint32_t depends_begin, depends_end;
    uint32_t conflicts_begin, conflicts_end;
    uint32_t provides_begin, provides_end;
};

struct UniverseOptions {
    Architectures architectures;
    bool ignore_essential = false;   // as dose-distcheck's --deb-ignore-essential
    unsigned latest = 0;             // keep the newest N versions of each foreground name; 0: all
};

enum class ReadError : uint8_t {
    none,
    stanza,            // the stanza breaks the index format
    no_package,        // a stanza without Package
    no_version,        // ... without Version
    no_architecture,   // ... without Architecture
    bad_version,       // a Version dpkg refuses
    bad_relation,      // a relation field that breaks the relation syntax
    too_many,          // more packages or strings than the engine counts (2^31)
};

struct ReadResult {
    ReadError error = ReadError::none;
    int64_t offset = 0;   // where in the list's content: the stanza's start
    const char *field = nullptr;   // for bad_relation: the field's name
};

const char *read_error_text(ReadError error);

struct Universe {
    UniverseOptions options;
    StringTable strings;
    std::vector<Package> packages;   // kept packages, in the order read
    std::vector<Group> groups;
    std::vector<Alternative> alternatives;
    // Names that any package read provides, and names of any package read
    // (kept or not): dose decides some encodings on these.
    std::vector<bool> provided_name, real_name;   // by string id
    size_t lists = 0;
    size_t stanzas_read = 0;      // every stanza of every list
    size_t copies_merged = 0;     // stanzas that were a copy of a kept package
    size_t other_arch = 0;        // stanzas of an architecture not asked for
    size_t older_dropped = 0;     // foreground versions past --latest

    ByteRange text(uint32_t id) const { return strings.text(id); }
    bool provided(uint32_t name) const { return name < provided_name.size() && provided_name[name]; }
    bool real(uint32_t name) const { return name < real_name.size() && real_name[name]; }
    // The architecture's name ("amd64"), for one of the set.
    const std::string &arch_name(uint16_t arch) const
    {
        return arch == 0 ? options.architectures.native : options.architectures.foreign[arch - 1];
    }
    // The number of an architecture named [p, p + n): one of the set, else unknown_arch.
    uint16_t arch_number(const char *p, size_t n) const;
    // <0, 0, >0 as version ids a and b sort in dpkg's order.
    int compare(uint32_t a, uint32_t b) const;
};

// Reads lists one after the other into a Universe.
class UniverseBuilder {
public:
    explicit UniverseBuilder(const UniverseOptions &options);

    // Every stanza of one list's content (a Packages or status file, whole
    // and uncompressed, ending with a blank line). Stops at the first error;
    // the stanzas before it stay read. The bytes need not outlive the call.
    ReadResult add_list(const char *data, int64_t size, bool foreground);

    // Merges, drops the older versions (latest) and hands the universe over.
    Universe finish();

private:
    ReadResult add_stanza(const char *start, const char *end, bool foreground, int64_t offset);

    Universe u_;
    std::vector<uint32_t> arch_ids_;   // string id of each architecture name of the set
    uint32_t all_id_;
};

}  // namespace install
}  // namespace dralvo

#endif
