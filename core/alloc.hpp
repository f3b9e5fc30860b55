// Memory for the document model.
//
// A document is made of many small blocks (elements, child lists, attribute
// entries, texts), made and freed in bulk.  The core takes them from one
// pair of hooks, which the binding layer points at the interpreter's
// small-object allocator (much faster than malloc for such blocks); by
// default they are malloc and free.  The hooks must be set before the core
// allocates anything and never changed afterwards.
//
// Freed blocks of up to kKeptBlockSize bytes are kept for reuse, in one
// list per size class, up to kKeptLimit bytes in all.  The interpreter's
// allocator returns emptied arenas to the system, and the C library gives
// back the top of its heap whenever a large block is freed there: without
// the lists, every document would fault its pages in afresh.  Where threads
// run the core in parallel (a free-threaded interpreter), nothing is kept.
// Under AddressSanitizer a kept block is poisoned until it is handed out
// again, and the bytes of its size class past what was asked stay
// poisoned, so that a use after free or past the end is seen on the paths
// every build takes.
#pragma once

#include <cstddef>
#include <new>
#include <string>

#include <sanitizer/asan_interface.h>  // its macros do nothing without AddressSanitizer

namespace wevra::core {

struct MemoryHooks {
    void* (*allocate)(std::size_t bytes);  // nullptr when out of memory
    void (*deallocate)(void* block);
};

void set_memory_hooks(MemoryHooks hooks) noexcept;

#if !defined(WEVRA_FREE_THREADED)
#define WEVRA_KEEP_FREED_BLOCKS 1
#endif

inline constexpr std::size_t kKeptLimit = std::size_t(32) << 20;  // bytes
inline constexpr std::size_t kKeptBlockSize = std::size_t(64) << 10;  // the largest block kept

namespace detail {
extern MemoryHooks hooks;

// Size classes: steps of 16 bytes up to 512 (the interpreter's small
// blocks), then four to each doubling, so that a block is at most a quarter
// larger than asked.
inline constexpr std::size_t kFineLimit = 512;
inline constexpr unsigned kFineShift = 9;  // kFineLimit == 1 << kFineShift
inline constexpr std::size_t kClasses = kFineLimit / 16 + 4 * 7;  // 512 .. 64 KiB: 7 doublings

constexpr unsigned top_bit(std::size_t n) noexcept {  // of n > 0
    return 63u - static_cast<unsigned>(__builtin_clzll(n));
}
constexpr std::size_t size_class(std::size_t bytes) noexcept {
    if (bytes <= kFineLimit) return bytes ? (bytes - 1) / 16 : 0;
    const unsigned k = top_bit(bytes - 1);  // bytes in (2^k, 2^(k+1)]
    const std::size_t quarter = ((bytes - 1 - (std::size_t(1) << k)) >> (k - 2));
    return kFineLimit / 16 + 4 * (k - kFineShift) + quarter;
}
constexpr std::size_t class_size(std::size_t c) noexcept {
    if (c < kFineLimit / 16) return 16 * (c + 1);
    const unsigned k = kFineShift + static_cast<unsigned>((c - kFineLimit / 16) / 4);
    const std::size_t quarter = (c - kFineLimit / 16) % 4;
    return (std::size_t(1) << k) + (quarter + 1) * (std::size_t(1) << (k - 2));
}
static_assert(size_class(kKeptBlockSize) == kClasses - 1 && class_size(kClasses - 1) == kKeptBlockSize);
static_assert(class_size(size_class(513)) == 640 && class_size(size_class(1024)) == 1024);

struct FreeLists {
    void* head[kClasses] = {};
    std::size_t kept = 0;  // bytes in all the lists
};
extern FreeLists freed;
}  // namespace detail

// Throws std::bad_alloc when the hook has no memory.
inline void* allocate(std::size_t bytes) {
#ifdef WEVRA_KEEP_FREED_BLOCKS
    if (bytes <= kKeptBlockSize) {
        const std::size_t c = detail::size_class(bytes);
        void* block = detail::freed.head[c];
        if (block) {
            ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));
            detail::freed.head[c] = *static_cast<void**>(block);
            detail::freed.kept -= detail::class_size(c);
        } else {
            // The whole class, so that the block can serve any size of it later.
            block = detail::hooks.allocate(detail::class_size(c));
            if (!block) throw std::bad_alloc();
        }
        ASAN_UNPOISON_MEMORY_REGION(block, bytes);
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + bytes, detail::class_size(c) - bytes);
        return block;
    }
#endif
    void* p = detail::hooks.allocate(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

// `bytes` is what was asked of allocate() for the block.
inline void deallocate(void* block, [[maybe_unused]] std::size_t bytes) noexcept {
#ifdef WEVRA_KEEP_FREED_BLOCKS
    if (bytes <= kKeptBlockSize) {
        const std::size_t c = detail::size_class(bytes);
        if (detail::freed.kept + detail::class_size(c) <= kKeptLimit) {
            *static_cast<void**>(block) = detail::freed.head[c];
            detail::freed.head[c] = block;
            detail::freed.kept += detail::class_size(c);
            ASAN_POISON_MEMORY_REGION(block, detail::class_size(c));
            return;
        }
        ASAN_UNPOISON_MEMORY_REGION(block, detail::class_size(c));  // the allocator's again
    }
#endif
    detail::hooks.deallocate(block);
}

template <class T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(core::allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { core::deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Allocator<U>&) const noexcept { return true; }
};

// Text owned by the model: UTF-8 with an explicit length.
using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

}  // namespace wevra::core
