// The heap: size classes, runs of pages, chunks and large blocks.
//
// A chunk (kChunkBytes, aligned to its size) is cut into pages of
// kPageBytes.  The blocks of one size class are handed out of a run of
// pages of their own: one page for small blocks, a few pages for blocks up
// to kLargestPooled; a run knows its blocks in use, so that the run is free
// again when the last of them is freed.  A larger block is a mapping of its
// own.  Freed pages and large blocks are kept for reuse, and go back by the
// rule (alloc_rule.hpp); mappings come from and go back to the system
// through its layer (alloc_system.hpp).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "alloc_checks.hpp"
#include "alloc_rule.hpp"
#include "alloc_system.hpp"

namespace wevra::core {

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
// The most pages a run takes.
inline constexpr std::size_t kLongestRun = run_pages(kPooledClasses - 1);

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

// A map of a chunk's pages, a bit to each.
using PageMap = std::uint64_t[kWordsPerChunk];

// The head of a chunk, on its first page (never part of a run).  Maps of
// its pages: `in_run` (the head's own page counts as one), `dirty` (written
// since the chunk was mapped or the page last given back: it may be
// resident), `active` (part of a run at some time in the current span) and
// `due` (free and dirty, and due to go back).  `longest` holds the longest
// row of free pages of each Fit, by which the chunk stands in the heap's
// lists (Heap::by_longest).
struct Chunk {
    Chunk* prev;  // every chunk, oldest first
    Chunk* next;
    Chunk* longest_prev[kFits];
    Chunk* longest_next[kFits];
    std::uint64_t serial;  // the order in which chunks were made
    std::uint16_t longest[kFits];
    std::uint16_t runs;   // runs in it
    std::uint16_t heads;  // of them, runs at the head of their class's list
    PageMap in_run;
    PageMap dirty;
    PageMap active;
    PageMap due;
    Run pages[kPagesPerChunk];  // a run's descriptor for each page
#ifdef WEVRA_ASAN
    std::uint16_t quarantined[kPagesPerChunk];  // blocks of the run of each first page in the quarantine
#endif
};
static_assert(sizeof(Chunk) <= kPageBytes);
static_assert(kPagesPerChunk <= std::numeric_limits<std::uint16_t>::max());
#ifdef WEVRA_ASAN
static_assert(run_blocks(0) <= std::numeric_limits<std::uint16_t>::max());
static_assert(kRedZone >= sizeof(std::uint64_t) && class_size(0) >= sizeof(void*) + sizeof(std::uint64_t));
static_assert(Quarantine::kRunBytes == kChunkBytes);
#endif

inline bool test(const PageMap& map, std::size_t i) noexcept { return map[i / 64] >> (i % 64) & 1; }
inline void set(PageMap& map, std::size_t i) noexcept { map[i / 64] |= std::uint64_t(1) << (i % 64); }
inline void reset(PageMap& map, std::size_t i) noexcept { map[i / 64] &= ~(std::uint64_t(1) << (i % 64)); }
inline std::size_t count(const PageMap& map) noexcept {
    std::size_t n = 0;
    for (std::uint64_t word : map) n += static_cast<std::size_t>(std::popcount(word));
    return n;
}
// The first row of set bits, from page `from` on, at least `n` long: its
// first page, and its whole length in `length`; kPagesPerChunk when none.
std::size_t find_row(const PageMap& map, std::size_t n, std::size_t& length, std::size_t from = 0) noexcept;
std::size_t longest_row(const PageMap& map) noexcept;
// The free pages of a chunk that suit a run as well as `fit`.
void free_pages(const Chunk* chunk, Fit fit, PageMap& out) noexcept;
// The list of `by_longest` a chunk stands in for a longest row of `length`.
inline std::size_t longest_list(std::size_t length) noexcept { return length < kLongestRun ? length : kLongestRun; }

inline char* page_memory(Chunk* chunk, std::size_t i) noexcept {
    return reinterpret_cast<char*>(chunk) + i * kPageBytes;
}
inline Chunk* chunk_of(const void* p) noexcept {
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(p) & ~(kChunkBytes - 1));
}

// Each run of `chunk`, first page first: f(page, run) says whether to go on.
template <class F>
bool each_run(const Chunk* chunk, F f) {
    for (std::size_t i = 1; i < kPagesPerChunk;) {
        if (!test(chunk->in_run, i)) {
            ++i;
            continue;
        }
        if (!f(i, chunk->pages[i])) return false;
        i += run_pages(chunk->pages[i].cls);
    }
    return true;
}

