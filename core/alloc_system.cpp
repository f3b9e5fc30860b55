#include "alloc_system.hpp"

#include <errno.h>
#include <sanitizer/asan_interface.h>  // its macros do nothing without AddressSanitizer
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace wevra::core::detail {

constinit SystemCalls system_calls = {::mmap, ::mremap, ::munmap, ::madvise};

namespace {

constexpr int kProt = PROT_READ | PROT_WRITE;
constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;

// The system's page: the head of a leftover takes one.
std::size_t system_page() noexcept {
    static const auto bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return bytes;
}

// The range where aligned mappings are placed, a range of the heap's own,
// [32 TiB, 64 TiB).  In the usual layout of x86-64, and of arm64 with
// 48-bit addresses, nothing else is mapped there: the system places a fixed
// executable low, a position-independent one and its heap two thirds of
// the way up (85 TiB on x86-64), and libraries and stacks down from the top
// of user space (128 TiB on x86-64); AddressSanitizer keeps its shadow
// below 16 TiB there and its own memory from 96 TiB.  Elsewhere the range
// is not free: under the legacy layout (`setarch -L`) the libraries are
// mapped up from 43 TiB, into it; a user space of 39 bits (512 GiB, on some
// arm64 and RISC-V kernels) answers ENOMEM there; ThreadSanitizer keeps its
// shadow there.  Where a place is taken or refused, a chunk is cut from a
// mapping twice its size instead (map_aligned), which needs twice its
// address space while it maps.
//
// A place is random in the range (the system randomizes its own placements
// too), and each mapping then takes the next one; a place taken sends the
// next try to a new random place, so that a row of taken places is passed
// at once.
constexpr std::uintptr_t kAlignedBase = std::uintptr_t(32) << 40;  // 32 TiB
constexpr std::uintptr_t kAlignedArea = std::uintptr_t(16) << 40;  // where a random place falls
constexpr std::uintptr_t kAlignedEnd = std::uintptr_t(64) << 40;
constexpr int kAlignedTries = 8;

std::uintptr_t random_aligned_place(std::size_t align) noexcept {
    std::uintptr_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
        random = reinterpret_cast<std::uintptr_t>(&random) * 0x9e3779b97f4a7c15u;  // the stack's random place
    return kAlignedBase + (random % kAlignedArea & ~(std::uintptr_t(align) - 1));
}

}  // namespace

char* SystemMemory::map(std::size_t bytes) noexcept {
    void* p = system_calls.map(nullptr, bytes, kProt, kFlags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    mapped += bytes;
    return static_cast<char*>(p);
}

// Only at `at`, with errno EEXIST when something is mapped there.
char* SystemMemory::map_at(char* at, std::size_t bytes) noexcept {
    void* p = system_calls.map(at, bytes, kProt, kFlags | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    mapped += bytes;
    if (p != at) {  // a system that takes the place as a hint only
        let_go(static_cast<char*>(p), bytes);
        errno = EEXIST;
        return nullptr;
    }
    return at;
}

// With no more address space than its own where the system allows it (a
// limit on the address space counts a mapping while it exists, even for a
// moment): at the next place of the heap's own range, or a new random one
// when that is taken; only when places there are taken try after try, or
// the system will not map there, as much again anywhere, cut to the
// aligned part.
char* SystemMemory::map_aligned(std::size_t bytes) noexcept {
    for (int tries = 0; tries < kAlignedTries; ++tries) {
        if (next_aligned < kAlignedBase || next_aligned > kAlignedEnd - bytes) next_aligned = random_aligned_place(bytes);
        char* at = reinterpret_cast<char*>(next_aligned);
        next_aligned += bytes;
        if (char* p = map_at(at, bytes)) return p;
        if (errno != EEXIST) break;  // refused: no other place would do
        next_aligned = 0;            // taken: elsewhere next
    }
    char* wide = map(2 * bytes);
    if (!wide) return nullptr;
    char* aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(wide) + bytes - 1) & ~(bytes - 1));
    if (aligned > wide) let_go(wide, static_cast<std::size_t>(aligned - wide));
    if (char* end = aligned + bytes; end < wide + 2 * bytes) let_go(end, static_cast<std::size_t>(wide + 2 * bytes - end));
    return aligned;
}

char* SystemMemory::remap(char* at, std::size_t bytes, std::size_t new_bytes) noexcept {
    void* p = system_calls.remap(at, bytes, new_bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return nullptr;
    mapped += new_bytes - bytes;
    return static_cast<char*>(p);
}

bool SystemMemory::drop(void* at, std::size_t bytes) noexcept {
    return system_calls.advise(at, bytes, MADV_DONTNEED) == 0;
}

bool SystemMemory::unmap(char* at, std::size_t bytes) noexcept {
    if (system_calls.unmap(at, bytes) != 0) return false;
    ASAN_UNPOISON_MEMORY_REGION(at, bytes);  // whatever is mapped there next starts clean
    mapped -= bytes;
    return true;
}

bool SystemMemory::give_back(char* at, std::size_t bytes) noexcept {
    if (unmap(at, bytes)) return true;
    if (!drop(at, bytes)) return false;
    leave(at, bytes, true);
    return true;
}

void SystemMemory::let_go(char* at, std::size_t bytes) noexcept {
    if (!give_back(at, bytes)) leave(at, bytes, false);
}

// Address space to unmap later.  It takes in the leftovers that end where it
// starts and start where it ends, so that one call can unmap them all once
// the system lets it (a merged mapping of the kernel's then goes whole, with
// no split), and it is recorded at its start, which needs no memory but its
// own.
void SystemMemory::leave(char* at, std::size_t bytes, bool dropped) noexcept {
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

void SystemMemory::unmap_leftovers() noexcept {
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

}  // namespace wevra::core::detail
