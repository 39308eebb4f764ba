// The module surface of the relation tokenizer and the version order:
// parse_relations, version_compare, version_key and the Relation struct
// sequence.
#include "entry_points.h"

#include <cstring>

#include "interrupts.h"
#include "module_state.h"
#include "relation_tokenizer.h"
#include "value_errors.h"
#include "version_compare.h"
#include "version_key.h"

const char parse_relations_doc[] =
    SIGNATURE("parse_relations(value, /)")
    "Parse a relation field value (Depends, Build-Depends, Provides, ...) into\n"
    "a list of OR-groups, each a list of Relation in the order written.\n"
    "bytes give bytes; on Python 3 str gives str. Raises ValueError naming the\n"
    "problem and its byte offset when the value breaks the syntax.";

const char version_compare_doc[] =
    SIGNATURE("version_compare(a, b, /)")
    "Compare two version strings in dpkg's order: negative, zero or positive\n"
    "as a sorts before, equal to or after b. Raises ValueError for a version\n"
    "dpkg refuses.";

const char version_key_doc[] =
    SIGNATURE("version_key(version, /)")
    "The sort key of a version: bytes that sort (as bytes compare, and as a\n"
    "database's bytea column orders them) in dpkg's order of the versions,\n"
    "equal for versions version_compare calls equal. Raises ValueError for a\n"
    "version dpkg refuses.";

namespace {

PyTypeObject relation_storage;   // 2.7's type (new_struct_sequence_type)

// The order here is the order of the tuple's items: make_relation fills slots 0 to 5 by position,
// so a field moved, added or removed here has to change there too. The NULL pair ends the table.
PyStructSequence_Field relation_fields[] = {
    {(char *)"name", (char *)"package name"},
    {(char *)"archqual", (char *)"architecture qualifier after the colon, empty when absent"},
    {(char *)"op", (char *)"one of <<, <=, =, >=, >>; empty when unversioned"},
    {(char *)"version", (char *)"version of the constraint, empty when unversioned"},
    {(char *)"arches", (char *)"words inside [...], in order"},
    {(char *)"profiles", (char *)"one tuple of terms per <...> group"},
    {NULL, NULL},
};

// The 6 is the number of fields visible when the value is used as a sequence. It has to agree with
// relation_fields and with the 6 that make_relation uses for its slots and its loop.
PyStructSequence_Desc relation_desc = {
    (char *)"dralvo.Relation",
    (char *)"One alternative of a relation field: (name, archqual, op, version, arches, profiles).",
    relation_fields,
    6,
};

// How an output string is made from bytes of the value, with the module's
// shared strings (module_state.h); valid relations hold ASCII only, so a str
// is a plain copy.
struct BytesMaker {
    const ModuleState *state;

    PyObject *make(const char *p, Py_ssize_t n) const
    {
        // An empty part takes the shared string in slot 0 instead of a new object, so the operator
        // numbered 0 has to be the one whose text is empty. The caller owns the result either way,
        // hence the added reference.
        if (n == 0) {
            Py_INCREF(state->bytes_ops[0]);
            return state->bytes_ops[0];
        }
        return PyBytes_FromStringAndSize(p, n);
    }
    PyObject *op(dralvo::RelationOp op) const
    {
        // The enum's value is the index, matching make_shared_strings, which fills slot i with the
        // text of operator i.
        PyObject *o = state->bytes_ops[static_cast<int>(op)];
        Py_INCREF(o);
        return o;
    }
};

#if DRALVO_PY3
// The str counterpart of BytesMaker, with the same two methods, so that the templates below build
// either kind of output from one body of code.
struct TextMaker {
    const ModuleState *state;

