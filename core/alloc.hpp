// Memory for the document model.
//
// A document is made of many small blocks (elements, child lists, attribute
// entries, texts), made and freed in bulk.  The core takes them from one
// pair of hooks, which the binding layer points at the interpreter's
// small-object allocator (much faster than malloc for such blocks); by
// default they are malloc and free.  The hooks must be set before the core
// allocates anything and never changed afterwards.
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace wevra::core {

struct MemoryHooks {
    void* (*allocate)(std::size_t bytes);  // nullptr when out of memory
    void (*deallocate)(void* block);
};

void set_memory_hooks(MemoryHooks hooks) noexcept;

namespace detail {
extern MemoryHooks hooks;
}

// Throws std::bad_alloc when the hook has no memory.
inline void* allocate(std::size_t bytes) {
    void* p = detail::hooks.allocate(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
inline void deallocate(void* block) noexcept { detail::hooks.deallocate(block); }

template <class T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(core::allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { core::deallocate(p); }
    template <class U>
    bool operator==(const Allocator<U>&) const noexcept { return true; }
};

// Text owned by the model: UTF-8 with an explicit length.
using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

}  // namespace wevra::core