// A large block's mapping: its class's bytes, or beyond the classes, what
// was asked in whole pages.  (The red zone, where there is one, is asked
// with the block.)
constexpr std::size_t large_bytes(std::size_t bytes) noexcept {
    bytes += kRedZone;
    if (bytes <= kLargestKept) return class_size(size_class(bytes));
    return (bytes + kPageBytes - 1) & ~(kPageBytes - 1);
}

// The clock of the rule: KeptClock::now(), or exact_now() when `exact`
// (the heap's `clock`, which a test replaces by one of its own).
KeptClock::time_point read_kept_clock(bool exact) noexcept;

// Where room comes from when the system refuses a mapping, in the order it
// is taken: what the program is least likely to ask for again first, and
// the oldest chunk, where runs gather, last.
enum class RoomSource : unsigned {
    kept_large,    // kept large blocks, the oldest first
    leftovers,     // address space the system would not unmap before
    returning,     // the large block going back in steps
    empty_heads,   // runs at the head of their class's list with no block in use
    empty_chunks,  // chunks with no run, the newest first
    oldest_chunk,
    none
};
struct Room {
    RoomSource next = RoomSource::kept_large;
};

// Where the runs of each class are, and what becomes of free memory.
//
// Every run of a class with blocks to hand out is in the class's list; its
// head (`heads`) is the run the next block comes from, and the only run of
// the list that may have no block in use (so that a class that takes and
// frees one block over and over does not make and free a run each time).
// A run whose blocks are all handed out leaves the list, and comes back
// after the head when one is freed; a run whose blocks are all free again,
// but for the head, is free pages again at once.
//
// Large blocks freed are kept, however many, in a table of their own (a
// mapping that grows as needed): they age and go back by the same rule and
// steps as pages.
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
// `kept_bytes` counts the free dirty pages and the kept large blocks (the
// one going back included): what could go back.  `due_bytes` counts those
// of them that are due.
struct Heap {
    // Blocks freed, at most, between looks: a program that makes and drops
    // documents within the runs it has looks as it goes.
    static constexpr std::uint32_t kLookEvery = 1024;

    // Runs and chunks.
    Run* heads[kPooledClasses] = {};
    Chunk* oldest = nullptr;
    Chunk* newest = nullptr;
    Chunk* by_longest[kFits][kLongestRun + 1] = {};  // [fit][longest row, at most kLongestRun]
    std::uint64_t chunks_made = 0;
    // Large blocks: in use; kept, with their age (0 freed during the
    // current span, 1 kept through the span before, 2 due); and the one
    // going back now, from its end, with the bytes of it still mapped.
    struct KeptLarge {
        void* block;
        std::size_t bytes;  // of its mapping
        std::uint32_t age;
    };
    struct Returning {
        char* block = nullptr;
        std::size_t bytes = 0;
    };
    std::size_t large_blocks_in_use = 0;
    std::size_t large_bytes_in_use = 0;
    KeptLarge* kept_large = nullptr;
    std::size_t kept_large_count = 0;
    std::size_t kept_large_capacity = 0;
    std::size_t kept_large_table_bytes = 0;
    Returning returning;
    SystemMemory system;
    // The rule (alloc_rule.cpp).
    std::size_t kept_bytes = 0;
    std::size_t due_bytes = 0;
    std::uint32_t frees_to_look = kLookEvery;
    bool keeping = true;   // false between give_back_kept() and keep_freed_blocks()
    bool pressed = false;  // a mapping was refused lately: what is freed is due at once
    bool refused = false;  // a mapping was refused during the current span
    KeptClock::duration span = kDefaultSpan;
    KeptClock::time_point span_began{};
    KeptClock::time_point next_step{};
    KeptClock::time_point (*clock)(bool exact) noexcept = read_kept_clock;
#ifdef WEVRA_ASAN
    // The sanitizer's checks (alloc_checks.cpp).
    Quarantine quarantine = {};
    bool draining = false;  // the quarantine at a span's end: a look meanwhile ends no span
    LiveLarge* live_large = nullptr;
#endif

    constexpr Heap() noexcept;

    static Run* run_of(void* block) noexcept {
        const auto at = reinterpret_cast<std::uintptr_t>(block);
        auto* chunk = reinterpret_cast<Chunk*>(at & ~(kChunkBytes - 1));
        Run* page = &chunk->pages[(at & (kChunkBytes - 1)) >> kPageShift];
        return page - page->back;
    }

    // A block of a run handed back to it.
    void release(void* block) noexcept;
    // The slow ways of a block of a run: the head of its class has no block
    // to hand out (take_slowly); a block handed back was the last in use of
    // its run, or the first of a full run (freed_slowly, from release()).
    void* take_slowly(std::size_t c);
    void freed_slowly(Run* run) noexcept;
    // A block above kLargestPooled: one kept of its size, or a mapping of
    // its own; freed, kept for reuse.
    void* take_large(std::size_t bytes);
    void free_large(void* block, std::size_t bytes) noexcept;
    // The blocks handed out and not freed, of runs and large.
    std::size_t blocks_in_use() const noexcept;

