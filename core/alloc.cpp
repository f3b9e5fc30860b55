#include "alloc.hpp"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

#include "check.hpp"

#ifdef WEVRA_ASAN
#include <sanitizer/common_interface_defs.h>

#include <cstdarg>
#include <cstdio>
#endif

namespace wevra::core {

namespace {
KeptClock::time_point read(clockid_t clock) noexcept {
    timespec t;
    clock_gettime(clock, &t);
    return KeptClock::time_point(KeptClock::duration(std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec));
}
}  // namespace

KeptClock::time_point KeptClock::now() noexcept {
#ifdef CLOCK_MONOTONIC_COARSE
    return read(CLOCK_MONOTONIC_COARSE);
#else
    return read(CLOCK_MONOTONIC);
#endif
}

// The same clock to the nanosecond (the coarse one is its reading at the
// last tick, so never ahead of it).
KeptClock::time_point KeptClock::exact_now() noexcept { return read(CLOCK_MONOTONIC); }

#ifdef WEVRA_KEEP_FREED_BLOCKS
namespace detail {

constinit SystemCalls system_calls = {::mmap, ::mremap, ::munmap, ::madvise};

KeptClock::time_point read_kept_clock(bool exact) noexcept {
    return exact ? KeptClock::exact_now() : KeptClock::now();
}

constinit Heap heap;

namespace {

// ---------------------------------------------------------------------------
// Memory from the system

constexpr int kProt = PROT_READ | PROT_WRITE;
constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;

// The memory of `bytes` at `p` goes back to the system; the addresses stay
// ours, and read as zeros when next touched.  The system charges for the
// pages that held memory, and for each call: callers give back long rows.
bool drop(void* p, std::size_t bytes) noexcept { return system_calls.advise(p, bytes, MADV_DONTNEED) == 0; }

// The system's page: the head of a leftover takes one.
std::size_t system_page() noexcept {
    static const auto bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return bytes;
}

// A large block's mapping: its class's bytes, or beyond the classes, what
// was asked in whole pages.  (The red zone, where there is one, is asked
// with the block.)
std::size_t large_bytes(std::size_t bytes) noexcept {
    bytes += kRedZone;
    if (bytes <= kLargestKept) return class_size(size_class(bytes));
    return (bytes + kPageBytes - 1) & ~(kPageBytes - 1);
}

// ---------------------------------------------------------------------------
// Maps of a chunk's pages, a bit to each

using Map = std::uint64_t[kWordsPerChunk];

bool test(const Map& map, std::size_t i) noexcept { return map[i / 64] >> (i % 64) & 1; }
void set(Map& map, std::size_t i) noexcept { map[i / 64] |= std::uint64_t(1) << (i % 64); }
void reset(Map& map, std::size_t i) noexcept { map[i / 64] &= ~(std::uint64_t(1) << (i % 64)); }

std::size_t count(const Map& map) noexcept {
    std::size_t n = 0;
    for (std::uint64_t word : map) n += static_cast<std::size_t>(std::popcount(word));
    return n;
}

// The first row of set bits, from page `from` on, at least `n` long: its
// first page, and its whole length in `length`; kPagesPerChunk when none.
std::size_t find_row(const Map& map, std::size_t n, std::size_t& length,
                     std::size_t from = 0) noexcept {
    for (std::size_t i = from; i < kPagesPerChunk;) {
        std::uint64_t rest = map[i / 64] >> (i % 64);
        if (!(rest & 1)) {  // past the clear bits
            i += rest ? static_cast<std::size_t>(std::countr_zero(rest)) : 64 - i % 64;
            continue;
        }
        const std::size_t first = i;
        for (;;) {  // to the end of the row, word by word
            const std::size_t left = 64 - i % 64;
            const auto ones = static_cast<std::size_t>(std::countr_one(rest));
            i += ones;
            if (ones < left || i == kPagesPerChunk) break;
            rest = map[i / 64];
        }
        if (i - first >= n) {
            length = i - first;
            return first;
        }
    }
    return kPagesPerChunk;
}

std::size_t longest_row(const Map& map) noexcept {
    std::size_t longest = 0, length;
    for (std::size_t at = 0; (at = find_row(map, 1, length, at)) != kPagesPerChunk; at += length)
        longest = std::max(longest, length);
    return longest;
}

// The free pages of a chunk that suit a run as well as `fit`.
void free_pages(const Chunk* chunk, Fit fit, Map& out) noexcept {
    for (std::size_t w = 0; w < kWordsPerChunk; ++w) {
        out[w] = ~chunk->in_run[w];
        if (fit <= kDirty) out[w] &= chunk->dirty[w];
        if (fit <= kWarm) out[w] &= ~chunk->aged[w];
    }
}

char* page_memory(Chunk* chunk, std::size_t i) noexcept {
    return reinterpret_cast<char*>(chunk) + i * kPageBytes;
}

Chunk* chunk_of(Run* page) noexcept {
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(page) & ~(kChunkBytes - 1));
}

char* align_down(char* p, std::size_t align) noexcept {
    return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(p) & ~(std::uintptr_t(align) - 1));
}

#ifdef WEVRA_ASAN
// The blocks of a run (by its first page's descriptor) in the quarantine.
std::uint16_t& quarantined_in(Run* run) noexcept {
    Chunk* chunk = chunk_of(run);
    return chunk->quarantined[run - chunk->runs];
}

// A free the heap cannot take, reported at the free as the sanitizer
// reports one of its own blocks, with where it was freed; then the program
// stops, before a block reaches a run's free list or the kept large blocks
// twice, to be handed out to two owners at once.
[[noreturn, gnu::format(printf, 3, 4)]] void report_bad_free(const void* at, bool twice, const char* what,
                                                             ...) noexcept {
    std::fprintf(stderr, "=================================================================\n");
    std::fprintf(stderr, "==%d==ERROR: AddressSanitizer: ", static_cast<int>(getpid()));
    if (twice)
        std::fprintf(stderr, "attempting double-free on %p (", at);
    else
        std::fprintf(stderr, "attempting free on address which was not malloc()-ed: %p (", at);
    std::va_list details;
    va_start(details, what);
    std::vfprintf(stderr, what, details);
    va_end(details);
    std::fputs(")\n", stderr);
    __sanitizer_print_stack_trace();
    std::fprintf(stderr, "SUMMARY: AddressSanitizer: %s\n", twice ? "double-free" : "bad-free");
    std::abort();
}
#endif

}  // namespace

