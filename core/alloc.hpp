// Memory for the document model.
//
// A document is made of many small blocks (elements, child lists, attribute
// entries, texts) and a few large ones (the child list of a long table, a
// long text), made and freed in bulk.  The core takes them from memory of
// its own, mapped from the system in chunks, so that it can give memory
// back the way the system charges least for, and keep it for reuse
// meanwhile.  Its parts, each of which reads alone:
//
//   alloc_system   the system's calls: mappings made, given back, and what
//                  the system refuses (leftovers)
//   alloc_heap     size classes, runs of pages, chunks and large blocks
//   alloc_rule     when kept memory goes back, in steps; room made when the
//                  system refuses a mapping
//   alloc_checks   the heap's invariants, and under AddressSanitizer red
//                  zones, a quarantine and checked frees
//
// This header holds what the rest of the core calls, and the path of a
// block, inline.  Where threads run the core in parallel (a free-threaded
// interpreter), blocks come from the C library and nothing is kept.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "alloc_heap.hpp"

namespace wevra::core {

void set_kept_span(KeptClock::duration span) noexcept;

// Looks at what is kept: whether a span has ended, and a step of giving
// back when one is due.  The core looks as it makes and frees whole runs of
// pages and large blocks, and every Heap::kLookEvery blocks freed; the
// binding layer looks at every document rendered and at the interpreter's
// collections, so that a program that calls the module rarely, or goes on
// with other work, still gets the memory back in time.
void look_at_kept() noexcept;

// A look, then everything due goes back at once rather than in steps: at
// the end of a full collection of the interpreter.  The program asked for
// it (gc.collect()), or its objects piled up so that the collector walks
// them all; either way the call costs in proportion to the program's
// memory already, and a program that drops its work after a MemoryError
// and collects has the address space back when the collection returns.
void give_back_due() noexcept;

// When the interpreter that uses the module ends, everything kept goes
// back at once, and from then on what is freed goes back as it is freed,
// until keep_freed_blocks() (the module made again).
void give_back_kept() noexcept;
void keep_freed_blocks() noexcept;

// Memory that a call of the module asked of the interpreter was refused: what
// the module keeps makes room for it as for a mapping of its own, until
// `bytes` of address space have come back.  True when some has: asking
// again is worth it, as the interpreter may need less than `bytes` (what
// is left under a limit, or free at the top of the C library's heap, makes
// up the rest), and the caller asks again until it gets the memory or this
// is false.  False when nothing came back: then, as when a mapping of its
// own finds no room, what is freed from then on is due at once.
bool make_room_for(std::size_t bytes) noexcept;

#if !defined(WEVRA_FREE_THREADED)
#define WEVRA_KEEP_FREED_BLOCKS 1
inline constexpr bool kKeepsFreedBlocks = true;
// The blocks handed out and not freed (those waiting in the sanitizer's
// quarantine count as freed): the count that leak checks compare.  It costs
// nothing on the path of a block: the runs count their blocks anyway, and
// are summed when asked.
std::size_t blocks_in_use() noexcept;
#else
inline constexpr bool kKeepsFreedBlocks = false;
#endif

namespace detail {

// A block handed out of `run` (whose class is `size` bytes), or nullptr.
inline void* take_from(Run* run, std::size_t size) noexcept {
    void* block = run->free;
    if (block) {
        ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));
        run->free = *static_cast<void**>(block);
        ASAN_POISON_MEMORY_REGION(block, sizeof(void*));
    } else if (run->fresh != run->end) {
        block = run->fresh;
        run->fresh += size;
    } else {
        return nullptr;
    }
    ++run->used;
    return block;
}

inline void Heap::release(void* block) noexcept {
    Run* run = run_of(block);
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));  // the link: the block may be smaller
    *static_cast<void**>(block) = run->free;
    run->free = block;
    ASAN_POISON_MEMORY_REGION(block, class_size(run->cls));
    if (--run->used == 0 || run->full) freed_slowly(run);
    if (--frees_to_look == 0) look();
}
}  // namespace detail

// Throws std::bad_alloc when the system has no memory.
inline void* allocate(std::size_t bytes) {
#ifdef WEVRA_KEEP_FREED_BLOCKS
    if (bytes <= detail::kLargestPooled - detail::kRedZone) {
        const std::size_t c = detail::size_class(bytes + detail::kRedZone), size = detail::class_size(c);
        void* block = detail::take_from(detail::heap.heads[c], size);
        if (!block) block = detail::heap.take_slowly(c);
#ifdef WEVRA_ASAN
        detail::set_block_state(block, size, detail::kBlockInUse);
#endif
        ASAN_UNPOISON_MEMORY_REGION(block, bytes);
        return block;
    }
    return detail::heap.take_large(bytes);
#else
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
#endif
}

// `bytes` is what was asked of allocate() for the block.
inline void deallocate(void* block, [[maybe_unused]] std::size_t bytes) noexcept {
#ifdef WEVRA_KEEP_FREED_BLOCKS
    if (bytes <= detail::kLargestPooled - detail::kRedZone) {
#ifdef WEVRA_ASAN
        detail::heap.quarantine_block(block, bytes);
#else
        detail::heap.release(block);
#endif
        return;
    }
    detail::heap.free_large(block, bytes);
#else
    std::free(block);
#endif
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

}  // namespace wevra::core
