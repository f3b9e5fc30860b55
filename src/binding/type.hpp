// Classes of the module, process-wide names, and registration.
//
// Every class is a heap type named "builtins.<Name>": base object, not
// subclassable, not immutable (Python code may change class attributes),
// no instance dictionary or weak references, and no instantiation unless it
// has a constructor.  Each type object is made once per process and shared
// by every module object after that.
//
// The module runs only in the main interpreter, and everything it keeps for
// the process (type objects, interned names) is made there, by the first
// execution of the module, under one lock, before any name is added to a
// module: nothing is made on first use.
#pragma once

#include <Python.h>

namespace wevra::binding {

struct ClassDef {
    const char* spec_name;      // "builtins.Element"
    const char* doc;            // tp_doc with its text signature, or nullptr
    PyMethodDef* methods;       // nullptr-terminated, or nullptr
    newfunc tp_new;             // nullptr: cannot be instantiated
    int basicsize;
    destructor tp_dealloc;      // nullptr for classes without instances
    // Sets the class attributes on the new type; -1 with an exception set.
    int (*populate)(PyTypeObject*) = nullptr;
    PyTypeObject* type = nullptr;  // made by the first execution, then kept

    const char* name() const;   // "Element"
};

// An interned str kept for the process ("__wevra_render__").
struct InternedName {
    const char* text;
    PyObject* object = nullptr;  // made by the first execution, then kept
};

// Walks the module's one registration order twice: first to make every
// process-wide object that is not made yet (the type objects, in that
// order, and the names), then to add the classes and functions to a module
// and to its __all__.  Each call returns -1 with the exception set.
class Registrar {
public:
    // `register_all` names every class, function and name in order.
    using Steps = int (*)(Registrar&);

    // The module's execution: refuses any interpreter but the main one;
    // the first time, runs `prepare` and makes everything; then fills
    // `module`.
    static int run(PyObject* module, Steps register_all, void (*prepare)());

    int add(InternedName& name);
    int add(ClassDef& def);
    int add(PyMethodDef& def);
    // Each in turn, up to the first failure.
    template <class... T>
    int add_all(T&... items) {
        return ((add(items) < 0) || ...) ? -1 : 0;
    }

private:
    explicit Registrar(PyObject* module) : module_(module) {}
    PyObject* module_;  // nullptr while making
};

// Is `obj` an instance of the class?  No class of the module can be
// subclassed, nor can an object's class be changed to one of them (their
// layouts differ from every other class), so the exact type decides.
inline bool is_instance(PyObject* obj, const ClassDef& def) { return Py_IS_TYPE(obj, def.type); }

}  // namespace wevra::binding