// ---------------------------------------------------------------------------
// Mapping and giving back

// `bytes` of fresh memory (zeros), or nullptr when there is none; `at` the
// place to map it (only there), or nullptr for any.
char* Heap::map(std::size_t bytes, char* at) noexcept {
    void* p = system_calls.map(at, bytes, kProt, kFlags | (at ? MAP_FIXED_NOREPLACE : 0), -1, 0);
    if (p == MAP_FAILED) return nullptr;
    mapped += bytes;
    if (at && p != at) {  // a system that takes the place as a hint only
        if (!give_back(static_cast<char*>(p), bytes)) leave(static_cast<char*>(p), bytes, true);  // never touched
        return nullptr;
    }
    return static_cast<char*>(p);
}

bool Heap::unmap(char* at, std::size_t bytes) noexcept {
    if (system_calls.unmap(at, bytes) != 0) return false;
    ASAN_UNPOISON_MEMORY_REGION(at, bytes);  // whatever is mapped there next starts clean
    mapped -= bytes;
    return true;
}

// The mapping (or part of one) of `bytes` at `at` goes back.  Where the
// system will not unmap it now, its pages go back all the same, and the
// address space waits among the leftovers.  False when neither worked:
// then nothing changed, and the caller still has it, mapped and resident.
bool Heap::give_back(char* at, std::size_t bytes) noexcept {
    if (unmap(at, bytes)) return true;
    if (!drop(at, bytes)) return false;
    leave(at, bytes, true);
    return true;
}

// Address space to unmap later; with `dropped` false, its pages too.  It
// takes in the leftovers that end where it starts and start where it ends,
// so that one call can unmap them all once the system lets it (a merged
// mapping of the kernel's then goes whole, with no split), and it is
// recorded at its start, which needs no memory but its own.
void Heap::leave(char* at, std::size_t bytes, bool dropped) noexcept {
    leftover_bytes += bytes;
    for (Leftover** l = &leftovers; *l;) {
        Leftover* next = *l;
        char* begin = reinterpret_cast<char*>(next);
        if (begin + next->bytes != at && begin != at + bytes) {
            l = &next->next;
            continue;
        }
        const Leftover taken = *next;
        *l = taken.next;
        // The head of the upper one is in memory: its page goes back too,
        // or the whole is counted as in memory.
        if (begin == at + bytes && dropped) dropped = drop(begin, system_page());
        at = std::min(at, begin);
        bytes += taken.bytes;
        dropped = dropped && taken.dropped;
        l = &leftovers;  // the merged one may touch another
    }
    ASAN_UNPOISON_MEMORY_REGION(at, sizeof(Leftover));
    leftovers = ::new (at) Leftover{leftovers, bytes, dropped};
}

void Heap::unmap_leftovers() noexcept {
    for (Leftover** l = &leftovers; *l;) {
        Leftover* left = *l;
        const std::size_t bytes = left->bytes;
        Leftover* next = left->next;
        if (unmap(reinterpret_cast<char*>(left), bytes)) {
            *l = next;
            leftover_bytes -= bytes;
            continue;
        }
        const std::size_t head = system_page();
        if (!left->dropped) left->dropped = bytes <= head || drop(reinterpret_cast<char*>(left) + head, bytes - head);
        l = &left->next;
    }
}

// All that is kept and holds address space goes back now, and so does the
// address space of what is freed until a span passes with no refusal.
// (Free pages of chunks in use hold no address space of their own: giving
// them back would not help a refused mapping, and they stay.)
bool Heap::make_room() noexcept {
    pressed = refused = true;
    const std::size_t before = mapped;
    free_empty_heads();
    for (std::size_t i = 0; i < large_count;) {
        const Large l = large[i];
        if (!give_back(static_cast<char*>(l.block), l.bytes)) {
            ++i;
            continue;
        }
        kept -= l.bytes;
        if (l.age == 2) due -= l.bytes;
        large[i] = large[--large_count];
    }
    if (returning && give_back(returning, returning_bytes)) {
        kept -= returning_bytes;
        due -= returning_bytes;
        returning = nullptr;
        returning_bytes = 0;
    }
    remove_empty_chunks(true, true);
    unmap_leftovers();
    return mapped < before;
}

// ---------------------------------------------------------------------------
// Runs

void Heap::push_front(std::size_t c, Run* run) noexcept {
    Run* head = current[c];
    run->prev = nullptr;
    run->next = head == &no_run ? nullptr : head;
    if (run->next) run->next->prev = run;
    current[c] = run;
}

