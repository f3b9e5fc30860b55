#include <time.h>

#include <algorithm>

#include "alloc.hpp"
#include "check.hpp"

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

KeptClock::time_point read_kept_clock(bool exact) noexcept {
    return exact ? KeptClock::exact_now() : KeptClock::now();
}

// ---------------------------------------------------------------------------
// Looks, spans and steps

void Heap::look(KeptClock::time_point now) noexcept {
    frees_to_look = kLookEvery;
    if (!keeping) {
        // Nothing is kept, but what the system would not unmap is tried
        // again, a span after the last try.
        if (system.leftovers && now - span_began >= span) {
            system.unmap_leftovers();
            span_began = now;
        }
        return;
    }
    if (now - span_began >= span) turn(now);
    if (due_bytes && now >= next_step) {
        step(kStepBytes);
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
    while (quarantine.older) release_oldest();
    quarantine.older = quarantine.count;
    draining = false;
#endif
    // A head with no block in use is free pages again, used in the span
    // that ends.
    free_empty_heads();
    system.unmap_leftovers();
    // A span with no mapping refused ends the pressure.
    pressed = refused;
    refused = false;
    // What no run used through the span becomes due, unless all that is
    // kept fits within the floor; what was due stays due.
    const bool aging = kept_bytes > kKeptFloor;
    due_bytes = returning.bytes;
    for (Chunk* chunk = oldest; chunk; chunk = chunk->next) {
        for (std::size_t w = 0; w < kWordsPerChunk; ++w) {
            if (aging) chunk->due[w] |= chunk->dirty[w] & ~chunk->in_run[w] & ~chunk->active[w];
            chunk->active[w] = chunk->in_run[w];
        }
        due_bytes += count(chunk->due) * kPageBytes;
        refresh(chunk);
    }
    for (std::size_t i = 0; i < kept_large_count; ++i) {
        KeptLarge& kept = kept_large[i];
        if (kept.age < 2) kept.age = std::min(kept.age + 1, aging ? 2u : 1u);
        if (kept.age == 2) due_bytes += kept.bytes;
    }
    span_began = now;
}

// At most `budget` bytes go back: the large blocks first (one call for all
// of a mapping), then rows of pages, from the newest chunk, so that the runs
// made next gather in the oldest; a chunk with no run that this leaves with
// nothing in memory goes back whole (but the oldest).  The chunks are passed
// once, from the newest: those passed have nothing due.  A call the system
// refuses ends the step; the next step tries again.
void Heap::step(std::size_t budget) noexcept {
    Chunk* chunk = newest;
    while (budget && due_bytes) {
        if (returning.block) {
            const std::size_t bytes = std::min(budget, returning.bytes);
            if (!system.give_back(returning.block + returning.bytes - bytes, bytes)) return;
            returning.bytes -= bytes;
            if (!returning.bytes) returning.block = nullptr;
            kept_bytes -= bytes;
            due_bytes -= bytes;
            budget -= bytes;
            continue;
        }
        if (auto due = std::find_if(kept_large, kept_large + kept_large_count, [](const KeptLarge& k) { return k.age == 2; });
            due != kept_large + kept_large_count) {
            returning = {static_cast<char*>(due->block), due->bytes};
            *due = kept_large[--kept_large_count];
            continue;
        }
        std::size_t at = kPagesPerChunk, length = 0;
        for (; chunk; chunk = chunk->prev) {
            if ((at = find_row(chunk->due, 1, length)) != kPagesPerChunk) break;
        }
        WEVRA_CHECK(chunk);  // `due_bytes` counts pages that are there
        if (!chunk) return;
        const std::size_t n = std::min(length, std::max<std::size_t>(budget / kPageBytes, 1));
        if (!SystemMemory::drop(page_memory(chunk, at), n * kPageBytes)) return;
        for (std::size_t i = at; i < at + n; ++i) {
            reset(chunk->due, i);
            reset(chunk->dirty, i);
        }
        kept_bytes -= n * kPageBytes;
        due_bytes -= n * kPageBytes;
        budget -= std::min(budget, n * kPageBytes);
        if (chunk->runs == 0 && chunk != oldest && !count(chunk->dirty)) {
            Chunk* older = chunk->prev;
            remove_chunk(chunk);
            chunk = older;
        } else {
            refresh(chunk);
        }
    }
}

// A chunk that empties while the heap is pressed: all it holds in memory
// is due at once.
void Heap::retire(Chunk* chunk) noexcept {
    for (std::size_t w = 0; w < kWordsPerChunk; ++w) {
        const std::uint64_t more = chunk->dirty[w] & ~chunk->in_run[w] & ~chunk->due[w];
        chunk->due[w] |= more;
        due_bytes += static_cast<std::size_t>(std::popcount(more)) * kPageBytes;
    }
}

// ---------------------------------------------------------------------------
// Room when the system refuses a mapping

bool Heap::make_room(Room& room, std::size_t bytes) noexcept {
    while (room.next != RoomSource::none) {
        const std::size_t before = system.mapped;
        bool more = false, pages_freed = false;
        switch (room.next) {
        case RoomSource::kept_large:
            more = give_back_kept_large(bytes);
            break;
        case RoomSource::leftovers:
            system.unmap_leftovers();
            break;
        case RoomSource::returning:
            if (returning.block) {
                kept_bytes -= returning.bytes;
                due_bytes -= returning.bytes;
                system.let_go(returning.block, returning.bytes);
                returning = {};
            }
            break;
        case RoomSource::empty_heads:
            pages_freed = free_empty_heads();
            break;
        case RoomSource::empty_chunks:
            more = give_back_empty_chunks(bytes);
            break;
        case RoomSource::oldest_chunk:
            if (oldest && oldest->runs == 0) remove_chunk(oldest);
            break;
        case RoomSource::none:
            break;
        }
        if (!more) room.next = RoomSource(unsigned(room.next) + 1);
        if (system.mapped < before || pages_freed) return true;
    }
    return false;
}

// A mapping refused that nothing kept could make room for: the heap is
// pressed until a span passes with no such refusal.
void Heap::press() noexcept {
    if (keeping) pressed = refused = true;
}

bool Heap::make_room_for(std::size_t bytes) noexcept {
    Room room;
    const std::size_t before = system.mapped;
    while (before - system.mapped < bytes && make_room(room, bytes - (before - system.mapped))) {}
    if (system.mapped < before) return true;
    press();
    return false;
}

// The oldest kept large blocks go back until at least `bytes` of address
// space came back; true when some are left.
bool Heap::give_back_kept_large(std::size_t bytes) noexcept {
    const std::size_t before = system.mapped;
    while (kept_large_count && before - system.mapped < bytes) {
        KeptLarge* oldest_kept = kept_large;
        for (std::size_t i = 1; i < kept_large_count; ++i) {
            if (kept_large[i].age > oldest_kept->age) oldest_kept = &kept_large[i];
        }
        let_go_kept_large(oldest_kept);
    }
    return kept_large_count != 0;
}

// The chunks with no run but the oldest, the newest first, until at least
// `bytes` of address space came back; true when some may be left.
bool Heap::give_back_empty_chunks(std::size_t bytes) noexcept {
    const std::size_t before = system.mapped;
    for (Chunk* chunk = newest; chunk && chunk != oldest;) {
        Chunk* prev = chunk->prev;
        if (chunk->runs == 0) {
            remove_chunk(chunk);
            if (before - system.mapped >= bytes) return true;
        }
        chunk = prev;
    }
    return false;
}

// ---------------------------------------------------------------------------
// When the interpreter ends

void Heap::give_back_all() noexcept {
#ifdef WEVRA_ASAN
    while (quarantine.count) release_oldest();
#endif
    free_empty_heads();
    for (Chunk* chunk = oldest; chunk; chunk = chunk->next) {
        PageMap free;
        for (std::size_t w = 0; w < kWordsPerChunk; ++w) free[w] = chunk->dirty[w] & ~chunk->in_run[w];
        std::size_t length;
        for (std::size_t at = 0; (at = find_row(free, 1, length, at)) != kPagesPerChunk; at += length) {
            if (!SystemMemory::drop(page_memory(chunk, at), length * kPageBytes)) continue;
            for (std::size_t i = at; i < at + length; ++i) reset(chunk->dirty, i);
            kept_bytes -= length * kPageBytes;
        }
        std::fill(std::begin(chunk->due), std::end(chunk->due), 0);
        refresh(chunk);
    }
    while (kept_large_count) let_go_kept_large(&kept_large[kept_large_count - 1]);
    if (returning.block) {
        kept_bytes -= returning.bytes;
        system.let_go(returning.block, returning.bytes);
        returning = {};
    }
    due_bytes = 0;
    for (Chunk* chunk = oldest; chunk;) {
        Chunk* next = chunk->next;
        if (chunk->runs == 0) remove_chunk(chunk);
        chunk = next;
    }
    system.unmap_leftovers();
}

}  // namespace detail

void set_kept_span(KeptClock::duration span) noexcept { detail::heap.span = span; }

void look_at_kept() noexcept { detail::heap.look(); }

void give_back_due() noexcept {
    detail::heap.look();
    detail::heap.step(SIZE_MAX);
}

void give_back_kept() noexcept {
    detail::Heap& h = detail::heap;
    h.give_back_all();
    h.keeping = h.pressed = h.refused = false;
    h.span_began = h.clock(false);  // leftovers are tried again a span on
}

void keep_freed_blocks() noexcept {
    detail::Heap& h = detail::heap;
    if (h.keeping) return;
    h.keeping = true;
    h.span_began = h.next_step = h.clock(false);
}

bool make_room_for(std::size_t bytes) noexcept { return detail::heap.make_room_for(bytes); }

std::size_t blocks_in_use() noexcept { return detail::heap.blocks_in_use(); }
#else
bool make_room_for(std::size_t) noexcept { return false; }
void set_kept_span(KeptClock::duration) noexcept {}
void look_at_kept() noexcept {}
void give_back_due() noexcept {}
void give_back_kept() noexcept {}
void keep_freed_blocks() noexcept {}
#endif

}  // namespace wevra::core