    PyObject *make(const char *p, Py_ssize_t n) const
    {
        if (n == 0) {
            Py_INCREF(state->text_ops[0]);
            return state->text_ops[0];
        }
        // A maximum character of 127 gives a compact ASCII str, which stores one byte per
        // character, so n bytes can be copied straight in. A byte above 127 would make the object
        // invalid, which is why this relies on the tokenizer letting only ASCII through.
        PyObject *s = PyUnicode_New(n, 127);
        if (s)
            std::memcpy(PyUnicode_DATA(s), p, (size_t)n);
        return s;
    }
    PyObject *op(dralvo::RelationOp op) const
    {
        PyObject *o = state->text_ops[static_cast<int>(op)];
        Py_INCREF(o);
        return o;
    }
};
#endif

template <class Maker>
PyObject *make_range(const Maker &maker, dralvo::ByteRange r)
{
    return maker.make(r.begin, (Py_ssize_t)r.size());
}

// A tuple of one object per part of `range`: `for_each_part(range, f)` walks
// the parts, `make_item(part)` makes each (a new reference, or null).
template <class ForEachPart, class MakeItem>
PyObject *tuple_of_parts(dralvo::ByteRange range, ForEachPart for_each_part, MakeItem make_item)
{
    // The range is walked twice, first to count and then to fill, because a tuple's size is fixed
    // when it is made. Both walks must yield the same parts: three words make a tuple of 3, filled
    // at i = 0, 1 and 2.
    Py_ssize_t count = 0;
    for_each_part(range, [&](dralvo::ByteRange) { ++count; });
    PyObject *tuple = PyTuple_New(count);
    // Covers two cases: a failed allocation returns NULL with its exception set, and a range
    // without parts returns the empty tuple with no second walk.
    if (!tuple || count == 0)
        return tuple;
    Py_ssize_t i = 0;
    bool ok = true;
    for_each_part(range, [&](dralvo::ByteRange part) {
        // The callback returns nothing, so it cannot ask the walk to stop. After a failure the
        // remaining parts are passed over, and no further object is made while an exception is
        // pending.
        if (!ok)
            return;
        PyObject *item = make_item(part);
        if (!item)
            ok = false;
        else
            PyTuple_SET_ITEM(tuple, i++, item);
    });
    if (!ok) {
        Py_DECREF(tuple);   // unset items are NULL, which the tuple skips
        return NULL;
    }
    return tuple;
}

// A tuple of the words of `range`.
template <class Maker>
PyObject *make_words(const Maker &maker, dralvo::ByteRange range)
{
    // The walker is wrapped in a lambda so that it can be passed as an object and called with two
    // different callbacks, the counting one and the filling one.
    return tuple_of_parts(
        range, [](dralvo::ByteRange r, auto f) { dralvo::for_each_word(r, f); },
        [&maker](dralvo::ByteRange word) { return make_range(maker, word); });
}

// A tuple of the profile groups of `range`, each a tuple of its terms.
template <class Maker>
PyObject *make_profiles(const Maker &maker, dralvo::ByteRange range)
{
    // Two levels of tuple_of_parts: the outer splits the range into groups, and make_words splits
    // each group. For example, "<a b> <c>" gives (("a", "b"), ("c",)).
    return tuple_of_parts(
        range, [](dralvo::ByteRange r, auto f) { dralvo::for_each_profile_group(r, f); },
        [&maker](dralvo::ByteRange group) { return make_words(maker, group); });
}

template <class Maker>
PyObject *make_relation(const Maker &maker, const dralvo::Relation &r)
{
    PyObject *rel = structseq_new_visible(maker.state->relation_type, 6);
    if (!rel)
        return NULL;
    // New references in the order of relation_fields. Each may be NULL, which is checked only once
    // all six have been tried.
    PyObject *items[6] = {
        make_range(maker, r.name),
        make_range(maker, r.archqual),
        maker.op(r.op),
        make_range(maker, r.version),
        make_words(maker, r.arches),
        make_profiles(maker, r.profiles),
    };
    bool ok = true;
    // Every item is stored even after a failure, since storing hands its reference to rel.
    // Releasing rel then frees whatever was made, and stopping early would leak the later items.
    for (int i = 0; i < 6; ++i) {
        ok = ok && items[i];
        PyStructSequence_SET_ITEM(rel, i, items[i]);   // a NULL slot is skipped on release
    }
    if (!ok) {
        Py_DECREF(rel);
        return NULL;
    }
    return rel;
}

void set_relation_error(const dralvo::RelationResult &r)
{
    if (r.error == dralvo::RelationError::sink_failed || r.error == dralvo::RelationError::cancelled)
        return;   // the interpreter's own exception stands (a signal handler's, for cancelled)
    char message[dralvo::value_error_room];
    dralvo::relation_error_message(r, message, sizeof message);
    PyErr_SetString(PyExc_ValueError, message);
}

// Builds the nested list as the tokenizer reports each relation, with starts_group opening a new
// inner list. For "a | b, c" it is set for a and c, which gives [[a, b], [c]].
template <class Maker>
PyObject *relations_of(const Maker &maker, const char *value, Py_ssize_t length)
{
    PyObject *groups = PyList_New(0);
    if (!groups)
        return NULL;
    // NULL until the first group starts, so the first relation reported has to come with
    // starts_group set.
    PyObject *group = NULL;   // borrowed from `groups`
    dralvo::RelationResult r = dralvo::parse_relations(
        value, value + length, [&](const dralvo::Relation &rel, bool starts_group) {
            if (starts_group) {
                PyObject *fresh = PyList_New(0);
                if (!fresh)
                    return false;
                int appended = PyList_Append(groups, fresh);
                // The list took its own reference, so this one is dropped at once, on success and
                // failure alike. After that, fresh stays alive only through groups.
                Py_DECREF(fresh);
                if (appended < 0)
                    return false;
                group = fresh;
            }
            PyObject *item = make_relation(maker, rel);
            if (!item)
                return false;
            int appended = PyList_Append(group, item);
            Py_DECREF(item);
            return appended == 0;
        },
        signal_cancel_hook());
    // The result is all or nothing: groups finished before the error are released with the outer
    // list. Each false returned by the callback leaves a Python exception set, which
    // set_relation_error keeps.
    if (r.error != dralvo::RelationError::none) {
        set_relation_error(r);
        Py_DECREF(groups);
        return NULL;
    }
    return groups;
}

// The bytes of a version argument, or false with TypeError set; `what`
// names the arguments in the message.
bool version_bytes(PyObject *arg, const char **data, Py_ssize_t *size,
                   const char *what = "version_compare() arguments")
{
    // The exact type first: it saves reading the type's flags.
    if (Py_TYPE(arg) == &PyBytes_Type || PyBytes_Check(arg)) {
        *data = PyBytes_AS_STRING(arg);
        *size = PyBytes_GET_SIZE(arg);
        return true;
    }
#if DRALVO_PY3
    if (PyUnicode_Check(arg)) {
        *data = PyUnicode_AsUTF8AndSize(arg, size);
        return *data != NULL;
    }
    PyErr_Format(PyExc_TypeError, "%s must be str or bytes, not %.200s", what,
                 Py_TYPE(arg)->tp_name);
#else
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(arg)->tp_name);
#endif
    return false;
}

