// Memory for the document model.
//
// A document is made of many small blocks (elements, child lists, attribute
// entries, texts) and a few large ones (the child list of a long table),
// made and freed in bulk.  The core takes them from one pair of hooks,
// which the binding layer points at the interpreter's small-object
// allocator (much faster than malloc for such blocks); by default they are
// malloc and free.  The hooks must be set before the core allocates
// anything and never changed afterwards.
//
// Freed blocks are kept for reuse, in one list per size class: the
// interpreter's allocator returns emptied arenas to the system, and the C
// library maps large blocks afresh, so without the lists every document
// would fault its pages in again.  How long a block is kept follows its
// use over time (the rule is stated at FreeLists).  Where threads run the
// core in parallel (a free-threaded interpreter), nothing is kept.  Under
// AddressSanitizer a kept block is poisoned until it is handed out again,
// and the bytes of its size class past what was asked stay poisoned, so
// that a use after free or past the end is seen on the paths every build
// takes.
#pragma once

#include <sanitizer/asan_interface.h>  // its macros do nothing without AddressSanitizer

#include <chrono>
#include <cstddef>
#include <new>
#include <string>

namespace wevra::core {

struct MemoryHooks {
    void* (*allocate)(std::size_t bytes);  // nullptr when out of memory
    void (*deallocate)(void* block);
};

void set_memory_hooks(MemoryHooks hooks) noexcept;

// The memory the hooks gave belongs to the interpreter that set them: when
// it ends, every kept block goes back (give_back_kept), and none is kept
// until keep_freed_blocks() (blocks still in use then are given back as
// they are freed).  An interpreter that ended without freeing the module's
// objects leaves blocks the next one must not give to its own allocator:
// forget_kept() drops them unseen.
void give_back_kept() noexcept;
void forget_kept() noexcept;
void keep_freed_blocks() noexcept;

// Looks at what is kept, as the core does itself every kLookEvery bytes
// freed: for a program that goes on with other work and frees nothing of
// the module's, whatever runs now and then (the interpreter's collector)
// calls this, so that what is kept still goes back in time.
void look_at_kept() noexcept;

#if !defined(WEVRA_FREE_THREADED)
#define WEVRA_KEEP_FREED_BLOCKS 1
inline constexpr bool kKeepsFreedBlocks = true;
#else
inline constexpr bool kKeepsFreedBlocks = false;
#endif

using KeptClock = std::chrono::steady_clock;

// The figures of the rule on kept memory (FreeLists).  The binding layer
// sets the span when the module is first executed (tests shorten it).
inline constexpr std::size_t kKeptFloor = std::size_t(16) << 20;  // bytes
inline constexpr KeptClock::duration kDefaultSpan = std::chrono::seconds(3);
void set_kept_span(KeptClock::duration span) noexcept;

namespace detail {
extern MemoryHooks hooks;

// Size classes: steps of kGranule bytes up to kFineLimit (the interpreter's
// small blocks), then kClassesPerDoubling to each doubling, so that a block
// is at most a quarter larger than asked, up to kLargestKept:
//
//   bytes asked              class   bytes of the class
//   1 .. 16                      0       16
//   17 .. 32                     1       32
//   ...                        ...      ...
//   497 .. 512                  31      512
//   513 .. 640                  32      640   (512 and a quarter)
//   641 .. 768                  33      768
//   769 .. 896                  34      896
//   897 .. 1,024                35    1,024
//   1,025 .. 1,280              36    1,280   (1,024 and a quarter)
//   ...                        ...      ...
//   2^36 - 2^33 + 1 .. 2^36    139     2^36   (kLargestKept)
//
// A larger block is neither kept nor rounded up.
inline constexpr std::size_t kGranule = 16;
inline constexpr unsigned kFineShift = 9;
inline constexpr std::size_t kFineLimit = std::size_t(1) << kFineShift;
inline constexpr std::size_t kFineClasses = kFineLimit / kGranule;
inline constexpr unsigned kQuarterShift = 2;
inline constexpr std::size_t kClassesPerDoubling = std::size_t(1) << kQuarterShift;
inline constexpr unsigned kLargestShift = 36;
inline constexpr std::size_t kClasses = kFineClasses + kClassesPerDoubling * (kLargestShift - kFineShift);

constexpr unsigned top_bit(std::size_t n) noexcept {  // of n > 0
    return 63u - static_cast<unsigned>(__builtin_clzll(n));
}
constexpr std::size_t size_class(std::size_t bytes) noexcept {
    if (bytes <= kFineLimit) return bytes ? (bytes - 1) / kGranule : 0;
    const unsigned k = top_bit(bytes - 1);  // bytes in (2^k, 2^(k+1)]
    const std::size_t step = (bytes - 1 - (std::size_t(1) << k)) >> (k - kQuarterShift);
    // The class of the doubling in 32 bits: this runs for every block taken
    // and freed, and the narrower form folds into one address computation.
    return kFineClasses + unsigned(kClassesPerDoubling) * (k - kFineShift) + step;
}
constexpr std::size_t class_size(std::size_t c) noexcept {
    if (c < kFineClasses) return kGranule * (c + 1);
    const unsigned k = kFineShift + static_cast<unsigned>((c - kFineClasses) / kClassesPerDoubling);
    const std::size_t step = (c - kFineClasses) % kClassesPerDoubling;
    return (std::size_t(1) << k) + (step + 1) * (std::size_t(1) << (k - kQuarterShift));
}
}  // namespace detail

inline constexpr std::size_t kLargestKept = std::size_t(1) << detail::kLargestShift;

namespace detail {
// The rows of the table above.
static_assert(size_class(1) == 0 && size_class(16) == 0 && size_class(17) == 1 && class_size(1) == 32);
static_assert(size_class(512) == 31 && class_size(31) == 512);
static_assert(size_class(513) == 32 && class_size(32) == 640 && size_class(640) == 32);
static_assert(size_class(1024) == 35 && class_size(35) == 1024 && class_size(36) == 1280);
static_assert(kClasses == 140 && size_class(kLargestKept) == kClasses - 1 &&
              class_size(kClasses - 1) == kLargestKept &&
              size_class(kLargestKept - (kLargestKept >> 3) + 1) == kClasses - 1);

// The kept blocks, and when they go back.
//
// The rule: time is cut into spans (kDefaultSpan, 3 s).  When a span ends,
// the blocks that were kept through all of it without being taken again
// go back to the hooks, unless all that is kept fits within kKeptFloor;
// the blocks kept during it are then kept through the next.  So a block
// nobody uses goes back between one and two spans after it was freed,
// whatever is held alongside it (a cache, a page kept for reuse), while
// memory used again within a span stays, and a large page that recurs
// starts on its own memory again.  Going back is spread over steps of at
// most kStepTime, one step at most every kStepPace, so that no call pays
// for much of it; and all of what aged goes back, because the allocator
// behind the hooks returns memory to the system only where a whole arena
// or the top of its heap is free, so that a part kept of a large page
// would hold on to all of it.
//
// Two lists per size class carry the ages: `lists` has the blocks kept
// during the latest span, `older` those kept through the whole span
// before.  A block is taken from `lists` first, so that `older` holds only
// what nobody used; when a span ends (seen at a look), what is left in
// `older` goes back, and then the latest become the older: the span turns.
//
// Every byte taken from the hooks is in use or kept: taken = in use + kept,
// at all times (allocate() adds to `taken` what it takes from the hooks,
// give_back() takes off what goes back; a block moves between in use and
// kept as it is freed and taken again).  `kept_older` is the part of
// `kept` in `older`.  The clock is read at looks (every kLookEvery bytes
// freed, and whenever look_at_kept() is called), never for a block alone.
struct FreeLists {
    void* lists[kClasses] = {};  // the last kept block of each size; each starts with the one before
    void* older[kClasses] = {};  // the same, for blocks kept through the whole span before
    std::size_t kept = 0;        // bytes in both
    std::size_t kept_older = 0;  // bytes in `older`
    std::size_t taken = 0;       // bytes from the hooks not given back: in use, or kept
    // A freed block is kept at once while it fits in `room`, what is left
    // of kLookEvery bytes freed since the last look; past that it takes
    // the slow way, which looks.  0 while not keeping: every block freed
    // then takes the slow way, which gives it back.
    static constexpr std::size_t kLookEvery = std::size_t(64) << 10;
    std::size_t room = kLookEvery;
    bool keeping = true;  // false between give_back_kept() and keep_freed_blocks()
    // Going back: whether `older` is being given back, from which class on
    // (downwards: the largest blocks first), and the earliest time of the
    // next step.
    static constexpr KeptClock::duration kStepTime = std::chrono::milliseconds(1);
    static constexpr KeptClock::duration kStepPace = std::chrono::milliseconds(4);
    static constexpr std::size_t kStepBlocks = 64;  // given back between looks at the clock in a step
    bool giving_back = false;
    std::size_t next_class = kClasses;
    KeptClock::time_point next_step{};
    KeptClock::duration span = kDefaultSpan;
    KeptClock::time_point span_began{};

