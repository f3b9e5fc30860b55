// The allocator of the document model, driven without a clock, against a
// system of the test's own making: its system calls go through hooks that
// keep a ledger of what is mapped, refuse calls at random or all of a kind,
// hold an address-space limit, and answer that places asked for are taken
// or take them as hints only, and the ledger and the kernel's own account
// of resident pages are compared with the heap's counts.
//
// - Random sequences of allocations, frees and looks on a time of the
//   test's own, in phases (calls refused at random, every unmap refused,
//   every mapping refused, a limit on the address space), with the heap's
//   invariants and the ledger checked after every step and each block's
//   contents checked when it is freed.
// - One scripted case for each clause of the rule on kept memory, for what
//   the heap does when the system refuses, and for where chunks are placed.
// - Every wait on the heap is bounded, and fails with what did not happen.
// - Under AddressSanitizer: a red zone after every block and every freed
//   block poisoned, checked at each; bad frees reported at the free (in
//   child processes); the runs the quarantine keeps in use bounded.
//
// Built by the project's test builds and run by tools/test and
// tools/sanitize:
//
//   test_alloc [seeds [operations]]
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/alloc.hpp"

namespace {

using namespace wevra::core;
using detail::heap;
using std::chrono::microseconds;
using std::chrono::milliseconds;

KeptClock::time_point now{};
KeptClock::time_point test_clock(bool) noexcept { return now; }

std::mt19937_64 rng;
std::size_t uniform(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}

const char* where = "";  // the case or seed that runs, for failures
std::size_t step_now = 0;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "test_alloc: %s, step %zu: %s\n", where, step_now, what);
    std::exit(1);
}
void expect(bool holds, const char* what) {
    if (!holds) fail(what);
}

// ---------------------------------------------------------------------------
// The system, as the heap sees it through its hooks

struct System {
    std::map<std::uintptr_t, std::uintptr_t> mapped;  // start -> end, disjoint
    std::size_t bytes = 0;
    std::size_t refusals = 0;  // of every call, in thousandths, at random
    bool refuse_unmaps = false;
    bool refuse_advises = false;
    bool refuse_maps = false;
    std::size_t limit = SIZE_MAX;  // on the address space, as RLIMIT_AS
    // Places asked for with MAP_FIXED_NOREPLACE: those `taken` answer
    // EEXIST; with `hints`, the system maps elsewhere instead, as kernels
    // before 4.17 did.
    std::function<bool(std::uintptr_t at)> taken;
    bool hints = false;
    // What the runs went through, for the summary: a run that met no
    // refusal or leftover would test less than it says.
    std::size_t unmaps_refused = 0, maps_refused = 0;

    void add(void* p, std::size_t n) {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        mapped[a] = a + n;
        bytes += n;
    }
    // [p, p + n) unmapped: the mappings it cuts keep what lies outside it.
    void remove(void* p, std::size_t n) {
        const auto a = reinterpret_cast<std::uintptr_t>(p), b = a + n;
        auto it = mapped.upper_bound(a);
        if (it != mapped.begin()) --it;
        while (it != mapped.end() && it->first < b) {
            const auto [start, end] = *it;
            it = mapped.erase(it);
            if (end <= a) continue;
            bytes -= std::min(end, b) - std::max(start, a);
            if (start < a) mapped[start] = a;
            if (end > b) it = mapped.emplace(b, end).first;
        }
    }
    bool refuse() {
        if (!refusals || uniform(1, 1000) > refusals) return false;
        errno = ENOMEM;
        return true;
    }
    // The same range refused again and again with no other call between:
    // the heap would be trying it for ever.
    std::uintptr_t refused_at = 0;
    std::size_t refused_bytes = 0, refused_again = 0;
    void refused(void* at, std::size_t n) {
        const auto a = reinterpret_cast<std::uintptr_t>(at);
        if (a != refused_at || n != refused_bytes) {
            refused_at = a, refused_bytes = n, refused_again = 0;
        } else if (++refused_again > 10000) {
            fail("a call the system refuses is tried again for ever");
        }
    }
    void answered() { refused_at = 0, refused_bytes = 0, refused_again = 0; }
    bool refuse_map(std::size_t more) {
        if (!refuse_maps && !refuse() && bytes + more <= limit) return false;
        errno = ENOMEM;
        ++maps_refused;
        return true;
    }
} sys;

void* map(void* at, std::size_t bytes, int prot, int flags, int fd, off_t offset) {
    if (sys.refuse_map(bytes)) return MAP_FAILED;
    sys.answered();
    if (flags & MAP_FIXED_NOREPLACE) {
        if (sys.taken && sys.taken(reinterpret_cast<std::uintptr_t>(at))) {
            errno = EEXIST;
            return MAP_FAILED;
        }
        if (sys.hints) at = nullptr, flags &= ~MAP_FIXED_NOREPLACE;
    }
    void* p = mmap(at, bytes, prot, flags, fd, offset);
    if (p != MAP_FAILED) sys.add(p, bytes);
    return p;
}
void* remap(void* at, std::size_t bytes, std::size_t new_bytes, int flags, ...) {
    if (sys.refuse_map(new_bytes > bytes ? new_bytes - bytes : 0)) return MAP_FAILED;
    sys.answered();
    void* p = mremap(at, bytes, new_bytes, flags);
    if (p != MAP_FAILED) sys.remove(at, bytes), sys.add(p, new_bytes);
    return p;
}
int unmap(void* at, std::size_t bytes) {
    if (sys.refuse_unmaps || sys.refuse()) {
        ++sys.unmaps_refused;
        sys.refused(at, bytes);
        errno = ENOMEM;
        return -1;
    }
    sys.answered();
    const int r = munmap(at, bytes);
    if (r == 0) sys.remove(at, bytes);
    return r;
}
int advise(void* at, std::size_t bytes, int advice) {
    if (sys.refuse_advises || sys.refuse()) {
        sys.refused(at, bytes);
        return -1;
    }
    sys.answered();
    return madvise(at, bytes, advice);
}

const std::size_t kSystemPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Whether any page of [p, p + n) is resident, by the kernel's account.
bool resident(const void* p, std::size_t n) {
    static std::vector<unsigned char> pages;
    pages.resize((n + kSystemPage - 1) / kSystemPage);
    if (mincore(const_cast<void*>(p), n, pages.data()) != 0) fail("mincore() failed on the heap's memory");
    return std::any_of(pages.begin(), pages.end(), [](unsigned char c) { return c & 1; });
}

// ---------------------------------------------------------------------------
// Blocks

// A block handed out, its bytes marked (all of a small one, the ends of a
// larger one) so that a block handed out twice, or written by the heap
// while in use, shows when it is freed.
struct Block {
    unsigned char* at;
    std::size_t bytes;
    unsigned char mark;

    static constexpr std::size_t kEnds = 64;
    template <class F>
    void each_marked(F f) const {
        if (bytes <= 4 * kEnds) {
            for (std::size_t i = 0; i < bytes; ++i) f(at[i]);
            return;
        }
        for (std::size_t i = 0; i < kEnds; ++i) f(at[i]), f(at[bytes - 1 - i]);
    }
    bool intact() const {
        bool ok = true;
        each_marked([&](unsigned char b) { ok &= b == mark; });
        return ok;
    }
};

