// Memory for the document model.
//
// A document is made of many small blocks (elements, child lists, attribute
// entries, texts) and a few large ones (the child list of a long table, a
// long text), made and freed in bulk.  The core takes them from memory of
// its own, mapped from the system in chunks, so that it can give memory
// back the way the system charges least for: whole pages at a time, with
// one call for a long run of them, and without writing into them (after a
// fork, pages the two processes still share are dropped, not copied).
//
// A chunk (kChunkBytes, aligned to its size) is cut into pages of
// kPageBytes.  The blocks of one size class are handed out of a run of
// pages of their own: one page for small blocks, a few pages for blocks up
// to kLargestPooled; a run knows its blocks in use, so that the run is free
// again when the last of them is freed.  A larger block is a mapping of its
// own.  Freed memory is kept for reuse (a page that recurs starts on its own
// memory again instead of faulting its pages in afresh), and goes back by
// the rule at Heap, in steps bounded in bytes.  Where threads run the core
// in parallel (a free-threaded interpreter), blocks come from the C library
// and nothing is kept.
//
// Under AddressSanitizer the heap does for itself what the sanitizer's own
// allocator would do, on the paths every build takes: every byte not in
// use is poisoned; every block has a red zone of at least kRedZone bytes
// after it (its size class is that of the bytes asked and the red zone), so
// that a write past its end does not land in the next block of its run
// unseen; and freed blocks wait, poisoned, in a quarantine of
// Quarantine::kBytes, first in first out, before their run hands them out
// again, so that a use after free is seen although the block would be
// reused at once.  The quarantine bounds the runs its blocks keep in use
// as well as their bytes, and hands back at a span's end the blocks that
// waited through all of it.
//
// A free the heap cannot take is reported at the free, as the sanitizer
// reports one of its own blocks, and the program stops there: a block
// freed twice, or an address that is no block the heap handed out (inside
// one, never handed out, not its memory at all).
#pragma once

#include <sanitizer/asan_interface.h>  // its macros do nothing without AddressSanitizer
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define WEVRA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEVRA_ASAN 1
#endif
#endif

namespace wevra::core {

// The clock of kept memory: the system's coarse monotonic clock where it
// has one (a few nanoseconds to read, to the scheduler's tick, a few
// milliseconds), so that it can be read at every document rendered.
struct KeptClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<KeptClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
    static time_point exact_now() noexcept;
};

// The figures of the rule on kept memory (Heap), in one place: the tests
// read them from here.  The binding layer sets the span when the module is
// first executed (tests shorten it).
inline constexpr std::size_t kMiB = std::size_t(1) << 20;
inline constexpr std::size_t kKeptFloor = 16 * kMiB;
inline constexpr std::size_t kStepBytes = 8 * kMiB;
inline constexpr std::chrono::milliseconds kStepPace{4};
inline constexpr std::chrono::milliseconds kDefaultSpan{3000};
void set_kept_span(KeptClock::duration span) noexcept;

// Looks at what is kept: whether a span has ended, and a step of giving
// back when one is due.  The core looks as it makes and frees whole runs of
// pages and large blocks, and every Heap::kLookEvery blocks freed; the
// binding layer looks at every document rendered and at the interpreter's
// collections, so that a program that calls the module rarely, or goes on
// with other work, still gets the memory back in time.
void look_at_kept() noexcept;

// When the interpreter that uses the module ends, everything kept goes
// back at once, and from then on what is freed goes back as it is freed,
// until keep_freed_blocks() (the module made again).
void give_back_kept() noexcept;
void keep_freed_blocks() noexcept;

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

// Size classes: steps of kGranule bytes up to kFineLimit, then
// kClassesPerDoubling to each doubling, so that a block is at most a
// quarter larger than asked, up to kLargestKept:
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
#ifdef WEVRA_ASAN
inline constexpr std::size_t kRedZone = kGranule;
#else
inline constexpr std::size_t kRedZone = 0;
#endif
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

