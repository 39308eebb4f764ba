// The module surface of the installability check: check_installability,
// which runs the whole check (core/install/check_lists.h) and yields one dict
// per foreground package, made as it is asked for. The dicts are shaped as
// `dralvo check --format json` writes its lines (docs/api.md).
#include "entry_points.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "install/check_lists.h"
#include "install/describe.h"
#include "install/sat_solver.h"
#include "interrupts.h"

const char check_installability_doc[] =
    SIGNATURE("check_installability(lists, architectures, background=(), ignore_essential=False, "
              "latest=0, explain=False, max_reasons=10, text=False)")
    "Check which packages of the Packages (or dpkg status) files `lists` can be\n"
    "installed, by dose-distcheck's rules: with their dependencies, without\n"
    "conflicts, beside the essential packages. `architectures` names the native\n"
    "architecture first, then the foreign ones. Packages of `background` lists\n"
    "satisfy relations but are not checked. Returns an iterator of one dict per\n"
    "package checked: package, version, architecture, installable, and with\n"
    "explain=True the reasons of a broken one (at most max_reasons, the rest\n"
    "counted in more_reasons). Byte strings unless text=True.";

namespace {

using namespace dralvo::install;

// Makes the strings of the dicts: bytes, or str (the lists' names and
// versions are ASCII; anything else is read as Latin-1 and never fails).
struct Strings {
    bool text;
    PyObject *make(const std::string &s) const
    {
#if DRALVO_PY3
        if (text)
            return PyUnicode_DecodeLatin1(s.data(), (Py_ssize_t)s.size(), NULL);
#endif
        return PyBytes_FromStringAndSize(s.data(), (Py_ssize_t)s.size());
    }
};

// A native string (the kinds of reasons): str on both lines of Python.
PyObject *native_string(const char *s)
{
#if DRALVO_PY3
    return PyUnicode_FromString(s);
#else
    return PyString_FromString(s);
#endif
}

// Sets d[key] = value and drops the reference; false (with the exception
// set) on failure, value or not.
bool put(PyObject *d, const char *key, PyObject *value)
{
    if (!value)
        return false;
    const int r = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return r == 0;
}

bool append(PyObject *list, PyObject *value)
{
    if (!value)
        return false;
    const int r = PyList_Append(list, value);
    Py_DECREF(value);
    return r == 0;
}

struct Report {
    std::unique_ptr<CheckReport> report;
    Strings strings;
    uint32_t next = 0;
};

PyObject *identity(const Report &r, uint32_t p)
{
    const Universe &u = r.report->universe;
    const Package &pk = u.packages[p];
    PyObject *t = PyTuple_New(3);
    if (!t)
        return NULL;
    const uint32_t ids[3] = {pk.name, pk.version, pk.arch_text};
    for (int i = 0; i < 3; ++i) {
        PyObject *s = r.strings.make(text_of(u, ids[i]));
        if (!s) {
            Py_DECREF(t);
            return NULL;
        }
        PyTuple_SET_ITEM(t, i, s);
    }
    return t;
}

// [{"package": (name, version, arch) or None for the system, "depends": relation or None}, ...]
PyObject *chain_list(const Report &r, const std::vector<ChainLink> &chain)
{
    const CheckReport &rep = *r.report;
    PyObject *list = PyList_New(0);
    if (!list)
        return NULL;
    for (const ChainLink &link : chain) {
        PyObject *d = PyDict_New();
        bool ok = d != NULL;
        if (ok) {
            if (link.package == rep.graph.system()) {
                Py_INCREF(Py_None);
                ok = put(d, "package", Py_None);
            } else {
                ok = put(d, "package", identity(r, link.package));
            }
        }
        if (ok) {
            if (link.group == no_id) {
                Py_INCREF(Py_None);
                ok = put(d, "depends", Py_None);
            } else {
                ok = put(d, "depends", r.strings.make(group_text(rep.universe, rep.graph, link.group)));
            }
        }
        if (!ok || !append(list, d)) {
            if (ok)
                d = NULL;   // append dropped it
            Py_XDECREF(d);
            Py_DECREF(list);
            return NULL;
        }
    }
    return list;
}

// The packages that exist under each name of an unmet relation.
PyObject *existing(const Report &r, uint32_t group)
{
    const CheckReport &rep = *r.report;
    const Universe &u = rep.universe;
    PyObject *list = PyList_New(0);
    if (!list)
        return NULL;
    if (group >= rep.graph.group_begin[rep.graph.system()])
        return list;
    const Group &grp = u.groups[rep.graph.group_origin[group]];
    std::vector<uint32_t> names;
    for (uint32_t i = grp.begin; i < grp.end; ++i)
        if (std::find(names.begin(), names.end(), u.alternatives[i].name) == names.end())
            names.push_back(u.alternatives[i].name);
    for (uint32_t name : names) {
        const Span s = rep.graph.named(name);
        for (uint32_t i = s.begin; i < s.end; ++i)
            if (!append(list, identity(r, rep.graph.name_packages[i]))) {
                Py_DECREF(list);
                return NULL;
            }
    }
    return list;
}

PyObject *reason_dict(const Report &r, const Reason &reason)
{
    const CheckReport &rep = *r.report;
    PyObject *d = PyDict_New();
    if (!d)
        return NULL;
    bool ok;
    if (reason.kind == ReasonKind::missing) {
        const uint32_t group = reason.chain.back().group;
        ok = put(d, "kind", native_string("missing")) && put(d, "chain", chain_list(r, reason.chain)) &&
             put(d, "depends", r.strings.make(group_text(rep.universe, rep.graph, group))) &&
             put(d, "existing", existing(r, group));
    } else {
        PyObject *pair = PyTuple_New(2);
        ok = pair != NULL;
        if (ok) {
            PyObject *a = identity(r, reason.first), *b = a ? identity(r, reason.second) : NULL;
            if (a)
                PyTuple_SET_ITEM(pair, 0, a);
            if (b)
                PyTuple_SET_ITEM(pair, 1, b);
            ok = a && b;
            if (!ok) {
                Py_DECREF(pair);
                pair = NULL;
            }
        }
        ok = ok && put(d, "kind", native_string("conflict")) && put(d, "packages", pair);
        if (ok) {
            if (reason.origin == no_id) {
                Py_INCREF(Py_None);
                ok = put(d, "conflicts", Py_None);
            } else {
                ok = put(d, "conflicts", r.strings.make(alternative_text(rep.universe,
                                                                         rep.universe.alternatives[reason.origin])));
            }
        }
        if (ok) {
            PyObject *chains = PyTuple_New(2);
            ok = chains != NULL;
            if (ok) {
                PyObject *c1 = chain_list(r, reason.chain), *c2 = c1 ? chain_list(r, reason.chain2) : NULL;
                if (c1)
                    PyTuple_SET_ITEM(chains, 0, c1);
                if (c2)
                    PyTuple_SET_ITEM(chains, 1, c2);
                if (!c1 || !c2) {
                    Py_DECREF(chains);
                    ok = false;
                } else {
                    ok = put(d, "chains", chains);
                }
            }
        }
    }
    if (!ok) {
        Py_DECREF(d);
        return NULL;
    }
    return d;
}

PyObject *verdict_dict(const Report &r, uint32_t p)
{
    const CheckReport &rep = *r.report;
    const Universe &u = rep.universe;
    const Package &pk = u.packages[p];
    PyObject *d = PyDict_New();
    if (!d)
        return NULL;
    const bool installable = rep.verdicts.verdicts[p] == Verdict::installable;
    bool ok = put(d, "package", r.strings.make(text_of(u, pk.name))) &&
              put(d, "version", r.strings.make(text_of(u, pk.version))) &&
              put(d, "architecture", r.strings.make(text_of(u, pk.arch_text))) &&
              put(d, "installable", PyBool_FromLong(installable));
    if (ok && !installable && !rep.explanations.empty()) {
        const Explanation &e = rep.explanations[p];
        PyObject *reasons = PyList_New(0);
        ok = reasons != NULL;
        for (size_t i = 0; ok && i < e.reasons.size(); ++i)
            ok = append(reasons, reason_dict(r, e.reasons[i]));
        if (!ok)
            Py_XDECREF(reasons);
        ok = ok && put(d, "reasons", reasons) && put(d, "more_reasons", PyLong_FromLong((long)e.more));
    }
    if (!ok) {
        Py_DECREF(d);
        return NULL;
    }
    return d;
}

const char capsule_name[] = "dralvo.installability_report";

void free_report(PyObject *capsule)
{
    delete static_cast<Report *>(PyCapsule_GetPointer(capsule, capsule_name));
}

// The iterator's step (iter(callable, None)): the next foreground package's
// dict, None at the end.
PyObject *next_verdict(PyObject *capsule, PyObject *)
{
    Report *r = static_cast<Report *>(PyCapsule_GetPointer(capsule, capsule_name));
    if (!r)
        return NULL;
    const std::vector<Package> &packages = r->report->universe.packages;
    while (r->next < packages.size() && !packages[r->next].foreground)
        ++r->next;
    if (r->next >= packages.size())
        Py_RETURN_NONE;
    return verdict_dict(*r, r->next++);
}

PyMethodDef next_verdict_def = {"next_verdict", (PyCFunction)next_verdict, METH_NOARGS, NULL};

// A file name (str, bytes or os.PathLike on 3; str on 2.7) as bytes for open().
bool path_of(PyObject *name, std::string *out)
{
#if DRALVO_PY3
    PyObject *path = NULL;
    if (!PyUnicode_FSConverter(name, &path))
        return false;
    out->assign(PyBytes_AS_STRING(path), (size_t)PyBytes_GET_SIZE(path));
    Py_DECREF(path);
    return true;
#else
    if (PyUnicode_Check(name)) {
        PyObject *encoded = PyUnicode_AsEncodedString(name, Py_FileSystemDefaultEncoding, "strict");
        if (!encoded)
            return false;
        out->assign(PyString_AS_STRING(encoded), (size_t)PyString_GET_SIZE(encoded));
        Py_DECREF(encoded);
    } else if (PyString_Check(name)) {
        out->assign(PyString_AS_STRING(name), (size_t)PyString_GET_SIZE(name));
    } else {
        PyErr_SetString(PyExc_TypeError, "a file name must be a string");
        return false;
    }
    if (out->find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_TypeError, "file name must be a string without null bytes");
        return false;
    }
    return true;
#endif
}

