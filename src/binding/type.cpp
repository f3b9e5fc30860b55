#include "type.hpp"

#include <cstring>
#include <vector>

#include "convert.hpp"
#include "ref.hpp"

namespace wevra::binding {

const char* ClassDef::name() const {
    const char* dot = std::strrchr(spec_name, '.');
    return dot ? dot + 1 : spec_name;
}

namespace {

// Replaces the pending exception by RuntimeError(message) caused by it.
void chain_runtime_error(const char* format, const char* name) {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, format, name);
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, cause);
    PyException_SetContext(error, nullptr);
    PyErr_SetRaisedException(error);
}

PyTypeObject* make_type(ClassDef& def) {
    std::vector<PyType_Slot> slots;
    if (def.doc) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
    if (def.methods) slots.push_back({Py_tp_methods, def.methods});
    if (def.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.tp_new)});
    if (def.tp_dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.tp_dealloc)});
    slots.push_back({0, nullptr});
    unsigned flags = Py_TPFLAGS_DEFAULT;
    if (!def.tp_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec = {def.spec_name, def.basicsize ? def.basicsize : int(sizeof(PyObject)), 0,
                        flags, slots.data()};
    Ref type = Ref::steal(PyType_FromSpec(&spec));
    if (!type) {
        chain_runtime_error("An error occurred while initializing class %s", def.name());
        return nullptr;
    }
    if (def.populate && def.populate(reinterpret_cast<PyTypeObject*>(type.get())) < 0) {
        chain_runtime_error("An error occurred while initializing `%s.__dict__`", def.name());
        chain_runtime_error("An error occurred while initializing class %s", def.name());
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace

PyTypeObject* type_object(ClassDef& def) {
    if (!def.type) def.type = make_type(def);
    return def.type;
}

int module_add(PyObject* module, PyObject* name, PyObject* value) {
    // Made once: registration runs this for each of several hundred names.
    // A failure (no memory) is retried on the next call, not kept.
    static PyObject* all_name = nullptr;
    if (!all_name && !(all_name = PyUnicode_InternFromString("__all__"))) return -1;
    Ref all = Ref::steal(PyObject_GetAttr(module, all_name));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttr(module, all_name, all.get()) < 0) return -1;
    } else if (!PyList_Check(all.get())) {
        raise_wrong_type(all.get(), "list");
        return -1;
    }
    if (PyList_Append(all.get(), name) < 0) {
        PyErr_SetString(PyExc_SystemError, "could not append __name__ to __all__");
        return -1;
    }
    return PyObject_SetAttr(module, name, value);
}

int add_class(PyObject* module, ClassDef& def) {
    PyTypeObject* type = type_object(def);
    if (!type) return -1;
    Ref name = Ref::steal(PyUnicode_FromString(def.name()));
    if (!name) return -1;
    return module_add(module, name.get(), reinterpret_cast<PyObject*>(type));
}

int add_function(PyObject* module, PyMethodDef* def) {
    Ref modname = Ref::steal(PyModule_GetNameObject(module));
    if (!modname) return -1;
    Ref func = Ref::steal(PyCMethod_New(def, module, modname.get(), nullptr));
    if (!func) return -1;
    Ref name = Ref::steal(PyObject_GetAttrString(func.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
        raise_wrong_type(name.get(), "str");
        return -1;
    }
    return module_add(module, name.get(), func.get());
}

}  // namespace wevra::binding
