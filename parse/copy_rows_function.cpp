// The COPY rows writer for the PostgreSQL loader (dralvo_tools.pgload):
// _copy_writer, _copy_stanza and _copy_take, over core's copy_stanza. A
// writer is a capsule holding the plan and the rows written since the last
// take; it belongs to one thread at a time.
#include "entry_points.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "copy_rows.h"

const char copy_writer_doc[] =
    SIGNATURE("_copy_writer(columns, relation_fields, checksum_fields, version_keys, /)")
    "For dralvo_tools' loader: a writer of COPY text rows. columns is a\n"
    "sequence of (field, convert) pairs, convert one of 'text', 'version',\n"
    "'size', 'bool', 'source_name', 'source_version', 'date'; relation_fields\n"
    "a sequence of field names; checksum_fields of (field, digest) pairs.";

const char copy_stanza_doc[] =
    SIGNATURE("_copy_stanza(writer, stanza, /)")
    "Writes the rows of one stanza (a dict of bytes), numbered from 0 by the\n"
    "writer.";

const char copy_take_doc[] =
    SIGNATURE("_copy_take(writer, /)")
    "(main, relation, file, relation_error, counts): the rows written since the\n"
    "last take, as bytes, and counts (stanzas, relations, files,\n"
    "relation_errors, refused_versions) since the writer was made.";

namespace {

const char copy_writer_capsule[] = "dralvo._copy_writer";

struct CopyWriter {
    dralvo::CopyPlan plan;
    dralvo::CopyRows rows;
    uint64_t stanzas = 0;
    dralvo::StanzaField *fields = nullptr;   // a stanza's, grown by doubling
    size_t fields_room = 0;

    ~CopyWriter() { std::free(fields); }
};

void free_copy_writer(PyObject *capsule)
{
    delete static_cast<CopyWriter *>(PyCapsule_GetPointer(capsule, copy_writer_capsule));
}

CopyWriter *copy_writer_of(PyObject *capsule)
{
    return static_cast<CopyWriter *>(PyCapsule_GetPointer(capsule, copy_writer_capsule));
}

struct PlanName {
    const char *data;
    Py_ssize_t size;
    bool is(const char *text) const
    {
        return (size_t)size == std::strlen(text) && std::memcmp(data, text, size) == 0;
    }
};

// The bytes of a name given as bytes (or, on 3, str), or false.
bool plan_name_of(PyObject *item, PlanName &out)
{
    if (PyBytes_Check(item)) {
        out = {PyBytes_AS_STRING(item), PyBytes_GET_SIZE(item)};
        return true;
    }
#if DRALVO_PY3
    if (PyUnicode_Check(item)) {
        out.data = PyUnicode_AsUTF8AndSize(item, &out.size);
        return out.data != NULL;
    }
#endif
    PyErr_Format(PyExc_TypeError, "a field name must be bytes, not %.200s",
                 Py_TYPE(item)->tp_name);
    return false;
}

// (first, second) of a pair in a sequence, as two names.
bool plan_pair_of(PyObject *item, PlanName &first, PlanName &second)
{
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        PyErr_SetString(PyExc_TypeError, "expected (name, kind) pairs");
        return false;
    }
    return plan_name_of(PyTuple_GET_ITEM(item, 0), first) &&
           plan_name_of(PyTuple_GET_ITEM(item, 1), second);
}

bool plan_convert_of(const PlanName &name, dralvo::CopyConvert *out)
{
    static const struct {
        const char *name;
        dralvo::CopyConvert convert;
    } known[] = {
        {"text", dralvo::CopyConvert::text},
        {"version", dralvo::CopyConvert::version},
        {"size", dralvo::CopyConvert::size},
        {"bool", dralvo::CopyConvert::boolean},
        {"source_name", dralvo::CopyConvert::source_name},
        {"source_version", dralvo::CopyConvert::source_version},
        {"date", dralvo::CopyConvert::date},
    };
    for (const auto &k : known)
        if (name.is(k.name)) {
            *out = k.convert;
            return true;
        }
    PyErr_SetString(PyExc_ValueError, "unknown conversion");
    return false;
}

bool plan_digest_of(const PlanName &name, dralvo::DigestKind *out)
{
    const dralvo::DigestKind kinds[] = {dralvo::DigestKind::md5, dralvo::DigestKind::sha1,
                                        dralvo::DigestKind::sha256, dralvo::DigestKind::sha512};
    for (dralvo::DigestKind k : kinds)
        if (name.is(dralvo::digest_name(k))) {
            *out = k;
            return true;
        }
    PyErr_SetString(PyExc_ValueError, "unknown digest");
    return false;
}

bool plan_too_big()
{
    PyErr_SetString(PyExc_ValueError, "a plan of too many fields, or a name too long");
    return false;
}