// Chunks, pages and runs.  A block up to kLargestPooled lives in a run of
// pages of its size class; a run holds at least eight blocks of a class
// up to kLargestShared, and one block of a larger class:
//
//   bytes of the class     pages of a run                   blocks of a run
//   16 .. 8,192            1                                4,096 .. 8
//   10,240 .. 65,536       8 blocks' worth, rounded up      12 .. 8
//   81,920 .. 2,097,152    the block's worth, rounded up    1
inline constexpr unsigned kPageShift = 16;
inline constexpr std::size_t kPageBytes = std::size_t(1) << kPageShift;
inline constexpr unsigned kChunkShift = 25;
inline constexpr std::size_t kChunkBytes = std::size_t(1) << kChunkShift;
inline constexpr std::size_t kPagesPerChunk = kChunkBytes / kPageBytes;
inline constexpr std::size_t kWordsPerChunk = kPagesPerChunk / 64;  // of a map of its pages
inline constexpr std::size_t kLargestShared = kPageBytes;
inline constexpr std::size_t kLargestPooled = std::size_t(2) << 20;
inline constexpr std::size_t kPooledClasses = size_class(kLargestPooled) + 1;

constexpr std::size_t run_pages(std::size_t c) noexcept {
    const std::size_t size = class_size(c);
    const std::size_t bytes = size <= kLargestShared ? 8 * size : size;
    return (bytes + kPageBytes - 1) / kPageBytes;
}
constexpr std::size_t run_blocks(std::size_t c) noexcept {
    return run_pages(c) * kPageBytes / class_size(c);
}
static_assert(run_pages(size_class(8192)) == 1 && run_blocks(size_class(8192)) == 8);
static_assert(run_pages(size_class(10240)) == 2 && run_blocks(size_class(10240)) == 12);
static_assert(run_pages(size_class(65536)) == 8 && run_blocks(size_class(65536)) == 8);
static_assert(run_pages(size_class(65537)) == 2 && run_blocks(size_class(65537)) == 1);
static_assert(run_pages(kPooledClasses - 1) == 32 && class_size(kPooledClasses - 1) == kLargestPooled);
static_assert(run_blocks(0) == 4096 && class_size(kPooledClasses) > kLargestPooled);

// A run's descriptor.  A chunk's head has one for each of its pages: that
// of a run's first page describes the run; the others only lead back to it.
struct Run {
    void* free;          // freed blocks, each starting with the one freed before
    char* fresh;         // blocks never handed out since the run was made, from here
    char* end;           // to here
    std::uint32_t used;  // blocks handed out and not freed
    std::uint16_t back;  // pages back to the first page of the run
    std::uint8_t cls;    // the size class
    bool full;           // every block handed out, and out of its class's list
    Run* prev;           // in its class's list of runs with blocks to hand out
    Run* next;
};
static_assert(kPagesPerChunk - 1 <= std::numeric_limits<decltype(Run::back)>::max());
static_assert(kPooledClasses - 1 <= std::numeric_limits<decltype(Run::cls)>::max());
static_assert(run_blocks(0) <= std::numeric_limits<decltype(Run::used)>::max());

// How well free pages suit a new run, best first: warm (still in memory and
// not due to go back); dirty (in memory); any.
enum Fit : unsigned { kWarm, kDirty, kAny, kFits };

// The head of a chunk, on its first page (never part of a run).  Maps of
// its pages, a bit to each: `in_run` (the head's own page counts as one),
// `dirty` (written since the chunk was mapped or the page last given back:
// it may be resident), `active` (part of a run at some time in the current
// span) and `aged` (free and dirty through the whole span before: due to go
// back).  `longest` holds the longest row of free pages of each Fit, by
// which the chunk stands in the heap's lists (Heap::by_longest).
struct Chunk {
    Chunk* prev;  // every chunk, oldest first
    Chunk* next;
    Chunk* longest_prev[kFits];
    Chunk* longest_next[kFits];
    std::uint64_t serial;  // the order in which chunks were made
    std::uint16_t longest[kFits];
    std::uint64_t in_run[kWordsPerChunk];
    std::uint64_t dirty[kWordsPerChunk];
    std::uint64_t active[kWordsPerChunk];
    std::uint64_t aged[kWordsPerChunk];
    Run runs[kPagesPerChunk];  // by page
#ifdef WEVRA_ASAN
    std::uint16_t quarantined[kPagesPerChunk];  // blocks of the run of each first page in the quarantine
#endif
};
static_assert(sizeof(Chunk) <= kPageBytes);
#ifdef WEVRA_ASAN
static_assert(run_blocks(0) <= std::numeric_limits<std::uint16_t>::max());
#endif
static_assert(kPagesPerChunk <= std::numeric_limits<std::uint16_t>::max());
// The most pages a run takes.
inline constexpr std::size_t kLongestRun = run_pages(kPooledClasses - 1);

