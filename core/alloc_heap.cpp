#include "alloc.hpp"

#include <algorithm>

#include "check.hpp"

#ifdef WEVRA_KEEP_FREED_BLOCKS
namespace wevra::core::detail {

constinit Heap heap;

// ---------------------------------------------------------------------------
// Maps of a chunk's pages

std::size_t find_row(const PageMap& map, std::size_t n, std::size_t& length, std::size_t from) noexcept {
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

std::size_t longest_row(const PageMap& map) noexcept {
    std::size_t longest = 0, length;
    for (std::size_t at = 0; (at = find_row(map, 1, length, at)) != kPagesPerChunk; at += length)
        longest = std::max(longest, length);
    return longest;
}

void free_pages(const Chunk* chunk, Fit fit, PageMap& out) noexcept {
    for (std::size_t w = 0; w < kWordsPerChunk; ++w) {
        out[w] = ~chunk->in_run[w];
        if (fit <= kDirty) out[w] &= chunk->dirty[w];
        if (fit <= kWarm) out[w] &= ~chunk->due[w];
    }
}

// ---------------------------------------------------------------------------
// Runs

// The head of a class's list, with the count of heads in its chunk.
void Heap::set_head(std::size_t c, Run* run) noexcept {
    if (heads[c] != &no_run) --chunk_of(heads[c])->heads;
    heads[c] = run;
    if (run != &no_run) ++chunk_of(run)->heads;
}

void Heap::push_front(std::size_t c, Run* run) noexcept {
    Run* head = heads[c];
    run->prev = nullptr;
    run->next = head == &no_run ? nullptr : head;
    if (run->next) run->next->prev = run;
    set_head(c, run);
}

// After the head, so that the head goes on handing out its blocks.
void Heap::push_second(std::size_t c, Run* run) noexcept {
    Run* head = heads[c];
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
        set_head(c, run->next ? run->next : &no_run);
    if (run->next) run->next->prev = run->prev;
    run->prev = run->next = nullptr;
}

// A row of `n` free pages, those still in memory and not due first, then
// those due, then any: in the chunk whose longest such row fits best.
bool Heap::find_pages(std::size_t n, Chunk*& chunk, std::size_t& at) const noexcept {
    for (unsigned fit = kWarm; fit < kFits; ++fit) {
        for (std::size_t length = n; length <= kLongestRun; ++length) {
            if (!(chunk = by_longest[fit][length])) continue;
            PageMap usable;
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
    // Refused: tried again as room is made, which may free pages too.
    Room room;
    while (!place()) {
        if (!make_room(room, kChunkBytes)) {
            press();
            throw std::bad_alloc();
        }
    }
    for (std::size_t i = at; i < at + n; ++i) {
        if (test(chunk->dirty, i)) kept_bytes -= kPageBytes;
        if (test(chunk->due, i)) due_bytes -= kPageBytes;
        reset(chunk->due, i);
        set(chunk->in_run, i);
        set(chunk->active, i);
        set(chunk->dirty, i);
        chunk->pages[i].back = static_cast<std::uint16_t>(i - at);
    }
    ++chunk->runs;
    refresh(chunk);
    Run* run = &chunk->pages[at];
    char* memory = page_memory(chunk, at);
    *run = Run{nullptr, memory, memory + run_blocks(c) * class_size(c), 0, 0,
               static_cast<std::uint8_t>(c), false, nullptr, nullptr};
    return run;
}

// Its pages are free again, kept for reuse (after the interpreter has ended,
// given back at once); a chunk left with no run goes back whole after the
// end, and is due at once while the heap is pressed, unless it is the
// oldest, where the next runs gather.
void Heap::free_run(Run* run) noexcept {
    Chunk* chunk = chunk_of(run);
    const std::size_t at = static_cast<std::size_t>(run - chunk->pages), n = run_pages(run->cls);
    for (std::size_t i = at; i < at + n; ++i) reset(chunk->in_run, i);
    --chunk->runs;
    if (keeping || !SystemMemory::drop(page_memory(chunk, at), n * kPageBytes)) {
        kept_bytes += n * kPageBytes;
    } else {
        for (std::size_t i = at; i < at + n; ++i) reset(chunk->dirty, i);
    }
    if (chunk->runs == 0 && !keeping) return remove_chunk(chunk);
    if (chunk->runs == 0 && pressed && chunk != oldest) retire(chunk);
    refresh(chunk);
}

void* Heap::take_slowly(std::size_t c) {
    if (Run* head = heads[c]; head != &no_run) {  // out of blocks: out of the list
        head->full = true;
        unlink(c, head);
    }
    if (heads[c] == &no_run) push_front(c, make_run(c));
    void* block = take_from(heads[c], class_size(c));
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
    if (run->used) return;
    // The head stays for the next block, unless the interpreter has ended.
    Chunk* chunk = chunk_of(run);
    if (run != heads[c] || !keeping) {
        unlink(c, run);
        look();  // before its pages are free: nothing goes back in the call that frees it
        free_run(run);
        if (keeping && pressed) free_idle_heads(chunk);
    } else if (pressed) {
        free_idle_heads(chunk);
    }
}

// The heads with no block in use are free pages again; true when there was
// one.
bool Heap::free_empty_heads() noexcept {
    bool freed = false;
    for (std::size_t c = 0; c < kPooledClasses; ++c) {
        if (Run* head = heads[c]; head != &no_run && head->used == 0) {
            unlink(c, head);
            free_run(head);
            freed = true;
        }
    }
    return freed;
}

// While the heap is pressed, a chunk left with nothing but heads with no
// block in use lets them go, so that it empties and its address space goes
// back; it is found where that happens, as a run in it is freed or a head
// in it empties, not by a walk of the heap.
void Heap::free_idle_heads(Chunk* chunk) noexcept {
    if (chunk->runs != chunk->heads || chunk->runs == 0 || chunk == oldest) return;
    for (Run* head : heads) {
        if (head != &no_run && chunk_of(head) == chunk && head->used) return;
    }
    for (std::size_t c = 0; c < kPooledClasses; ++c) {
        if (Run* head = heads[c]; head != &no_run && chunk_of(head) == chunk) {
            unlink(c, head);
            free_run(head);
        }
    }
}

// ---------------------------------------------------------------------------
// Chunks

Chunk* Heap::add_chunk() noexcept {
    char* memory = system.map_aligned(kChunkBytes);
    if (!memory) return nullptr;
    // Mapped memory is zeros: the maps are clear, and no page is a run.
    auto* chunk = ::new (memory) Chunk;
    chunk->in_run[0] = 1;  // the head's own page
    chunk->serial = ++chunks_made;
    ASAN_POISON_MEMORY_REGION(page_memory(chunk, 1), kChunkBytes - kPageBytes);
    chunk->prev = newest;
    (newest ? newest->next : oldest) = chunk;
    newest = chunk;
    refresh(chunk);
    return chunk;
}

// The longest rows of `chunk` anew, and its place in `by_longest`: by age in
// the last list, first in the others.
void Heap::refresh(Chunk* chunk) noexcept {
    for (unsigned fit = kWarm; fit < kFits; ++fit) {
        PageMap usable;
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

// A chunk with no run goes back whole, with whatever pages it still has in
// memory.
void Heap::remove_chunk(Chunk* chunk) noexcept {
    WEVRA_CHECK(chunk->runs == 0);
    for (unsigned fit = kWarm; fit < kFits; ++fit) unlink_longest(chunk, fit);
    (chunk->prev ? chunk->prev->next : oldest) = chunk->next;
    (chunk->next ? chunk->next->prev : newest) = chunk->prev;
    kept_bytes -= count(chunk->dirty) * kPageBytes;
    due_bytes -= count(chunk->due) * kPageBytes;
    system.let_go(reinterpret_cast<char*>(chunk), kChunkBytes);
}

// ---------------------------------------------------------------------------
// Large blocks

// Of the kept blocks of its size, one of the youngest, so that the older
// ones go on aging and go back.
Heap::KeptLarge* Heap::youngest_kept(std::size_t bytes) noexcept {
    KeptLarge* found = nullptr;
    for (std::size_t i = 0; i < kept_large_count; ++i) {
        if (kept_large[i].bytes == bytes && (!found || kept_large[i].age < found->age)) found = &kept_large[i];
    }
    return found;
}

void* Heap::take_large(std::size_t bytes) {
    const std::size_t size = large_bytes(bytes);
    char* block;
    if (KeptLarge* found = youngest_kept(size)) {
        block = static_cast<char*>(found->block);
        kept_bytes -= size;
        if (found->age == 2) due_bytes -= size;
        *found = kept_large[--kept_large_count];
        ASAN_UNPOISON_MEMORY_REGION(block, bytes);
    } else {
        Room room;
        while (!(block = system.map(size))) {
            if (!make_room(room, size)) {
                press();
                throw std::bad_alloc();
            }
        }
        ASAN_POISON_MEMORY_REGION(block + bytes, size - bytes);
    }
#ifdef WEVRA_ASAN
    record_large(block, size);
#endif
    ++large_blocks_in_use;
    large_bytes_in_use += size;
    look();
    return block;
}

// Room for one more kept block: the table's mapping grows twice as large
// when it is full, and a growth refused is a mapping refused.
bool Heap::room_for_kept_large() noexcept {
    Room room;
    while (kept_large_count == kept_large_capacity) {
        const std::size_t bytes = kept_large_table_bytes ? 2 * kept_large_table_bytes : kPageBytes;
        char* table = kept_large ? system.remap(reinterpret_cast<char*>(kept_large), kept_large_table_bytes, bytes)
                                 : system.map(bytes);
        if (table) {
            kept_large = reinterpret_cast<KeptLarge*>(table);
            kept_large_table_bytes = bytes;
            kept_large_capacity = bytes / sizeof(KeptLarge);
        } else if (!make_room(room, bytes - kept_large_table_bytes)) {
            press();
            return false;
        }
    }
    return true;
}

// Kept for reuse, unless the interpreter has ended or the block is beyond
// what is kept; while the heap is pressed it is due at once.  (The look
// comes first: nothing freed goes back in the call that frees it, so that
// the program may ask for it again first.)
void Heap::free_large(void* block, std::size_t bytes) noexcept {
    const std::size_t size = large_bytes(bytes);
#ifdef WEVRA_ASAN
    check_large_free(block, bytes);
#endif
    look();
#ifdef WEVRA_ASAN
    forget_large(block);
#endif
    --large_blocks_in_use;
    large_bytes_in_use -= size;
    if (keeping && bytes + kRedZone <= kLargestKept && room_for_kept_large()) {
        ASAN_POISON_MEMORY_REGION(block, size);
        const std::uint32_t age = pressed ? 2 : 0;
        kept_large[kept_large_count++] = {block, size, age};
        kept_bytes += size;
        if (age == 2) due_bytes += size;
    } else {
        system.let_go(static_cast<char*>(block), size);
    }
}

void Heap::let_go_kept_large(KeptLarge* kept) noexcept {
    const KeptLarge k = *kept;
    *kept = kept_large[--kept_large_count];
    kept_bytes -= k.bytes;
    if (k.age == 2) due_bytes -= k.bytes;
    system.let_go(static_cast<char*>(k.block), k.bytes);
}

std::size_t Heap::blocks_in_use() const noexcept {
    std::size_t n = large_blocks_in_use;
    for (const Chunk* chunk = oldest; chunk; chunk = chunk->next) {
        each_run(chunk, [&](std::size_t, const Run& run) {
            n += run.used;
            return true;
        });
    }
#ifdef WEVRA_ASAN
    n -= quarantine.count;
#endif
    return n;
}

}  // namespace wevra::core::detail
#endif
