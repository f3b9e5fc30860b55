#include "type.hpp"

#include <pthread.h>

#include <cstring>
#include <utility>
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
    if (def.instances.dealloc) {
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.instances.dealloc)});
        // Where nothing is kept (a free-threaded build), objects come from
        // the interpreter's object allocator, as that interpreter requires:
        // its readers without locks touch objects that another thread may
        // be freeing, and rely on how its allocator reuses their memory.
        if constexpr (core::kKeepsFreedBlocks) {
            slots.push_back({Py_tp_alloc, reinterpret_cast<void*>(allocate_object)});
            slots.push_back({Py_tp_free, reinterpret_cast<void*>(free_object)});
        }
    }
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

// The module's lock.  Under it: the owner and its extra reference, the
// class pointers and names, the owner's list of what it made, and the
// registration.  No Python code runs under it (an import, a call, a
// reference dropped that may be the last): such code may execute the
// module again, from the same thread, and the lock is not reentrant.  A
// reference to drop is dropped after the lock is released.
PyMutex making{};

class Locked {
public:
    Locked() { PyMutex_Lock(&making); }
    ~Locked() { PyMutex_Unlock(&making); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// The owner (type.hpp) and its states.  `current_owner` (type.hpp) is the
// owner once every class and name it holds is made, and nullptr otherwise.
//
//   state    owner    extra reference   class pointers and names
//   none     nullptr  -                 unset
//   held     M        held              M's
//   unheld   M        released          M's
//
//   none   -> held    an execution makes its module M the owner, before
//                     the exit functions have run
//   none   -> unheld  the same after they have run: nothing would release
//                     an extra reference, so M would outlive every user
//   held   -> unheld  the exit functions run (release_owner)
//   unheld -> none    M ends (clear_module): the pointers are reset
//   unheld -> none    an execution finds M's weak reference dead: the
//                     collector found M unreachable (a finalizer or
//                     gc.DEBUG_SAVEALL may keep it alive even so); the
//                     pointers are reset, and that execution makes a new
//                     owner, which makes them anew.  M's classes then
//                     refuse to make objects, and the functions of M's
//                     module objects use the current classes, or raise
//                     while there are none (type.hpp)
//   any    -> none    an execution in a new interpreter: an owner left
//                     from the last one is forgotten (kInterpreterMark)
//
// A failed execution leaves the state where it stopped, and the next one
// goes on from there:
//   none   -> none    it fails before its module is the owner (in
//                     `prepare`, or making the owner's list or weak
//                     reference): the pointers stay unset
//   none   -> held    it fails after making its module M the owner
//   (or unheld)       (making a class or name, registering with the
//                     interpreter, or filling M): M stays the owner with
//                     what it made, and the pointers are M's as far as
//                     it got, the rest unset; `current_owner` is
//                     M only if every class and name was made.  The next
//                     execution makes the rest.  Unheld, M ends when
//                     the collector finds it unreachable (unheld -> none)
struct Owning {
    // With `extra_reference`, this pointer holds a reference of its own;
    // without, it only names the owner, and the owner's end resets it.  An
    // execution then gets the owner through `weak`, which a collection that
    // ends the owner clears before anything the owner holds.
    PyObject* owner = nullptr;
    PyObject* weak = nullptr;
    bool extra_reference = false;
};
Owning owning;

// What the module registered with the interpreter it runs in, and whether
// that interpreter's exit functions have run: one exit function and one
// collector's callback per interpreter, however many owners it sees and
// however many executions fail.  Set anew only when the module is executed
// in a new interpreter (kInterpreterMark).
struct Registration {
    // The function that releases the owner's extra reference is among the
    // exit functions.
    bool exit_function = false;
    // The collector's callback is in gc.callbacks, or goes without: no
    // memory is kept, or the program made gc.callbacks something other
    // than a list.
    bool collector_callback = !core::kKeepsFreedBlocks;
    // An execution is registering what is missing, outside the lock, on
    // the thread `registrant`.
    bool under_way = false;
    pthread_t registrant{};
    // The exit functions have run: an owner made from now on gets no extra
    // reference, as nothing would release it.
    bool exit_functions_ran = false;
};
Registration registration;

// In the child of a fork only the forking thread goes on.  A registration
// under way on another thread will never end there, so the child must be
// free to make it again: what was noted done before the fork is not done
// twice (a step done but not yet noted is: a second exit function or
// callback, which finds nothing more to do).
// The lock is free too: no thread forks while holding it (no Python code
// runs under it), and every change under it leaves a state that the next
// execution goes on from, even cut short (as a free-threaded build's fork
// can cut it, stopping a thread that waits for the interpreter's own
// locks).  Runs inside fork(), before the interpreter's own care of the
// child: plain stores, no Python API.
void after_fork_in_child() noexcept {
    making = PyMutex{};
    if (registration.under_way && !pthread_equal(registration.registrant, pthread_self()))
        registration.under_way = false;
}

// Installs after_fork_in_child, once per process (a child inherits it).
// Under the lock.
int watch_forks() {
    static bool watching = false;
    if (watching) return 0;
    if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
        PyErr_NoMemory();
        return -1;
    }
    watching = true;
    return 0;
}

// The state of a module object.  The owner holds in `made` a list of the
// type objects and names it made (so that it lets them all go at once, and
// the collector sees them through it); every other module object holds the
// owner.
struct State {
    PyObject* owner;
    PyObject* made;
};
State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }
static_assert(sizeof(State) == kModuleStateSize);

