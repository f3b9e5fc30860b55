// Classes of the module, interned names, and registration.
//
// Every class is a heap type named "builtins.<Name>": base object, not
// subclassable, not immutable (Python code may change class attributes),
// no instance dictionary or weak references, and no instantiation unless it
// has a constructor.  Each type object is made once for the life of the
// interpreter and shared by every module object after that.
//
// The module runs only in the main interpreter.  What it keeps beyond one
// module object (the type objects and interned names) belongs to the
// owner: the module object whose execution made it.  (The memory of the
// module's objects and blocks is core/alloc's, not the owner's; the
// owner's end only has it give back what it keeps.)  The owner holds what
// it made in its module state, and each type object holds the owner (its
// module); every other module object holds the owner too, and every module
// function holds its module object.  From the moment
// it becomes the owner until the interpreter's exit functions run, the
// owner also has an extra reference, which the module holds: so no import,
// collection or failed execution can end it while the interpreter runs,
// and the classes stay the same objects however often the module is
// imported again.  After the exit functions have run, the owner lives as
// long as anything that can run the module's code, and its end resets
// everything, so that an interpreter started again in the same process
// makes all of it anew.  The owner's states are in a table at Owning
// (type.cpp).
#pragma once

#include <Python.h>

#include <atomic>

namespace wevra::binding {

// A process-wide pointer that the hot paths read without the module's lock
// while an execution may write it under the lock (on a free-threaded
// build, on another thread): written with release and read with acquire,
// so that a reader that sees an object sees it whole.  Without a data race
// on any build, and on x86 as cheap as a plain pointer.
template <class T>
class Published {
public:
    T* get() const noexcept { return pointer_.load(std::memory_order_acquire); }
    void set(T* pointer) noexcept { pointer_.store(pointer, std::memory_order_release); }

private:
    std::atomic<T*> pointer_{nullptr};
};

// Reading a class or name without holding its owner.
//
// A module function or static method has no `self` to compare: it holds
// its module object (or its class), and through it that one's owner, which
// need not be the current one.  A module object kept past its owner (by a
// finalizer, or gc.DEBUG_SAVEALL) may call while another owner is current,
// and that owner may end, resetting the pointers and dropping the classes
// and names, whenever Python code runs.  So such a caller reads a pointer
// only after whatever Python code it runs before using it, checks it for
// null, and either uses it before any more Python code runs (new_object:
// tp_alloc runs none, and the new object then holds its class) or holds it
// for as long as it uses it.
//
// With the GIL that suffices: only Python code can end an owner, and none
// runs between the read and the reference taken.  On a free-threaded build
// another thread may end the current owner between the two, but only an
// owner that the caller does not hold, and only after the exit functions
// have run: until then the owner has an extra reference (type.cpp), and a
// module object can only be kept past its owner once the owner could end.
// So while `owners_may_end` is unset, whoever reads a pointer holds its
// owner; once it is set, the pointer is read and its object referenced
// under the module's lock, under which an owner's end resets the pointers
// before what they point to is dropped (after the lock).  The flag is set
// before the first extra reference is released, and cleared only when a
// new interpreter starts, where no call of the last one can still run.
inline std::atomic<bool> owners_may_end{false};

// The same read as hold's, under the module's lock (type.cpp).
PyObject* hold_under_lock(const Published<PyObject>& pointer);
PyTypeObject* hold_under_lock(const Published<PyTypeObject>& pointer);

// A new reference to what a process-wide pointer points to, or nullptr
// (with no exception set) when it is unset; for a caller that holds no
// owner, and uses the object across Python code.
template <class T>
T* hold(const Published<T>& pointer) {
#ifdef Py_GIL_DISABLED
    if (owners_may_end.load(std::memory_order_acquire)) [[unlikely]]
        return hold_under_lock(pointer);
#endif
    T* object = pointer.get();
    Py_XINCREF(object);
    return object;
}

// What a class's instances need beyond their type: their size and their
// destructor (object.hpp).
struct Instances {
    int basicsize = 0;
    destructor dealloc = nullptr;
};

struct ClassDef {
    const char* spec_name;      // "builtins.Element"
    const char* doc;            // tp_doc with its text signature, or nullptr
    PyMethodDef* methods;       // nullptr-terminated, or nullptr
    newfunc tp_new;             // nullptr: cannot be instantiated
    Instances instances;        // none for classes without instances
    // Sets the class attributes on the new type; -1 with an exception set.
    int (*populate)(PyTypeObject*) = nullptr;
    // Made by the owner's execution and held in its state; read by the hot
    // paths (is_instance, new objects) as a process-wide pointer, with no
    // lookup of a module: every object of the module that can reach them
    // holds the owner, so they outlive their readers.  Written only under
    // the module's lock.
    Published<PyTypeObject> type{};

