// The heap's memory from the system: mappings made and given back, and what
// the system refuses.
//
// Memory goes back the way the system charges least for: whole pages, one
// call for a long row of them, nothing written into them (after a fork,
// pages the two processes still share are dropped, not copied).
//
// The system may refuse to unmap: at its limit of mappings, unmapping part
// of a mapping (the kernel merges neighbouring ones) needs a new one and
// fails.  Then the pages go back all the same (madvise splits nothing) and
// the address space waits among the `leftovers`, which are tried again
// later (SystemMemory::unmap_leftovers).  A leftover is recorded in itself,
// in a head on its first page of the system's (which stays in memory),
// merged with a leftover next to it, so that recording one needs no memory
// of its own and never fails, however many calls the system refuses.
// Memory is counted as given back only once it is no longer resident: what
// neither call takes back waits among the leftovers with its pages (not
// `dropped`), and is dropped when they are tried again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace wevra::core::detail {

// The system calls through which the heap maps and gives back memory (a
// test makes them fail; a benchmark counts them).
struct SystemCalls {
    void* (*map)(void* at, std::size_t bytes, int prot, int flags, int fd, off_t offset);
    void* (*remap)(void* at, std::size_t bytes, std::size_t new_bytes, int flags, ...);
    int (*unmap)(void* at, std::size_t bytes);
    int (*advise)(void* at, std::size_t bytes, int advice);
};
extern SystemCalls system_calls;

struct SystemMemory {
    struct Leftover {
        Leftover* next;
        std::size_t bytes;
        bool dropped;  // its pages, but the head's, have gone back
    };

    // All the address space the heap holds: what it maps, until unmapped,
    // leftovers included.
    std::size_t mapped = 0;
    Leftover* leftovers = nullptr;
    std::size_t leftover_bytes = 0;
    // Where the next aligned mapping is tried (map_aligned).
    std::uintptr_t next_aligned = 0;

    // Fresh memory (zeros), or nullptr when the system has none: anywhere;
    // aligned to `bytes`, a power of two; a mapping grown (moved if need be).
    char* map(std::size_t bytes) noexcept;
    char* map_aligned(std::size_t bytes) noexcept;
    char* remap(char* at, std::size_t bytes, std::size_t new_bytes) noexcept;

    // The pages of `bytes` at `at` go back; the addresses stay mapped, and
    // read as zeros when next touched.  The system charges for the pages
    // that held memory, and for each call: callers give back long rows.
    static bool drop(void* at, std::size_t bytes) noexcept;
    // The mapping (or part of one) of `bytes` at `at` goes back: unmapped,
    // or its pages dropped and the address space left over.  False when the
    // system took neither: then nothing changed, and the caller still has
    // it, mapped and resident.
    bool give_back(char* at, std::size_t bytes) noexcept;
    // The same, for memory the caller lets go of whatever the system says:
    // what it takes neither way waits among the leftovers with its pages.
    void let_go(char* at, std::size_t bytes) noexcept;
    // The leftovers unmapped where the system allows it now; the pages of
    // the others dropped where they are not yet.
    void unmap_leftovers() noexcept;

private:
    char* map_at(char* at, std::size_t bytes) noexcept;
    bool unmap(char* at, std::size_t bytes) noexcept;
    void leave(char* at, std::size_t bytes, bool dropped) noexcept;
};

}  // namespace wevra::core::detail