// After the head, so that the head goes on handing out its blocks.
void Heap::push_second(std::size_t c, Run* run) noexcept {
    Run* head = current[c];
    if (head == &no_run) return push_front(c, run);
    run->prev = head;
    run->next = head->next;
    if (run->next) run->next->prev = run;
    head->next = run;
}

void Heap::unlink(std::size_t c, Run* run) noexcept {
    if (run->prev)
        run->prev->next = run->next;
    else
        current[c] = run->next ? run->next : &no_run;
    if (run->next) run->next->prev = run->prev;
    run->prev = run->next = nullptr;
}

// A row of `n` free pages, those still in memory and not due first, then
// those due, then any: in the chunk whose longest such row fits best.
bool Heap::find_pages(std::size_t n, Chunk*& chunk, std::size_t& at) const noexcept {
    for (unsigned fit = kWarm; fit < kFits; ++fit) {
        for (std::size_t length = n; length <= kLongestRun; ++length) {
            if (!(chunk = by_longest[fit][length])) continue;
            Map usable;
            free_pages(chunk, Fit(fit), usable);
            std::size_t row;
            at = find_row(usable, n, row);
            WEVRA_CHECK(at != kPagesPerChunk);  // `longest` says there is one
            if (at != kPagesPerChunk) return true;
        }
    }
    return false;
}

Run* Heap::make_run(std::size_t c) {
    const std::size_t n = run_pages(c);
    Chunk* chunk;
    std::size_t at;
    const auto place = [&] {
        if (find_pages(n, chunk, at)) return true;
        at = 1;
        return (chunk = add_chunk()) != nullptr;
    };
    // Refused: once more after making room, which may free pages too.
    if (!place() && !(make_room() && place())) throw std::bad_alloc();
    for (std::size_t i = at; i < at + n; ++i) {
        if (test(chunk->dirty, i)) kept -= kPageBytes;
        if (test(chunk->aged, i)) due -= kPageBytes;
        reset(chunk->aged, i);
        set(chunk->in_run, i);
        set(chunk->active, i);
        set(chunk->dirty, i);
        chunk->runs[i].back = static_cast<std::uint16_t>(i - at);
    }
    refresh(chunk);
    Run* run = &chunk->runs[at];
    char* memory = page_memory(chunk, at);
    *run = Run{nullptr, memory, memory + run_blocks(c) * class_size(c), 0, 0,
               static_cast<std::uint8_t>(c), false, nullptr, nullptr};
    return run;
}

void Heap::free_run(Run* run) noexcept {
    Chunk* chunk = chunk_of(run);
    const std::size_t at = static_cast<std::size_t>(run - chunk->runs), n = run_pages(run->cls);
    for (std::size_t i = at; i < at + n; ++i) reset(chunk->in_run, i);
    if (keeping || !drop(page_memory(chunk, at), n * kPageBytes)) {
        kept += n * kPageBytes;
    } else {
        for (std::size_t i = at; i < at + n; ++i) reset(chunk->dirty, i);
    }
    refresh(chunk);
    // After the interpreter ends, or while mappings are refused, an empty
    // chunk goes at once.
    if (!holding() && count(chunk->in_run) == 1) remove_chunk(chunk);
}

void* Heap::take_slowly(std::size_t c) {
    if (Run* head = current[c]; head != &no_run) {  // out of blocks: out of the list
        head->full = true;
        unlink(c, head);
    }
    if (current[c] == &no_run) push_front(c, make_run(c));
    void* block = take_from(current[c], class_size(c));
    WEVRA_CHECK(block);  // every run of the list has a block to hand out
    look();
    return block;
}

void Heap::freed_slowly(Run* run) noexcept {
    const std::size_t c = run->cls;
    if (run->full) {
        run->full = false;
        push_second(c, run);
    }
    // The head stays for the next block, unless the interpreter has ended.
    if (run->used == 0 && (run != current[c] || !keeping)) {
        unlink(c, run);
        free_run(run);
        look();
    }
}

void Heap::free_empty_heads() noexcept {
    for (std::size_t c = 0; c < kPooledClasses; ++c) {
        if (Run* head = current[c]; head != &no_run && head->used == 0) {
            unlink(c, head);
            free_run(head);
        }
    }
}

#ifdef WEVRA_ASAN
// A block's address is checked against the heap's own records before any
// of its memory is read (the chunk head that run_of() reads may not be
// there): in one of the chunks (walked, which this build can afford), on
// a page of a run, a whole number of blocks from the run's start, and
// below `fresh`.
Run* Heap::checked_run(void* block) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    Chunk* chunk = first;
    while (chunk && chunk != reinterpret_cast<Chunk*>(at & ~(kChunkBytes - 1))) chunk = chunk->next;
    if (!chunk) report_bad_free(block, false, "in no chunk of the module's own heap");
    const std::size_t page = (at & (kChunkBytes - 1)) >> kPageShift;
    if (page == 0 || !test(chunk->in_run, page))
        report_bad_free(block, false, "on a page of the module's own heap that holds no blocks");
    Run* run = &chunk->runs[page] - chunk->runs[page].back;
    const std::size_t size = class_size(run->cls);
    char* begin = page_memory(chunk, static_cast<std::size_t>(run - chunk->runs));
    const auto offset = static_cast<std::size_t>(static_cast<char*>(block) - begin);
    if (offset % size)
        report_bad_free(block, false,
                        "%zu bytes inside the block at %p of the module's own heap, %zu bytes with its red zone",
                        offset % size, static_cast<void*>(begin + offset - offset % size), size);
    if (static_cast<char*>(block) >= run->fresh)
        report_bad_free(block, false,
                        "a block of the module's own heap never handed out, %zu bytes with its red zone", size);
    return run;
}