    void push(void* block, std::size_t c, std::size_t size) noexcept {
        *static_cast<void**>(block) = lists[c];
        lists[c] = block;
        kept += size;
        ASAN_POISON_MEMORY_REGION(block, size);
    }
    static void* pop(void*& list) noexcept {
        void* block = list;
        ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));
        list = *static_cast<void**>(block);
        return block;
    }
    // A block freed the slow way: kept (or given back, while not keeping),
    // then a look.
    void free_slowly(void* block, std::size_t c, std::size_t size) noexcept;

    // A look, in three steps: the clock is read, once; whether a span has
    // ended, and what that calls for, is decided; at most one step gives
    // back what aged.
    void look() noexcept;
    // The span turns at `now`: the latest blocks become the older ones.
    void turn(KeptClock::time_point now) noexcept;
    // One step from `now`: older blocks go back, the largest first, for at
    // most kStepTime; when none is left, the span turns.
    void give_back_older(KeptClock::time_point now) noexcept;
    // Gives `block` of `size` bytes back to the hooks; every kept block.
    void give_back(void* block, std::size_t size) noexcept;
    void give_back_all() noexcept;
    // Debug and sanitizer builds: the bytes of the lists are what is
    // counted, and every older list is empty when nothing is counted there.
    void check() const noexcept;
};
extern FreeLists freed;
}  // namespace detail

// Throws std::bad_alloc when the hook has no memory.
inline void* allocate(std::size_t bytes) {
#ifdef WEVRA_KEEP_FREED_BLOCKS
    if (bytes <= kLargestKept) {
        detail::FreeLists& f = detail::freed;
        const std::size_t c = detail::size_class(bytes), size = detail::class_size(c);
        void* block;
        if (f.lists[c]) {
            block = f.pop(f.lists[c]);
            f.kept -= size;
        } else if (f.older[c]) {
            block = f.pop(f.older[c]);
            f.kept -= size;
            f.kept_older -= size;
        } else {
            // The whole class, so that the block can serve any size of it later.
            block = detail::hooks.allocate(size);
            if (!block) throw std::bad_alloc();
            f.taken += size;
        }
        ASAN_UNPOISON_MEMORY_REGION(block, bytes);
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + bytes, size - bytes);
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
    if (bytes <= kLargestKept) {
        detail::FreeLists& f = detail::freed;
        const std::size_t c = detail::size_class(bytes), size = detail::class_size(c);
        if (size < f.room) {
            f.room -= size;
            f.push(block, c, size);
        } else {
            f.free_slowly(block, c, size);
        }
        return;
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
