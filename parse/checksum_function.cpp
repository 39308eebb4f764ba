// The module surface of checksum tables: parse_checksums and the FileEntry
// struct sequence.
#include "entry_points.h"

#include <cstring>

#include "checksum_table.h"
#include "module_state.h"
#include "table_value.h"
#include "value_errors.h"

const char parse_checksums_doc[] =
    SIGNATURE("parse_checksums(value, digest=None)")
    "Parse a checksum table, the value of Files, Checksums-Sha1/-Sha256/-Sha512\n"
    "or of a Release's MD5Sum/SHA1/SHA256/SHA512, into a list of FileEntry\n"
    "(digest, size, name), one per line. bytes give bytes; on Python 3 str\n"
    "gives str. size is an int. With digest='md5', 'sha1', 'sha256' or 'sha512'\n"
    "every digest must have that algorithm's length. A malformed line raises\n"
    "ValueError whose offset and line attributes say where.";

namespace {

PyTypeObject file_entry_storage;   // 2.7's type (new_struct_sequence_type)

// These fields must stay in the order in which make_entry fills its items array, since the slots
// are set by index; the NULL pair ends the list.
PyStructSequence_Field file_entry_fields[] = {
    {(char *)"digest", (char *)"hexadecimal digest, as written"},
    {(char *)"size", (char *)"size in bytes"},
    {(char *)"name", (char *)"file name"},
    {NULL, NULL},
};

// The 3 makes all the fields visible in the tuple. make_entry relies on that, because
// structseq_new_visible takes a count of visible fields.
PyStructSequence_Desc file_entry_desc = {
    (char *)"dralvo.FileEntry",
    (char *)"One line of a checksum table: (digest, size, name).",
    file_entry_fields,
    3,
};

PyObject *make_file_entry(PyTypeObject *file_entry_type, const dralvo::FileEntryRanges &e, bool text)
{
    PyObject *entry = structseq_new_visible(file_entry_type, 3);
    if (!entry)
        return NULL;
    PyObject *items[3] = {table_string(e.digest, text), size_object(e.size),
                          table_string(e.name, text)};
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        ok = ok && items[i];
        PyStructSequence_SET_ITEM(entry, i, items[i]);   // a NULL slot is skipped on release
    }
    if (!ok) {
        Py_DECREF(entry);
        return NULL;
    }
    return entry;
}

// The digest= argument: None (or absent) for any length, else an algorithm's name.
bool digest_kind(PyObject *arg, dralvo::DigestKind *kind)
{
    *kind = dralvo::DigestKind::any;
    if (!arg || arg == Py_None)
        return true;
    const char *name = NULL;
#if DRALVO_PY3
    // An argument of another type leaves name NULL with no exception set, while a str that cannot
    // be encoded as UTF-8 leaves it NULL with one.
    if (PyUnicode_Check(arg))
        name = PyUnicode_AsUTF8(arg);
#else
    if (PyString_Check(arg))
        name = PyString_AS_STRING(arg);
#endif
    if (!name) {
        // An exception from the UTF-8 conversion is kept; the TypeError is only for an argument of
        // the wrong type.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "parse_checksums() digest must be None or str, not %.200s",
                         Py_TYPE(arg)->tp_name);
        return false;
    }
    const dralvo::DigestKind kinds[] = {dralvo::DigestKind::md5, dralvo::DigestKind::sha1,
                                        dralvo::DigestKind::sha256, dralvo::DigestKind::sha512};
    for (dralvo::DigestKind k : kinds) {
        // The whole name has to match, case included, so 'SHA256' falls through to the ValueError.
        if (std::strcmp(name, dralvo::digest_name(k)) == 0) {
            *kind = k;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError,
                 "parse_checksums() digest must be 'md5', 'sha1', 'sha256' or 'sha512', not '%.50s'",
                 name);
    return false;
}

void set_checksum_error(const dralvo::ChecksumResult &r, const TableValue &value,
                        dralvo::DigestKind kind)
{
    if (r.error == dralvo::ChecksumError::sink_failed)
        return;   // the interpreter's own exception stands
    char message[dralvo::value_error_room];
    dralvo::checksum_error_message(r, value.data, value.data + value.size, kind, message,
                                   sizeof message);
    set_table_error(message, r.where.offset, r.where.line);
}

PyObject *checksums_of(PyTypeObject *file_entry_type, const TableValue &value,
                       dralvo::DigestKind kind)
{
    PyObject *entries = PyList_New(0);
    if (!entries)
        return NULL;
    const dralvo::ChecksumResult r = dralvo::parse_checksums(
        value.data, value.data + value.size, kind, [&](const dralvo::FileEntryRanges &e) {
            PyObject *entry = make_file_entry(file_entry_type, e, value.text);
            if (!entry)
                return false;
            const int appended = PyList_Append(entries, entry);
            Py_DECREF(entry);
            return appended == 0;
        });
    if (r.error != dralvo::ChecksumError::none) {
        set_checksum_error(r, value, kind);
        Py_DECREF(entries);
        return NULL;
    }
    return entries;
}

}  // namespace

PyObject *py_parse_checksums(PyObject *self, PyObject *args, PyObject *kwds)
{
    PyObject *value, *digest = NULL;
    // The common call, one positional value, skips the keyword machinery.
    if (!kwds && PyTuple_GET_SIZE(args) == 1) {
        value = PyTuple_GET_ITEM(args, 0);
    } else {
        static const char *keywords[] = {"value", "digest", NULL};
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:parse_checksums", (char **)keywords,
                                         &value, &digest))
            return NULL;
    }
    dralvo::DigestKind kind;
    TableValue text;
    if (!table_value(value, "parse_checksums", &text) || !digest_kind(digest, &kind))
        return NULL;
    return checksums_of(module_state(self)->file_entry_type, text, kind);
}

int add_checksum_parts(PyObject *module)
{
    // Whole or not at all (compat.h).
    ModuleState *state = module_state(module);
    // A type left in the state by an earlier run that failed later on is used again rather than
    // made twice.
    if (!state->file_entry_type &&
        !(state->file_entry_type = new_struct_sequence_type(&file_entry_desc, &file_entry_storage)))
        return -1;
    // PyModule_AddObject steals a reference only when it succeeds. This extra one is for the
    // module and is taken back on failure, while the state keeps its own in both cases.
    Py_INCREF(state->file_entry_type);
    if (PyModule_AddObject(module, "FileEntry", (PyObject *)state->file_entry_type) < 0) {
        Py_DECREF(state->file_entry_type);
        return -1;
    }
    return 0;
}
