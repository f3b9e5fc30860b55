/*
 * Implements the out-of-line parts of an attribute table and of AttrMap, whose one block holds the
 * entries followed by their index. A lookup scans a small table and probes an open-addressing
 * index of positions in a larger one. Moving and copying fill an empty target table and then
 * rebuild its index, because the index stores positions in slots chosen for the target's capacity.
 * AttrMap's copy and grow allocate a block sized by Attributes::bytes, fill it through a table
 * over a local size, and only then take it over.
 */
#include "attributes.hpp"

#include "escape.hpp"

namespace wevra::core {

// ---------------------------------------------------------------------------
// A table

Attribute* Attributes::find_present(std::string_view name) const noexcept {
    const std::uint32_t size = *size_;
    // A table with room for at most kScanLimit entries has no index, so its names are compared in
    // order.
    if (!indexed()) {
        for (std::uint32_t i = 0; i < size; ++i)
            if (entries_[i].name_ == name) return &entries_[i];
        return nullptr;
    }
    // slots_for gives a power of two at least twice the capacity, so the mask wraps probes and at
    // least half the slots stay empty: probing for an absent name always reaches a 0 slot.
    const std::uint32_t mask = slots_for(capacity_) - 1;
    const std::uint32_t* slots = this->slots();
    for (std::uint32_t i = hash(name) & mask;; i = (i + 1) & mask) {
        if (slots[i] == 0) return nullptr;
        // Slots hold position + 1, which keeps 0 free to mean empty.
        if (entries_[slots[i] - 1].name_ == name) return &entries_[slots[i] - 1];
    }
}

// Linear probing from the name's hash to the first empty slot; index_all zeroes the index before
// placing each position once.
void Attributes::place(std::uint32_t pos) noexcept {
    const std::uint32_t mask = slots_for(capacity_) - 1;
    std::uint32_t* slots = this->slots();
    std::uint32_t i = hash(entries_[pos].name()) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = pos + 1;
}

void Attributes::index_all() noexcept {
    std::memset(slots(), 0, slots_for(capacity_) * sizeof(std::uint32_t));
    for (std::uint32_t i = 0; i < *size_; ++i) place(i);
}

// The source's size is set to 0 so that its entries, now owned by `to`, are never destroyed twice.
void Attributes::relocate_to(Attributes to) noexcept {
    for (std::uint32_t i = 0; i < *size_; ++i)
        new (to.entries_ + i) Attribute(SmallText::Relocate{}, entries_[i]);
    *to.size_ = *size_;
    *size_ = 0;
    to.reindex();
}

void Attributes::copy_to(Attributes to) const {
    // The target's size rises only after each entry is built, so when a copy throws it counts
    // exactly the finished entries, which its owner destroys.
    for (; *to.size_ < *size_; ++*to.size_) {
        const Attribute& e = entries_[*to.size_];
        new (to.entries_ + *to.size_) Attribute(SmallText(e.name_), SmallText(e.value_));
    }
    to.reindex();
}

void Attributes::destroy_entries() noexcept {
    // Entries are destroyed last first.
    for (std::uint32_t i = *size_; i > 0; --i) entries_[i - 1].~Attribute();
    *size_ = 0;
}

// ---------------------------------------------------------------------------
// AttrMap

AttrMap::AttrMap(const AttrMap& other) {
    // An empty source leaves this map with no block; otherwise the block holds exactly the
    // source's size, not its capacity.
    if (other.size_ == 0) return;
    auto* entries = static_cast<Attribute*>(allocate(Attributes::bytes(other.size_)));
    std::uint32_t size = 0;
    Attributes copy(size, other.size_, entries);
    try {
        const_cast<AttrMap&>(other).table().copy_to(copy);
    } catch (...) {
        // The partial copy is destroyed through its local size before the block is freed and the
        // exception passed on.
        copy.destroy();
        deallocate(entries, Attributes::bytes(other.size_));
        throw;
    }
    entries_ = entries;
    size_ = size;
    capacity_ = other.size_;
}

void AttrMap::grow(std::uint32_t capacity) {
    auto* entries = static_cast<Attribute*>(allocate(Attributes::bytes(capacity)));
    std::uint32_t size = 0;
    // move_to cannot throw, so once the allocation succeeds nothing else can fail.
    table().move_to(Attributes(size, capacity, entries));
    // entries_ is null when the map never had a block.
    if (entries_) deallocate(entries_, Attributes::bytes(capacity_));
    entries_ = entries;
    size_ = size;
    capacity_ = capacity;
}

void AttrMap::free() noexcept {
    table().destroy();
    deallocate(entries_, Attributes::bytes(capacity_));
}

}  // namespace wevra::core