bool is_large(std::size_t bytes) { return bytes > detail::kLargestPooled - detail::kRedZone; }
std::map<unsigned char*, std::size_t> large_in_use;  // block -> bytes asked

// A block of `bytes`, marked; throws std::bad_alloc as allocate() does.
Block take(std::size_t bytes) {
    Block b{static_cast<unsigned char*>(allocate(bytes)), bytes, static_cast<unsigned char>(uniform(1, 255))};
#ifdef WEVRA_ASAN
    // A write past its end lands in a red zone, not in the next block.
    if (__asan_address_is_poisoned(b.at + bytes) == 0) fail("no red zone after a block");
#endif
    b.each_marked([&](unsigned char& byte) { byte = b.mark; });
    if (is_large(bytes)) large_in_use[b.at] = bytes;
    return b;
}

void give(const Block& b) {
    if (!b.intact()) fail("a block in use was written by another");
    if (is_large(b.bytes)) large_in_use.erase(b.at);
    deallocate(b.at, b.bytes);
#ifdef WEVRA_ASAN
    // A read after free is seen, though the block may be handed out again
    // soon.
    if (!is_large(b.bytes) && __asan_address_is_poisoned(b.at) == 0) fail("a freed block is not poisoned");
#endif
}

// ---------------------------------------------------------------------------
// The heap against the system

// What the heap says it holds, as address ranges: its chunks, its large
// blocks in use and kept, the one going back, the table, its leftovers.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> heap_mappings() {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
    const auto add = [&](const void* p, std::size_t n) {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        if (n) out.emplace_back(a, a + n);
    };
    for (auto* c = heap.oldest; c; c = c->next) add(c, detail::kChunkBytes);
    for (auto [block, bytes] : large_in_use) add(block, detail::large_bytes(bytes));
    for (std::size_t i = 0; i < heap.kept_large_count; ++i) add(heap.kept_large[i].block, heap.kept_large[i].bytes);
    add(heap.returning.block, heap.returning.bytes);
    add(heap.kept_large, heap.kept_large_table_bytes);
    for (auto* l = heap.system.leftovers; l; l = l->next) add(l, l->bytes);
    return out;
}

// Ranges that touch are one: the kernel and the heap may cut them apart
// differently.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> merged(std::vector<std::pair<std::uintptr_t, std::uintptr_t>> v) {
    std::sort(v.begin(), v.end());
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
    for (auto [a, b] : v) {
        if (!out.empty() && out.back().second > a) fail("two of the heap's mappings overlap");
        if (!out.empty() && out.back().second == a)
            out.back().second = b;
        else
            out.emplace_back(a, b);
    }
    return out;
}

// The heap's invariants, its counts, and what it says of the system: every
// byte mapped is one it holds (and no more), and what it counts as given
// back is not resident.  `deep` follows every free list and asks the
// kernel about every page.
void check(bool deep) {
    if (const char* what = heap.broken(deep)) fail(what);
    if (sys.bytes != heap.system.mapped) fail("the heap counts other address space than the system maps");
    if (!deep) return;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> system(sys.mapped.begin(), sys.mapped.end());
    if (merged(heap_mappings()) != merged(system)) fail("the system maps other ranges than the heap holds");
    for (auto* c = heap.oldest; c; c = c->next) {
        for (std::size_t i = 1; i < detail::kPagesPerChunk; ++i) {
            const auto bit = [&](const std::uint64_t* map) { return map[i / 64] >> (i % 64) & 1; };
            if (!bit(c->in_run) && !bit(c->dirty) &&
                resident(reinterpret_cast<char*>(c) + i * detail::kPageBytes, detail::kPageBytes))
                fail("a free page counted as given back is resident");
        }
    }
    for (auto* l = heap.system.leftovers; l; l = l->next) {
        if (l->dropped && l->bytes > kSystemPage && resident(reinterpret_cast<char*>(l) + kSystemPage, l->bytes - kSystemPage))
            fail("a leftover counted as dropped is resident");
    }
}

// The heap as after the module's import: nothing kept, nothing mapped but
// the table of large blocks, every refusal off.
void start_afresh(const char* name) {
    where = name;
    step_now = 0;
    sys.refusals = 0;
    sys.refuse_unmaps = sys.refuse_advises = sys.refuse_maps = false;
    sys.limit = SIZE_MAX;
    sys.taken = nullptr;
    sys.hints = false;
    give_back_kept();
    keep_freed_blocks();
    now += std::chrono::hours(1);
    heap.look(now);
    check(true);
    expect(!heap.oldest && !heap.kept_bytes && !heap.system.leftovers && large_in_use.empty(), "the heap starts afresh");
}

// Looks every `every` for `span` (the heap's span by default).
void pass(KeptClock::duration span, KeptClock::duration every = kStepPace) {
    for (const auto end = now + span; now < end;) heap.look(now += every);
}

