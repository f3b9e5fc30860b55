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
// would fault its pages in again.  How much is kept follows the documents:
// up to a quarter more than the most memory the largest of the last few
// documents held at once, and never less than kKeptFloor.  When documents
// get smaller, what is kept beyond that goes back, so that a process that
// built one huge page once does not hold its memory for ever.  Where
// threads run the core in parallel (a free-threaded interpreter), nothing
// is kept.  Under AddressSanitizer a kept block is poisoned until it is
// handed out again, and the bytes of its size class past what was asked
// stay poisoned, so that a use after free or past the end is seen on the
// paths every build takes.
#pragma once

#include <sanitizer/asan_interface.h>  // its macros do nothing without AddressSanitizer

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

#if !defined(WEVRA_FREE_THREADED)
#define WEVRA_KEEP_FREED_BLOCKS 1
#endif

inline constexpr std::size_t kKeptFloor = std::size_t(16) << 20;  // bytes
// A rise and fall of the memory in use smaller than this is no document.
inline constexpr std::size_t kSmallestDocument = std::size_t(64) << 10;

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

// The kept blocks, and the bytes in use, by which the documents are told
// apart: a document is a rise of the bytes in use from a low and their
// fall back to near it.
//
// Every byte taken from the hooks is in use or kept: taken = in use + kept,
// at all times (allocate() adds to `taken` what it takes from the hooks,
// give_back() takes off what goes back; a block moves between in use and
// kept as it is freed and taken again).  So the bytes in use are never
// counted as blocks come and go: free_slowly() tells them as taken - kept.
// It looks only now and then, as blocks are freed (every kLookEvery bytes
// freed); between looks, taking a block notes the fewest kept, which tells
// the most in use.
//
// The limit on what is kept rises only in free_slowly(), when a freed
// block would not fit below it: to a quarter more than the document in
// progress has needed so far.  It falls only when a document ends (or a
// stretch of small ones counts as one): to a quarter more than the largest
// of the last kDocuments, never below kKeptFloor; everything kept goes
// back when that is less than is kept.
//
// Small documents (a rise below kSmallestDocument: one element, an htmx
// partial) end no document on their own, so the work between looks is
// counted too: kQuietWork bytes freed and taken again, during which the
// bytes in use never rose by a document's worth, count as one document of
// that rise.  So after a large document, a bounded amount of small work
// (kDocuments times kQuietWork) ages it out, and what was kept for it goes
// back.
struct FreeLists {
    void* lists[kClasses] = {};  // the last kept block of each size; each starts with the one before
    std::size_t kept = 0;        // bytes in all the lists
    std::size_t least_kept = 0;  // the fewest since the last look
    std::size_t taken = 0;       // bytes from the hooks not given back: in use, or kept
    // A freed block is kept at once while it fits in `room`: what is left
    // of kLookEvery bytes freed since the last look, and never more than
    // the limit allows (as it was then: blocks taken since only add to
    // what it allows).  Past that it takes the slow way, which looks.
    static constexpr std::size_t kLookEvery = kSmallestDocument / 8;
    std::size_t room = kLookEvery;
    std::size_t room_given = kLookEvery;  // `room` at the last look
    static constexpr std::size_t kQuietWork = std::size_t(256) << 10;
    std::size_t work = 0;  // bytes used again since the last document ended
    std::size_t last_live = 0;  // the bytes in use at the last look
    std::size_t low = 0;   // the fewest bytes in use since the last document ended
    std::size_t peak = 0;  // the most seen since
    std::size_t limit = kKeptFloor;  // the most bytes kept now
    bool keeping = true;             // false between give_back_kept() and keep_freed_blocks()
    static constexpr std::size_t kDocuments = 3;
    std::size_t sizes[kDocuments] = {};  // of the last documents at their largest, the latest first

    void push(void* block, std::size_t c, std::size_t size) noexcept {
        *static_cast<void**>(block) = lists[c];
        lists[c] = block;
        kept += size;
        ASAN_POISON_MEMORY_REGION(block, size);
    }
    // A block freed the slow way: looks at the bytes in use (has a
    // document ended?), then keeps the block within the limit, or a
    // quarter more than this document took at its largest, or gives it
    // back.
    void free_slowly(void* block, std::size_t c, std::size_t size) noexcept;
    // Gives `block` of `size` bytes back to the hooks; every kept block.
    void give_back(void* block, std::size_t size) noexcept;
    void give_back_all() noexcept;
    // A document ended (or a stretch of small ones): how much to keep from
    // now on; when that is less than is kept, every kept block goes back
    // (the next documents keep theirs again), so that the allocator can
    // give the memory back whole.
    void document_ended(std::size_t size) noexcept;
};
extern FreeLists freed;
}  // namespace detail

// Throws std::bad_alloc when the hook has no memory.
inline void* allocate(std::size_t bytes) {
#ifdef WEVRA_KEEP_FREED_BLOCKS
    if (bytes <= kLargestKept) {
        detail::FreeLists& f = detail::freed;
        const std::size_t c = detail::size_class(bytes), size = detail::class_size(c);
        void* block = f.lists[c];
        if (block) {
            ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));
            f.lists[c] = *static_cast<void**>(block);
            f.kept -= size;
            if (f.kept < f.least_kept) f.least_kept = f.kept;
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
