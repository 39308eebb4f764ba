// dralvo_floor: the least a reader of dicts can cost, as a benchmark module.
//
//   floor = dralvo_floor.Floor(path)   # reads and splits the file, untimed
//   for stanza in floor: ...           # one dict per stanza, like a Parser
//
// Construction reads the whole file and splits it with the reader, keeping
// every value's byte range and one key object per distinct name. Iterating
// then does only what handing out dicts costs the interpreter: a presized
// dict per stanza (sized exactly), a new byte string per value, a store of
// the shared key object with its held hash, the same store dralvo uses.
// What a Parser pass costs beyond this is its own: mapping, scanning, the
// key memo. Built by CMake for the benchmarks, never installed.
//
//   dralvo_floor.decode(path, zlib=False)   # the decoder alone
//
// decodes a compressed file with the parser's own decoder into 1 MiB rooms,
// in the calling thread (gzip's members ahead in their threads), making
// nothing of the bytes: the least a pass over it can take, for gzip with
// the fast inflate this build has or (`zlib`) with zlib's. Gives the size.
#include "compat.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode/stream_decoder.h"
#include "index_reader.h"
#include "mapped_file.h"

namespace {

struct Field {
    size_t key;   // index into Floor::keys
    const char *value;
    Py_ssize_t length;
};

struct Floor {
    PyObject_HEAD
    std::string *text;               // the file's bytes
    std::vector<PyObject *> *keys;   // one reference each
    std::vector<Py_hash_t> *hashes;
    std::vector<Field> *fields;
    std::vector<Py_ssize_t> *stanza_sizes;
};

struct FloorIter {
    PyObject_HEAD
    Floor *floor;   // one reference
    size_t stanza;
    size_t field;
};

PyTypeObject FloorType = {PyVarObject_HEAD_INIT(NULL, 0)};
PyTypeObject FloorIterType = {PyVarObject_HEAD_INIT(NULL, 0)};

void Floor_dealloc(Floor *self)
{
    if (self->keys)
        for (PyObject *key : *self->keys)
            Py_DECREF(key);
    delete self->text;
    delete self->keys;
    delete self->hashes;
    delete self->fields;
    delete self->stanza_sizes;
    Py_TYPE(self)->tp_free((PyObject *)self);
}

// Splits `path` into fields; false with the exception set.
bool split_file(Floor *self, const char *path)
{
    dralvo::MappedFile mapped = dralvo::map_whole_file(path);
    if (mapped.failure != dralvo::MapFailure::none) {
        PyErr_Format(PyExc_RuntimeError, "dralvo_floor: cannot map %s", path);
        return false;
    }
    if (!dralvo::check_mapping(mapped.data, mapped.size)) {
        dralvo::unmap_index_file(mapped.data, mapped.size);
        PyErr_Format(PyExc_RuntimeError, "dralvo_floor: %s does not end with a blank line", path);
        return false;
    }
    self->text = new std::string(mapped.data, (size_t)mapped.size);
    dralvo::unmap_index_file(mapped.data, mapped.size);
    self->keys = new std::vector<PyObject *>;
    self->hashes = new std::vector<Py_hash_t>;
    self->fields = new std::vector<Field>;
    self->stanza_sizes = new std::vector<Py_ssize_t>;

    std::unordered_map<std::string, size_t> key_index;
    const char *data = self->text->data();
    const int64_t size = (int64_t)self->text->size();
    const char *pos = data;
    while (!dralvo::stanza_iteration_done(data, size, pos)) {
        // Duplicate names in a stanza would make the floor's dict smaller
        // than its field count says; index files have none.
        const size_t before = self->fields->size();
        dralvo::StanzaResult r = dralvo::parse_record(
            pos, data + size,
            [&](const char *ks, dralvo::LineSplit<dralvo::NothingKnown> split, const char *vs,
                const char *ve) {
                const std::string name(ks, split.colon);
                auto found = key_index.find(name);
                if (found == key_index.end()) {
                    PyObject *key = PyBytes_FromStringAndSize(name.data(), (Py_ssize_t)name.size());
                    if (!key)
                        return false;
                    found = key_index.emplace(name, self->keys->size()).first;
                    self->keys->push_back(key);
                    self->hashes->push_back(PyObject_Hash(key));
                }
                self->fields->push_back(Field{found->second, vs, (Py_ssize_t)(ve - vs)});
                return true;
            });
        if (r.status != dralvo::StanzaStatus::ok) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_RuntimeError, "dralvo_floor: %s is not a clean index", path);
            return false;
        }
        self->stanza_sizes->push_back((Py_ssize_t)(self->fields->size() - before));
        pos = r.next;
    }
    return true;
}

PyObject *Floor_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    (void)kwds;
    const char *path;
    if (!PyArg_ParseTuple(args, "s:Floor", &path))
        return NULL;
    Floor *self = (Floor *)type->tp_alloc(type, 0);
    if (self && !split_file(self, path))
        Py_CLEAR(self);
    return (PyObject *)self;
}

PyObject *Floor_iter(Floor *self)
{
    FloorIter *it = PyObject_New(FloorIter, &FloorIterType);
    if (!it)
        return NULL;
    Py_INCREF(self);
    it->floor = self;
    it->stanza = 0;
    it->field = 0;
    return (PyObject *)it;
}

void FloorIter_dealloc(FloorIter *self)
{
    Py_DECREF(self->floor);
    PyObject_Del(self);
}

PyObject *new_dict(Py_ssize_t fields)
{
#if DRALVO_PY3
    return _PyDict_NewPresized(fields);
#else
    (void)fields;   // as dralvo: 2.7's presizing measured nothing
    return PyDict_New();
#endif
}