// Looks every `every` until done(): a heap that never gets there fails the
// test with `what`, rather than holding it up for ever.
template <class Done>
void look_until(Done done, const char* what, KeptClock::duration every = kStepPace) {
    for (int looks = 0; !done(); ++looks) {
        if (looks == 100'000) fail(what);
        heap.look(now += every);
    }
}

// ---------------------------------------------------------------------------
// Random sequences

struct Seen {
    std::size_t refused_allocations = 0, leftovers = 0, chunks = 0;
} seen;

std::size_t pick_size() {
    const std::size_t kind = uniform(0, 99);
    if (kind < 60) return uniform(0, 512);
    if (kind < 85) return uniform(513, 16 << 10);
    if (kind < 96) return uniform((16 << 10) + 1, detail::kLargestPooled);
    return uniform(detail::kLargestPooled + 1, 6 * kMiB);
}

// The phases of the system: calls refused now and then; every unmap
// refused; every mapping refused; a limit on the address space a little
// above what is mapped.
enum Phase { kSometimes, kNoUnmaps, kNoMaps, kLimited, kPhases };

void random_run(unsigned seed, std::size_t steps) {
    char name[32];
    std::snprintf(name, sizeof name, "seed %u", seed);
    start_afresh(name);
    rng.seed(seed);
    set_kept_span(std::chrono::duration_cast<KeptClock::duration>(microseconds(uniform(0, 1000))));
    std::vector<Block> live;
    // Bytes in use, of pooled and of large blocks: enough of both for a few
    // chunks and many large blocks.
    std::size_t live_bytes[2] = {};
    constexpr std::size_t kLiveBound[2] = {128 * kMiB, 64 * kMiB};
    const auto free_one = [&] {
        const std::size_t i = uniform(0, live.size() - 1);
        const Block b = live[i];
        live[i] = live.back();
        live.pop_back();
        live_bytes[is_large(b.bytes)] -= b.bytes;
        give(b);
    };
    for (step_now = 0; step_now < steps; ++step_now) {
        // Phases of the system, and phases that grow the heap to its bounds
        // and shrink it again.
        if (step_now % 5'000 == 0) {
            const auto phase = Phase(step_now / 5'000 % kPhases);
            sys.refusals = phase == kSometimes ? uniform(0, 100) : 0;
            sys.refuse_unmaps = phase == kNoUnmaps;
            sys.refuse_maps = phase == kNoMaps;
            sys.limit = phase == kLimited ? sys.bytes + uniform(0, 96) * kMiB : SIZE_MAX;
        }
        const std::size_t allocations = step_now / 20'000 % 2 ? 300 : 650;
        const std::size_t op = uniform(0, 999);
        const std::size_t bytes = pick_size();
        if (op < allocations && live_bytes[is_large(bytes)] < kLiveBound[is_large(bytes)]) {
            try {
                live.push_back(take(bytes));
                live_bytes[is_large(bytes)] += bytes;
            } catch (const std::bad_alloc&) {
                if (!sys.refusals && !sys.refuse_maps && sys.limit == SIZE_MAX)
                    fail("allocate() failed with the system refusing nothing");
                ++seen.refused_allocations;
            }
        } else if (op < 970 && op >= allocations && !live.empty()) {
            free_one();
        } else if (op < 999) {
            now += std::chrono::duration_cast<KeptClock::duration>(microseconds(uniform(0, 1000)));
            heap.look(now);
        } else {
            // The interpreter ends with blocks still in use, and starts again.
            give_back_kept();
            check(true);
            keep_freed_blocks();
        }
        check(step_now % 512 == 0);
        if (blocks_in_use() != live.size()) fail("blocks_in_use() counts the blocks in use");
        std::size_t leftovers = 0, chunks = 0;
        for (auto* l = heap.system.leftovers; l; l = l->next) ++leftovers;
        for (auto* c = heap.oldest; c; c = c->next) ++chunks;
        seen.leftovers = std::max(seen.leftovers, leftovers);
        seen.chunks = std::max(seen.chunks, chunks);
    }
    // All freed, nothing refused: within a few spans, what is kept is back
    // within the floor, and the address space that the system would not
    // unmap is unmapped.
    sys.refusals = 0;
    sys.refuse_unmaps = sys.refuse_maps = false;
    sys.limit = SIZE_MAX;
    while (!live.empty()) free_one();
    look_until([] { return !heap.due_bytes && heap.kept_bytes <= kKeptFloor && !heap.system.leftovers; },
               "kept memory beyond the floor, or address space the system refused, stays",
               std::max(heap.span, std::chrono::duration_cast<KeptClock::duration>(kStepPace)));
    check(true);
    // The interpreter ends: nothing stays but the table of large blocks.
    give_back_kept();
    check(true);
    expect(!heap.kept_bytes && !heap.oldest && !heap.kept_large_count && !heap.returning.block && sys.bytes == heap.kept_large_table_bytes,
           "memory stays after give_back_kept()");
    keep_freed_blocks();
}

// ---------------------------------------------------------------------------
// The rule, clause by clause (core/alloc.hpp, Heap), on spans of 1 s

constexpr milliseconds kSpan{1000};

// A block that must be made, whatever the system refuses.
Block must_take(std::size_t bytes, const char* what) {
    try {
        return take(bytes);
    } catch (const std::bad_alloc&) {
        fail(what);
    }
}

// Blocks of 4 KiB, `bytes` of them in all: runs of one page each.
std::vector<Block> small_blocks(std::size_t bytes) {
    std::vector<Block> blocks;
    for (std::size_t n = 0; n < bytes; n += 4096) blocks.push_back(take(4096 - detail::kRedZone));
    return blocks;
}
// Frees `blocks`; under the sanitizer they leave its quarantine at once,
// so that the rule sees them freed as in every other build.
void give_all(std::vector<Block>& blocks) {
    for (const Block& b : blocks) give(b);
    blocks.clear();
#ifdef WEVRA_ASAN
    while (heap.quarantine.count) heap.release_oldest();
#endif
}

// Whether all of the pages of `blocks` are resident.
bool all_resident(const std::vector<Block>& blocks) {
    // (Read through the kernel only: the blocks may be freed.)
    return std::all_of(blocks.begin(), blocks.end(), [](const Block& b) {
        auto* page = reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(b.at) & ~(kSystemPage - 1));
        unsigned char in = 0;
        return mincore(page, kSystemPage, &in) == 0 && (in & 1);
    });
}

// While all that is free and kept fits within the floor at a span's end,
// nothing is due, however long it goes unused; beyond it, all of it is, and
// all of it goes back, the chunks with it but the oldest, where the next
// runs gather.
void the_floor() {
    start_afresh("the floor");
    auto blocks = small_blocks(kKeptFloor / 2);
    const std::vector<Block> pages = blocks;
    give_all(blocks);
    pass(10 * kSpan);
    check(true);
    expect(all_resident(pages) && !heap.due_bytes, "memory within the floor goes back");
    blocks = small_blocks(2 * kKeptFloor);
    expect(heap.oldest != heap.newest, "the blocks take a second chunk");
    give_all(blocks);
    pass(3 * kSpan);
    check(true);
    expect(!heap.kept_bytes, "memory beyond the floor stays");
    expect(heap.oldest && heap.oldest == heap.newest, "the oldest chunk goes back with its pages, or another stays");
}

// What is due goes back whole: a span that ends while it goes back in steps,
// with what is left within the floor, leaves it due.
void what_is_due_goes_back_whole() {
    start_afresh("what is due goes back whole");
    auto pages = small_blocks(kKeptFloor + 4 * kMiB);
    std::vector<Block> large;
    for (int i = 0; i < 3; ++i) large.push_back(take(8 * kMiB));
    give_all(pages);
    give_all(large);
    heap.look(now += kSpan);
    heap.look(now += kSpan);  // all due; a step
    expect(heap.due_bytes && heap.kept_bytes > kKeptFloor, "memory kept through a span is not due");
    look_until([] { return heap.kept_bytes <= kKeptFloor / 2; }, "what is due does not go back");
    heap.look(now += kSpan);  // a span ends with what is left within the floor
    check(true);
    expect(heap.due_bytes == heap.kept_bytes, "what is due stops being due at a span's end");
    pass(kSpan);
    check(true);
    expect(!heap.kept_bytes, "what is due stays kept");
    // The same of large blocks alone.
    for (int i = 0; i < 3; ++i) large.push_back(take(8 * kMiB));
    give_all(large);
    heap.look(now += kSpan);
    heap.look(now += kSpan);  // due; a step
    look_until([] { return heap.kept_bytes <= kKeptFloor; }, "large blocks due do not go back");
    heap.look(now += kSpan);
    check(true);
    expect(heap.kept_bytes && heap.due_bytes == heap.kept_bytes, "large blocks due stop being due at a span's end");
    pass(kSpan);
    expect(!heap.kept_bytes, "large blocks due stay kept");
}

// Memory freed goes back between one and two spans after its last use:
// not at the end of the span it was used in, by the end of the next.
void back_between_one_and_two_spans() {
    start_afresh("one to two spans");
    heap.look(now += kSpan);  // a span begins
    auto blocks = small_blocks(3 * kKeptFloor);
    heap.look(now += kSpan / 2);
    const std::vector<Block> pages = blocks;
    give_all(blocks);
    heap.look(now += kSpan / 2);  // the span it was used in ends
    pass(kSpan - milliseconds(10));
    check(true);
    expect(all_resident(pages) && !heap.due_bytes, "memory goes back within a span of its last use");
    pass(milliseconds(10) + 10 * kStepPace);  // the next ends: all due, steps follow
    check(true);
    expect(heap.kept_bytes <= kStepBytes, "memory unused for a whole span stays");
}

// Pages used within a span keep their memory: only what no run used
// during a whole span is due, however much is kept.
void pages_used_within_a_span_stay() {
    start_afresh("pages used within a span");
    for (int i = 0; i < 8; ++i) {
        auto work = small_blocks(3 * kKeptFloor);
        give_all(work);
        std::vector<Block> pages = work;
        pass(kSpan * 3 / 4);  // a span's end passes
        expect(all_resident(pages), "pages used within a span were given back");
    }
    check(true);
}

// A step gives back at most kStepBytes, and comes at most once in
// kStepPace, however much is due.
void steps_are_bounded() {
    start_afresh("steps");
    auto blocks = small_blocks(5 * kStepBytes);
    give_all(blocks);
    heap.look(now += 2 * kSpan);
    std::size_t before = heap.kept_bytes;
    heap.look(now += kSpan);  // due; one step
    expect(before - heap.kept_bytes > 0 && before - heap.kept_bytes <= kStepBytes, "a step is not bounded");
    before = heap.kept_bytes;
    heap.look(now += kStepPace / 2);
    expect(heap.kept_bytes == before, "a step came before its pace");
    while (heap.due_bytes) {
        before = heap.kept_bytes;
        heap.look(now += kStepPace);
        expect(before - heap.kept_bytes <= kStepBytes, "a step is not bounded");
        expect(before != heap.kept_bytes, "a look with memory due gave none back");
    }
    check(true);
}

// A new run takes pages still in memory and not due before those due.
void warm_pages_first() {
    start_afresh("warm pages first");
    auto old = small_blocks(5 * kStepBytes);
    auto warm = small_blocks(kMiB);
    give_all(old);
    heap.look(now += 2 * kSpan);
    heap.look(now += kSpan);  // `old` due, one step of it gone
    std::vector<std::uintptr_t> pages;
    for (const Block& b : warm) pages.push_back(reinterpret_cast<std::uintptr_t>(b.at) >> detail::kPageShift);
    give_all(warm);
    expect(heap.due_bytes, "the old pages are due");
    // Blocks of another class: new runs.
    for (int i = 0; i < 8; ++i) {
        const Block b = take(2000);
        const auto page = reinterpret_cast<std::uintptr_t>(b.at) >> detail::kPageShift;
        expect(std::find(pages.begin(), pages.end(), page) != pages.end(), "a run took pages due before warm ones");
        warm.push_back(b);
    }
    give_all(warm);
    check(true);
}

// Large blocks freed together are kept whatever their number, serve again
// within their span, and age and go back by the same steps as pages.
void large_blocks_age_alike() {
    start_afresh("large blocks");
    constexpr std::size_t kBlocks = 100, kBytes = 3 * kMiB;
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(take(kBytes));
    std::vector<unsigned char*> first;
    for (const Block& b : blocks) first.push_back(b.at);
    give_all(blocks);
    expect(heap.kept_bytes >= kBlocks * kBytes && !heap.due_bytes, "large blocks freed together go back at once");
    // Made again within the span: the same blocks.
    std::vector<unsigned char*> again;
    for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(take(kBytes));
        again.push_back(blocks.back().at);
    }
    std::sort(first.begin(), first.end());
    std::sort(again.begin(), again.end());
    expect(first == again, "large blocks made again within the span are mapped anew");
    // Of two kept blocks of a size, the youngest serves: the other goes on
    // aging.
    std::vector<Block> older(blocks.end() - 1, blocks.end()), younger(blocks.end() - 2, blocks.end() - 1);
    unsigned char* const youngest = younger[0].at;
    blocks.resize(blocks.size() - 2);
    give_all(older);
    heap.look(now += kSpan);
    give_all(younger);
    blocks.push_back(take(kBytes));
    expect(blocks.back().at == youngest, "the oldest kept block serves");
    blocks.push_back(take(kBytes));
    give_all(blocks);
    heap.look(now += kSpan);
    expect(!heap.due_bytes, "large blocks are due before a whole span passed");
    const std::size_t kept = heap.kept_bytes;
    heap.look(now += kSpan);
    expect(kept - heap.kept_bytes <= kStepBytes && heap.due_bytes + kStepBytes >= kBlocks * kBytes,
           "large blocks kept through a span are not due, or go back more than a step");
    while (heap.due_bytes) {
        const std::size_t before = heap.kept_bytes;
        heap.look(now += kStepPace);
        expect(before - heap.kept_bytes <= kStepBytes && before != heap.kept_bytes, "large blocks go back by other steps");
    }
    check(true);
}

