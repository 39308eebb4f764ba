// The white space deb822 allows inside a line: a space or a tab (a line end
// is never blank).
#ifndef DRALVO_BLANK_H
#define DRALVO_BLANK_H

namespace dralvo {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace dralvo

#endif
