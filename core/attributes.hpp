// Attributes: of an element, kept in the element's own block, and of a
// script block, kept in an AttrMap.
//
// Name -> text or flag, in the order each name was first set.  Setting a
// present name replaces its value in place.  Names compare byte for byte.
// Tables are small, so lookups scan; past a few entries an index of
// positions finds a present name without scanning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "alloc.hpp"
#include "escape.hpp"
#include "text.hpp"

namespace wevra::core {

class Attribute {
public:
    std::string_view name() const noexcept { return name_.view(); }
    bool is_text() const noexcept { return value_.user() == kText; }
    // The text, escaped when it was set (escape.hpp).
    std::string_view text() const noexcept { return value_.view(); }
    // Both kept inline, with 16 bytes readable (text.hpp).
    bool padded() const noexcept { return name_.padded() && value_.padded(); }
    bool flag() const noexcept { return value_.user() == kTrue; }

    // A value: text (escaped) or a flag.
    static SmallText text_value(std::string_view text) {
        static_assert(kText == 0, "the owner's bits of every new text");
        return escaped(text);
    }
    static SmallText flag_value(bool on) noexcept {
        return SmallText(std::string_view(), on ? kTrue : kFalse);
    }
    // Text that is escaped already.
    static SmallText html_value(std::string_view html) { return SmallText(html); }
    void replace(SmallText&& value) noexcept { value_ = std::move(value); }

private:
    friend class Attributes;
    static constexpr unsigned kText = 0, kFalse = 1, kTrue = 2;
    static_assert(kTrue < 1u << SmallText::kUserBits);

    Attribute(SmallText&& name, SmallText&& value) noexcept
        : name_(std::move(name)), value_(std::move(value)) {}
    // Takes over `o`, which is then neither used nor destroyed.
    Attribute(SmallText::Relocate, const Attribute& o) noexcept
        : name_(SmallText::Relocate{}, o.name_), value_(SmallText::Relocate{}, o.value_) {}
    SmallText name_;
    SmallText value_;  // user bits: kText, kFalse or kTrue
};
static_assert(sizeof(Attribute) == 32);

// A table of attributes where its owner keeps it: `size` of `capacity`
// entries from `entries`, and past the scan limit an open-addressing index
// of positions right after them (0 = empty, else position + 1).
class Attributes {
public:
    // The most entries a table holds: its size and index are kept in 32
    // bits, and the index has twice as many slots as the table has room.
    static constexpr std::uint32_t kMaxSize = std::uint32_t(1) << 30;

    Attributes(std::uint32_t& size, std::uint32_t capacity, Attribute* entries) noexcept
        : size_(&size), capacity_(capacity), entries_(entries) {}

    std::uint32_t size() const noexcept { return *size_; }
    std::uint32_t capacity() const noexcept { return capacity_; }
    std::span<const Attribute> list() const noexcept { return {entries_, *size_}; }
    const Attribute* find(std::string_view name) const noexcept { return find_mut(name); }
    Attribute* find_mut(std::string_view name) const noexcept {
        return *size_ ? find_present(name) : nullptr;
    }

    // Appends `name` (absent) with the value `make()` returns, made in
    // place; there must be room.  If making the value or the name throws
    // (out of memory), the table is as it was.
    template <class MakeValue>
    void append(std::string_view name, MakeValue&& make) {
        const std::uint32_t size = *size_;
        Attribute* e = entries_ + size;
        new (&e->value_) SmallText(make());
        try {
            new (&e->name_) SmallText(name);
        } catch (...) {
            e->value_.~SmallText();
            throw;
        }
        *size_ = size + 1;
        if (indexed()) place(size);
    }

    // Moves the entries to `to`, an empty table with room for them.
    void move_to(Attributes to) noexcept {
        if (*size_) relocate_to(to);
    }
    // Copies them to `to` likewise; when that throws, `to` holds what was
    // copied, for its owner to destroy.
    void copy_to(Attributes to) const;
    void destroy() noexcept {
        if (*size_) destroy_entries();
    }
    // Makes the index anew, for entries that moved here.
    void reindex() noexcept {
        if (indexed()) index_all();
    }