// Whether every leftover has had its pages dropped.
bool leftovers_dropped() {
    for (auto* l = heap.system.leftovers; l; l = l->next) {
        if (!l->dropped) return false;
    }
    return true;
}

// When the interpreter ends, all that is kept goes back; blocks freed after
// it go back at once, chunks as they empty, and what the system would not
// take back waits with its pages, which go as soon as the system allows,
// and is tried again a span later.
void nothing_kept_after_the_end() {
    start_afresh("after the end");
    auto blocks = small_blocks(3 * detail::kChunkBytes / 2);  // two chunks
    blocks.push_back(take(3 * kMiB));
    auto freed = std::vector<Block>(blocks.begin() + 1, blocks.begin() + 1000);
    blocks.erase(blocks.begin() + 1, blocks.begin() + 1000);
    give_all(freed);
    give_back_kept();
    check(true);
    expect(!heap.kept_bytes, "memory kept after the interpreter ended");
    sys.refuse_unmaps = sys.refuse_advises = true;
    give(take(3 * kMiB));  // neither call: it waits with its pages
    check(true);
    std::vector<Block> second_chunk;
    std::erase_if(blocks, [&](const Block& b) {
        if (is_large(b.bytes) || detail::chunk_of(b.at) == heap.oldest) return false;
        second_chunk.push_back(b);
        return true;
    });
    give_all(second_chunk);  // a chunk that empties, neither call taken
    check(true);
    expect(heap.oldest == heap.newest && !leftovers_dropped(), "a chunk refused both calls is counted as given back");
    sys.refuse_advises = false;
    give_all(blocks);
    check(true);
    expect(!heap.kept_bytes && !heap.oldest && heap.system.leftovers, "chunks emptied after the end stay");
    heap.look(now += kSpan);
    check(true);
    expect(heap.system.leftovers && leftovers_dropped(), "the pages of leftovers stay when they are tried again");
    sys.refuse_unmaps = false;
    heap.look(now += kSpan);
    check(true);
    expect(!heap.system.leftovers && sys.bytes == heap.kept_large_table_bytes, "leftovers stay after the end");
}

// The interpreter ends while a large block goes back in steps and others
// are kept, and the system takes back none of them: they wait with their
// pages, none forgotten.
void the_end_refused() {
    start_afresh("the end refused");
    std::vector<Block> blocks;
    for (int i = 0; i < 3; ++i) blocks.push_back(take(12 * kMiB));
    give_all(blocks);
    heap.look(now += kSpan);
    heap.look(now += kSpan);  // due: one goes back in steps
    expect(heap.returning.block && heap.kept_large_count, "a large block goes back in steps");
    sys.refuse_unmaps = sys.refuse_advises = true;
    give_back_kept();
    check(true);
    expect(!heap.kept_bytes && !leftovers_dropped(), "what the system refused at the end is counted as given back");
    sys.refuse_unmaps = sys.refuse_advises = false;
    keep_freed_blocks();
    heap.look(now += kSpan);
    check(true);
    expect(!heap.system.leftovers, "what the system refused at the end stays");
}