bool read_files(PyObject *sequence, bool foreground, std::vector<ListFile> *lists, std::vector<PyObject *> *names)
{
    PyObject *fast = PySequence_Fast(sequence, "lists and background must be sequences of file names");
    if (!fast)
        return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(fast, i);
        ListFile list;
        list.foreground = foreground;
        if (!path_of(item, &list.path)) {
            Py_DECREF(fast);
            return false;
        }
        lists->push_back(list);
        Py_INCREF(item);
        names->push_back(item);
    }
    Py_DECREF(fast);
    return true;
}

bool read_architectures(PyObject *sequence, Architectures *out)
{
    PyObject *fast = PySequence_Fast(sequence, "architectures must be a sequence of names, the native first");
    if (!fast)
        return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    bool ok = n > 0;
    if (!ok)
        PyErr_SetString(PyExc_ValueError, "architectures must name the native architecture first");
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(fast, i);
        std::string name;
        if (PyUnicode_Check(item)) {
            PyObject *ascii = PyUnicode_AsASCIIString(item);
            ok = ascii != NULL;
            if (ok) {
                name.assign(PyBytes_AS_STRING(ascii), (size_t)PyBytes_GET_SIZE(ascii));
                Py_DECREF(ascii);
            }
        } else if (PyBytes_Check(item)) {
            name.assign(PyBytes_AS_STRING(item), (size_t)PyBytes_GET_SIZE(item));
        } else {
            PyErr_SetString(PyExc_TypeError, "an architecture must be a string");
            ok = false;
        }
        if (ok && name.empty()) {
            PyErr_SetString(PyExc_ValueError, "an architecture name must not be empty");
            ok = false;
        }
        if (ok) {
            if (i == 0)
                out->native = name;
            else
                out->foreign.push_back(name);
        }
    }
    Py_DECREF(fast);
    return ok;
}

