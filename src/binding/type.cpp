#include "type.hpp"

#include <atomic>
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

InternedName all_name{"__all__"};

// Made once every process-wide object exists; a failed first execution
// (out of memory) leaves what it made, and the next one goes on from there.
std::atomic<bool> everything_made{false};
PyMutex making{};

// Appends `name` to the module's __all__ and sets the attribute.
int module_add(PyObject* module, PyObject* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttr(module, all_name.object));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttr(module, all_name.object, all.get()) < 0) return -1;
    } else if (!PyList_Check(all.get())) {
        raise_wrong_type(all.get(), "list");
        return -1;
    }
    if (PyList_Append(all.get(), name) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_MemoryError))
            PyErr_SetString(PyExc_SystemError, "could not append __name__ to __all__");
        return -1;
    }
    return PyObject_SetAttr(module, name, value);
}

}  // namespace

int Registrar::run(PyObject* module, Steps register_all, void (*prepare)()) {
    // Types made in another interpreter would belong to it (its allocator,
    // its type versions) and be freed with it; one made here must never
    // reach another.  So the module is the main interpreter's alone.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        Ref name = Ref::steal(PyModule_GetNameObject(module));
        if (name)
            PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters",
                         name.get());
        return -1;
    }
    if (!everything_made.load(std::memory_order_acquire)) {
        PyMutex_Lock(&making);
        int made = 0;
        if (!everything_made.load(std::memory_order_relaxed)) {
            prepare();
            Registrar maker(nullptr);
            made = maker.add(all_name);
            if (made == 0) made = register_all(maker);
            if (made == 0) everything_made.store(true, std::memory_order_release);
        }
        PyMutex_Unlock(&making);
        if (made < 0) return -1;
    }
    Registrar adder(module);
    return register_all(adder);
}

int Registrar::add(InternedName& name) {
    if (module_ || name.object) return 0;
    name.object = PyUnicode_InternFromString(name.text);
    return name.object ? 0 : -1;
}

int Registrar::add(ClassDef& def) {
    if (!module_) {
        if (!def.type) def.type = make_type(def);
        return def.type ? 0 : -1;
    }
    Ref name = Ref::steal(PyUnicode_FromString(def.name()));
    if (!name) return -1;
    return module_add(module_, name.get(), reinterpret_cast<PyObject*>(def.type));
}

int Registrar::add(PyMethodDef& def) {
    if (!module_) return 0;
    Ref modname = Ref::steal(PyModule_GetNameObject(module_));
    if (!modname) return -1;
    Ref func = Ref::steal(PyCMethod_New(&def, module_, modname.get(), nullptr));
    if (!func) return -1;
    Ref name = Ref::steal(PyObject_GetAttrString(func.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
        raise_wrong_type(name.get(), "str");
        return -1;
    }
    return module_add(module_, name.get(), func.get());
}

}  // namespace wevra::binding
