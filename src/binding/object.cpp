#include "object.hpp"

#include <cstring>

#include "core/alloc.hpp"

namespace wevra::binding {

PyObject* allocate_object(PyTypeObject* type, Py_ssize_t) {
    const auto size = static_cast<std::size_t>(type->tp_basicsize);
    void* memory;
    try {
        memory = core::allocate(size);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // As the interpreter's own allocation of an object: zeros, then the
    // header (which holds a reference to a heap type).
    std::memset(memory, 0, size);
    return PyObject_Init(static_cast<PyObject*>(memory), type);
}

void free_object(void* self) {
    core::deallocate(self, static_cast<std::size_t>(Py_TYPE(static_cast<PyObject*>(self))->tp_basicsize));
}

}  // namespace wevra::binding
