// What the table functions (parse_checksums, parse_package_list) share: the
// value argument, bytes or (on 3) str; the strings made from its byte ranges,
// of the argument's own type; and the ValueError that says where a line is
// malformed.
#ifndef DRALVO_TABLE_VALUE_H
#define DRALVO_TABLE_VALUE_H

#include "compat.h"

#include <cstddef>
#include <cstdint>

#include "byte_range.h"

struct TableValue {
    const char *data;
    Py_ssize_t size;
    bool text;   // str on 3: results are str too, offsets count its UTF-8 bytes
};

// The bytes of `value`, or false with TypeError (or the encoding error of a
// str that has no UTF-8 form) set; `function` names the caller in the message.
bool table_value(PyObject *value, const char *function, TableValue *out);

// A new string of the bytes of `range`: bytes, or str when `text`. The range
// was cut from a valid UTF-8 value at ASCII bytes, so it decodes.
PyObject *table_string(dralvo::ByteRange range, bool text);

// A new int of `size` (int on 2.7 where it fits, long past that).
PyObject *size_object(uint64_t size);

// Raises ValueError(message) with the attributes `offset` and `line`; the
// message is core's table_error_message ("<problem> at line L (byte offset N)").
void set_table_error(const char *message, size_t offset, size_t line);

#endif
