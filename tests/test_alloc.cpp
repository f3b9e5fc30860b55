// The allocator of the document model, driven without a clock: random
// sequences of allocations, frees and looks on a time of the test's own,
// with the heap's invariants checked after every step and each block's
// contents checked when it is freed, while the system refuses calls now and
// then; and the paths of large blocks step by step.  Built by the project's
// test builds and run by tools/test and tools/sanitize:
//
//   test_alloc [seeds [operations]]
#include <errno.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/alloc.hpp"

namespace {

using namespace wevra::core;
using detail::heap;
using std::chrono::microseconds;

KeptClock::time_point now{};
KeptClock::time_point test_clock(bool) noexcept { return now; }

std::mt19937_64 rng;
std::size_t uniform(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}

// The share of system calls refused, in thousandths.
std::size_t refusals = 0;
bool refuse() {
    if (!refusals || uniform(1, 1000) > refusals) return false;
    errno = ENOMEM;
    return true;
}
void* map(void* at, std::size_t bytes, int prot, int flags, int fd, off_t offset) {
    return refuse() ? MAP_FAILED : mmap(at, bytes, prot, flags, fd, offset);
}
void* remap(void* at, std::size_t bytes, std::size_t new_bytes, int flags, ...) {
    return refuse() ? MAP_FAILED : mremap(at, bytes, new_bytes, flags);
}
int unmap(void* at, std::size_t bytes) { return refuse() ? -1 : munmap(at, bytes); }
int advise(void* at, std::size_t bytes, int advice) { return refuse() ? -1 : madvise(at, bytes, advice); }

// What the runs went through, for the summary: a run that never met a
// refused call or a leftover would test less than it says.
struct Seen {
    std::size_t refused_allocations = 0, leftovers = 0, chunks = 0;
} seen;

[[noreturn]] void fail(const char* what, unsigned seed, std::size_t step) {
    std::fprintf(stderr, "test_alloc: seed %u, step %zu: %s\n", seed, step, what);
    std::exit(1);
}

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
    void fill() { each_marked([this](unsigned char& b) { b = mark; }); }
    bool intact() const {
        bool ok = true;
        each_marked([&](unsigned char b) { ok &= b == mark; });
        return ok;
    }
};

std::size_t pick_size() {
    const std::size_t kind = uniform(0, 99);
    if (kind < 60) return uniform(0, 512);
    if (kind < 85) return uniform(513, 16 << 10);
    if (kind < 96) return uniform((16 << 10) + 1, detail::kLargestPooled);
    return uniform(detail::kLargestPooled + 1, 6 * kMiB);
}