PyObject *FloorIter_next(FloorIter *self)
{
    const Floor *floor = self->floor;
    if (self->stanza == floor->stanza_sizes->size())
        return NULL;
    const Py_ssize_t count = (*floor->stanza_sizes)[self->stanza];
    PyObject *dict = new_dict(count);
    if (!dict)
        return NULL;
    const Field *field = floor->fields->data() + self->field;
    for (Py_ssize_t i = 0; i < count; ++i, ++field) {
        PyObject *value = PyBytes_FromStringAndSize(field->value, field->length);
        if (!value || dict_set_known_hash(dict, (*floor->keys)[field->key], value,
                                          (*floor->hashes)[field->key]) < 0) {
            Py_XDECREF(value);
            Py_DECREF(dict);
            return NULL;
        }
        Py_DECREF(value);
    }
    ++self->stanza;
    self->field += (size_t)count;
    return dict;
}

PyObject *Floor_len(Floor *self, PyObject *unused)
{
    (void)unused;
    return PyLong_FromSsize_t((Py_ssize_t)self->stanza_sizes->size());
}

PyMethodDef Floor_methods[] = {
    {"stanzas", (PyCFunction)Floor_len, METH_NOARGS, "The number of stanzas."},
    {NULL, NULL, 0, NULL},
};

int ready_types()
{
    FloorType.tp_name = "dralvo_floor.Floor";
    FloorType.tp_basicsize = sizeof(Floor);
    FloorType.tp_dealloc = (destructor)Floor_dealloc;
    FloorType.tp_flags = Py_TPFLAGS_DEFAULT;
    FloorType.tp_doc = "An index file split in advance; iterating gives its stanza dicts.";
    FloorType.tp_iter = (getiterfunc)Floor_iter;
    FloorType.tp_methods = Floor_methods;
    FloorType.tp_new = Floor_new;
    FloorIterType.tp_name = "dralvo_floor.FloorIterator";
    FloorIterType.tp_basicsize = sizeof(FloorIter);
    FloorIterType.tp_dealloc = (destructor)FloorIter_dealloc;
    FloorIterType.tp_flags = Py_TPFLAGS_DEFAULT;
    FloorIterType.tp_iter = PyObject_SelfIter;
    FloorIterType.tp_iternext = (iternextfunc)FloorIter_next;
    if (PyType_Ready(&FloorType) < 0 || PyType_Ready(&FloorIterType) < 0)
        return -1;
    return 0;
}

PyObject *decode(PyObject *, PyObject *args)
{
    const char *path;
    int zlib = 0;
    if (!PyArg_ParseTuple(args, "s|i:decode", &path, &zlib))
        return NULL;
    const dralvo::MappedFile mapped = dralvo::map_whole_file(path);
    if (mapped.failure != dralvo::MapFailure::none) {
        errno = mapped.error;
        return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    }
    const size_t size = static_cast<size_t>(mapped.size);
    const dralvo::Compression format = dralvo::detect_compression(mapped.data, size);
    dralvo::DecompressOptions options;
    if (zlib)
        options.gzip = dralvo::GzipDecoder::zlib;
    uint64_t total = 0;
    bool failed = format == dralvo::Compression::none;
    Py_BEGIN_ALLOW_THREADS
    dralvo::DecompressResult failure;
    std::unique_ptr<dralvo::StreamDecoder> decoder =
        failed ? nullptr : dralvo::open_stream_decoder(format, mapped.data, size, options, &failure);
    std::unique_ptr<char[]> room(new char[size_t(1) << 20]);
    for (failed = !decoder; !failed;) {
        const dralvo::FillResult r = decoder->fill(room.get(), size_t(1) << 20);
        total += r.written;
        failed = r.status != dralvo::DecompressStatus::ok;
        if (r.ended)
            break;
    }
    decoder.reset();
    dralvo::unmap_index_file(mapped.data, mapped.size);
    Py_END_ALLOW_THREADS
    if (failed) {
        PyErr_Format(PyExc_RuntimeError, "%s: not compressed data that decodes", path);
        return NULL;
    }
    return PyLong_FromUnsignedLongLong(total);
}

PyMethodDef module_methods[] = {
    {"decode", (PyCFunction)decode, METH_VARARGS,
     "decode(path, zlib=False): the size of a compressed file's content, decoded by the parser's "
     "decoder into 1 MiB rooms and dropped."},
    {NULL, NULL, 0, NULL},
};

const char module_doc[] = "The interpreter's own cost of stanza dicts, for the benchmarks.";

}  // namespace

#if DRALVO_PY3
static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "dralvo_floor", module_doc, 0, module_methods, NULL, NULL, NULL, NULL,
};

// Before 3.9, PyMODINIT_FUNC does not export the symbol from a
// hidden-visibility build either.
#pragma GCC visibility push(default)
PyMODINIT_FUNC PyInit_dralvo_floor(void)
{
    if (ready_types() < 0)
        return NULL;
    PyObject *module = PyModule_Create(&floor_module);
    if (!module)
        return NULL;
    Py_INCREF(&FloorType);
    if (PyModule_AddObject(module, "Floor", (PyObject *)&FloorType) < 0) {
        Py_DECREF(&FloorType);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
#pragma GCC visibility pop
#else
extern "C" __attribute__((visibility("default"))) void initdralvo_floor(void)
{
    if (ready_types() < 0)
        return;
    PyObject *module = Py_InitModule3("dralvo_floor", module_methods, module_doc);
    if (!module)
        return;
    Py_INCREF(&FloorType);
    PyModule_AddObject(module, "Floor", (PyObject *)&FloorType);
}
#endif
