// Classes of the module and the module-add operation.
//
// Every class is a heap type named "builtins.<Name>": base object, not
// subclassable, not immutable (Python code may change class attributes),
// no instance dictionary or weak references, and no instantiation unless it
// has a constructor.  Each type object is made once per process, the first
// time its class is added, and shared by every module object after that.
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
    PyTypeObject* type = nullptr;  // made on first use, then kept

    const char* name() const;   // "Element"
};

// The class's type object, made on first use (borrowed).
PyTypeObject* type_object(ClassDef& def);

// Appends `name` to the module's __all__ and sets the attribute.
int module_add(PyObject* module, PyObject* name, PyObject* value);
int add_class(PyObject* module, ClassDef& def);
int add_function(PyObject* module, PyMethodDef* def);

// Is `obj` an instance of the class (or a subtype)?  False before the type
// exists, since then no instance can.
inline bool is_instance(PyObject* obj, const ClassDef& def) {
    return def.type && PyObject_TypeCheck(obj, def.type);
}

}  // namespace wevra::binding