void Heap::quarantine(void* block) noexcept {
    Quarantine& q = quarantined;
    Run* run = checked_run(block);
    const std::size_t size = class_size(run->cls);
    if (const std::uint64_t state = block_state(block, size); state != kBlockInUse) {
        if (state == kBlockFreed)
            report_bad_free(block, true, "a block of the module's own heap, %zu bytes with its red zone", size);
        report_bad_free(block, false,
                        "a block of the module's own heap not in use, %zu bytes with its red zone", size);
    }
    ASAN_POISON_MEMORY_REGION(block, size);
    set_block_state(block, size, kBlockFreed);
    // Room first: handing a block back may look, and a look checks the
    // quarantine's bounds.  (Its run stays: the block is still in use.)
    std::uint16_t& held = quarantined_in(run);
    const std::size_t run_bytes = run_pages(run->cls) * kPageBytes;
    while (q.count && (q.count == Quarantine::kSlots || q.bytes + size > Quarantine::kBytes ||
                       (!held && q.run_bytes + run_bytes > Quarantine::kRunBytes)))
        release_oldest();
    q.blocks[(q.first + q.count) % Quarantine::kSlots] = block;
    ++q.count;
    q.bytes += size;
    if (held++ == 0) q.run_bytes += run_bytes;
}

void Heap::release_oldest() noexcept {
    Quarantine& q = quarantined;
    void* block = q.blocks[q.first];
    q.first = (q.first + 1) % Quarantine::kSlots;
    --q.count;
    if (q.older) --q.older;
    Run* run = run_of(block);
    q.bytes -= class_size(run->cls);
    if (--quarantined_in(run) == 0) q.run_bytes -= run_pages(run->cls) * kPageBytes;
    release(block);
}

// Not a large block in use: one freed before if the heap still has it
// (kept, going back, or among the leftovers), else no block of the heap's.
void Heap::forget_large(void* block) noexcept {
    LiveLarge* prev = nullptr;
    for (LiveLarge* record = live_large; record;) {
        ASAN_UNPOISON_MEMORY_REGION(record, sizeof *record);
        const LiveLarge r = *record;
        ASAN_POISON_MEMORY_REGION(record, sizeof *record);
        if (r.block == block) {
            if (!prev) {
                live_large = r.next;
                return;
            }
            ASAN_UNPOISON_MEMORY_REGION(prev, sizeof *prev);
            prev->next = r.next;
            ASAN_POISON_MEMORY_REGION(prev, sizeof *prev);
            return;
        }
        prev = record;
        record = r.next;
    }
    const auto* at = static_cast<const char*>(block);
    bool freed = at == returning ||
                 std::any_of(large, large + large_count, [&](const Large& l) { return l.block == block; });
    for (const Leftover* l = leftovers; l && !freed; l = l->next) {
        const auto* begin = reinterpret_cast<const char*>(l);
        freed = at >= begin && at < begin + l->bytes;
    }
    if (freed) report_bad_free(block, true, "a large block of the module's own heap");
    report_bad_free(block, false, "no large block of the module's own heap in use");
}
#endif

// ---------------------------------------------------------------------------
// Chunks

// A chunk's memory, aligned to its size, mapped with no more address space
// than its own where the system allows it (a limit on the address space
// counts a mapping while it exists, even for a moment): next below the
// last chunk, where the system places mappings as a rule; where the system
// put it; at the aligned places on either side of that; and only then as
// much again, cut to the aligned part.
char* Heap::map_chunk() noexcept {
    const auto aligned = [](char* p) { return (reinterpret_cast<std::uintptr_t>(p) & (kChunkBytes - 1)) == 0; };
    if (last && reinterpret_cast<std::uintptr_t>(last) > kChunkBytes) {
        if (char* p = map(kChunkBytes, reinterpret_cast<char*>(last) - kChunkBytes)) return p;
    }
    char* p = map(kChunkBytes, nullptr);
    if (!p || aligned(p)) return p;
    if (!give_back(p, kChunkBytes)) leave(p, kChunkBytes, true);  // never touched
    for (char* at : {align_down(p, kChunkBytes), align_down(p, kChunkBytes) + kChunkBytes}) {
        if (char* q = map(kChunkBytes, at)) return q;
    }
    char* wide = map(2 * kChunkBytes, nullptr);
    if (!wide) return nullptr;
    char* chunk = align_down(wide + kChunkBytes - 1, kChunkBytes);
    if (chunk > wide && !give_back(wide, static_cast<std::size_t>(chunk - wide)))
        leave(wide, static_cast<std::size_t>(chunk - wide), true);
    if (char* end = chunk + kChunkBytes; end < wide + 2 * kChunkBytes) {
        const auto after = static_cast<std::size_t>(wide + 2 * kChunkBytes - end);
        if (!give_back(end, after)) leave(end, after, true);
    }
    return chunk;
}

