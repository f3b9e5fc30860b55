#include "alloc.hpp"

#include <algorithm>
#include <cstdlib>

namespace wevra::core {

namespace detail {
MemoryHooks hooks = {std::malloc, std::free};
#ifdef WEVRA_KEEP_FREED_BLOCKS
FreeLists freed;

void FreeLists::free_slowly(void* block, std::size_t c, std::size_t size) noexcept {
    if (!keeping) {
        give_back(block, size);
        return;
    }
    // The most in use since the last look was when the fewest were kept.
    peak = std::max(peak, taken - least_kept);
    const std::size_t live = taken - kept - size;  // this block no longer counts
    // Work is memory used again: what was freed since the last look (this
    // block too), less what the bytes in use fell by, so that the end of a
    // large document being freed is no work.
    const std::size_t freed_now = room_given - room + size;
    const std::size_t fell = last_live > live ? last_live - live : 0;
    if (freed_now > fell) work += freed_now - fell;
    last_live = live;
    if (live < low) {
        low = peak = live;
    } else {
        const std::size_t rise = peak - low;
        if (rise >= kSmallestDocument) {
            // Most of what a document took is back: it is done.
            if (live - low < rise / 4) {
                low = live;
                document_ended(rise);
            }
        } else if (work >= kQuietWork) {
            // Work that never needed much: as one small document, from
            // the bytes in use now (which may have crept up meanwhile).
            low = live;
            document_ended(rise);
        }
    }
    const std::size_t rise = peak - low;
    if (kept + size > limit) limit = std::max(limit, rise + rise / 4);
    if (kept + size <= limit)
        push(block, c, size);
    else
        give_back(block, size);
    least_kept = kept;
    room = room_given = std::min(kLookEvery, limit - kept);
}

void FreeLists::document_ended(std::size_t size) noexcept {
    std::copy_backward(sizes, sizes + kDocuments - 1, sizes + kDocuments);
    sizes[0] = size;
    const std::size_t largest = *std::max_element(sizes, sizes + kDocuments);
    limit = std::max(kKeptFloor, largest + largest / 4);
    peak = low;
    work = 0;
    if (kept > limit) give_back_all();
}

void FreeLists::give_back(void* block, std::size_t size) noexcept {
    ASAN_UNPOISON_MEMORY_REGION(block, size);  // the allocator's again
    hooks.deallocate(block);
    taken -= size;
}

void FreeLists::give_back_all() noexcept {
    for (std::size_t c = 0; c < kClasses; ++c) {
        while (void* block = lists[c]) {
            ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));
            lists[c] = *static_cast<void**>(block);
            give_back(block, class_size(c));
        }
    }
    kept = least_kept = 0;
}
#endif
}  // namespace detail

void set_memory_hooks(MemoryHooks hooks) noexcept { detail::hooks = hooks; }

#ifdef WEVRA_KEEP_FREED_BLOCKS
void give_back_kept() noexcept {
    detail::FreeLists& f = detail::freed;
    f.give_back_all();
    f.keeping = false;
    f.room = f.room_given = 0;  // every block freed takes the slow way, which gives it back
}

void forget_kept() noexcept {
    detail::FreeLists& f = detail::freed;
    const std::size_t in_use = f.taken - f.kept;  // still counted, should any come back
    f = detail::FreeLists{};
    f.taken = in_use;
    f.keeping = false;
    f.room = f.room_given = 0;
}

void keep_freed_blocks() noexcept {
    detail::FreeLists& f = detail::freed;
    if (f.keeping) return;
    const std::size_t taken = f.taken;
    f = detail::FreeLists{};
    f.taken = f.low = f.peak = f.last_live = taken;  // in use, from before
}
#else
void give_back_kept() noexcept {}
void forget_kept() noexcept {}
void keep_freed_blocks() noexcept {}
#endif

}  // namespace wevra::core
