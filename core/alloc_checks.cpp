#include "alloc_checks.hpp"

#include <algorithm>

#include "alloc.hpp"

#ifdef WEVRA_ASAN
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#endif

#ifdef WEVRA_KEEP_FREED_BLOCKS
namespace wevra::core::detail {

// ---------------------------------------------------------------------------
// The invariants

// What the walk of the chunks counts, for the checks that follow it.
struct Heap::Tally {
    std::size_t chunks = 0;
    std::size_t free_dirty = 0;  // pages
    std::size_t due = 0;         // pages
    std::size_t with_rows[kFits] = {};
    std::size_t large_kept = 0;  // bytes, the block going back included
    std::size_t large_due = 0;
#ifdef WEVRA_ASAN
    std::size_t held = 0;  // blocks in the quarantine, by their runs' counts
    std::size_t held_run_bytes = 0;
    std::size_t held_by_page = 0;
#endif
};

#define WEVRA_HOLDS(condition) \
    if (!(condition)) return #condition

const char* Heap::broken(bool deep) const noexcept {
    Tally tally;
    for (const Chunk* chunk = oldest; chunk; chunk = chunk->next) {
        if (const char* what = broken_chunk(chunk, deep, tally)) return what;
    }
    if (const char* what = broken_lists(tally)) return what;
    if (const char* what = broken_large(tally)) return what;
#ifdef WEVRA_ASAN
    if (const char* what = broken_quarantine(tally, deep)) return what;
    if (const char* what = broken_live_large()) return what;
#endif
    return broken_counts(tally);
}

// A chunk: its place in the list, its maps, its longest rows, its runs and
// their count, and the heads among them.
const char* Heap::broken_chunk(const Chunk* chunk, bool deep, Tally& tally) const noexcept {
    ++tally.chunks;
    WEVRA_HOLDS(chunk_of(chunk) == chunk);  // aligned to its size
    WEVRA_HOLDS(chunk->prev ? chunk->prev->next == chunk : oldest == chunk);
    WEVRA_HOLDS(chunk->next ? chunk->next->prev == chunk : newest == chunk);
    WEVRA_HOLDS(test(chunk->in_run, 0) && !test(chunk->dirty, 0));
    for (std::size_t w = 0; w < kWordsPerChunk; ++w) {
        const std::uint64_t runs = chunk->in_run[w] & ~std::uint64_t(w == 0);  // not the head's page
        const std::uint64_t free_dirty = chunk->dirty[w] & ~chunk->in_run[w];
        WEVRA_HOLDS((runs & chunk->dirty[w]) == runs && (runs & chunk->active[w]) == runs);
        WEVRA_HOLDS((chunk->due[w] & free_dirty) == chunk->due[w]);
        tally.free_dirty += static_cast<std::size_t>(std::popcount(free_dirty));
        tally.due += static_cast<std::size_t>(std::popcount(chunk->due[w]));
    }
    for (unsigned fit = kWarm; fit < kFits; ++fit) {
        PageMap usable;
        free_pages(chunk, Fit(fit), usable);
        WEVRA_HOLDS(chunk->longest[fit] == longest_row(usable));
        tally.with_rows[fit] += chunk->longest[fit] != 0;
    }
    std::size_t runs = 0;
    const char* what = nullptr;
    each_run(chunk, [&](std::size_t page, const Run&) {
        ++runs;
        return !(what = broken_run(chunk, page, deep, tally));
    });
    if (what) return what;
    WEVRA_HOLDS(runs == chunk->runs);
    const auto heads_here = std::count_if(std::begin(heads), std::end(heads),
                                          [&](const Run* head) { return head != &no_run && chunk_of(head) == chunk; });
    WEVRA_HOLDS(static_cast<std::size_t>(heads_here) == chunk->heads);
#ifdef WEVRA_ASAN
    for (std::uint16_t blocks : chunk->quarantined) tally.held_by_page += blocks;
#endif
    return nullptr;
}

// A run: its pages lead back to it, its blocks add up (with `deep`,
// following its free list, and under the sanitizer the state of each block
// handed out).
const char* Heap::broken_run(const Chunk* chunk, std::size_t page, bool deep, Tally& tally) const noexcept {
    const Run& run = chunk->pages[page];
    WEVRA_HOLDS(run.back == 0 && run.cls < kPooledClasses && run.used <= run_blocks(run.cls));
    const std::size_t n = run_pages(run.cls);
    WEVRA_HOLDS(page + n <= kPagesPerChunk);
    for (std::size_t j = 1; j < n; ++j) WEVRA_HOLDS(test(chunk->in_run, page + j) && chunk->pages[page + j].back == j);
#ifdef WEVRA_ASAN
    WEVRA_HOLDS(chunk->quarantined[page] <= run.used);
    tally.held += chunk->quarantined[page];
    if (chunk->quarantined[page]) tally.held_run_bytes += n * kPageBytes;
#else
    (void)tally;
#endif
    if (!deep) return nullptr;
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
    // Every block handed out since the run was made says whether it is in
    // use, and those that say so are the run's count.
    std::size_t in_use = 0;
    for (char* block = run.end - run_blocks(run.cls) * size; block < run.fresh; block += size) {
        const std::uint64_t state = block_state(block, size);
        WEVRA_HOLDS(state == kBlockInUse || state == kBlockFreed);
        in_use += state == kBlockInUse;
    }
    WEVRA_HOLDS(in_use + chunk->quarantined[page] == run.used);
#endif
    return nullptr;
}

// The lists: each list of `by_longest` holds the chunks whose longest row is
// its own, and every chunk with a row stands in one; each class's list holds
// runs of its class with blocks to hand out.
const char* Heap::broken_lists(const Tally& tally) const noexcept {
    for (unsigned fit = kWarm; fit < kFits; ++fit) {
        WEVRA_HOLDS(!by_longest[fit][0]);
        std::size_t listed = 0;
        for (std::size_t length = 1; length <= kLongestRun; ++length) {
            for (const Chunk* c = by_longest[fit][length]; c; c = c->longest_next[fit]) {
                WEVRA_HOLDS(longest_list(c->longest[fit]) == length && ++listed <= tally.with_rows[fit]);
                WEVRA_HOLDS(c->longest_prev[fit] ? c->longest_prev[fit]->longest_next[fit] == c : by_longest[fit][length] == c);
                WEVRA_HOLDS(length < kLongestRun || !c->longest_next[fit] || c->serial < c->longest_next[fit]->serial);
            }
        }
        WEVRA_HOLDS(listed == tally.with_rows[fit]);
    }
    for (std::size_t c = 0; c < kPooledClasses; ++c) {
        for (const Run* run = heads[c] == &no_run ? nullptr : heads[c]; run; run = run->next) {
            WEVRA_HOLDS(run->cls == c && !run->full && run->back == 0);
            WEVRA_HOLDS(run->free || run->fresh != run->end || run == heads[c]);
            WEVRA_HOLDS(run->used <= run_blocks(c) && (run->used || run == heads[c]));
            WEVRA_HOLDS(run->next ? run->next->prev == run : true);
        }
    }
    return nullptr;
}

// The kept large blocks, and the one going back.
const char* Heap::broken_large(Tally& tally) const noexcept {
    WEVRA_HOLDS(kept_large_count <= kept_large_capacity &&
                kept_large_capacity == kept_large_table_bytes / sizeof(KeptLarge));
    WEVRA_HOLDS(!returning.block == !returning.bytes);
    tally.large_kept = tally.large_due = returning.bytes;
    for (std::size_t i = 0; i < kept_large_count; ++i) {
        WEVRA_HOLDS(kept_large[i].age <= 2 && kept_large[i].bytes > kLargestPooled);
        tally.large_kept += kept_large[i].bytes;
        if (kept_large[i].age == 2) tally.large_due += kept_large[i].bytes;
    }
    return nullptr;
}

// The counts: what is kept and due, the leftovers, and all the address
// space the heap holds.
const char* Heap::broken_counts(const Tally& tally) const noexcept {
    WEVRA_HOLDS(kept_bytes == tally.free_dirty * kPageBytes + tally.large_kept);
    WEVRA_HOLDS(due_bytes == tally.due * kPageBytes + tally.large_due);
    WEVRA_HOLDS(keeping || !pressed);
    std::size_t left = 0;
    for (const SystemMemory::Leftover* l = system.leftovers; l; l = l->next) left += l->bytes;
    WEVRA_HOLDS(left == system.leftover_bytes);
    WEVRA_HOLDS(system.mapped == tally.chunks * kChunkBytes + large_bytes_in_use + tally.large_kept +
                                     system.leftover_bytes + kept_large_table_bytes);
    return nullptr;
}

#ifdef WEVRA_ASAN
// The runs' counts of blocks waiting in the quarantine, on their first pages
// only, are the quarantine's, and so are the pages of the runs with any.
const char* Heap::broken_quarantine(const Tally& tally, bool deep) const noexcept {
    const Quarantine& q = quarantine;
    WEVRA_HOLDS(q.count <= Quarantine::kSlots && (q.count <= 1 || q.bytes <= Quarantine::kBytes));
    WEVRA_HOLDS(tally.held == q.count && tally.held_by_page == q.count && tally.held_run_bytes == q.run_bytes);
    WEVRA_HOLDS(q.run_bytes <= Quarantine::kRunBytes && q.older <= q.count);
    if (deep) {
        for (std::size_t k = 0; k < q.count; ++k) {
            void* block = q.blocks[(q.first + k) % Quarantine::kSlots];
            WEVRA_HOLDS(block_state(block, class_size(run_of(block)->cls)) == kBlockFreed);
        }
    }
    return nullptr;
}

// The large blocks in use are those recorded, each at the end of its
// mapping.
const char* Heap::broken_live_large() const noexcept {
    std::size_t live = 0, live_bytes = 0;
    for (LiveLarge* record = live_large; record; ++live) {
        WEVRA_HOLDS(live < large_blocks_in_use);
        ASAN_UNPOISON_MEMORY_REGION(record, sizeof *record);
        const LiveLarge r = *record;
        ASAN_POISON_MEMORY_REGION(record, sizeof *record);
        live_bytes += static_cast<std::size_t>(reinterpret_cast<char*>(record + 1) - static_cast<char*>(r.block));
        record = r.next;
    }
    WEVRA_HOLDS(live == large_blocks_in_use && live_bytes == large_bytes_in_use);
    return nullptr;
}
#endif
#undef WEVRA_HOLDS

#ifdef WEVRA_ASAN
// ---------------------------------------------------------------------------
// Frees checked at the free

namespace {

// The blocks of a run (by its first page's descriptor) in the quarantine.
std::uint16_t& quarantined_in(Run* run) noexcept {
    Chunk* chunk = chunk_of(run);
    return chunk->quarantined[run - chunk->pages];
}

// The sanitizer's names of the frees it reports.
enum class BadFree { twice, not_a_block, wrong_size };

// A free the heap cannot take, reported at the free as the sanitizer
// reports one of its own blocks, with where it was freed; then the program
// stops, before a block reaches a run's free list or the kept large blocks
// twice, to be handed out to two owners at once, or a mapping is given back
// by a size it does not have.
[[noreturn, gnu::format(printf, 3, 4)]] void report(BadFree kind, const void* at, const char* what, ...) noexcept {
    std::fprintf(stderr, "=================================================================\n");
    std::fprintf(stderr, "==%d==ERROR: AddressSanitizer: ", static_cast<int>(getpid()));
    switch (kind) {
    case BadFree::twice:
        std::fprintf(stderr, "attempting double-free on %p (", at);
        break;
    case BadFree::not_a_block:
        std::fprintf(stderr, "attempting free on address which was not malloc()-ed: %p (", at);
        break;
    case BadFree::wrong_size:
        std::fprintf(stderr, "new-delete-type-mismatch on %p (", at);
        break;
    }
    std::va_list details;
    va_start(details, what);
    std::vfprintf(stderr, what, details);
    va_end(details);
    std::fputs(")\n", stderr);
    __sanitizer_print_stack_trace();
    static constexpr const char* kSummary[] = {"double-free", "bad-free", "new-delete-type-mismatch"};
    std::fprintf(stderr, "SUMMARY: AddressSanitizer: %s\n", kSummary[static_cast<int>(kind)]);
    std::abort();
}

}  // namespace

// The chunk that holds `block`, or nullptr: the chunks are walked (which
// this build can afford), as the head that chunk_of() gives may not be one.
const Chunk* Heap::chunk_holding(const void* block) const noexcept {
    const Chunk* chunk = oldest;
    while (chunk && chunk != chunk_of(block)) chunk = chunk->next;
    return chunk;
}

// The bytes of the mapping of the large block in use at `block`, or 0.
std::size_t Heap::live_large_bytes(const void* block) const noexcept {
    for (LiveLarge* record = live_large; record;) {
        ASAN_UNPOISON_MEMORY_REGION(record, sizeof *record);
        const LiveLarge r = *record;
        ASAN_POISON_MEMORY_REGION(record, sizeof *record);
        if (r.block == block) return static_cast<std::size_t>(reinterpret_cast<char*>(record + 1) - static_cast<char*>(r.block));
        record = r.next;
    }
    return 0;
}

// A block's address is checked against the heap's own records before any
// of its memory is read (the chunk head that run_of() reads may not be
// there): in one of the chunks, on a page of a run, a whole number of
// blocks from the run's start, and below `fresh`; then its state, then the
// size it is freed with.  A large block in use freed as a small one is
// freed with the wrong size, not at a foreign address.
Run* Heap::checked_run(void* block, std::size_t bytes) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const Chunk* chunk = chunk_holding(block);
    if (!chunk) {
        if (const std::size_t mapped = live_large_bytes(block))
            report(BadFree::wrong_size, block,
                   "a large block of the module's own heap mapped as %zu bytes, freed as one of %zu bytes", mapped, bytes);
        report(BadFree::not_a_block, block, "in no chunk of the module's own heap");
    }
    const std::size_t page = (at & (kChunkBytes - 1)) >> kPageShift;
    if (page == 0 || !test(chunk->in_run, page))
        report(BadFree::not_a_block, block, "on a page of the module's own heap that holds no blocks");
    Run* run = run_of(block);
    const std::size_t size = class_size(run->cls);
    char* begin = page_memory(chunk_of(block), static_cast<std::size_t>(run - chunk->pages));
    const auto offset = static_cast<std::size_t>(static_cast<char*>(block) - begin);
    if (offset % size)
        report(BadFree::not_a_block, block,
               "%zu bytes inside the block at %p of the module's own heap, %zu bytes with its red zone",
               offset % size, static_cast<void*>(begin + offset - offset % size), size);
    if (static_cast<char*>(block) >= run->fresh)
        report(BadFree::not_a_block, block, "a block of the module's own heap never handed out, %zu bytes with its red zone",
               size);
    if (const std::uint64_t state = block_state(block, size); state != kBlockInUse) {
        if (state == kBlockFreed)
            report(BadFree::twice, block, "a block of the module's own heap, %zu bytes with its red zone", size);
        report(BadFree::not_a_block, block, "a block of the module's own heap not in use, %zu bytes with its red zone",
               size);
    }
    if (size_class(bytes + kRedZone) != run->cls)
        report(BadFree::wrong_size, block,
               "a block of the module's own heap of %zu bytes with its red zone, freed as one of %zu bytes", size, bytes);
    return run;
}