    // The rule (alloc_rule.cpp): a look at `now` (look() reads the clock);
    // a step, of at most `budget` bytes of what is due; everything kept
    // given back.
    void look(KeptClock::time_point now) noexcept;
    void look() noexcept { look(clock(false)); }
    void step(std::size_t budget) noexcept;
    void give_back_all() noexcept;
    // Room for memory the interpreter refused (core::make_room_for).
    bool make_room_for(std::size_t bytes) noexcept;

    // Checks (alloc_checks.cpp): the first of the invariants (the maps, the
    // lists, the counts agree) that does not hold, or nullptr; `deep`
    // follows every free list too.
    const char* broken(bool deep) const noexcept;
#ifdef WEVRA_ASAN
    // A small block freed into the quarantine, or a report of a bad free;
    // the oldest block there back to its run.
    void quarantine_block(void* block, std::size_t bytes) noexcept;
    void release_oldest() noexcept;
#endif

private:
    // Runs: made on free pages (those in memory first), freed, and linked
    // in their class's list.
    Run* make_run(std::size_t c);
    bool find_pages(std::size_t n, Chunk*& chunk, std::size_t& at) const noexcept;
    void free_run(Run* run) noexcept;
    void set_head(std::size_t c, Run* run) noexcept;
    void push_front(std::size_t c, Run* run) noexcept;
    void push_second(std::size_t c, Run* run) noexcept;
    void unlink(std::size_t c, Run* run) noexcept;
    bool free_empty_heads() noexcept;
    void free_idle_heads(Chunk* chunk) noexcept;
    // Chunks: made, their longest rows and place in `by_longest` brought up
    // to date, and given back whole.
    Chunk* add_chunk() noexcept;
    void refresh(Chunk* chunk) noexcept;
    void unlink_longest(Chunk* chunk, unsigned fit) noexcept;
    void remove_chunk(Chunk* chunk) noexcept;
    // Kept large blocks: the youngest of a size, room in the table for one
    // more, and one let go.
    KeptLarge* youngest_kept(std::size_t bytes) noexcept;
    bool room_for_kept_large() noexcept;
    void let_go_kept_large(KeptLarge* kept) noexcept;

    // The rule: a span ends at `now` and what is due is decided; a chunk
    // that empties while pressed is due at once; a mapping refused
    // makes room, from the next source of `room` on, until at least `bytes`
    // came back or that source has no more: true when some did (or, of
    // empty class heads, pages are free again), so that the mapping is
    // worth trying again.
    void turn(KeptClock::time_point now) noexcept;
    void retire(Chunk* chunk) noexcept;
    bool make_room(Room& room, std::size_t bytes) noexcept;
    void press() noexcept;
    bool give_back_kept_large(std::size_t bytes) noexcept;
    bool give_back_empty_chunks(std::size_t bytes) noexcept;

#ifdef WEVRA_ASAN
    // The run of a small block freed, or a report of a bad free: the block
    // is checked before anything of it is read.  A large block handed out
    // is recorded; one freed (with the bytes asked for it) is checked
    // against the records (and reported when it is not one in use, or not
    // of its size), then leaves them.
    Run* checked_run(void* block, std::size_t bytes) noexcept;
    void record_large(void* block, std::size_t bytes) noexcept;
    void check_large_free(void* block, std::size_t bytes) noexcept;
    void forget_large(void* block) noexcept;
    const Chunk* chunk_holding(const void* block) const noexcept;
    std::size_t live_large_bytes(const void* block) const noexcept;
#endif
    // The invariants, structure by structure.
    struct Tally;
    const char* broken_chunk(const Chunk* chunk, bool deep, Tally& tally) const noexcept;
    const char* broken_run(const Chunk* chunk, std::size_t page, bool deep, Tally& tally) const noexcept;
    const char* broken_lists(const Tally& tally) const noexcept;
    const char* broken_large(Tally& tally) const noexcept;
    const char* broken_counts(const Tally& tally) const noexcept;
#ifdef WEVRA_ASAN
    const char* broken_quarantine(const Tally& tally, bool deep) const noexcept;
    const char* broken_live_large() const noexcept;
#endif
};
// The head of a class without runs: no block to hand out.
inline constinit Run no_run{};
constexpr Heap::Heap() noexcept {
    for (Run*& head : heads) head = &no_run;
}
extern Heap heap;

}  // namespace detail
}  // namespace wevra::core