Chunk* Heap::add_chunk() noexcept {
    char* memory = map_chunk();
    if (!memory) return nullptr;
    // Mapped memory is zeros: the maps are clear, and no page is a run.
    auto* chunk = ::new (memory) Chunk;
    chunk->in_run[0] = 1;  // the head's own page
    chunk->serial = ++chunks_made;
    ASAN_POISON_MEMORY_REGION(page_memory(chunk, 1), kChunkBytes - kPageBytes);
    chunk->prev = last;
    (last ? last->next : first) = chunk;
    last = chunk;
    refresh(chunk);
    return chunk;
}

namespace {
// The list of `by_longest` a chunk stands in for a longest row of `length`.
std::size_t longest_list(std::size_t length) noexcept { return std::min(length, kLongestRun); }
}  // namespace

// The longest rows of `chunk` anew, and its place in `by_longest`: by age in the
// last list, first in the others.
void Heap::refresh(Chunk* chunk) noexcept {
    for (unsigned fit = kWarm; fit < kFits; ++fit) {
        Map usable;
        free_pages(chunk, Fit(fit), usable);
        const auto longest = static_cast<std::uint16_t>(longest_row(usable));
        const std::size_t list = longest_list(longest);
        if (list == longest_list(chunk->longest[fit])) {
            chunk->longest[fit] = longest;
            continue;
        }
        unlink_longest(chunk, fit);
        chunk->longest[fit] = longest;
        if (!longest) continue;
        // After `prev`: in the last list the youngest older chunk.  (A new
        // chunk is made only when that list is empty; others join it as
        // runs are freed, once each as a document goes.)
        Chunk* prev = nullptr;
        if (list == kLongestRun) {
            for (Chunk* c = by_longest[fit][list]; c && c->serial < chunk->serial; c = c->longest_next[fit]) prev = c;
        }
        Chunk*& next = prev ? prev->longest_next[fit] : by_longest[fit][list];
        chunk->longest_prev[fit] = prev;
        chunk->longest_next[fit] = next;
        if (next) next->longest_prev[fit] = chunk;
        next = chunk;
    }
}

void Heap::unlink_longest(Chunk* chunk, unsigned fit) noexcept {
    if (!chunk->longest[fit]) return;
    Chunk* prev = chunk->longest_prev[fit];
    Chunk* next = chunk->longest_next[fit];
    (prev ? prev->longest_next[fit] : by_longest[fit][longest_list(chunk->longest[fit])]) = next;
    if (next) next->longest_prev[fit] = prev;
    chunk->longest_prev[fit] = chunk->longest_next[fit] = nullptr;
}

// A chunk with no run goes back whole, with its pages still in memory;
// what the system will not take back waits among the leftovers.
void Heap::remove_chunk(Chunk* chunk) noexcept {
    for (unsigned fit = kWarm; fit < kFits; ++fit) unlink_longest(chunk, fit);
    (chunk->prev ? chunk->prev->next : first) = chunk->next;
    (chunk->next ? chunk->next->prev : last) = chunk->prev;
    kept -= count(chunk->dirty) * kPageBytes;
    due -= count(chunk->aged) * kPageBytes;
    auto* memory = reinterpret_cast<char*>(chunk);
    if (!give_back(memory, kChunkBytes)) leave(memory, kChunkBytes, false);
}

// The chunks with no run go back whole: those with nothing in memory but
// their head, or with `dirty`, any; unless `all`, the first stays, for
// what comes next.
void Heap::remove_empty_chunks(bool all, bool dirty) noexcept {
    for (Chunk* chunk = all ? first : first ? first->next : nullptr; chunk;) {
        Chunk* next = chunk->next;
        if (count(chunk->in_run) == 1 && (dirty || !count(chunk->dirty))) remove_chunk(chunk);
        chunk = next;
    }
}

// ---------------------------------------------------------------------------
// Large blocks

void* Heap::take_large(std::size_t bytes) {
    const std::size_t size = large_bytes(bytes);
    void* block = nullptr;
    // Of the kept blocks of its size, one of the youngest, so that the
    // older ones go on aging and go back.
    Large* found = nullptr;
    for (std::size_t i = 0; i < large_count; ++i) {
        if (large[i].bytes == size && (!found || large[i].age < found->age)) found = &large[i];
    }
    if (found) {
        block = found->block;
        kept -= size;
        if (found->age == 2) due -= size;
        *found = large[--large_count];
        ASAN_UNPOISON_MEMORY_REGION(block, bytes);
    } else {
        // Refused: once more after making room.
        if (!(block = map(size, nullptr)) && make_room()) block = map(size, nullptr);
        if (!block) throw std::bad_alloc();
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + bytes, size - bytes);
    }
#ifdef WEVRA_ASAN
    auto* record = reinterpret_cast<LiveLarge*>(static_cast<char*>(block) + size) - 1;
    ASAN_UNPOISON_MEMORY_REGION(record, sizeof *record);
    *record = {live_large, block};
    ASAN_POISON_MEMORY_REGION(record, sizeof *record);
    live_large = record;
#endif
    ++large_in_use;
    large_bytes_in_use += size;
    look();
    return block;
}

// Room for one more large block kept: the table's mapping, twice as large.
bool Heap::grow_large() noexcept {
    const std::size_t bytes = large_table_bytes ? 2 * large_table_bytes : kPageBytes;
    void* table = large ? system_calls.remap(large, large_table_bytes, bytes, MREMAP_MAYMOVE)
                        : system_calls.map(nullptr, bytes, kProt, kFlags, -1, 0);
    if (table == MAP_FAILED) return false;
    mapped += bytes - large_table_bytes;
    large = static_cast<Large*>(table);
    large_table_bytes = bytes;
    large_capacity = bytes / sizeof(Large);
    return true;
}

