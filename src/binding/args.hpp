// Argument binding for fast-call callables.
//
// Every callable of the module has a constant ArgSpec from which its
// arguments are bound and its argument errors are worded.  Checks run in a
// fixed order: surplus positionals, then keywords in the order passed (the
// first unexpected or doubled one ends the call), then missing ones.
#pragma once

#include <Python.h>

#include <string>

namespace wevra::binding {

struct ArgSpec {
    const char* name;        // "id", "Div", "__new__"
    const char* cls;         // "Element", or nullptr for a module function
    const char* const* params;  // named positional parameters
    int nparams;
    int nrequired;           // the first `nrequired` params are required
    bool varargs;            // surplus positionals are gathered, not refused

    // "Element.id()", "Div()", "Style.__new__()"
    std::string shown() const;
};

// Bound arguments: `slots[i]` is the borrowed value of params[i] or nullptr
// when it was not given; `rest` / `nrest` are the gathered positionals.
struct Bound {
    static constexpr int kMaxParams = 4;
    PyObject* slots[kMaxParams] = {};
    PyObject* const* rest = nullptr;
    Py_ssize_t nrest = 0;
};

// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction a method
// table holds.
using FastcallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction fastcall(FastcallFunction f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Binds fast-call arguments; false with a TypeError set on failure.
bool bind_any(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              Bound& out);

// The same, with the common call (all by position, none missing) inline.
inline bool bind(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 Bound& out) {
    const Py_ssize_t given = PyVectorcall_NARGS(nargs);
    if (!kwnames && (spec.varargs ? given >= spec.nparams : given == spec.nparams)) {
        for (int i = 0; i < spec.nparams; ++i) out.slots[i] = args[i];
        out.rest = args + spec.nparams;
        out.nrest = given - spec.nparams;
        return true;
    }
    return bind_any(spec, args, nargs, kwnames, out);
}

// Binds a tp_new call by the same rules; the values stay owned by the
// caller's tuple and dict.
bool bind_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, Bound& out);

}  // namespace wevra::binding