// The system calls through which the heap maps and gives back memory (a
// test makes them fail).
struct SystemCalls {
    void* (*map)(void* at, std::size_t bytes, int prot, int flags, int fd, off_t offset);
    void* (*remap)(void* at, std::size_t bytes, std::size_t new_bytes, int flags, ...);
    int (*unmap)(void* at, std::size_t bytes);
    int (*advise)(void* at, std::size_t bytes, int advice);
};
extern SystemCalls system_calls;

// The clock of the rule: KeptClock::now(), or exact_now() when `exact`
// (the heap's `clock`, which a test replaces by one of its own).
KeptClock::time_point read_kept_clock(bool exact) noexcept;

// Where the runs of each class are, and what becomes of free memory.
//
// The rule: time is cut into spans (kDefaultSpan, 3 s).  When a span ends,
// the free pages that no run used during all of it, and the large blocks
// kept through all of it, are due to go back, unless all that is free and
// kept fits within kKeptFloor; what is due goes back in steps of at most
// kStepBytes, at most one step every kStepPace, as looks come.  So memory
// nobody uses goes back between one and two spans after its last use,
// whatever is held alongside it (a cache, a page kept for reuse), while
// memory used again within a span stays, a large page that recurs starts
// on its own memory again, and a program of small pages keeps all of its
// own.  What is due is decided anew at every span's end, whatever went on
// before, and then goes back whole: the floor is read then, so what is kept
// may end below it, but nothing becomes due while all of it fits within the
// floor.  Looks come as runs of pages and large blocks
// are made and freed, every kLookEvery blocks freed, at every document
// rendered, and at the interpreter's collections; the clock is read at
// looks, never for a block alone.
//
// Every run of a class with blocks to hand out is in the class's list;
// its head is the run the next block comes from (`current`), and the only
// run of the list that may have no block in use (so that a class that
// takes and frees one block over and over does not make and free a run
// each time).  A run whose blocks are all handed out leaves the list, and
// comes back after the head when one is freed; a run whose blocks are all
// free again, but for the head, is free pages again at once.
//
// Large blocks freed are kept, however many, in a table of their own (a
// mapping that grows as needed): they age and go back by the same rule
// and steps as pages.
//
// Pages for a run are found in constant time, however many chunks there
// are: for each Fit, the chunks stand in lists by the longest row of free
// pages they have (`by_longest`; one list for every length up to
// kLongestRun, the last for that many pages or more), and a run of n pages
// takes the first chunk of the first list from n up: the best fit, so that
// short rows fill first.  The last list, where chunks with room to spare
// stand, is kept oldest first, so that runs gather in the oldest chunks and
// the newest, nearly empty, go back whole; the others most recently changed
// first.  Keeping that order costs a walk past the older chunks of the list
// when a chunk joins it, not when a run is made: as runs are freed, about
// once for each chunk a document leaves with room, and at a span's end for
// each chunk whose warm pages changed, so that a span's end walks at most
// half the square of the chunks (some 8,000 steps for 4 GiB of them).
//
// `kept` counts the bytes of free dirty pages and of kept large blocks:
// what could go back.  `due` counts those of them that are due.  `mapped`
// counts all the address space the heap holds: chunks, large blocks in use
// and kept, the table of kept ones, and leftovers.
//
// The system may refuse to give memory back: at its limit of mappings,
// unmapping part of a mapping (the kernel merges neighbouring ones) needs
// a new one and fails.  Then the pages go back all the same (madvise splits
// nothing) and the address space waits among the `leftovers`, which every
// span's end tries to unmap again (and, once the interpreter has ended, a
// look a span after the last try).  A leftover is recorded in itself, in a
// head on its first page of the system's (which stays in memory), merged
// with a leftover next to it, so that recording one needs no memory of its
// own and never fails, however many calls the system refuses.  Memory is
// counted as given back only once it is no longer resident; what neither
// call would take back stays as it was, or waits among the leftovers with
// its pages (not `dropped`).
//
// The system may refuse to map memory: under a limit on the address space
// (`ulimit -v`) memory kept for reuse counts against it as much as memory
// in use.  Then the heap first gives back all that it keeps and that holds
// address space (kept large blocks, empty chunks, leftovers it can unmap
// now) and tries once more; only then does it fail.  From a refusal on,
// until a span passes with none (`pressed`), the address space of what is
// freed goes back at once (large blocks as they are freed, chunks as they
// empty, at a look when only empty heads are left in them), so that the
// work a program drops after a failure leaves its address space to the
// rest of the process.
struct Heap {
    // Blocks freed, at most, between looks: a program that makes and drops
    // documents within the runs it has looks as it goes.
    static constexpr std::uint32_t kLookEvery = 1024;

