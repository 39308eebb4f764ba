// The texts of an explanation, as every output writes them: a package as
// "name version architecture", a dependency group as it reads in a stanza
// ("b (>= 2) | c:any"), each with the architecture dose names it by.
#ifndef DRALVO_INSTALL_DESCRIBE_H
#define DRALVO_INSTALL_DESCRIBE_H

#include <string>

#include "relation_graph.h"

namespace dralvo {
namespace install {

inline std::string text_of(const Universe &u, uint32_t id)
{
    const ByteRange r = u.text(id);
    return std::string(r.begin, r.size());
}

// "name version architecture"
inline std::string package_text(const Universe &u, uint32_t p)
{
    const Package &pk = u.packages[p];
    return text_of(u, pk.name) + ' ' + text_of(u, pk.version) + ' ' + text_of(u, pk.arch_text);
}

inline std::string alternative_text(const Universe &u, const Alternative &a)
{
    std::string s = text_of(u, a.name);
    if (a.archqual != no_id)
        s += ':' + text_of(u, a.archqual);
    if (a.op != RelationOp::none)
        s += std::string(" (") + relation_op_text(a.op) + ' ' + text_of(u, a.version) + ')';
    return s;
}

// A graph group's relation: the stanza's group, or the system's essential name.
inline std::string group_text(const Universe &u, const RelationGraph &g, uint32_t group)
{
    if (group >= g.group_begin[g.system()])
        return text_of(u, g.group_origin[group]);
    const Group &grp = u.groups[g.group_origin[group]];
    std::string s;
    for (uint32_t i = grp.begin; i < grp.end; ++i) {
        if (i != grp.begin)
            s += " | ";
        s += alternative_text(u, u.alternatives[i]);
    }
    return s;
}

}  // namespace install
}  // namespace dralvo

#endif