void Heap::free_large(void* block, std::size_t bytes) noexcept {
#ifdef WEVRA_ASAN
    forget_large(block);
#endif
    const std::size_t size = large_bytes(bytes);
    --large_in_use;
    large_bytes_in_use -= size;
    // A table that cannot grow is a mapping refused.
    if (holding() && bytes + kRedZone <= kLargestKept && large_count == large_capacity && !grow_large())
        make_room();
    if (bytes + kRedZone > kLargestKept || !holding()) {
        if (!give_back(static_cast<char*>(block), size)) leave(static_cast<char*>(block), size, false);
    } else {
        ASAN_POISON_MEMORY_REGION(block, size);
        large[large_count++] = {block, size, 0};
        kept += size;
    }
    look();
}

// ---------------------------------------------------------------------------
// Looks, spans and steps

void Heap::look(KeptClock::time_point now) noexcept {
    frees_to_look = kLookEvery;
    if (!keeping) {
        // Nothing is kept, but what the system would not unmap is tried
        // again, a span after the last try.
        if (leftovers && now - span_began >= span) {
            unmap_leftovers();
            span_began = now;
        }
        return;
    }
    if (pressed) {  // chunks left with empty heads only go too
        free_empty_heads();
        remove_empty_chunks(true, true);
    }
    if (now - span_began >= span) turn(now);
    if (due && now >= next_step) {
        step();
        // From the end of the step to the nanosecond: the coarse clock may
        // be about to tick.
        next_step = clock(true) + kStepPace;
    }
}

void Heap::turn(KeptClock::time_point now) noexcept {
#ifdef WEVRA_ASAN
    if (draining) return;  // a look while the quarantine drains, below: the span ends once
#endif
#if !defined(NDEBUG) || defined(WEVRA_SANITIZE)
    if (const char* what = broken(false)) check_failed(what, __FILE__, __LINE__);
#endif
#ifdef WEVRA_ASAN
    // The blocks that waited in the quarantine through the whole span go
    // back to their runs, which then go by the rule as any other.
    draining = true;
    while (quarantined.older) release_oldest();
    quarantined.older = quarantined.count;
    draining = false;
#endif
    // A head with no block in use is free pages again, used in the span
    // that ends.
    free_empty_heads();
    unmap_leftovers();
    // A span with no mapping refused ends the pressure.
    pressed = refused;
    refused = false;
    // Within the floor nothing is due, whatever was before.
    const bool aging = kept > kKeptFloor;
    due = returning_bytes;
    for (Chunk* chunk = first; chunk; chunk = chunk->next) {
        for (std::size_t w = 0; w < kWordsPerChunk; ++w) {
            chunk->aged[w] = aging ? chunk->dirty[w] & ~chunk->in_run[w] & ~chunk->active[w] : 0;
            chunk->active[w] = chunk->in_run[w];
        }
        due += count(chunk->aged) * kPageBytes;
        refresh(chunk);
    }
    for (std::size_t i = 0; i < large_count; ++i) {
        large[i].age = std::min(large[i].age + 1, aging ? 2u : 1u);
        if (large[i].age == 2) due += large[i].bytes;
    }
    remove_empty_chunks(false, false);
    span_began = now;
}

// At most kStepBytes go back: the large blocks first (one call for all of
// a mapping), then rows of pages, from the newest chunk, so that the runs
// made next gather in the oldest.  A call the system refuses ends the
// step; the next step tries again.
void Heap::step() noexcept {
    std::size_t budget = kStepBytes;
    while (budget && due) {
        if (returning) {
            const std::size_t bytes = std::min(budget, returning_bytes);
            if (!give_back(returning + returning_bytes - bytes, bytes)) return;
            returning_bytes -= bytes;
            if (!returning_bytes) returning = nullptr;
            kept -= bytes;
            due -= bytes;
            budget -= bytes;
            continue;
        }
        if (auto due_large = std::find_if(large, large + large_count, [](const Large& l) { return l.age == 2; });
            due_large != large + large_count) {
            returning = static_cast<char*>(due_large->block);
            returning_bytes = due_large->bytes;
            *due_large = large[--large_count];
            continue;
        }
        Chunk* chunk = last;
        std::size_t at = kPagesPerChunk, length = 0;
        for (; chunk; chunk = chunk->prev) {
            if ((at = find_row(chunk->aged, 1, length)) != kPagesPerChunk) break;
        }
        WEVRA_CHECK(chunk);  // `due` counts pages that are there
        if (!chunk) return;
        const std::size_t n = std::min(length, std::max<std::size_t>(budget / kPageBytes, 1));
        if (!drop(page_memory(chunk, at), n * kPageBytes)) return;
        for (std::size_t i = at; i < at + n; ++i) {
            reset(chunk->aged, i);
            reset(chunk->dirty, i);
        }
        refresh(chunk);
        kept -= n * kPageBytes;
        due -= n * kPageBytes;
        budget -= std::min(budget, n * kPageBytes);
    }
}