    Run* current[kPooledClasses] = {};
    Chunk* first = nullptr;  // every chunk, oldest first
    Chunk* last = nullptr;
    Chunk* by_longest[kFits][kLongestRun + 1] = {};  // [fit][longest row, at most kLongestRun]
    std::uint64_t chunks_made = 0;
    std::size_t kept = 0;
    std::size_t due = 0;
    std::size_t mapped = 0;
    std::uint32_t frees_to_look = kLookEvery;
    // The large blocks kept, with their age: 0 freed during the current
    // span, 1 kept through the span before, 2 due; and the one going back
    // now, from its end, with the bytes of it still mapped.
    struct Large {
        void* block;
        std::size_t bytes;  // of its mapping
        std::uint32_t age;
    };
    Large* large = nullptr;
    std::size_t large_count = 0;
    std::size_t large_capacity = 0;
    std::size_t large_table_bytes = 0;
    std::size_t large_in_use = 0;        // blocks handed out
    std::size_t large_bytes_in_use = 0;  // their mappings' bytes
    char* returning = nullptr;
    std::size_t returning_bytes = 0;
    // Address space the system would not unmap yet, each recorded at its
    // own start; `dropped` once its pages but the head's have gone back.
    struct Leftover {
        Leftover* next;
        std::size_t bytes;
        bool dropped;
    };
    Leftover* leftovers = nullptr;
    std::size_t leftover_bytes = 0;
    bool keeping = true;  // false between give_back_kept() and keep_freed_blocks()
    bool pressed = false;  // a mapping was refused lately: address space goes back at once
    bool refused = false;  // a mapping was refused during the current span
    KeptClock::duration span = kDefaultSpan;
    KeptClock::time_point span_began{};
    KeptClock::time_point next_step{};
    KeptClock::time_point (*clock)(bool exact) noexcept = read_kept_clock;
#ifdef WEVRA_ASAN
    // Freed blocks waiting to go back to their runs, oldest first.  A block
    // there keeps its whole run in use, so the runs are bounded as well as
    // the blocks' bytes: at a chunk's worth, eight times the blocks' bound,
    // which the blocks of a document freed together, packed in their runs,
    // come nowhere near, but one block freed in each of thousands of runs
    // would pass many times over.  The blocks that were there when a span
    // began and still are when it ends (`older`, the oldest) go back then.
    struct Quarantine {
        static constexpr std::size_t kBytes = 4 * kMiB;
        static constexpr std::size_t kRunBytes = kChunkBytes;
        static constexpr std::size_t kSlots = std::size_t(1) << 16;
        void* blocks[kSlots];
        std::size_t first;
        std::size_t count;
        std::size_t bytes;
        std::size_t run_bytes;  // of the runs with a block here
        std::size_t older;
    };
    Quarantine quarantined = {};
    bool draining = false;  // the quarantine at a span's end: a look meanwhile ends no span
    // The large blocks in use, each recorded in the last bytes of its red
    // zone, newest first: a free of anything else is reported.
    struct LiveLarge {
        LiveLarge* next;
        void* block;
    };
    LiveLarge* live_large = nullptr;
#endif

    constexpr Heap() noexcept;

    static Run* run_of(void* block) noexcept {
        const auto at = reinterpret_cast<std::uintptr_t>(block);
        auto* chunk = reinterpret_cast<Chunk*>(at & ~(kChunkBytes - 1));
        Run* page = &chunk->runs[(at & (kChunkBytes - 1)) >> kPageShift];
        return page - page->back;
    }

    // A block of a run handed back to it.
    void release(void* block) noexcept;
#ifdef WEVRA_ASAN
    void quarantine(void* block) noexcept;
    void release_oldest() noexcept;
    // The run of a small block freed, or a report of a bad free: the block
    // is checked before anything of it is read.  A large block freed leaves
    // the record of those in use, or is reported.
    Run* checked_run(void* block) noexcept;
    void forget_large(void* block) noexcept;
#endif
    // The slow ways of allocate() and deallocate(): the head of the class
    // has no block to hand out; a freed block was the last in use of its
    // run, or the first freed of a full run.  Then blocks of their own.
    void* take_slowly(std::size_t c);
    void freed_slowly(Run* run) noexcept;
    void* take_large(std::size_t bytes);
    void free_large(void* block, std::size_t bytes) noexcept;

