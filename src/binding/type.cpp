#include "type.hpp"

#include <atomic>
#include <cstring>
#include <vector>

#include "convert.hpp"
#include "core/alloc.hpp"
#include "object.hpp"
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

PyTypeObject* make_type(ClassDef& def, PyObject* owner) {
    std::vector<PyType_Slot> slots;
    if (def.doc) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
    if (def.methods) slots.push_back({Py_tp_methods, def.methods});
    if (def.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.tp_new)});
    if (def.instances.dealloc)
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.instances.dealloc)});
    slots.push_back({0, nullptr});
    unsigned flags = Py_TPFLAGS_DEFAULT;
    if (!def.tp_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    const int size = def.instances.basicsize ? def.instances.basicsize : int(sizeof(PyObject));
    PyType_Spec spec = {def.spec_name, size, 0, flags, slots.data()};
    // The type holds the owner as its module, so that the owner outlives it.
    Ref type = Ref::steal(PyType_FromModuleAndSpec(owner, &spec, nullptr));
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

// The owner (type.hpp), borrowed: its own end resets it.  Made and changed
// by executions of the module under `making`; its end comes when nothing
// else can run the module's code.
std::atomic<PyObject*> owner{nullptr};
bool pinned = false;  // the owner is held by the interpreter's exit functions
PyMutex making{};

// The state of every module object but the owner: a reference to it.
struct State {
    PyObject* owner;
};
State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// The interpreter's own dict notes that the owner is of this interpreter:
// one made in an interpreter that has since been finalized, without its
// objects ever being freed (a reference leaked elsewhere), is forgotten,
// not used.
constexpr const char kOwnerMark[] = "wevra._core:owner";

// The exit function that holds the owner while the interpreter runs; it
// has nothing to do when called, after which the interpreter lets it go.
PyObject* release_owner(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyMethodDef release_owner_def = {"release_owner", release_owner, METH_NOARGS, nullptr};

int pin(PyObject* module) {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return -1;
    Ref release = Ref::steal(PyCMethod_New(&release_owner_def, module, nullptr, nullptr));
    if (!release) return -1;
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", release.get()));
    return done ? 0 : -1;
}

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
    PyMutex_Lock(&making);
    const int made = own(module, register_all, prepare);
    PyObject* const held = owner.load(std::memory_order_relaxed);
    PyMutex_Unlock(&making);
    if (made < 0) return -1;
    if (module != held) state_of(module)->owner = Py_NewRef(held);
    Registrar adder(Mode::Add, module);
    return register_all(adder);
}

int Registrar::own(PyObject* module, Steps register_all, void (*prepare)()) {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) {
        PyErr_NoMemory();
        return -1;
    }
    if (owner.load(std::memory_order_relaxed)) {
        const int ours = PyDict_ContainsString(dict, kOwnerMark);
        if (ours < 0) return -1;
        if (!ours) {
            Registrar forgetter(Mode::Forget, nullptr);
            walk(forgetter, register_all);
            core::forget_kept();
            owner.store(nullptr, std::memory_order_relaxed);
            pinned = false;
        }
    }
    if (!owner.load(std::memory_order_relaxed)) {
        if (PyDict_SetItemString(dict, kOwnerMark, Py_None) < 0) return -1;
        owner.store(module, std::memory_order_relaxed);
        prepare();
        core::keep_freed_blocks();
        keeping_objects = true;
    }
    // A failed execution (out of memory) leaves what it made, and the next
    // one goes on from there.
    if (!pinned) {
        if (pin(owner.load(std::memory_order_relaxed)) < 0) return -1;
        pinned = true;
    }
    Registrar maker(Mode::Make, owner.load(std::memory_order_relaxed));
    return walk(maker, register_all);
}

int Registrar::walk(Registrar& registrar, Steps register_all) {
    return registrar.add(all_name) < 0 ? -1 : register_all(registrar);
}

static_assert(sizeof(State) == Registrar::kStateSize);

int Registrar::traverse(PyObject* module, Steps register_all, visitproc visit, void* arg) {
    if (State* state = state_of(module); state && state->owner) Py_VISIT(state->owner);
    if (module != owner.load(std::memory_order_relaxed)) return 0;
    Registrar visitor(Mode::Visit, nullptr);
    visitor.visit_ = visit;
    visitor.arg_ = arg;
    walk(visitor, register_all);
    return visitor.visited_;
}

void Registrar::clear(PyObject* module, Steps register_all) {
    if (State* state = state_of(module)) Py_CLEAR(state->owner);
    if (module != owner.load(std::memory_order_relaxed)) return;
    Registrar releaser(Mode::Release, nullptr);
    walk(releaser, register_all);
}

void Registrar::end(PyObject* module, Steps register_all) {
    const bool owned = module == owner.load(std::memory_order_relaxed);
    // Objects still to be freed (the rest of the cycle being collected)
    // give their memory straight back from now on.
    if (owned) keeping_objects = false;
    clear(module, register_all);
    if (!owned) return;
    core::give_back_kept();
    owner.store(nullptr, std::memory_order_relaxed);
    pinned = false;
}

int Registrar::add(InternedName& name) {
    switch (mode_) {
        case Mode::Make:
            if (!name.object) name.object = PyUnicode_InternFromString(name.text);
            return name.object ? 0 : -1;
        case Mode::Release: Py_CLEAR(name.object); return 0;
        case Mode::Forget: name.object = nullptr; return 0;
        case Mode::Add:
        case Mode::Visit: return 0;
    }
    return 0;
}

int Registrar::add(ClassDef& def) {
    switch (mode_) {
        case Mode::Make:
            if (!def.type) def.type = make_type(def, module_);
            return def.type ? 0 : -1;
        case Mode::Add: {
            Ref name = Ref::steal(PyUnicode_FromString(def.name()));
            if (!name) return -1;
            return module_add(module_, name.get(), reinterpret_cast<PyObject*>(def.type));
        }
        case Mode::Visit:
            if (def.type) visited_ = visit_(reinterpret_cast<PyObject*>(def.type), arg_);
            return visited_ ? -1 : 0;
        case Mode::Release:
            Py_CLEAR(def.type);
            if (def.instances.release_kept) def.instances.release_kept();
            return 0;
        case Mode::Forget:
            def.type = nullptr;
            if (def.instances.forget_kept) def.instances.forget_kept();
            return 0;
    }
    return 0;
}

int Registrar::add(PyMethodDef& def) {
    if (mode_ != Mode::Add) return 0;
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
