/*
 * Binds the arguments of one call into a Bound by the callable's ArgSpec and words the TypeError
 * when they do not fit. bind_any (fast-call) and bind_tuple (tuple and dict) take the same path:
 * positionals fill the first slots, then each keyword is matched to a parameter name, then the
 * required slots are checked. Keywords come after positionals so that a keyword naming a slot
 * already filled by position is reported as a doubled value. Every message names the callable
 * through shown(). Slots are indexed up to nparams, so no ArgSpec may have more than
 * Bound::kMaxParams parameters.
 */
#include "args.hpp"

#include "convert.hpp"
#include "ref.hpp"

namespace wevra::binding {

std::string ArgSpec::shown() const {
    std::string s;
    if (cls) {
        s += cls;
        s += '.';
    }
    s += name;
    s += "()";
    return s;
}

namespace {

void too_many(const ArgSpec& spec, Py_ssize_t given) {
    // With nrequired 1 and nparams 2 this gives "from 1 to 2", so three arguments read "takes from
    // 1 to 2 positional arguments but 3 were given".
    std::string takes = spec.nrequired == spec.nparams
                            ? std::to_string(spec.nparams)
                            : "from " + std::to_string(spec.nrequired) + " to " +
                                  std::to_string(spec.nparams);
    PyErr_Format(PyExc_TypeError, "%s takes %s positional arguments but %zd %s given",
                 spec.shown().c_str(), takes.c_str(), given, given == 1 ? "was" : "were");
}

void missing(const ArgSpec& spec, const Bound& out) {
    std::string names;
    int count = 0;
    for (int i = 0; i < spec.nrequired; ++i)
        if (!out.slots[i]) ++count;
    // Names are joined the way Python words them: two missing give "'a' and 'b'"; three give "'a',
    // 'b', and 'c'", the comma coming from count > 2 and " and " before the last one.
    int seen = 0;
    for (int i = 0; i < spec.nrequired; ++i) {
        if (out.slots[i]) continue;
        if (seen != 0) {
            if (count > 2) names += ',';
            names += seen == count - 1 ? " and " : " ";
        }
        names += '\'';
        names += spec.params[i];
        names += '\'';
        ++seen;
    }
    PyErr_Format(PyExc_TypeError, "%s missing %d required positional %s: %s",
                 spec.shown().c_str(), count, count == 1 ? "argument" : "arguments",
                 names.c_str());
}

// Binds one keyword; false with the error set.
bool bind_keyword(const ArgSpec& spec, PyObject* key, PyObject* value, Py_ssize_t nargs,
                  Bound& out) {
    for (int i = 0; i < spec.nparams; ++i) {
        if (!PyUnicode_EqualToUTF8(key, spec.params[i])) continue;
        // A slot is taken either by a positional (i < nargs) or by an earlier keyword in this
        // call.
        if (i < nargs || out.slots[i]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                         spec.shown().c_str(), spec.params[i]);
            return false;
        }
        out.slots[i] = value;
        return true;
    }
    // No parameter has this name; printable() lets a key holding a lone surrogate be shown, and if
    // it fails its own error is left set.
    Ref name = printable(key);
    if (name)
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                     spec.shown().c_str(), name.get());
    return false;
}

bool bind_positional(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, Bound& out) {
    if (nargs > spec.nparams && !spec.varargs) {
        too_many(spec, nargs);
        return false;
    }
    // Without varargs nargs never exceeds nparams here; with varargs the surplus past nparams
    // becomes `rest`.
    Py_ssize_t named = nargs < spec.nparams ? nargs : spec.nparams;
    for (Py_ssize_t i = 0; i < named; ++i) out.slots[i] = args[i];
    if (spec.varargs) {
        out.rest = args + named;
        out.nrest = nargs - named;
    }
    return true;
}

bool check_missing(const ArgSpec& spec, const Bound& out) {
    for (int i = 0; i < spec.nrequired; ++i) {
        if (!out.slots[i]) {
            missing(spec, out);
            return false;
        }
    }
    return true;
}

}  // namespace

bool bind_any(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              Bound& out) {
    // The offset flag bit is removed from nargs; the keyword values follow the positionals in
    // `args`, hence args[nargs + k].
    nargs = PyVectorcall_NARGS(nargs);
    if (!bind_positional(spec, args, nargs, out)) return false;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (!bind_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, out))
                return false;
    }
    return check_missing(spec, out);
}

bool bind_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, Bound& out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // With an empty tuple nargs is 0 and nothing is read through this pointer.
    if (!bind_positional(spec, &PyTuple_GET_ITEM(args, 0), nargs, out)) return false;
    if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!bind_keyword(spec, key, value, nargs, out)) return false;
    }
    return check_missing(spec, out);
}

}  // namespace wevra::binding