    const char* name() const;   // "Element"
};

// An interned str the module keeps ("__wevra_render__").
struct InternedName {
    const char* text;
    Published<PyObject> object{};  // made by the owner's execution, held in its state
};

// The module's one registration order, walked for one job at a time: to
// make what the owner holds and is not made yet (the type objects, in that
// order, and the names), to fill a module object and its __all__, and to
// reset the process-wide pointers.  Each job is a Registry of its own
// (type.cpp); `register_all` names every class, function and name to it in
// order.  Each add returns -1 with the exception set.
class Registry {
public:
    virtual int add(InternedName& name) = 0;
    virtual int add(ClassDef& def) = 0;
    virtual int add(PyMethodDef& def) = 0;
    // Each in turn, up to the first failure.
    template <class... T>
    int add_all(T&... items) {
        return ((add(items) < 0) || ...) ? -1 : 0;
    }

protected:
    ~Registry() = default;
};
using RegisterAll = int (*)(Registry&);

// The module definition's slots, for the module whose order is
// `register_all`.  The execution refuses any interpreter but the main one,
// makes the owner and what it holds when there is none (running `prepare`
// first, which may refuse: -1 with the exception set), then fills
// `module`.  m_traverse visits what a module object holds; m_clear and
// m_free drop it, which for the owner is its end.
int exec_module(PyObject* module, RegisterAll register_all, int (*prepare)());
int traverse_module(PyObject* module, visitproc visit, void* arg);
void clear_module(PyObject* module, RegisterAll register_all);
// The size of a module object's state (type.cpp).
inline constexpr Py_ssize_t kModuleStateSize = 2 * sizeof(PyObject*);

// The owner whose classes and names the process-wide pointers hold, or
// nullptr while there is none (or while a new owner is making them anew).
// Each class has its owner as its module, and its constructor compares
// that with this one at entry: a class kept past the making of new
// classes makes no object of its own, nor of another owner's class.  The
// module's functions and static methods have no `self` to compare: they
// read the pointers as they are, which through a module object kept past
// its owner are the current owner's or unset, and whatever reads one
// refuses it unset.  Written only under the module's lock (type.cpp),
// after the pointers it stands for.
inline Published<PyObject> current_owner;
inline bool is_current_owner(PyObject* owner) { return owner == current_owner.get(); }
// The owner of one of the module's classes.
inline PyObject* owner_of(PyTypeObject* type) {
    return reinterpret_cast<PyHeapTypeObject*>(type)->ht_module;
}
// RuntimeError: a call through a module object whose owner is not the
// current one, which finds no class of its own or none at all.  Returns
// nullptr.
PyObject* raise_out_of_date();

// Is `obj` an instance of the class?  No class of the module can be
// subclassed, nor can an object's class be changed to one of them (their
// layouts differ from every other class), so the exact type decides.
inline bool is_instance(PyObject* obj, const ClassDef& def) { return Py_IS_TYPE(obj, def.type.get()); }

}  // namespace wevra::binding
