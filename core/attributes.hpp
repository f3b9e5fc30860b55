// The attributes of an element or of a script block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <utility>

#include "alloc.hpp"
#include "text.hpp"

namespace wevra::core {

// The attributes of an element: name -> text or flag, in the order each name
// was first set.  Setting a present name replaces its value in place.  Names
// compare byte for byte.  Maps are small, so lookups scan; past a few
// entries an index of positions finds a present name without scanning.
class AttrMap {
public:
    class Entry {
    public:
        std::string_view name() const noexcept { return name_.view(); }
        bool is_text() const noexcept { return value_.user() == kText; }
        std::string_view text() const noexcept { return value_.view(); }
        bool flag() const noexcept { return value_.user() == kTrue; }

    private:
        friend class AttrMap;
        Entry(SmallText&& name, SmallText&& value) noexcept
            : name_(std::move(name)), value_(std::move(value)) {}
        SmallText name_;
        SmallText value_;  // user bits: kText, kFalse or kTrue
    };

    AttrMap() noexcept = default;
    AttrMap(const AttrMap& other);
    AttrMap(AttrMap&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
    AttrMap& operator=(const AttrMap&) = delete;
    AttrMap& operator=(AttrMap&&) = delete;
    ~AttrMap();

    // Each leaves the map unchanged when it throws (out of memory).
    void set_text(std::string_view name, std::string_view value);
    void set_flag(std::string_view name, bool value);
    // Appends `cls` to the "class" attribute after one blank when it holds
    // text, or sets it to `cls`; an empty class changes nothing.
    void append_class(std::string_view cls);

    const Entry* find(std::string_view name) const noexcept;
    const Entry* begin() const noexcept;
    const Entry* end() const noexcept;
    std::size_t size() const noexcept;

    // The storage: the header, then the entries, then their index.
    struct Block;

private:
    static constexpr unsigned kText = 0, kFalse = 1, kTrue = 2;
    static constexpr std::uint32_t kScanLimit = 8;

    void set(std::string_view name, SmallText value);
    Entry* find_mut(std::string_view name) noexcept;

    Block* b_ = nullptr;
};

// The header, then `capacity` entries, then (for capacities past the scan
// limit) an open-addressing index of positions: 0 = empty, else position + 1.
struct AttrMap::Block {
    std::uint32_t size;
    std::uint32_t capacity;

    Entry* entries() noexcept { return reinterpret_cast<Entry*>(this + 1); }
    bool indexed() const noexcept { return capacity > kScanLimit; }
    std::uint32_t* slots() noexcept { return reinterpret_cast<std::uint32_t*>(entries() + capacity); }
    std::uint32_t nslots() const noexcept { return slots_for(capacity); }

    static std::uint32_t slots_for(std::uint32_t capacity) noexcept {
        if (capacity <= kScanLimit) return 0;
        std::uint32_t n = 32;
        while (n < capacity * 2) n *= 2;
        return n;
    }
    static std::size_t bytes(std::uint32_t capacity) noexcept {
        return sizeof(Block) + std::size_t(capacity) * sizeof(Entry) +
               std::size_t(slots_for(capacity)) * sizeof(std::uint32_t);
    }
    static Block* make(std::uint32_t capacity) {
        return new (allocate(bytes(capacity))) Block{0, capacity};
    }

    // Records entry `pos` in the index.
    void place(std::uint32_t pos) noexcept {
        const std::uint32_t mask = nslots() - 1;
        std::uint32_t i = hash(entries()[pos].name()) & mask;
        while (slots()[i] != 0) i = (i + 1) & mask;
        slots()[i] = pos + 1;
    }
    void reindex() noexcept {
        std::memset(slots(), 0, nslots() * sizeof(std::uint32_t));
        for (std::uint32_t i = 0; i < size; ++i) place(i);
    }
    static std::uint32_t hash(std::string_view s) noexcept {
        return static_cast<std::uint32_t>(std::hash<std::string_view>{}(s));
    }
};
static_assert(sizeof(AttrMap::Entry) == 32 && sizeof(AttrMap::Block) == 8);

inline const AttrMap::Entry* AttrMap::begin() const noexcept {
    return b_ ? b_->entries() : nullptr;
}
inline const AttrMap::Entry* AttrMap::end() const noexcept {
    return b_ ? b_->entries() + b_->size : nullptr;
}
inline std::size_t AttrMap::size() const noexcept { return b_ ? b_->size : 0; }

}  // namespace wevra::core
