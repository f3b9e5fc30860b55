// The heap's checks of itself: its invariants (Heap::broken, in every
// build, which the debug and sanitizer builds check at every span's end and
// the allocator's test after every step), and, under AddressSanitizer, what
// the sanitizer's own allocator would do, on the paths every build takes.
//
// Under the sanitizer every byte not in use is poisoned; every block has a
// red zone of at least kRedZone bytes after it (its size class is that of
// the bytes asked and the red zone), so that a write past its end does not
// land in the next block of its run unseen; and freed blocks wait,
// poisoned, in a quarantine of Quarantine::kBytes, first in first out,
// before their run hands them out again, so that a use after free is seen
// although the block would be reused at once.  The quarantine bounds the
// runs its blocks keep in use as well as their bytes, and hands back at a
// span's end the blocks that waited through all of it.
//
// A free the heap cannot take is reported at the free, as the sanitizer
// reports one of its own blocks, and the program stops there: a block freed
// twice, an address that is no block the heap handed out (inside one, never
// handed out, not its memory at all), or a block freed with another size
// than it was asked with.
#pragma once

#include <sanitizer/asan_interface.h>  // its macros do nothing without AddressSanitizer

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define WEVRA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEVRA_ASAN 1
#endif
#endif

namespace wevra::core::detail {

#ifdef WEVRA_ASAN
// Freed blocks waiting to go back to their runs, oldest first.  A block
// there keeps its whole run in use, so the runs are bounded as well as the
// blocks' bytes: at a chunk's worth, eight times the blocks' bound, which
// the blocks of a document freed together, packed in their runs, come
// nowhere near, but one block freed in each of thousands of runs would pass
// many times over.  The blocks that were there when a span began and still
// are when it ends (`older`, the oldest) go back then.
struct Quarantine {
    static constexpr std::size_t kBytes = std::size_t(4) << 20;
    static constexpr std::size_t kRunBytes = std::size_t(32) << 20;  // a chunk
    static constexpr std::size_t kSlots = std::size_t(1) << 16;
    void* blocks[kSlots];
    std::size_t first;
    std::size_t count;
    std::size_t bytes;
    std::size_t run_bytes;  // of the runs with a block here
    std::size_t older;
};

// A large block in use, recorded in the last bytes of its own red zone,
// newest first: a free of anything else is reported, and the record's place
// tells the size of the block's mapping.
struct LiveLarge {
    LiveLarge* next;
    void* block;
};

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
#endif

}  // namespace wevra::core::detail