    // The bytes a table of `capacity` entries takes, with its index.
    static std::size_t bytes(std::uint32_t capacity) noexcept {
        return std::size_t(capacity) * sizeof(Attribute) + std::size_t(slots_for(capacity)) * 4;
    }

private:
    static constexpr std::uint32_t kScanLimit = 8;

    static std::uint32_t slots_for(std::uint32_t capacity) noexcept {
        if (capacity <= kScanLimit) return 0;
        std::uint32_t n = 32;
        while (n < capacity * 2) n *= 2;
        return n;
    }
    bool indexed() const noexcept { return capacity_ > kScanLimit; }
    std::uint32_t* slots() const noexcept {
        return reinterpret_cast<std::uint32_t*>(entries_ + capacity_);
    }
    static std::uint32_t hash(std::string_view s) noexcept {
        return static_cast<std::uint32_t>(std::hash<std::string_view>{}(s));
    }
    void place(std::uint32_t pos) noexcept;  // records entry `pos` in the index
    void index_all() noexcept;
    void relocate_to(Attributes to) noexcept;
    Attribute* find_present(std::string_view name) const noexcept;
    void destroy_entries() noexcept;

    std::uint32_t* size_;
    std::uint32_t capacity_;
    Attribute* entries_;
};

// The rules by which attributes change, for any owner that gives
// `Attributes table()` and `void grow(std::uint32_t capacity)` (room for
// that many entries, the table moved there; it throws, out of memory, with
// nothing changed).  Each leaves the owner unchanged when it throws.
template <class Owner>
struct AttributeRules {
    void set_text(std::string_view name, std::string_view value) {
        set(name, [&] { return Attribute::text_value(value); });
    }
    void set_flag(std::string_view name, bool value) {
        set(name, [&] { return Attribute::flag_value(value); });
    }
    // Appends `cls` to the "class" attribute after one blank when it holds
    // text, or sets it to `cls`; an empty class changes nothing.
    void append_class(std::string_view cls) {
        if (cls.empty()) return;
        Attribute* present = owner().table().find_mut("class");
        if (!present) return add("class", [&] { return Attribute::text_value(cls); });
        if (!present->is_text()) return present->replace(Attribute::text_value(cls));
        // The old text is escaped already, and escaping "a b" gives
        // escaped "a", a blank and escaped "b": only the new class is
        // escaped now.
        const SmallText added = escaped(cls);
        const std::string_view old = present->text();
        const std::string_view more = added.view();
        const Text joined(old.size() + 1 + more.size(), [&](char* p) {
            std::memcpy(p, old.data(), old.size());
            p[old.size()] = ' ';
            std::memcpy(p + old.size() + 1, more.data(), more.size());
        });
        present->replace(Attribute::html_value(joined));
    }

private:
    Owner& owner() noexcept { return static_cast<Owner&>(*this); }
    template <class MakeValue>
    void set(std::string_view name, MakeValue&& make) {
        if (Attribute* present = owner().table().find_mut(name)) return present->replace(make());
        add(name, make);
    }
    // `name` is absent.
    template <class MakeValue>
    void add(std::string_view name, MakeValue&& make) {
        Attributes table = owner().table();
        if (table.size() == table.capacity()) {
            if (table.capacity() == Attributes::kMaxSize) throw std::length_error("too many attributes");
            owner().grow(table.capacity() ? table.capacity() * 2 : 1);
            table = owner().table();
        }
        table.append(name, make);
    }
};

// The attributes of a script block, in a block of their own.
class AttrMap : public AttributeRules<AttrMap> {
public:
    AttrMap() noexcept = default;
    AttrMap(const AttrMap& other);
    AttrMap(AttrMap&& other) noexcept
        : entries_(std::exchange(other.entries_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    AttrMap& operator=(const AttrMap&) = delete;
    AttrMap& operator=(AttrMap&&) = delete;
    ~AttrMap() {
        if (entries_) free();
    }

    Attributes table() noexcept { return {size_, capacity_, entries_}; }
    std::span<const Attribute> list() const noexcept { return {entries_, size_}; }
    const Attribute* find(std::string_view name) const noexcept {
        return const_cast<AttrMap*>(this)->table().find(name);
    }
    void grow(std::uint32_t capacity);

private:
    void free() noexcept;

    Attribute* entries_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

}  // namespace wevra::core