void Heap::quarantine_block(void* block, std::size_t bytes) noexcept {
    Quarantine& q = quarantine;
    Run* run = checked_run(block, bytes);
    const std::size_t size = class_size(run->cls);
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
    Quarantine& q = quarantine;
    void* block = q.blocks[q.first];
    q.first = (q.first + 1) % Quarantine::kSlots;
    --q.count;
    if (q.older) --q.older;
    Run* run = run_of(block);
    q.bytes -= class_size(run->cls);
    if (--quarantined_in(run) == 0) q.run_bytes -= run_pages(run->cls) * kPageBytes;
    release(block);
}

// In the last bytes of its mapping: the record says the block is in use, and
// where it lies says how long the mapping is.
void Heap::record_large(void* block, std::size_t bytes) noexcept {
    auto* record = reinterpret_cast<LiveLarge*>(static_cast<char*>(block) + bytes) - 1;
    ASAN_UNPOISON_MEMORY_REGION(record, sizeof *record);
    *record = {live_large, block};
    ASAN_POISON_MEMORY_REGION(record, sizeof *record);
    live_large = record;
}

// A large block in use, freed as the mapping it has; or else a small block
// (checked as one: in use, it was freed with the wrong size), one freed
// before if the heap still has it (kept, going back, or among the
// leftovers), or no block of the heap's, each reported.
void Heap::check_large_free(void* block, std::size_t bytes) noexcept {
    const std::size_t size = large_bytes(bytes);
    if (const std::size_t mapped = live_large_bytes(block)) {
        if (mapped != size)
            report(BadFree::wrong_size, block,
                   "a large block of the module's own heap mapped as %zu bytes, freed as one mapped as %zu bytes",
                   mapped, size);
        return;
    }
    if (chunk_holding(block)) checked_run(block, bytes);
    const auto* at = static_cast<const char*>(block);
    bool freed = at == returning.block ||
                 std::any_of(kept_large, kept_large + kept_large_count, [&](const KeptLarge& k) { return k.block == block; });
    for (const SystemMemory::Leftover* l = system.leftovers; l && !freed; l = l->next) {
        const auto* begin = reinterpret_cast<const char*>(l);
        freed = at >= begin && at < begin + l->bytes;
    }
    if (freed) report(BadFree::twice, block, "a large block of the module's own heap");
    report(BadFree::not_a_block, block, "no large block of the module's own heap in use");
}

// Its record leaves the list (check_large_free found it there).
void Heap::forget_large(void* block) noexcept {
    LiveLarge* prev = nullptr;
    for (LiveLarge* record = live_large; record;) {
        ASAN_UNPOISON_MEMORY_REGION(record, sizeof *record);
        const LiveLarge r = *record;
        ASAN_POISON_MEMORY_REGION(record, sizeof *record);
        if (r.block != block) {
            prev = record;
            record = r.next;
            continue;
        }
        if (!prev) {
            live_large = r.next;
            return;
        }
        ASAN_UNPOISON_MEMORY_REGION(prev, sizeof *prev);
        prev->next = r.next;
        ASAN_POISON_MEMORY_REGION(prev, sizeof *prev);
        return;
    }
}
#endif

}  // namespace wevra::core::detail
#endif