// Fills parts for compare_versions when the version is accepted. Otherwise it sets a ValueError
// that starts with `which`, so the user can tell which argument was refused.
bool checked(const char *data, Py_ssize_t size, const char *which, dralvo::VersionParts *parts)
{
    dralvo::VersionCheck check = dralvo::check_version(data, data + size, parts);
    if (check.problem == dralvo::VersionProblem::none)
        return true;
    PyErr_Format(PyExc_ValueError, "%s version %s", which,
                 dralvo::version_problem_text(check.problem));
    return false;
}

PyObject *compare(PyObject *a, PyObject *b)
{
    const char *a_data, *b_data;
    Py_ssize_t a_size, b_size;
    // Both types are checked before either version's text, so a wrong type in b raises TypeError
    // even when a is itself an invalid version.
    if (!version_bytes(a, &a_data, &a_size) || !version_bytes(b, &b_data, &b_size))
        return NULL;
#if defined(__GNUC__)
    // The versions lie scattered over the heap: the second's bytes are on
    // their way while the first is checked.
    __builtin_prefetch(b_data);
#endif
    dralvo::VersionParts a_parts, b_parts;
    if (!checked(a_data, a_size, "First", &a_parts))
        return NULL;
    int order = 0;
    // The same object twice is equal to itself, so the second check and the comparison are skipped
    // and b_parts stays unfilled. The check of a has already run, so an invalid version compared
    // with itself still raises ValueError.
    if (b != a) {
        if (!checked(b_data, b_size, "Second", &b_parts))
            return NULL;
        order = dralvo::compare_versions(a_parts, b_parts);
    }
    // Only the sign is passed on: an order of -7 would be returned as -1.
    const long sign = order < 0 ? -1 : order > 0 ? 1 : 0;
#if DRALVO_PY3
    return PyLong_FromLong(sign);
#else
    return PyInt_FromLong(sign);
#endif
}

}  // namespace