void Heap::give_back_all() noexcept {
#ifdef WEVRA_ASAN
    while (quarantined.count) release_oldest();
#endif
    free_empty_heads();
    for (Chunk* chunk = first; chunk; chunk = chunk->next) {
        Map free;
        for (std::size_t w = 0; w < kWordsPerChunk; ++w) free[w] = chunk->dirty[w] & ~chunk->in_run[w];
        std::size_t length;
        for (std::size_t at = 0; (at = find_row(free, 1, length, at)) != kPagesPerChunk; at += length) {
            if (!drop(page_memory(chunk, at), length * kPageBytes)) continue;
            for (std::size_t i = at; i < at + length; ++i) reset(chunk->dirty, i);
            kept -= length * kPageBytes;
        }
        std::fill(std::begin(chunk->aged), std::end(chunk->aged), 0);
        refresh(chunk);
    }
    // What neither call takes back waits among the leftovers, with its
    // pages, and is tried again.
    for (std::size_t i = 0; i < large_count; ++i) {
        auto* block = static_cast<char*>(large[i].block);
        if (!give_back(block, large[i].bytes)) leave(block, large[i].bytes, false);
        kept -= large[i].bytes;
    }
    if (returning && !give_back(returning, returning_bytes)) leave(returning, returning_bytes, false);
    kept -= returning_bytes;
    large_count = 0;
    returning = nullptr;
    returning_bytes = due = 0;
    remove_empty_chunks(true, true);
    unmap_leftovers();
}

std::size_t Heap::blocks_in_use() const noexcept {
    std::size_t n = large_in_use;
    for (Chunk* chunk = first; chunk; chunk = chunk->next) {
        for (std::size_t i = 1; i < kPagesPerChunk;) {
            if (!test(chunk->in_run, i)) {
                ++i;
                continue;
            }
            n += chunk->runs[i].used;
            i += run_pages(chunk->runs[i].cls);
        }
    }
#ifdef WEVRA_ASAN
    n -= quarantined.count;
#endif
    return n;
}

const char* Heap::broken(bool deep) const noexcept {
#define WEVRA_HOLDS(condition) \
    if (!(condition)) return #condition
    std::size_t free_dirty = 0, aged = 0;
    std::size_t listed[kFits] = {}, with_rows[kFits] = {};
#ifdef WEVRA_ASAN
    std::size_t held = 0, held_run_bytes = 0, held_by_page = 0;
#endif
    for (const Chunk* chunk = first; chunk; chunk = chunk->next) {
        WEVRA_HOLDS(chunk->prev ? chunk->prev->next == chunk : first == chunk);
        WEVRA_HOLDS(test(chunk->in_run, 0) && !test(chunk->dirty, 0));
        for (std::size_t w = 0; w < kWordsPerChunk; ++w) {
            const std::uint64_t runs = chunk->in_run[w] & ~std::uint64_t(w == 0);  // not the head's page
            const std::uint64_t free_dirty_pages = chunk->dirty[w] & ~chunk->in_run[w];
            WEVRA_HOLDS((runs & chunk->dirty[w]) == runs && (runs & chunk->active[w]) == runs);
            WEVRA_HOLDS((chunk->aged[w] & free_dirty_pages) == chunk->aged[w]);
            free_dirty += static_cast<std::size_t>(std::popcount(free_dirty_pages));
            aged += static_cast<std::size_t>(std::popcount(chunk->aged[w]));
        }
        for (unsigned fit = kWarm; fit < kFits; ++fit) {
            Map usable;
            free_pages(chunk, Fit(fit), usable);
            WEVRA_HOLDS(chunk->longest[fit] == longest_row(usable));
            with_rows[fit] += chunk->longest[fit] != 0;
        }
        // Each run: its pages lead back to it, its blocks add up.
        for (std::size_t i = 1; i < kPagesPerChunk;) {
            if (!test(chunk->in_run, i)) {
                ++i;
                continue;
            }
            const Run& run = chunk->runs[i];
            WEVRA_HOLDS(run.back == 0 && run.cls < kPooledClasses && run.used <= run_blocks(run.cls));
            const std::size_t n = run_pages(run.cls);
            WEVRA_HOLDS(i + n <= kPagesPerChunk);
            for (std::size_t j = 1; j < n; ++j) WEVRA_HOLDS(test(chunk->in_run, i + j) && chunk->runs[i + j].back == j);
#ifdef WEVRA_ASAN
            WEVRA_HOLDS(chunk->quarantined[i] <= run.used);
            held += chunk->quarantined[i];
            if (chunk->quarantined[i]) held_run_bytes += n * kPageBytes;
#endif
            if (deep) {
                const std::size_t size = class_size(run.cls);
                std::size_t free = 0;
                for (void* block = run.free; block; ++free) {
                    WEVRA_HOLDS(free < run_blocks(run.cls) && run_of(block) == &run);
#ifdef WEVRA_ASAN
                    WEVRA_HOLDS(block_state(block, size) == kBlockFreed);
#endif
                    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));
                    void* next = *static_cast<void**>(block);
                    ASAN_POISON_MEMORY_REGION(block, sizeof(void*));
                    block = next;
                }
                const auto fresh = static_cast<std::size_t>(run.end - run.fresh) / size;
                WEVRA_HOLDS(run.used + free + fresh == run_blocks(run.cls));
                WEVRA_HOLDS(!run.full || (run.used == run_blocks(run.cls) && !run.free && run.fresh == run.end));
#ifdef WEVRA_ASAN
                // Every block handed out since the run was made says whether
                // it is in use, and those that say so are the run's count.
                std::size_t in_use = 0;
                for (char* block = run.end - run_blocks(run.cls) * size; block < run.fresh; block += size) {
                    const std::uint64_t state = block_state(block, size);
                    WEVRA_HOLDS(state == kBlockInUse || state == kBlockFreed);
                    in_use += state == kBlockInUse;
                }
                WEVRA_HOLDS(in_use + chunk->quarantined[i] == run.used);
#endif
            }
            i += n;
        }