// Keeps `made` (a new reference, or nullptr when making it failed) in the
// owner's list; returns it, then held by the list, or nullptr with the
// exception set.  Dropping a new type or name on failure runs no Python
// code: nothing else refers to it yet.
template <class T>
T* keep_made(PyObject* owner, T* made) {
    Ref object = Ref::steal(reinterpret_cast<PyObject*>(made));
    if (!object || PyList_Append(state_of(owner)->made, object.get()) < 0) return nullptr;
    return made;
}

// The interpreter's own dict notes that the module was executed in this
// interpreter: an owner made in an interpreter that has since been
// finalized, without its objects ever being freed (a reference leaked
// elsewhere), is forgotten, not used, and the registration starts afresh.
constexpr const char kInterpreterMark[] = "wevra._core:executed";

// The owner's extra reference keeps the classes identical across imports
// of the module for as long as the interpreter runs, even when every module
// object and class has been dropped in between; it is released when the
// interpreter's exit functions run, early in its finalization, so that the
// owner ends with the interpreter.  The exit function holds nothing itself.
// Registering it (with the collector's callback) is the only Python code
// an execution runs, after the lock: the price of the promise that an
// import gives the same classes, whatever was dropped since the last one.
PyObject* release_owner(PyObject*, PyObject*) {
    PyObject* extra = nullptr;
    {
        Locked locked;
        if (owning.extra_reference) extra = owning.owner;
        owning.extra_reference = false;
        registration.exit_functions_ran = true;
        owners_may_end.store(true, std::memory_order_release);  // before the release
    }
    Py_XDECREF(extra);
    Py_RETURN_NONE;
}
PyMethodDef release_owner_def = {"release_owner", release_owner, METH_NOARGS, nullptr};

// Whether the collector calls back at the end of a full collection: with
// ("stop", info) and the oldest generation in info["generation"].  Read
// without making an object: it runs right after a MemoryError as well.
bool full_collection_ended(PyObject* args) {
    constexpr long kOldestGeneration = 2;
    if (PyTuple_GET_SIZE(args) != 2) return false;
    PyObject* phase = PyTuple_GET_ITEM(args, 0);
    PyObject* info = PyTuple_GET_ITEM(args, 1);
    if (!PyUnicode_Check(phase) || !PyUnicode_EqualToUTF8(phase, "stop") || !PyDict_Check(info)) return false;
    PyObject *key, *value;
    for (Py_ssize_t at = 0; PyDict_Next(info, &at, &key, &value);) {
        if (!PyUnicode_Check(key) || !PyUnicode_EqualToUTF8(key, "generation")) continue;
        int overflow;  // an int read so raises nothing
        return PyLong_CheckExact(value) && PyLong_AsLongAndOverflow(value, &overflow) == kOldestGeneration;
    }
    return false;
}

// The collector's callback.  Kept memory goes back by time, at looks that
// blocks freed bring about; the interpreter collects now and then as a
// program's objects pile up, so a program that goes on with other work,
// freeing nothing of the module's, still gets it back in time.  At the end
// of a full collection everything due goes back at once.  It holds
// nothing, and with nothing kept it does nothing.
PyObject* look_at_kept(PyObject*, PyObject* args) {
    if (full_collection_ended(args))
        core::give_back_due();
    else
        core::look_at_kept();
    Py_RETURN_NONE;
}
PyMethodDef look_at_kept_def = {"look_at_kept_memory", look_at_kept, METH_VARARGS, nullptr};

