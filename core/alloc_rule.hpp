// The rule on memory kept for reuse: its figures and its clock.
//
// Freed memory is kept for reuse, so that a page that recurs starts on its
// own memory again instead of faulting its pages in afresh.  Time is cut
// into spans (kDefaultSpan).  When a span ends, the free pages that no run
// used during all of it, and the large blocks kept through all of it, become
// due to go back, unless all that is free and kept fits within kKeptFloor;
// what is due stays due until it goes back or is used again, and goes back
// in steps of at most kStepBytes, at most one every kStepPace, as looks
// come.  So memory nobody uses goes back between one and two spans after
// its last use, whatever is held alongside it (a cache, a page kept for
// reuse), and all of what is due goes back; memory used again within a
// span stays, a large page that recurs starts on its own memory again, and
// a program of small pages keeps all of its own.
//
// Looks come as runs of pages and large blocks are made and freed, every
// Heap::kLookEvery blocks freed, at every document rendered, and at the
// interpreter's collections; the clock is read at looks, never for a block
// alone.  A look costs a step at most: nothing at a look walks the heap but
// a span's end.  At the end of a full collection of the interpreter, all
// that is due goes back at once (give_back_due()): that call already costs
// in proportion to the program's memory.
//
// When the system refuses a mapping, the call that met the refusal makes
// room from what is kept, one source at a time, trying the mapping again
// after each (Heap::make_room).  From then on, until a whole span passes
// with no refusal (the heap is `pressed`), what is freed that holds address
// space of its own (large blocks, chunks that empty) is due at once: it is
// reused if the program asks for it first, and goes back by the same steps
// otherwise, so that the work a program drops after a MemoryError leaves its
// address space to the rest of the process, and no call but the refused
// one (or a full collection) pays for more than a step.
//
// When the interpreter that uses the module ends, everything kept goes back
// at once, and from then on what is freed goes back as it is freed, until
// keep_freed_blocks() (the module made again).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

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

// The figures of the rule, in one place: the tests and benchmarks read them
// from here.  The binding layer sets the span when the module is first
// executed (tests shorten it).
inline constexpr std::size_t kMiB = std::size_t(1) << 20;
inline constexpr std::size_t kKeptFloor = 16 * kMiB;
inline constexpr std::size_t kStepBytes = 8 * kMiB;
inline constexpr std::chrono::milliseconds kStepPace{4};
inline constexpr std::chrono::milliseconds kDefaultSpan{3000};

}  // namespace wevra::core