void random_run(unsigned seed, std::size_t steps) {
    rng.seed(seed);
    set_kept_span(std::chrono::duration_cast<KeptClock::duration>(microseconds(uniform(0, 1000))));
    std::vector<Block> live;
    // Bytes in use, of pooled and of large blocks: enough of both for a few
    // chunks and many large blocks.
    std::size_t live_bytes[2] = {};
    constexpr std::size_t kLiveBound[2] = {128 * kMiB, 64 * kMiB};
    const auto large = [](std::size_t bytes) { return bytes > detail::kLargestPooled ? 1 : 0; };
    const auto check = [&](std::size_t step) {
        if (const char* what = heap.broken(step % 512 == 0)) fail(what, seed, step);
        if (blocks_in_use() != live.size()) fail("blocks_in_use() counts the blocks in use", seed, step);
        std::size_t leftovers = 0;
        for (auto* l = heap.leftovers; l; l = l->next) ++leftovers;
        seen.leftovers = std::max(seen.leftovers, leftovers);
        std::size_t chunks = 0;
        for (auto* c = heap.first; c; c = c->next) ++chunks;
        seen.chunks = std::max(seen.chunks, chunks);
    };
    const auto free_one = [&](std::size_t step) {
        const std::size_t i = uniform(0, live.size() - 1);
        const Block b = live[i];
        if (!b.intact()) fail("a block in use was written by another", seed, step);
        live[i] = live.back();
        live.pop_back();
        live_bytes[large(b.bytes)] -= b.bytes;
        deallocate(b.at, b.bytes);
    };
    for (std::size_t step = 0; step < steps; ++step) {
        // Phases that grow the heap to its bounds and shrink it again.
        const std::size_t allocations = step / 20'000 % 2 ? 300 : 650;
        const std::size_t op = uniform(0, 999);
        Block b{nullptr, pick_size(), static_cast<unsigned char>(uniform(1, 255))};
        if (op < allocations && live_bytes[large(b.bytes)] < kLiveBound[large(b.bytes)]) {
            try {
                b.at = static_cast<unsigned char*>(allocate(b.bytes));
            } catch (const std::bad_alloc&) {
                if (!refusals) fail("allocate() failed with the system refusing nothing", seed, step);
                ++seen.refused_allocations;
                check(step);
                continue;
            }
            b.fill();
            live.push_back(b);
            live_bytes[large(b.bytes)] += b.bytes;
        } else if (op < 970 && op >= allocations && !live.empty()) {
            free_one(step);
        } else if (op < 997) {
            now += std::chrono::duration_cast<KeptClock::duration>(microseconds(uniform(0, 1000)));
            heap.look(now);
        } else if (op < 999) {
            refusals = refusals ? 0 : uniform(1, 100);
        } else {
            // The interpreter ends with blocks still in use, and starts again.
            give_back_kept();
            check(step);
            keep_freed_blocks();
        }
        check(step);
    }
    // All freed, nothing refused: within a few spans, what is kept is back
    // within the floor, and the address space that the system would not
    // unmap is unmapped.
    refusals = 0;
    while (!live.empty()) free_one(steps);
    for (int looks = 0; looks < 20000 && (heap.due || heap.kept > kKeptFloor || heap.leftovers); ++looks) {
        now += std::max(heap.span, std::chrono::duration_cast<KeptClock::duration>(kStepPace));
        heap.look(now);
    }
    check(steps);
    if (heap.kept > kKeptFloor || heap.due) fail("kept memory beyond the floor stays", seed, steps);
    if (heap.leftovers) fail("address space the system refused stays mapped", seed, steps);
    // The interpreter ends: nothing stays but the table of large blocks.
    give_back_kept();
    check(steps);
    if (heap.kept || heap.first || heap.large_count || heap.returning)
        fail("memory stays after give_back_kept()", seed, steps);
    keep_freed_blocks();
}

// Large blocks freed together are kept whatever their number, go back a
// step at a time once they are due, and serve again within their span.
void large_blocks_wait_their_span() {
    set_kept_span(std::chrono::seconds(1));
    heap.look(now += std::chrono::seconds(10));
    constexpr std::size_t kBlocks = 100, kBytes = 3 * kMiB;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(allocate(kBytes));
    const std::size_t kept_before = heap.kept;
    for (void* b : blocks) deallocate(b, kBytes);
    const std::size_t kept = heap.kept - kept_before;
    if (kept < kBlocks * kBytes || heap.due) fail("large blocks freed together go back at once", 0, 0);
    // Made again within the span: the same blocks.
    std::vector<void*> again;
    for (std::size_t i = 0; i < kBlocks; ++i) again.push_back(allocate(kBytes));
    std::vector<void*> sorted = blocks, sorted_again = again;
    std::sort(sorted.begin(), sorted.end());
    std::sort(sorted_again.begin(), sorted_again.end());
    if (sorted != sorted_again) fail("large blocks made again within the span are mapped anew", 0, 0);
    for (void* b : again) deallocate(b, kBytes);
    // Kept through the next span, they are due at the end of the one after,
    // and each look gives back one step.
    heap.look(now += std::chrono::seconds(1));
    if (heap.due) fail("large blocks are due before a whole span passed", 0, 0);
    const std::size_t kept_then = heap.kept;
    heap.look(now += std::chrono::seconds(1));
    if (kept_then - heap.kept > kStepBytes || heap.due + kStepBytes < kBlocks * kBytes)
        fail("large blocks kept through a span are not due, or go back more than a step", 0, 0);
    while (heap.due) {
        const std::size_t before = heap.kept;
        heap.look(now += kStepPace);
        if (before - heap.kept > kStepBytes) fail("a look gave back more than a step", 0, 0);
        if (before == heap.kept) fail("a look with memory due gave none back", 0, 0);
    }
    if (const char* what = heap.broken(true)) fail(what, 0, 0);
}

}  // namespace