// What must run later, registered with the interpreter: the function that
// releases the owner's extra reference, among its exit functions, and the
// collector's callback where memory is kept.  Each runs Python code
// (imports, a call), so never under the lock.
//
// The exit function goes through the atexit module, at the price of an
// import: a child forked while another thread was importing atexit (or gc,
// below) waits forever for that import, as any import of it there would.
// A C-level exit callback (PyUnstable_AtExit) needs no import, but the
// interpreter runs those only as it clears its state, after its modules
// have been torn down, not with the exit functions: the owner would hold
// on through the teardown, and the state after the exit functions, which
// exit functions registered earlier and finalizers still reach (and
// atexit._run_exitfuncs brings about), would no longer come before the end.
int add_exit_function() {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return -1;
    Ref release = Ref::steal(PyCFunction_New(&release_owner_def, nullptr));
    if (!release) return -1;
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", release.get()));
    return done ? 0 : -1;
}

// A program that made gc.callbacks something other than a list has its
// reasons: the module goes without the callback (kept memory then goes
// back at the module's own calls only).
int add_collector_callback() {
    Ref gc = Ref::steal(PyImport_ImportModule("gc"));
    if (!gc) return -1;
    Ref callbacks = Ref::steal(PyObject_GetAttrString(gc.get(), "callbacks"));
    if (!callbacks) return -1;
    if (!PyList_Check(callbacks.get())) return 0;
    Ref look = Ref::steal(PyCFunction_New(&look_at_kept_def, nullptr));
    return look && PyList_Append(callbacks.get(), look.get()) == 0 ? 0 : -1;
}

// Runs `add` unless what it adds is registered already, and notes it
// registered once it is: an execution that fails after one step leaves it
// done for the next.
int add_once(bool Registration::*added, int (*add)()) {
    {
        Locked locked;
        if (registration.*added) return 0;
    }
    if (add() < 0) return -1;
    Locked locked;
    registration.*added = true;
    return 0;
}

int register_with_interpreter() {
    if (add_once(&Registration::exit_function, add_exit_function) < 0) return -1;
    return add_once(&Registration::collector_callback, add_collector_callback);
}

// Appends `name` to the module's __all__ and sets the attribute.
int module_add(PyObject* module, PyObject* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttr(module, all_name.object.get()));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttr(module, all_name.object.get(), all.get()) < 0) return -1;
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

// The three jobs of a walk through the registration order; each walk
// starts with the facility's own name (`__all__`).
int walk(Registry& job, RegisterAll register_all) {
    return job.add(all_name) < 0 ? -1 : register_all(job);
}

// Makes what the owner holds and is not made yet, under the lock: the
// type objects and names, each kept in the owner's list.  Runs no Python
// code.
class Maker final : public Registry {
public:
    explicit Maker(PyObject* owner) : owner_(owner) {}
    int add(InternedName& name) override {
        if (!name.object.get()) return set(name.object, PyUnicode_InternFromString(name.text));
        return 0;
    }
    int add(ClassDef& def) override {
        if (!def.type.get()) return set(def.type, make_type(def, owner_));
        return 0;
    }
    int add(PyMethodDef&) override { return 0; }

private:
    template <class T>
    int set(Published<T>& pointer, T* made) {
        if (!(made = keep_made(owner_, made))) return -1;
        pointer.set(made);
        return 0;
    }

    PyObject* owner_;
};

// Adds every class and function to a module object and to its __all__;
// each function holds that module object, as its `self` (which, the
// functions being static, they are not given).
class Filler final : public Registry {
public:
    explicit Filler(PyObject* module) : module_(module) {}
    int add(InternedName&) override { return 0; }
    int add(ClassDef& def) override {
        Ref name = Ref::steal(PyUnicode_FromString(def.name()));
        if (!name) return -1;
        return module_add(module_, name.get(), reinterpret_cast<PyObject*>(def.type.get()));
    }
    int add(PyMethodDef& def) override {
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

private:
    PyObject* module_;
};

// Clears the process-wide pointers, under the lock, when the owner they
// belong to ends (its list, which holds what they point to, is dropped
// after the lock is released) or was an interpreter's that is gone.
class Resetter final : public Registry {
public:
    int add(InternedName& name) override {
        name.object.set(nullptr);
        return 0;
    }
    int add(ClassDef& def) override {
        def.type.set(nullptr);
        return 0;
    }
    int add(PyMethodDef&) override { return 0; }