// Refused unmaps: the pages go back, and the address space waits however
// many there are, neighbours merged, until the system takes it.
void refused_unmaps_wait() {
    start_afresh("refused unmaps");
    const std::size_t base = sys.bytes;
    std::vector<Block> blocks;
    for (int i = 0; i < 600; ++i) blocks.push_back(take(2 * kMiB + 100'000));
    sys.refuse_unmaps = sys.refuse_advises = true;
    std::vector<Block> every_other;
    for (std::size_t i = 0; i < blocks.size(); i += 2) every_other.push_back(blocks[i]);
    give_all(every_other);
    const std::size_t kept = heap.kept_bytes;
    pass(3 * kSpan);  // due, and the steps refused
    check(true);
    expect(heap.kept_bytes == kept && !heap.system.leftovers, "memory the system refused to take is counted as given back");
    sys.refuse_advises = false;
    pass(3 * kSpan + 600 * kStepPace);
    check(true);
    std::size_t leftovers = 0;
    for (auto* l = heap.system.leftovers; l; l = l->next) ++leftovers;
    expect(leftovers >= 300 && !heap.kept_bytes, "refused unmaps leave memory kept, or are forgotten");
    for (std::size_t i = 1; i < blocks.size(); i += 2) give(blocks[i]);
    pass(3 * kSpan + 600 * kStepPace);
    check(true);
    leftovers = 0;
    for (auto* l = heap.system.leftovers; l; l = l->next) ++leftovers;
    expect(leftovers < 300, "neighbouring leftovers are not merged");
    sys.refuse_unmaps = false;
    pass(2 * kSpan);
    check(true);
    expect(!heap.system.leftovers && sys.bytes == base, "refused address space is not all unmapped");
}

// A refused mapping: room comes from what is kept, one source at a time in
// order, and the mapping is tried again after each.  Each row holds what
// its source can give, under a limit that only that source can meet, and
// says what must stay: what later sources hold, and what the mapping did
// not need.
struct RoomRow {
    const char* name;
    void (*setup)(std::vector<Block>& live);
    std::size_t bytes;  // asked, with 2 MiB of room under the limit
    bool (*stays)();
};

// Blocks of `bytes` in all, of which those beyond the oldest chunk are
// freed: the oldest in use, the pages of the later chunks kept, and the
// head of the class, with no block in use, in the newest.
void only_the_oldest_in_use(std::vector<Block>& live, std::size_t bytes) {
    live = small_blocks(bytes);
    std::vector<Block> later;
    std::erase_if(live, [&](const Block& b) {
        if (detail::chunk_of(b.at) == heap.oldest) return false;
        later.push_back(b);
        return true;
    });
    give_all(later);
}

// Two chunks: the second's blocks freed.
void two_chunks(std::vector<Block>& live) { only_the_oldest_in_use(live, detail::kChunkBytes); }

// Three chunks: the second with no run, the third with the head.
detail::Chunk* middle_chunk;
void three_chunks(std::vector<Block>& live) {
    only_the_oldest_in_use(live, 2 * detail::kChunkBytes);
    middle_chunk = heap.oldest->next;
    expect(middle_chunk && middle_chunk->next == heap.newest && !middle_chunk->runs, "the blocks take three chunks");
}

detail::Chunk* oldest_before;  // when the mapping is refused

// Large blocks kept, of two ages: two kept through a span, then two
// younger.
std::vector<void*> younger_kept;
void kept_large_blocks(std::vector<Block>&) {
    std::vector<Block> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(take(3 * kMiB));
    std::vector<Block> older(blocks.begin(), blocks.begin() + 2), younger(blocks.begin() + 2, blocks.end());
    give_all(older);
    heap.look(now += kSpan);
    younger_kept = {younger[0].at, younger[1].at};
    give_all(younger);
}
bool only_the_younger_kept() {
    return heap.kept_large_count == 2 && std::all_of(heap.kept_large, heap.kept_large + 2, [](const auto& k) {
               return std::find(younger_kept.begin(), younger_kept.end(), k.block) != younger_kept.end();
           });
}

const RoomRow kRoomRows[] = {
    {"room from kept large blocks",
     [](std::vector<Block>& live) {
         two_chunks(live);
         kept_large_blocks(live);
     },
     5 * kMiB, [] { return only_the_younger_kept() && heap.newest != heap.oldest; }},
    {"room from leftovers",
     [](std::vector<Block>& live) {
         live = small_blocks(kMiB);
         kept_large_blocks(live);
         sys.refuse_unmaps = true;
         give_back_kept();
         keep_freed_blocks();
         sys.refuse_unmaps = false;
     },
     5 * kMiB, [] { return heap.oldest != nullptr; }},
    {"room from the block going back",
     [](std::vector<Block>& live) {
         live = small_blocks(kMiB);
         std::vector<Block> block{take(20 * kMiB)};
         give_all(block);
         heap.look(now += kSpan);
         heap.look(now += kSpan);  // due: a step
         heap.look(now += kStepPace);
         expect(heap.returning.bytes == detail::large_bytes(20 * kMiB) - 2 * kStepBytes,
                "the block goes back by other steps");
     },
     5 * kMiB, [] { return heap.oldest != nullptr; }},
    {"room from the empty heads",
     [](std::vector<Block>& live) {
         // A head of 32 pages with no block in use, in a chunk full of runs.
         std::vector<Block> head{take(detail::kLargestPooled - detail::kRedZone)};
         give_all(head);
         live = small_blocks((detail::kPagesPerChunk - 1 - detail::kLongestRun) * detail::kPageBytes);
         expect(heap.oldest == heap.newest && detail::count(heap.oldest->in_run) == detail::kPagesPerChunk,
                "the chunk is full");
     },
     detail::kLargestPooled * 3 / 4 - detail::kRedZone, [] { return heap.oldest == heap.newest; }},
    {"room from empty chunks", two_chunks, 5 * kMiB, [] { return heap.oldest == heap.newest; }},
    {"room from empty chunks, the newest first", three_chunks, 5 * kMiB,
     [] { return heap.newest == middle_chunk && heap.oldest->next == middle_chunk; }},
    {"room from the oldest chunk, last",
     [](std::vector<Block>& live) {
         two_chunks(live);
         give_all(live);
     },
     5 * kMiB, [] { return heap.oldest == oldest_before && heap.oldest == heap.newest; }},
    {"room from the oldest chunk",
     [](std::vector<Block>& live) {
         live = small_blocks(kMiB);
         give_all(live);
     },
     5 * kMiB, [] { return heap.oldest == nullptr; }},
};

void room_from_each_source() {
    for (const RoomRow& row : kRoomRows) {
        start_afresh(row.name);
        std::vector<Block> live;
        row.setup(live);
        check(true);
        sys.limit = sys.bytes + 2 * kMiB;
        oldest_before = heap.oldest;
        live.push_back(must_take(row.bytes, "a refused mapping makes no room"));
        check(true);
        expect(!heap.pressed, "a refusal met from what is kept presses the heap");
        expect(row.stays(), "a refused mapping takes more than it needs, or out of order");
        sys.limit = SIZE_MAX;
        give_all(live);
    }
}

// Memory the interpreter refused a call of the module: what is kept makes
// room for it as for a mapping of its own, in the same order, from as many
// sources as it takes and only as much as it needs; room for part of it is
// worth asking again (the interpreter may need no more); when nothing kept
// makes any, the heap is pressed.
void room_for_the_interpreter() {
    start_afresh("room for the interpreter");
    std::vector<Block> live;
    two_chunks(live);
    kept_large_blocks(live);
    expect(make_room_for(5 * kMiB) && only_the_younger_kept() && heap.newest != heap.oldest && !heap.pressed,
           "room for the interpreter is not made, or more than it needs, or out of order");
    expect(make_room_for(64 * kMiB) && !heap.kept_large_count && heap.newest == heap.oldest && !heap.pressed,
           "room for the interpreter is not made of every source, or room for part of it is not worth asking again");
    expect(!make_room_for(64 * kMiB) && heap.pressed,
           "room the interpreter needs and nothing kept has leaves the heap as it was");
    check(true);
    give_all(live);
}

// A mapping that nothing kept can make room for: std::bad_alloc.
void refuse_once(const char* what) {
    sys.refuse_maps = true;
    try {
        give(take(5 * kMiB));
        fail(what);
    } catch (const std::bad_alloc&) {
    }
    sys.refuse_maps = false;
}

// After a refusal, until a whole span passes with none, what is freed that
// holds address space of its own is due at once: reused if asked for
// first, back in steps otherwise; a chunk left with only heads with no
// block in use is found as that happens.
void after_a_refusal() {
    start_afresh("after a refusal");
    heap.look(now += kSpan);  // a span begins
    auto live = small_blocks(kMiB);
    now += kSpan - milliseconds(1);
    refuse_once("a mapping refused succeeds");
    heap.look(now += milliseconds(1));  // the span it came in ends
    expect(heap.pressed, "the pressure ends at the end of the span it began in");
    Block big = take(6 * kMiB);
    unsigned char* const at = big.at;
    give(big);
    expect(heap.due_bytes >= 6 * kMiB, "a large block freed after a refusal is not due");
    big = take(6 * kMiB);
    expect(big.at == at, "a large block freed after a refusal is not reused");
    std::vector<Block> filler, second{big};
    two_chunks(filler);
    expect(heap.newest != heap.oldest && heap.due_bytes == detail::count(heap.newest->dirty) * detail::kPageBytes,
           "a chunk emptied after a refusal is not due");
    give_all(second);
    for (int looks = 0; looks < 100 && (heap.due_bytes || heap.newest != heap.oldest); ++looks) {
        const std::size_t before = heap.kept_bytes;
        heap.look(now += kStepPace);
        expect(before - heap.kept_bytes <= kStepBytes, "memory freed after a refusal goes back more than a step");
    }
    check(true);
    expect(heap.newest == heap.oldest && !heap.kept_large_count, "memory freed after a refusal stays");
    give_all(filler);
    give_all(live);  // the oldest chunk empties: it stays, for what comes next
    check(true);
    expect(heap.oldest && !heap.due_bytes, "the oldest chunk goes back after a refusal");
    heap.look(now += kSpan);
    expect(!heap.pressed, "a span with no refusal does not end the pressure");
    std::vector<Block> again{take(6 * kMiB)};
    give_all(again);
    expect(!heap.due_bytes && heap.kept_bytes >= 6 * kMiB, "memory freed after the pressure is not kept");
    check(true);
}

// The table of kept large blocks full, and its growth refused: room is
// made as for any mapping, and the block is kept.
void a_full_table() {
    start_afresh("a full table");
    std::vector<Block> blocks{take(3 * kMiB)};
    give_all(blocks);  // the table is there
    const std::size_t capacity = heap.kept_large_capacity;
    blocks.push_back(take(3 * kMiB));
    for (std::size_t i = 0; i < capacity; ++i) blocks.push_back(take(detail::kLargestPooled + 1));
    std::vector<Block> last(blocks.end() - 1, blocks.end());
    blocks.pop_back();
    give_all(blocks);
    expect(heap.kept_large_count == capacity, "the table is full");
    sys.refuse_maps = true;
    give_all(last);
    sys.refuse_maps = false;
    check(true);
    expect(heap.kept_large_count == capacity && heap.kept_large_capacity == capacity,
           "a block freed into a full table is not kept");
}

// A chunk needs no more address space than its own: under a limit that
// leaves one chunk's worth, one is made, and then another.
void a_chunk_takes_its_own_address_space() {
    start_afresh("a chunk's address space");
    std::vector<Block> blocks;
    for (int chunk = 0; chunk < 2; ++chunk) {  // the first, and one beside it
        sys.limit = sys.bytes + detail::kChunkBytes + 16 * kSystemPage;
        try {
            for (const Block& b : small_blocks(detail::kChunkBytes - detail::kPageBytes)) blocks.push_back(b);
        } catch (const std::bad_alloc&) {
            fail("a chunk takes more address space than its own");
        }
        sys.limit = SIZE_MAX;
        check(true);
    }
    give_all(blocks);
}


// A chunk is mapped at a place of the heap's own range, at its own size:
// a place taken sends the next try to a new place, so that a row of taken
// places costs one try.  Where every place is taken, or the system maps
// elsewhere than asked (taking the place as a hint), the chunk is cut from
// a mapping twice its size, aligned all the same, with nothing else of it
// left mapped.
void chunk_places() {
    constexpr std::uintptr_t kRangeBegin = std::uintptr_t(32) << 40, kRangeEnd = std::uintptr_t(64) << 40;
    struct Row {
        const char* name;
        void (*set)();
        bool in_range;
    };
    static std::uintptr_t first_tried;
    static const Row rows[] = {
        {"a place taken",
         [] {
             first_tried = 0;
             sys.taken = [](std::uintptr_t at) { return !first_tried && (first_tried = at); };
         },
         true},
        {"a row of eight places taken",
         [] {
             first_tried = 0;
             sys.taken = [](std::uintptr_t at) {
                 if (!first_tried) first_tried = at;
                 return at - first_tried < 8 * detail::kChunkBytes;
             };
         },
         true},
        {"every place taken", [] { sys.taken = [](std::uintptr_t) { return true; }; }, false},
        {"places taken as hints", [] { sys.hints = true; }, false},
    };
    for (const Row& row : rows) {
        start_afresh(row.name);
        row.set();
        const Block b = must_take(100, "no chunk is mapped");
        check(true);
        const auto at = reinterpret_cast<std::uintptr_t>(heap.oldest);
        expect(at % detail::kChunkBytes == 0, "a chunk is not aligned to its size");
        expect((at >= kRangeBegin && at < kRangeEnd) == row.in_range,
               row.in_range ? "a chunk is not placed in the heap's range" : "a chunk is placed where the system did not put it");
        sys.taken = nullptr;
        sys.hints = false;
        give(b);
    }
}

// A refusal that nothing kept can meet presses the heap, whatever asked
// for the mapping: a block of a run (its chunk), a block of the largest
// class, a large block.
void refusals_press() {
    static const std::pair<const char*, std::size_t> rows[] = {
        {"a chunk for a small block refused", 100},
        {"a chunk for the largest class refused", detail::kLargestPooled - detail::kRedZone},
        {"a large block refused", 5 * kMiB},
    };
    for (const auto& [name, bytes] : rows) {
        start_afresh(name);
        sys.refuse_maps = true;
        try {
            give(take(bytes));
            fail("a mapping refused succeeds");
        } catch (const std::bad_alloc&) {
        }
        sys.refuse_maps = false;
        expect(heap.pressed, "a refusal that nothing kept meets leaves the heap unpressed");
    }
}

// A chunk that empties while the heap is pressed is due at once, all of it
// and each page once, though some of its pages were due already; it is
// found as its last run is freed, after the head of the class emptied.  A
// full collection then gives back all that is due at once.
void a_chunk_empties_while_pressed() {
    start_afresh("a chunk empties while pressed");
    auto live = small_blocks(detail::kChunkBytes + 20 * kMiB);
    const detail::Run* head_run = heap.heads[detail::size_class(4096)];
    std::vector<Block> others, in_head, last;
    std::erase_if(live, [&](const Block& b) {
        if (detail::chunk_of(b.at) == heap.oldest) return false;
        if (detail::Heap::run_of(b.at) == head_run)
            in_head.push_back(b);
        else if (last.empty())
            last.push_back(b);
        else
            others.push_back(b);
        return true;
    });
    detail::Chunk* const chunk = heap.newest;
    expect(chunk != heap.oldest && detail::chunk_of(head_run) == chunk && detail::chunk_of(last[0].at) == chunk,
           "the blocks take a second chunk");
    give_all(others);
    heap.look(now += kSpan);
    heap.look(now += kSpan);  // their pages due, a step of them gone
    expect(heap.due_bytes && heap.due_bytes < detail::count(chunk->dirty) * detail::kPageBytes, "free pages kept through a span are not due");
    refuse_once("a mapping refused succeeds");
    give_all(in_head);
    expect(chunk->runs == 2 && chunk->heads == 1, "the head of the class leaves its chunk as it empties");
    give_all(last);
    check(true);
    expect(heap.newest == chunk && !chunk->runs && heap.due_bytes == detail::count(chunk->dirty) * detail::kPageBytes,
           "a chunk that empties while pressed, its head first, is not all due");
    give_back_due();
    check(true);
    expect(!heap.due_bytes && heap.newest == heap.oldest, "a full collection leaves memory due");
    give_all(live);
}

// The checks see a broken run wherever it lies in its chunk.
void broken_runs_are_seen() {
    start_afresh("broken runs are seen");
    auto blocks = small_blocks(kMiB);
    detail::Run& first = heap.oldest->pages[1];
    expect(detail::test(heap.oldest->in_run, 1) && first.back == 0 && heap.oldest->runs > 1, "the runs are in a row");
    const auto used = first.used;
    first.used = static_cast<std::uint32_t>(detail::run_blocks(first.cls) + 1);
    const char* what = heap.broken(false);
    first.used = used;
    expect(what != nullptr, "a broken run before the last of its chunk is not seen");
    give_all(blocks);
}

}  // namespace

#ifdef WEVRA_ASAN
// Under AddressSanitizer: bad frees reported at the free, and the runs the
// quarantine keeps in use bounded.  These run last, on a clock of their own.
namespace asan_checks {

namespace core = wevra::core;
using core::detail::heap;

[[noreturn]] void failed(const char* test, const char* what, const std::string& output = {}) {
    std::fprintf(stderr, "test_alloc: %s: %s\n%s", test, what, output.c_str());
    std::exit(1);
}

// Each case frees wrongly in a child process, which must stop at that free
// (by abort()) with the report of its kind: what a child prints after the
// free shows a free let through.
void bad_frees_are_reported() {
    constexpr std::size_t kSmall = 100, kLarge = 3 * core::kMiB;
    // The sanitizer's report of each kind: its error line, its summary.
    struct Kind {
        const char* error;
        const char* summary;
    };
    static constexpr Kind kTwice{"ERROR: AddressSanitizer: attempting double-free on 0x",
                                 "SUMMARY: AddressSanitizer: double-free\n"};
    static constexpr Kind kNotABlock{"ERROR: AddressSanitizer: attempting free on address which was not malloc()-ed",
                                     "SUMMARY: AddressSanitizer: bad-free\n"};
    static constexpr Kind kWrongSize{"ERROR: AddressSanitizer: new-delete-type-mismatch on 0x",
                                     "SUMMARY: AddressSanitizer: new-delete-type-mismatch\n"};
    struct Case {
        const char* name;
        const Kind& kind;
        const char* detail;  // what the report says of the address
        void (*free_wrongly)();
    };
    static const Case cases[] = {
        {"a small block freed twice", kTwice, "(a block of the module's own heap, 128 bytes with its red zone)",
         [] {
             void* p = core::allocate(kSmall);
             core::deallocate(p, kSmall);
             core::deallocate(p, kSmall);
         }},
        {"a small block freed twice, the first time out of the quarantine", kTwice,
         "(a block of the module's own heap, 128 bytes with its red zone)",
         [] {
             void* p = core::allocate(kSmall);
             core::deallocate(p, kSmall);
             while (heap.quarantine.count) heap.release_oldest();
             core::deallocate(p, kSmall);
         }},
        {"a large block freed twice, kept", kTwice, "(a large block of the module's own heap)",
         [] {
             void* p = core::allocate(kLarge);
             core::deallocate(p, kLarge);
             core::deallocate(p, kLarge);
         }},
        {"a pointer inside a small block", kNotABlock, " (16 bytes inside the block at 0x",
         [] { core::deallocate(static_cast<char*>(core::allocate(kSmall)) + 16, kSmall); }},
        {"a small block its run never handed out", kNotABlock,
         "(a block of the module's own heap never handed out, 128 bytes with its red zone)",
         [] {
             core::detail::Run* run;
             do run = heap.run_of(core::allocate(kSmall));
             while (run->fresh == run->end);
             core::deallocate(run->fresh, kSmall);
         }},
        {"a chunk's head", kNotABlock, "(on a page of the module's own heap that holds no blocks)",
         [] {
             core::allocate(kSmall);
             core::deallocate(heap.oldest, kSmall);
         }},
        {"memory not the heap's, as a small block", kNotABlock, "(in no chunk of the module's own heap)",
         [] {
             alignas(16) static char elsewhere[kSmall];
             core::deallocate(elsewhere, kSmall);
         }},
        {"a pointer inside a large block", kNotABlock, "(no large block of the module's own heap in use)",
         [] { core::deallocate(static_cast<char*>(core::allocate(kLarge)) + 4096, kLarge); }},
        {"memory not the heap's, as a large block", kNotABlock, "(no large block of the module's own heap in use)",
         [] {
             void* elsewhere = mmap(nullptr, kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             core::deallocate(elsewhere, kLarge);
         }},
        {"a small block freed as a larger one", kWrongSize,
         "(a block of the module's own heap of 128 bytes with its red zone, freed as one of 600 bytes)",
         [] { core::deallocate(core::allocate(kSmall), 600); }},
        {"a large block freed as a larger one", kWrongSize,
         "(a large block of the module's own heap mapped as 3670016 bytes, freed as one mapped as 6291456 bytes)",
         [] { core::deallocate(core::allocate(kLarge), 5 * core::kMiB); }},
        {"a small block freed as a smaller one", kWrongSize,
         "(a block of the module's own heap of 128 bytes with its red zone, freed as one of 20 bytes)",
         [] { core::deallocate(core::allocate(kSmall), 20); }},
        {"a large block freed as a smaller one", kWrongSize,
         "(a large block of the module's own heap mapped as 3670016 bytes, freed as one mapped as 3145728 bytes)",
         [] { core::deallocate(core::allocate(kLarge), 5 * core::kMiB / 2); }},
        {"a small block freed as a large one", kWrongSize,
         "(a block of the module's own heap of 128 bytes with its red zone, freed as one of 3145728 bytes)",
         [] { core::deallocate(core::allocate(kSmall), kLarge); }},
        {"a large block freed as a small one", kWrongSize,
         "(a large block of the module's own heap mapped as 3670016 bytes, freed as one of 100 bytes)",
         [] { core::deallocate(core::allocate(kLarge), kSmall); }},
    };
    std::string failures;
    for (const Case& c : cases) {
        int out[2];
        if (pipe(out) != 0) failed(c.name, "no pipe");
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child < 0) failed(c.name, "no fork");
        if (child == 0) {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            c.free_wrongly();
            std::fputs("the free was let through\n", stderr);
            _exit(0);
        }
        close(out[1]);
        std::string output;
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
            if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
            else if (errno != EINTR) break;
        }
        close(out[0]);
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        const bool aborted = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
        const std::size_t error = output.find(c.kind.error);
        if (!aborted || error == std::string::npos || output.find(c.detail, error) == std::string::npos ||
            output.find(c.kind.summary) == std::string::npos)
            failures += std::string("--- ") + c.name + ":\n" + output;
    }
    if (!failures.empty()) failed("bad frees", "not reported at the free, or not as what they are", failures);
}

// Pages in runs, of all chunks.
std::size_t pages_in_runs() {
    std::size_t pages = 0;
    for (const core::detail::Chunk* chunk = heap.oldest; chunk; chunk = chunk->next) {
        for (std::uint64_t word : chunk->in_run) pages += static_cast<std::size_t>(std::popcount(word));
        --pages;  // the head's
    }
    return pages;
}

// One block freed in each of thousands of runs, the rest of each run freed
// before it: the quarantine, well within its bytes, keeps no more runs in
// use than its bound, and hands them all back at the end of the span after
// the one they were freed in.
void quarantine_bounds_its_runs() {
    constexpr const char* kTest = "the quarantine's runs";
    using Quarantine = core::detail::Quarantine;
    constexpr std::size_t kBytes = 1024 - core::detail::kRedZone;
    constexpr std::size_t kPerRun = core::detail::run_blocks(core::detail::size_class(1024));
    constexpr std::size_t kRuns = 2048;
    static_assert(kRuns * core::detail::kPageBytes >= 4 * Quarantine::kRunBytes &&
                  kRuns * 1024 < Quarantine::kBytes);
    static core::KeptClock::time_point t;
    const auto clock = heap.clock;
    const auto span = heap.span;
    t = clock(false);
    heap.clock = [](bool) noexcept { return t; };
    core::set_kept_span(std::chrono::seconds(1));
    heap.look(t += std::chrono::seconds(1));  // a span begins

    const std::size_t blocks_before = core::blocks_in_use(), pages_before = pages_in_runs();
    std::vector<void*> blocks(kRuns * kPerRun);
    for (void*& b : blocks) b = core::allocate(kBytes);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i % kPerRun) core::deallocate(blocks[i], kBytes);
    }
    for (std::size_t i = 0; i < blocks.size(); i += kPerRun) core::deallocate(blocks[i], kBytes);
    // Only the runs of the quarantine stay, and the head of the class: as
    // many as the bound allows, no more.
    const std::size_t held = pages_in_runs() - pages_before;
    if (held * core::detail::kPageBytes > Quarantine::kRunBytes + core::detail::kPageBytes)
        failed(kTest, ("the quarantine kept " + std::to_string(held) + " pages of runs in use").c_str());
    if (held * core::detail::kPageBytes < Quarantine::kRunBytes / 2)
        failed(kTest, ("the quarantine let go of all but " + std::to_string(held) + " pages of runs").c_str());
    if (core::blocks_in_use() != blocks_before) failed(kTest, "blocks_in_use() counts quarantined blocks");
    if (const char* what = heap.broken(true)) failed(kTest, what);

    heap.look(t += std::chrono::seconds(1));
    if (!heap.quarantine.count) failed(kTest, "blocks freed went back before they waited a whole span");
    heap.look(t += std::chrono::seconds(1));
    if (const std::size_t pages = pages_in_runs(); heap.quarantine.count || pages > pages_before)
        failed(kTest, ("after a whole span, " + std::to_string(heap.quarantine.count) + " blocks stay, and " +
                       std::to_string(pages) + " pages in runs against " + std::to_string(pages_before))
                          .c_str());
    // Then their pages go back by the rule.
    for (int looks = 0; looks < 10000 && (heap.due_bytes || heap.kept_bytes > core::kKeptFloor); ++looks)
        heap.look(t += core::kStepPace);
    if (heap.kept_bytes > core::kKeptFloor) failed(kTest, "the pages the quarantine held stay kept");
    if (const char* what = heap.broken(true)) failed(kTest, what);
    heap.clock = clock;
    heap.span = span;
}

}  // namespace asan_checks
#endif

