// Insertion-ordered map from text keys to values.
//
// Attribute and property maps are usually small, so entries live in one
// vector in insertion order and a lookup scans it.  Past a few entries an
// open-addressing index of positions is kept beside the vector, so a present
// key is still found in constant time.  Iteration order never depends on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "text.hpp"
#include "vector.hpp"

namespace wevra::core {

template <class V>
class OrderedMap {
public:
    using Entry = std::pair<Text, V>;

    // Set `key` to `value`: a present key keeps its position and stored key
    // and takes the new value; an absent key is appended.
    void insert(std::string_view key, V value) {
        if (V* present = find(key)) {
            *present = std::move(value);
            return;
        }
        // Everything that can fail happens before the map changes.
        const std::size_t count = entries_.size() + 1;
        Slots new_slots;
        const bool rebuild = count > kScanLimit && count * 2 > slots_.size();
        if (rebuild) {
            std::size_t n = 32;
            while (n < count * 4) n *= 2;
            new_slots.assign(n, 0);
        }
        entries_.emplace_back(Text(key), std::move(value));
        if (rebuild) {
            slots_.swap(new_slots);
            for (std::size_t i = 0; i < entries_.size(); ++i) place(hash(entries_[i].first), i);
        } else if (!slots_.empty()) {
            place(hash(entries_.back().first), entries_.size() - 1);
        }
    }

    V* find(std::string_view key) {
        if (slots_.empty()) {
            for (auto& e : entries_)
                if (e.first == key) return &e.second;
            return nullptr;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            const std::size_t s = slots_[i];
            if (s == 0) return nullptr;
            if (entries_[s - 1].first == key) return &entries_[s - 1].second;
        }
    }
    const V* find(std::string_view key) const { return const_cast<OrderedMap*>(this)->find(key); }

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    static constexpr std::size_t kScanLimit = 8;

    static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

    void place(std::size_t h, std::size_t pos) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = h & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = pos + 1;
    }

    using Slots = Vector<std::size_t>;

    Vector<Entry> entries_;
    Slots slots_;  // 0: empty, else position + 1
};

}  // namespace wevra::core