// Reads the plan's three sequences into `plan`; false with the error set.
bool read_copy_plan(PyObject *columns, PyObject *relations, PyObject *checksums,
                    dralvo::CopyPlan &plan)
{
    PyObject *seqs[3] = {PySequence_Fast(columns, "columns must be a sequence"),
                         PySequence_Fast(relations, "relation_fields must be a sequence"),
                         PySequence_Fast(checksums, "checksum_fields must be a sequence")};
    bool ok = seqs[0] && seqs[1] && seqs[2];
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seqs[0]); ++i) {
        PlanName field, convert;
        dralvo::CopyConvert c;
        ok = plan_pair_of(PySequence_Fast_GET_ITEM(seqs[0], i), field, convert) &&
             plan_convert_of(convert, &c) &&
             (plan.add_column(field.data, (size_t)field.size, c) || plan_too_big());
    }
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seqs[1]); ++i) {
        PlanName field;
        ok = plan_name_of(PySequence_Fast_GET_ITEM(seqs[1], i), field) &&
             (plan.add_relation_field(field.data, (size_t)field.size) || plan_too_big());
    }
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seqs[2]); ++i) {
        PlanName field, digest;
        dralvo::DigestKind kind;
        ok = plan_pair_of(PySequence_Fast_GET_ITEM(seqs[2], i), field, digest) &&
             plan_digest_of(digest, &kind) &&
             (plan.add_checksum_field(field.data, (size_t)field.size, kind) || plan_too_big());
    }
    for (PyObject *seq : seqs)
        Py_XDECREF(seq);
    return ok;
}

PyObject *copy_rows_bytes(const dralvo::CopyBuffer &rows)
{
    return PyBytes_FromStringAndSize(rows.data(), static_cast<Py_ssize_t>(rows.size()));
}

}  // namespace

PyObject *copy_writer(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *columns, *relations, *checksums;
    int version_keys;
    if (!PyArg_ParseTuple(args, "OOOi:_copy_writer", &columns, &relations, &checksums,
                          &version_keys))
        return NULL;
    CopyWriter *writer = new (std::nothrow) CopyWriter();
    if (!writer)
        return PyErr_NoMemory();
    if (!read_copy_plan(columns, relations, checksums, writer->plan)) {
        delete writer;
        return NULL;
    }
    writer->plan.version_keys = version_keys != 0;
    PyObject *capsule = PyCapsule_New(writer, copy_writer_capsule, free_copy_writer);
    if (!capsule)
        delete writer;
    return capsule;
}

PyObject *copy_stanza(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *capsule, *stanza;
    if (!PyArg_ParseTuple(args, "OO!:_copy_stanza", &capsule, &PyDict_Type, &stanza))
        return NULL;
    CopyWriter *writer = copy_writer_of(capsule);
    if (!writer)
        return NULL;
    const size_t count = (size_t)PyDict_Size(stanza);
    if (count > writer->fields_room) {
        size_t room = writer->fields_room ? writer->fields_room : 64;
        while (room < count)
            room *= 2;
        void *grown = std::realloc(writer->fields, room * sizeof(dralvo::StanzaField));
        if (!grown)
            return PyErr_NoMemory();
        writer->fields = static_cast<dralvo::StanzaField *>(grown);
        writer->fields_room = room;
    }
    size_t n = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(stanza, &pos, &key, &value)) {
        if (!PyBytes_Check(key) || !PyBytes_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "a stanza's names and values must be bytes");
            return NULL;
        }
        writer->fields[n++] = {PyBytes_AS_STRING(key), (size_t)PyBytes_GET_SIZE(key),
                               PyBytes_AS_STRING(value), (size_t)PyBytes_GET_SIZE(value)};
    }
    if (!dralvo::copy_stanza(writer->plan, writer->fields, n, writer->stanzas, writer->rows))
        return PyErr_NoMemory();
    ++writer->stanzas;
    Py_RETURN_NONE;
}

PyObject *copy_take(PyObject *self, PyObject *capsule)
{
    (void)self;
    CopyWriter *writer = copy_writer_of(capsule);
    if (!writer)
        return NULL;
    dralvo::CopyRows &rows = writer->rows;
    PyObject *parts[4] = {copy_rows_bytes(rows.main), copy_rows_bytes(rows.relation),
                          copy_rows_bytes(rows.file),
                          copy_rows_bytes(rows.relation_error)};
    PyObject *counts = Py_BuildValue("(KKKKK)", (unsigned long long)writer->stanzas,
                                     (unsigned long long)rows.relations,
                                     (unsigned long long)rows.files,
                                     (unsigned long long)rows.relation_errors,
                                     (unsigned long long)rows.refused_versions);
    PyObject *out = NULL;
    if (parts[0] && parts[1] && parts[2] && parts[3] && counts)
        out = PyTuple_Pack(5, parts[0], parts[1], parts[2], parts[3], counts);
    if (out) {   // handed out whole, or kept whole
        rows.main.clear();
        rows.relation.clear();
        rows.file.clear();
        rows.relation_error.clear();
    }
    for (PyObject *part : parts)
        Py_XDECREF(part);
    Py_XDECREF(counts);
    return out;
}