void set_failure(const CheckReport &report, PyObject *filename, const std::string &path)
{
    switch (report.failure) {
    case CheckFailure::none:
        break;
    case CheckFailure::no_solver:
        PyErr_SetString(PyExc_RuntimeError,
                        "dralvo was built without a SAT solver (CaDiCaL): the installability check is not available");
        return;
    case CheckFailure::load:
        if (report.load == dralvo::LoadFailure::open || report.load == dralvo::LoadFailure::fstat ||
            report.load == dralvo::LoadFailure::mmap || report.load == dralvo::LoadFailure::read ||
            report.load == dralvo::LoadFailure::unreadable) {
            errno = report.load_error;
            PyErr_SetFromErrnoWithFilenameObject(DRALVO_IOError, filename);
            return;
        }
        if (report.load == dralvo::LoadFailure::out_of_memory) {
            PyErr_NoMemory();
            return;
        }
        {
            // Written out whole: apt's escaped list names hold '%'.
            const std::string message =
                path + ": " + (report.load == dralvo::LoadFailure::invalid
                                   ? std::string("not an index (it does not end with a blank line)")
                                   : report.load_message);
            PyErr_SetString(PyExc_ValueError, message.c_str());
        }
        return;
    case CheckFailure::read:
        {
            std::string message = path + ": " + read_error_text(report.read.error);
            if (report.read.field)
                message += std::string(": ") + report.read.field;
            message += ", in the stanza at byte offset " + std::to_string((long long)report.read.offset);
            PyErr_SetString(PyExc_ValueError, message.c_str());
        }
        return;
    case CheckFailure::cancelled:
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "the check stopped without an exception");
        return;
    }
}

}  // namespace