#ifdef WEVRA_ASAN
// Under AddressSanitizer: bad frees reported at the free, and the runs the
// quarantine keeps in use bounded.  These run last, on a clock of their own.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <string>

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
    struct Case {
        const char* name;
        bool twice;
        void (*free_wrongly)();
    };
    static const Case cases[] = {
        {"a small block freed twice", true,
         [] {
             void* p = core::allocate(kSmall);
             core::deallocate(p, kSmall);
             core::deallocate(p, kSmall);
         }},
        {"a small block freed twice, the first time out of the quarantine", true,
         [] {
             void* p = core::allocate(kSmall);
             core::deallocate(p, kSmall);
             while (heap.quarantined.count) heap.release_oldest();
             core::deallocate(p, kSmall);
         }},
        {"a large block freed twice, kept", true,
         [] {
             void* p = core::allocate(kLarge);
             core::deallocate(p, kLarge);
             core::deallocate(p, kLarge);
         }},
        {"a pointer inside a small block", false,
         [] { core::deallocate(static_cast<char*>(core::allocate(kSmall)) + 16, kSmall); }},
        {"a small block its run never handed out", false,
         [] {
             core::detail::Run* run;
             do run = heap.run_of(core::allocate(kSmall));
             while (run->fresh == run->end);
             core::deallocate(run->fresh, kSmall);
         }},
        {"a chunk's head", false,
         [] {
             core::allocate(kSmall);
             core::deallocate(heap.first, kSmall);
         }},
        {"memory not the heap's, as a small block", false,
         [] {
             alignas(16) static char elsewhere[kSmall];
             core::deallocate(elsewhere, kSmall);
         }},
        {"a pointer inside a large block", false,
         [] { core::deallocate(static_cast<char*>(core::allocate(kLarge)) + 4096, kLarge); }},
        {"memory not the heap's, as a large block", false,
         [] {
             void* elsewhere = mmap(nullptr, kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             core::deallocate(elsewhere, kLarge);
         }},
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
        const char* error = c.twice ? "ERROR: AddressSanitizer: attempting double-free on 0x"
                                    : "ERROR: AddressSanitizer: attempting free on address which was not malloc()-ed";
        const char* summary = c.twice ? "SUMMARY: AddressSanitizer: double-free\n"
                                      : "SUMMARY: AddressSanitizer: bad-free\n";
        const bool aborted = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
        if (!aborted || output.find(error) == std::string::npos || output.find(summary) == std::string::npos)
            failures += std::string("--- ") + c.name + ":\n" + output;
    }
    if (!failures.empty()) failed("bad frees", "not reported at the free", failures);
}

// Pages in runs, of all chunks.
std::size_t pages_in_runs() {
    std::size_t pages = 0;
    for (const core::detail::Chunk* chunk = heap.first; chunk; chunk = chunk->next) {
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
    using Quarantine = core::detail::Heap::Quarantine;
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
    if (!heap.quarantined.count) failed(kTest, "blocks freed went back before they waited a whole span");
    heap.look(t += std::chrono::seconds(1));
    if (const std::size_t pages = pages_in_runs(); heap.quarantined.count || pages > pages_before)
        failed(kTest, ("after a whole span, " + std::to_string(heap.quarantined.count) + " blocks stay, and " +
                       std::to_string(pages) + " pages in runs against " + std::to_string(pages_before))
                          .c_str());
    // Then their pages go back by the rule.
    for (int looks = 0; looks < 10000 && (heap.due || heap.kept > core::kKeptFloor); ++looks)
        heap.look(t += core::kStepPace);
    if (heap.kept > core::kKeptFloor) failed(kTest, "the pages the quarantine held stay kept");
    if (const char* what = heap.broken(true)) failed(kTest, what);
    heap.clock = clock;
    heap.span = span;
}

}  // namespace asan_checks
#endif

int main(int argc, char** argv) {
    const unsigned seeds = argc > 1 ? unsigned(std::atoi(argv[1])) : 6;
    const std::size_t steps = argc > 2 ? std::size_t(std::atol(argv[2])) : 300'000;
    heap.clock = test_clock;
    detail::system_calls = {map, remap, unmap, advise};
    large_blocks_wait_their_span();
    for (unsigned seed = 1; seed <= seeds; ++seed) random_run(seed, steps);
#ifdef WEVRA_ASAN
    asan_checks::bad_frees_are_reported();
    asan_checks::quarantine_bounds_its_runs();
#endif
    std::printf("test_alloc: %u seeds of %zu steps (allocations refused %zu, at most %zu leftovers and "
                "%zu chunks), and the large blocks' paths: passed\n",
                seeds, steps, seen.refused_allocations, seen.leftovers, seen.chunks);
    return 0;
}