int main(int argc, char** argv) {
    const unsigned seeds = argc > 1 ? unsigned(std::atoi(argv[1])) : 6;
    const std::size_t steps = argc > 2 ? std::size_t(std::atol(argv[2])) : 300'000;
    // Huge pages would make resident what the heap never touched.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    heap.clock = test_clock;
    detail::system_calls = {map, remap, unmap, advise};
    set_kept_span(kSpan);
    the_floor();
    what_is_due_goes_back_whole();
    back_between_one_and_two_spans();
    pages_used_within_a_span_stay();
    steps_are_bounded();
    warm_pages_first();
    large_blocks_age_alike();
    nothing_kept_after_the_end();
    the_end_refused();
    refused_unmaps_wait();
    room_from_each_source();
    room_for_the_interpreter();
    after_a_refusal();
    a_full_table();
    a_chunk_takes_its_own_address_space();
    chunk_places();
    refusals_press();
    a_chunk_empties_while_pressed();
    broken_runs_are_seen();
    for (unsigned seed = 1; seed <= seeds; ++seed) random_run(seed, steps);
#ifdef WEVRA_ASAN
    asan_checks::bad_frees_are_reported();
    asan_checks::quarantine_bounds_its_runs();
#endif
    std::printf("test_alloc: the rule's cases, and %u seeds of %zu steps (allocations refused %zu, unmaps "
                "refused %zu, mappings refused %zu, at most %zu leftovers and %zu chunks): passed\n",
                seeds, steps, seen.refused_allocations, sys.unmaps_refused, sys.maps_refused, seen.leftovers,
                seen.chunks);
    return 0;
}
