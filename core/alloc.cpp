#include "alloc.hpp"

#include <algorithm>
#include <cstdlib>

#include "check.hpp"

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
    push(block, c, size);
    look();
}

void FreeLists::look() noexcept {
    WEVRA_CHECK(kept_older <= kept && kept <= taken);
    room = kLookEvery;
    const KeptClock::time_point now = KeptClock::now();
    if (now - span_began < span) return;
    // The span has ended: what is older has gone unused through all of it.
    if (!kept_older) {
        turn(now);
        return;
    }
    if (!giving_back) {
        if (kept <= kKeptFloor) return;  // within the floor nothing ages
        giving_back = true;
    }
    if (now >= next_step) give_back_older(now);
}

void FreeLists::turn(KeptClock::time_point now) noexcept {
    check();
    std::copy(lists, lists + kClasses, older);
    std::fill(lists, lists + kClasses, nullptr);
    kept_older = kept;
    span_began = now;
    next_class = kClasses;
}

void FreeLists::give_back_older(KeptClock::time_point now) noexcept {
    // Blocks are only taken from `older` meanwhile, never added, so one
    // pass down the classes meets every one of them.
    const KeptClock::time_point stop = now + kStepTime;
    std::size_t given = 0;
    while (kept_older) {
        while (!older[next_class - 1]) {
            --next_class;
            WEVRA_CHECK(next_class > 0);  // kept_older counts blocks that are there
        }
        const std::size_t size = class_size(next_class - 1);
        void* block = pop(older[next_class - 1]);
        kept -= size;
        kept_older -= size;
        give_back(block, size);
        if (++given % kStepBlocks == 0 && KeptClock::now() >= stop) break;
    }
    const KeptClock::time_point end = KeptClock::now();
    next_step = end + kStepPace;
    if (!kept_older) {
        giving_back = false;
        turn(end);
    }
}

void FreeLists::give_back(void* block, std::size_t size) noexcept {
    ASAN_UNPOISON_MEMORY_REGION(block, size);  // the allocator's again
    hooks.deallocate(block);
    taken -= size;
}

void FreeLists::give_back_all() noexcept {
    for (void** heads : {lists, older}) {
        for (std::size_t c = 0; c < kClasses; ++c) {
            while (heads[c]) give_back(pop(heads[c]), class_size(c));
        }
    }
    kept = kept_older = 0;
    giving_back = false;
}

void FreeLists::check() const noexcept {
#if !defined(NDEBUG) || defined(WEVRA_SANITIZE)
    WEVRA_CHECK(kept_older <= kept && kept <= taken);
    std::size_t counted[2] = {};
    for (int age = 0; age < 2; ++age) {
        void* const* heads = age ? older : lists;
        for (std::size_t c = 0; c < kClasses; ++c) {
            for (void* block = heads[c]; block;) {
                counted[age] += class_size(c);
                ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));
                void* next = *static_cast<void**>(block);
                ASAN_POISON_MEMORY_REGION(block, sizeof(void*));
                block = next;
            }
        }
    }
    WEVRA_CHECK(counted[1] == kept_older && counted[0] + counted[1] == kept);
#endif
}
#endif
}  // namespace detail

void set_memory_hooks(MemoryHooks hooks) noexcept { detail::hooks = hooks; }

#ifdef WEVRA_KEEP_FREED_BLOCKS
void set_kept_span(KeptClock::duration span) noexcept { detail::freed.span = span; }

void look_at_kept() noexcept {
    if (detail::freed.keeping) detail::freed.look();
}

void give_back_kept() noexcept {
    detail::FreeLists& f = detail::freed;
    f.give_back_all();
    f.keeping = false;
    f.room = 0;  // every block freed takes the slow way, which gives it back
}

void forget_kept() noexcept {
    detail::FreeLists& f = detail::freed;
    const std::size_t in_use = f.taken - f.kept;  // still counted, should any come back
    const KeptClock::duration span = f.span;
    f = detail::FreeLists{};
    f.taken = in_use;
    f.span = span;
    f.keeping = false;
    f.room = 0;
}

void keep_freed_blocks() noexcept {
    detail::FreeLists& f = detail::freed;
    if (f.keeping) return;
    f.keeping = true;
    f.room = detail::FreeLists::kLookEvery;
    f.span_began = KeptClock::now();
}
#else
void set_kept_span(KeptClock::duration) noexcept {}
void look_at_kept() noexcept {}
void give_back_kept() noexcept {}
void forget_kept() noexcept {}
void keep_freed_blocks() noexcept {}
#endif

}  // namespace wevra::core