PyObject *py_check_installability(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"lists", "architectures", "background", "ignore_essential", "latest",
                                     "explain", "max_reasons", "text", NULL};
    PyObject *lists_arg, *arches_arg, *background_arg = NULL;
    int ignore_essential = 0, explain = 0, text = 0;
    unsigned int latest = 0, max_reasons = 10;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|OiIiIi:check_installability", (char **)keywords, &lists_arg,
                                     &arches_arg, &background_arg, &ignore_essential, &latest, &explain,
                                     &max_reasons, &text))
        return NULL;
#if !DRALVO_PY3
    if (text) {
        PyErr_SetString(PyExc_ValueError, "text=True needs Python 3");
        return NULL;
    }
#endif
    CheckOptions options;
    std::vector<ListFile> lists;
    std::vector<PyObject *> names;
    PyObject *result = NULL;
    std::unique_ptr<Report> report;
    PyObject *capsule = NULL, *step = NULL;
    if (!read_architectures(arches_arg, &options.universe.architectures) ||
        !read_files(lists_arg, true, &lists, &names) ||
        (background_arg && !read_files(background_arg, false, &lists, &names)))
        goto done;
    options.universe.ignore_essential = ignore_essential != 0;
    options.universe.latest = latest;
    options.explain = explain != 0;
    options.explanation.max_reasons = max_reasons;
    report.reset(new Report());
    report->strings.text = text != 0;
    report->report = check_lists(lists, options, signal_cancel_hook());
    if (report->report->failure != CheckFailure::none) {
        const size_t i = report->report->failed_list;
        set_failure(*report->report, i < names.size() ? names[i] : Py_None,
                    i < lists.size() ? lists[i].path : std::string());
        goto done;
    }
    capsule = PyCapsule_New(report.get(), capsule_name, free_report);
    if (!capsule)
        goto done;
    report.release();
    step = PyCFunction_New(&next_verdict_def, capsule);
    if (!step)
        goto done;
    result = PyCallIter_New(step, Py_None);
done:
    Py_XDECREF(step);
    Py_XDECREF(capsule);
    for (PyObject *name : names)
        Py_DECREF(name);
    return result;
}