    // A look at `now`; look() reads the clock.
    void look(KeptClock::time_point now) noexcept;
    void look() noexcept { look(clock(false)); }
    void give_back_all() noexcept;
    std::size_t blocks_in_use() const noexcept;
    // The first of the invariants (the maps, the lists, the counts agree)
    // that does not hold, or nullptr; `deep` follows every free list too.
    const char* broken(bool deep) const noexcept;

private:
    // Runs: made on free pages (those in memory first), freed, and linked
    // in their class's list.
    Run* make_run(std::size_t c);
    bool find_pages(std::size_t n, Chunk*& chunk, std::size_t& at) const noexcept;
    void free_run(Run* run) noexcept;
    void push_front(std::size_t c, Run* run) noexcept;
    void push_second(std::size_t c, Run* run) noexcept;
    void unlink(std::size_t c, Run* run) noexcept;
    // Chunks: made, their longest rows and place in `by_longest` brought up to
    // date, and unmapped.
    Chunk* add_chunk() noexcept;
    char* map(std::size_t bytes, char* at) noexcept;
    char* map_chunk() noexcept;
    void refresh(Chunk* chunk) noexcept;
    void unlink_longest(Chunk* chunk, unsigned fit) noexcept;
    void remove_chunk(Chunk* chunk) noexcept;
    void remove_empty_chunks(bool all, bool dirty) noexcept;
    // Large blocks kept.
    bool grow_large() noexcept;
    // Whether freed large blocks and empty chunks are kept for reuse now,
    // rather than going back at once.
    bool holding() const noexcept { return keeping && !pressed; }
    // A mapping refused: all that is kept and holds address space goes
    // back; true when some did, so that the mapping is worth trying again.
    bool make_room() noexcept;
    // Giving back, with the system's refusals handled: what it will not
    // take back yet waits among the leftovers, or stays as it was.
    bool unmap(char* at, std::size_t bytes) noexcept;
    bool give_back(char* at, std::size_t bytes) noexcept;
    void leave(char* at, std::size_t bytes, bool dropped) noexcept;
    void unmap_leftovers() noexcept;
    // A span ends at `now`: what is due is decided.  A step.
    void turn(KeptClock::time_point now) noexcept;
    void step() noexcept;
    void free_empty_heads() noexcept;
};
// The head of a class without runs: no block to hand out.
inline constinit Run no_run{};
constexpr Heap::Heap() noexcept {
    for (Run*& head : current) head = &no_run;
}
extern Heap heap;

#ifdef WEVRA_ASAN
// Whether a small block is in use, in the last word of its slot, which is
// always in its red zone: set when the block is handed out and when it is
// freed, so that a free can tell at once a block freed before from one in
// use.  (The blocks of a run from `fresh` on were never handed out, and
// hold whatever their pages held before.)
inline constexpr std::uint64_t kBlockInUse = 0x1a11'0c8e'db10'c0aa;
inline constexpr std::uint64_t kBlockFreed = 0xf4ee'db10'c0ff'00dd;
inline std::uint64_t* state_word(void* block, std::size_t size) noexcept {
    return reinterpret_cast<std::uint64_t*>(static_cast<char*>(block) + size) - 1;
}
inline std::uint64_t block_state(void* block, std::size_t size) noexcept {
    std::uint64_t* word = state_word(block, size);
    ASAN_UNPOISON_MEMORY_REGION(word, sizeof *word);
    const std::uint64_t state = *word;
    ASAN_POISON_MEMORY_REGION(word, sizeof *word);
    return state;
}
inline void set_block_state(void* block, std::size_t size, std::uint64_t state) noexcept {
    std::uint64_t* word = state_word(block, size);
    ASAN_UNPOISON_MEMORY_REGION(word, sizeof *word);
    *word = state;
    ASAN_POISON_MEMORY_REGION(word, sizeof *word);
}
static_assert(kRedZone >= sizeof(std::uint64_t) && class_size(0) >= sizeof(void*) + sizeof(std::uint64_t));
#endif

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
        void* block = detail::take_from(detail::heap.current[c], size);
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
        detail::heap.quarantine(block);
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

// Text owned by the model: UTF-8 with an explicit length.
using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

}  // namespace wevra::core