PyObject *py_parse_relations(PyObject *self, PyObject *value)
{
    const ModuleState *state = module_state(self);
    if (PyBytes_Check(value))
        return relations_of(BytesMaker{state}, PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
#if DRALVO_PY3
    if (PyUnicode_Check(value)) {
        Py_ssize_t length;
        const char *text = PyUnicode_AsUTF8AndSize(value, &length);
        if (!text)
            return NULL;
        return relations_of(TextMaker{state}, text, length);
    }
    PyErr_Format(PyExc_TypeError, "parse_relations() argument must be str or bytes, not %.200s",
                 Py_TYPE(value)->tp_name);
#else
    PyErr_Format(PyExc_TypeError, "parse_relations() argument must be str, not %.200s",
                 Py_TYPE(value)->tp_name);
#endif
    return NULL;
}

PyObject *version_key(PyObject *self, PyObject *version)
{
    (void)self;
    const char *data;
    Py_ssize_t size;
    dralvo::VersionParts parts;
    if (!version_bytes(version, &data, &size, "version_key() argument") ||
        !checked(data, size, "The", &parts))
        return NULL;
    PyObject *key = PyBytes_FromStringAndSize(
        NULL, static_cast<Py_ssize_t>(dralvo::version_key_bound(static_cast<size_t>(size))));
    if (!key)
        return NULL;
    char *const begin = PyBytes_AS_STRING(key);
    if (_PyBytes_Resize(&key, dralvo::write_version_key(parts, begin) - begin) < 0)
        return NULL;
    return key;
}

#if DRALVO_PY3
PyObject *version_compare(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    (void)self;
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "version_compare() takes exactly 2 arguments (%zd given)",
                     nargs);
        return NULL;
    }
    return compare(args[0], args[1]);
}
#else
PyObject *version_compare(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *a, *b;
    if (!PyArg_UnpackTuple(args, "version_compare", 2, 2, &a, &b))
        return NULL;
    return compare(a, b);
}
#endif

namespace {

// Every shared string, or none: a failed init leaves the state without
// them for the next one, never with a table that lacks some.
bool make_shared_strings(ModuleState *state)
{
    // Slot 0 stands for the whole table, which holds because the slots are filled only after every
    // string has been made.
    if (state->bytes_ops[0])
        return true;
    // Zeroed so that the release below can pass over entries never reached. On 2.7 the text
    // entries stay NULL throughout.
    PyObject *bytes_ops[relation_op_count] = {}, *text_ops[relation_op_count] = {};
    bool ok = true;
    for (int i = 0; ok && i < relation_op_count; ++i) {
        const char *text = dralvo::relation_op_text(static_cast<dralvo::RelationOp>(i));
        ok = (bytes_ops[i] = PyBytes_FromString(text)) != NULL;
#if DRALVO_PY3
        ok = ok && (text_ops[i] = PyUnicode_FromString(text)) != NULL;
#endif
    }
    // Either hands every reference over to the state or releases the ones made so far.
    for (int i = 0; i < relation_op_count; ++i) {
        if (ok) {
            state->bytes_ops[i] = bytes_ops[i];
            state->text_ops[i] = text_ops[i];
        } else {
            Py_XDECREF(bytes_ops[i]);
            Py_XDECREF(text_ops[i]);
        }
    }
    return ok;
}

}  // namespace

int add_relation_parts(PyObject *module)
{
    ModuleState *state = module_state(module);
    if (!make_shared_strings(state))
        return -1;
    // A type left in the state by an earlier call is used again.
    if (!state->relation_type &&
        !(state->relation_type = new_struct_sequence_type(&relation_desc, &relation_storage)))
        return -1;
    // PyModule_AddObject takes over a reference only when it succeeds. This extra one is for the
    // module, so the state keeps its own, and on failure it is dropped by hand.
    Py_INCREF(state->relation_type);
    if (PyModule_AddObject(module, "Relation", (PyObject *)state->relation_type) < 0) {
        Py_DECREF(state->relation_type);
        return -1;
    }
    return 0;
}