#ifdef WEVRA_ASAN
        for (std::uint16_t blocks : chunk->quarantined) held_by_page += blocks;
#endif
    }
    // Each list of `by_longest` holds chunks whose longest row is its own, and
    // every chunk with a row stands in one.
    for (unsigned fit = kWarm; fit < kFits; ++fit) {
        WEVRA_HOLDS(!by_longest[fit][0]);
        for (std::size_t length = 1; length <= kLongestRun; ++length) {
            for (const Chunk* c = by_longest[fit][length]; c; c = c->longest_next[fit]) {
                WEVRA_HOLDS(longest_list(c->longest[fit]) == length && ++listed[fit] <= with_rows[fit]);
                WEVRA_HOLDS(c->longest_prev[fit] ? c->longest_prev[fit]->longest_next[fit] == c : by_longest[fit][length] == c);
                WEVRA_HOLDS(length < kLongestRun || !c->longest_next[fit] || c->serial < c->longest_next[fit]->serial);
            }
        }
        WEVRA_HOLDS(listed[fit] == with_rows[fit]);
    }
    std::size_t large_kept = returning_bytes, large_due = returning_bytes;
    for (std::size_t i = 0; i < large_count; ++i) {
        WEVRA_HOLDS(large[i].age <= 2 && large[i].bytes > kLargestPooled);
        large_kept += large[i].bytes;
        if (large[i].age == 2) large_due += large[i].bytes;
    }
    WEVRA_HOLDS(kept == free_dirty * kPageBytes + large_kept);
    WEVRA_HOLDS(due == aged * kPageBytes + large_due);
    for (std::size_t c = 0; c < kPooledClasses; ++c) {
        for (const Run* run = current[c] == &no_run ? nullptr : current[c]; run; run = run->next) {
            WEVRA_HOLDS(run->cls == c && !run->full && run->back == 0);
            WEVRA_HOLDS(run->free || run->fresh != run->end || run == current[c]);
            WEVRA_HOLDS(run->used <= run_blocks(c) && (run->used || run == current[c]));
            WEVRA_HOLDS(run->next ? run->next->prev == run : true);
        }
    }
#ifdef WEVRA_ASAN
    const Quarantine& q = quarantined;
    WEVRA_HOLDS(q.count <= Quarantine::kSlots && (q.count <= 1 || q.bytes <= Quarantine::kBytes));
    // The runs' counts of blocks waiting, on their first pages only, are the
    // quarantine's, and so are the pages of the runs with any.
    WEVRA_HOLDS(held == q.count && held_by_page == q.count && held_run_bytes == q.run_bytes);
    WEVRA_HOLDS(q.run_bytes <= Quarantine::kRunBytes && q.older <= q.count);
    if (deep) {
        for (std::size_t k = 0; k < q.count; ++k) {
            void* block = q.blocks[(q.first + k) % Quarantine::kSlots];
            WEVRA_HOLDS(block_state(block, class_size(run_of(block)->cls)) == kBlockFreed);
        }
    }
    // The large blocks in use are those recorded, each at the end of its
    // mapping.
    std::size_t live = 0, live_bytes = 0;
    for (LiveLarge* record = live_large; record; ++live) {
        WEVRA_HOLDS(live < large_in_use);
        ASAN_UNPOISON_MEMORY_REGION(record, sizeof *record);
        const LiveLarge r = *record;
        ASAN_POISON_MEMORY_REGION(record, sizeof *record);
        live_bytes += static_cast<std::size_t>(reinterpret_cast<char*>(record + 1) - static_cast<char*>(r.block));
        record = r.next;
    }
    WEVRA_HOLDS(live == large_in_use && live_bytes == large_bytes_in_use);
#endif
    std::size_t left = 0, chunks = 0;
    for (const Leftover* l = leftovers; l; l = l->next) left += l->bytes;
    for (const Chunk* chunk = first; chunk; chunk = chunk->next) ++chunks;
    WEVRA_HOLDS(left == leftover_bytes);
    WEVRA_HOLDS(mapped == chunks * kChunkBytes + large_bytes_in_use + large_kept + leftover_bytes + large_table_bytes);
    return nullptr;
#undef WEVRA_HOLDS
}

}  // namespace detail

void set_kept_span(KeptClock::duration span) noexcept { detail::heap.span = span; }

void look_at_kept() noexcept { detail::heap.look(); }

void give_back_kept() noexcept {
    detail::Heap& h = detail::heap;
    h.give_back_all();
    h.keeping = false;
    h.span_began = h.clock(false);  // leftovers are tried again a span on
}

void keep_freed_blocks() noexcept {
    detail::Heap& h = detail::heap;
    if (h.keeping) return;
    h.keeping = true;
    h.pressed = h.refused = false;
    h.span_began = h.next_step = h.clock(false);
}

std::size_t blocks_in_use() noexcept { return detail::heap.blocks_in_use(); }
#else
void set_kept_span(KeptClock::duration) noexcept {}
void look_at_kept() noexcept {}
void give_back_kept() noexcept {}
void keep_freed_blocks() noexcept {}
#endif

}  // namespace wevra::core
