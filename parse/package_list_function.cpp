// The module surface of Package-List: parse_package_list.
#include "entry_points.h"

#include "package_list.h"
#include "table_value.h"
#include "value_errors.h"

const char parse_package_list_doc[] =
    SIGNATURE("parse_package_list(value, /)")
    "Parse the Package-List value of a Sources stanza or .dsc into a list of\n"
    "(name, type, section, priority, extras), one per line; extras is a tuple\n"
    "of (key, value) pairs such as (b'arch', b'amd64,i386'), the values\n"
    "unsplit. bytes give bytes; on Python 3 str gives str. A malformed line\n"
    "raises ValueError whose offset and line attributes say where.";

namespace {

PyObject *pair_of(dralvo::ByteRange key, dralvo::ByteRange value, bool text)
{
    PyObject *k = table_string(key, text);
    PyObject *v = k ? table_string(value, text) : NULL;
    PyObject *pair = v ? PyTuple_Pack(2, k, v) : NULL;
    Py_XDECREF(k);
    Py_XDECREF(v);
    return pair;
}

PyObject *make_extras(dralvo::ByteRange extras, bool text)
{
    Py_ssize_t count = 0;
    dralvo::for_each_extra(extras, [&](dralvo::ByteRange, dralvo::ByteRange) { ++count; });
    PyObject *tuple = PyTuple_New(count);
    if (!tuple || count == 0)
        return tuple;
    Py_ssize_t i = 0;
    bool ok = true;
    dralvo::for_each_extra(extras, [&](dralvo::ByteRange key, dralvo::ByteRange value) {
        if (!ok)
            return;
        PyObject *pair = pair_of(key, value, text);
        if (!pair)
            ok = false;
        else
            PyTuple_SET_ITEM(tuple, i++, pair);
    });
    if (!ok) {
        Py_DECREF(tuple);   // unset items are NULL, which the tuple skips
        return NULL;
    }
    return tuple;
}

PyObject *make_package_entry(const dralvo::PackageListRanges &e, bool text)
{
    PyObject *entry = PyTuple_New(5);
    if (!entry)
        return NULL;
    PyObject *items[5] = {table_string(e.name, text), table_string(e.type, text),
                          table_string(e.section, text), table_string(e.priority, text),
                          make_extras(e.extras, text)};
    bool ok = true;
    for (int i = 0; i < 5; ++i) {
        ok = ok && items[i];
        PyTuple_SET_ITEM(entry, i, items[i]);
    }
    if (!ok) {
        Py_DECREF(entry);
        return NULL;
    }
    return entry;
}

}  // namespace

PyObject *py_parse_package_list(PyObject *self, PyObject *value)
{
    (void)self;
    TableValue text;
    if (!table_value(value, "parse_package_list", &text))
        return NULL;
    PyObject *entries = PyList_New(0);
    if (!entries)
        return NULL;
    const dralvo::PackageListResult r = dralvo::parse_package_list(
        text.data, text.data + text.size, [&](const dralvo::PackageListRanges &e) {
            PyObject *entry = make_package_entry(e, text.text);
            if (!entry)
                return false;
            const int appended = PyList_Append(entries, entry);
            Py_DECREF(entry);
            return appended == 0;
        });
    if (r.error != dralvo::PackageListError::none) {
        if (r.error != dralvo::PackageListError::sink_failed) {
            char message[dralvo::value_error_room];
            dralvo::table_error_message(dralvo::package_list_error_text(r.error), r.where.offset,
                                        r.where.line, message, sizeof message);
            set_table_error(message, r.where.offset, r.where.line);
        }
        Py_DECREF(entries);
        return NULL;
    }
    return entries;
}