    static void run(RegisterAll register_all) {
        Resetter job;
        walk(job, register_all);
    }
};

// Under the lock: gets a reference to the owner in `owner`, making `module`
// the owner when there is none (or the one there is being collected); then
// makes what the owner holds and is not made.  Runs no Python code.
int own(PyObject* module, RegisterAll register_all, int (*prepare)(), Ref& owner) {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) {
        PyErr_NoMemory();
        return -1;
    }
    const int seen = PyDict_ContainsString(dict, kInterpreterMark);
    if (seen < 0) return -1;
    if (!seen) {
        if (owning.owner) {
            // Its interpreter is gone: everything it held, and its extra
            // reference, is dropped unseen.  (The memory of the module's
            // objects is its own, and serves on.)
            current_owner.set(nullptr);
            Resetter::run(register_all);
            owning = {};
        }
        if (PyDict_SetItemString(dict, kInterpreterMark, Py_None) < 0) return -1;
        registration = {};
        owners_may_end.store(false, std::memory_order_release);
    }
    if (owning.owner) {
        PyObject* alive = nullptr;
        if (owning.extra_reference) {
            owner = Ref::borrow(owning.owner);
        } else if (PyWeakref_GetRef(owning.weak, &alive) > 0) {
            owner = Ref::steal(alive);
        } else {
            // A collection found it unreachable: it ends on its own (or
            // lives on, out of date), and a new owner makes all of it anew
            // (the memory kept goes on serving).  Its pointers are reset
            // first: should the making fail half way, none is left to
            // point at what that owner frees as it ends.  Its weak
            // reference is dead: dropping it runs no code.
            current_owner.set(nullptr);
            Resetter::run(register_all);
            Py_DECREF(owning.weak);
            owning = {};
        }
    }
    if (!owning.owner) {
        if (prepare() < 0) return -1;
        State* state = state_of(module);
        if (!state->made && !(state->made = PyList_New(0))) return -1;
        Ref weak = Ref::steal(PyWeakref_NewRef(module, nullptr));
        if (!weak) return -1;
        owning.extra_reference = !registration.exit_functions_ran;
        owning.owner = owning.extra_reference ? Py_NewRef(module) : module;
        owning.weak = weak.release();
        owner = Ref::borrow(module);
        core::keep_freed_blocks();
    }
    Maker maker(owning.owner);
    if (walk(maker, register_all) < 0) return -1;
    current_owner.set(owning.owner);
    return 0;
}

}  // namespace

template <class T>
T* hold_locked(const Published<T>& pointer) {
    Locked locked;
    T* object = pointer.get();
    Py_XINCREF(object);
    return object;
}

PyObject* hold_under_lock(const Published<PyObject>& pointer) { return hold_locked(pointer); }
PyTypeObject* hold_under_lock(const Published<PyTypeObject>& pointer) {
    return hold_locked(pointer);
}

PyObject* raise_out_of_date() {
    PyErr_SetString(PyExc_RuntimeError,
                    "this wevra._core module object is out of date: a later import made the "
                    "module's classes anew; import wevra._core again");
    return nullptr;
}

int exec_module(PyObject* module, RegisterAll register_all, int (*prepare)()) {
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
    Ref owner;  // taken under the lock, where the owner cannot end
    bool registering = false;
    int made;
    {
        Locked locked;
        made = watch_forks() < 0 ? -1 : own(module, register_all, prepare, owner);
        if (made == 0 && !registration.under_way &&
            !(registration.exit_function && registration.collector_callback)) {
            registration.under_way = registering = true;
            registration.registrant = pthread_self();
        }
    }
    // A failed execution leaves the owner and what it made in place, and the
    // next one goes on from there.
    if (made < 0) return -1;
    if (registering) {
        const int registered = register_with_interpreter();
        {
            Locked locked;
            registration.under_way = false;
        }
        if (registered < 0) return -1;
    }
    if (module != owner.get()) state_of(module)->owner = owner.release();
    Filler filler(module);
    return register_all(filler);
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    if (State* state = state_of(module)) {
        Py_VISIT(state->owner);
        Py_VISIT(state->made);
    }
    return 0;
}

void clear_module(PyObject* module, RegisterAll register_all) {
    State* state = state_of(module);
    if (!state) return;
    Ref owner, made, weak;  // dropped after the lock is released
    {
        Locked locked;
        if (module == owning.owner) {
            // The owner ends: whatever can still run the module's code
            // held it, so nothing will.  Memory still to be freed (the
            // rest of a cycle being collected) goes straight back from now
            // on.
            current_owner.set(nullptr);
            Resetter::run(register_all);
            core::give_back_kept();
            weak = Ref::steal(owning.weak);
            owning = {};
        }
        owner = Ref::steal(std::exchange(state->owner, nullptr));
        made = Ref::steal(std::exchange(state->made, nullptr));
    }
}

}  // namespace wevra::binding
