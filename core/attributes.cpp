#include "attributes.hpp"

namespace wevra::core {

namespace {

void free_block(AttrMap::Block* b) noexcept {
    for (std::uint32_t i = b->size; i > 0; --i) b->entries()[i - 1].~Entry();
    deallocate(b);
}

}  // namespace

AttrMap::AttrMap(const AttrMap& other) {
    if (!other.b_ || other.b_->size == 0) return;
    Block* b = Block::make(other.b_->size);
    try {
        for (; b->size < other.b_->size; ++b->size) {
            const Entry& e = other.b_->entries()[b->size];
            new (b->entries() + b->size) Entry(SmallText(e.name_), SmallText(e.value_));
        }
    } catch (...) {
        free_block(b);
        throw;
    }
    if (b->indexed()) b->reindex();
    b_ = b;
}

AttrMap::~AttrMap() {
    if (b_) free_block(b_);
}

const AttrMap::Entry* AttrMap::find(std::string_view name) const noexcept {
    return const_cast<AttrMap*>(this)->find_mut(name);
}

AttrMap::Entry* AttrMap::find_mut(std::string_view name) noexcept {
    if (!b_) return nullptr;
    Entry* entries = b_->entries();
    if (!b_->indexed()) {
        for (std::uint32_t i = 0; i < b_->size; ++i)
            if (entries[i].name_ == name) return &entries[i];
        return nullptr;
    }
    const std::uint32_t mask = b_->nslots() - 1;
    const std::uint32_t* slots = b_->slots();
    for (std::uint32_t i = Block::hash(name) & mask;; i = (i + 1) & mask) {
        if (slots[i] == 0) return nullptr;
        if (entries[slots[i] - 1].name_ == name) return &entries[slots[i] - 1];
    }
}

void AttrMap::set(std::string_view name, SmallText value) {
    if (Entry* e = find_mut(name)) {
        e->value_.swap(value);
        return;
    }
    // Everything that can fail comes before the map changes.
    SmallText key(name);
    const std::uint32_t size = b_ ? b_->size : 0;
    if (b_ && size < b_->capacity) {
        new (b_->entries() + size) Entry(std::move(key), std::move(value));
        b_->size = size + 1;
        if (b_->indexed()) b_->place(size);
        return;
    }
    Block* nb = Block::make(b_ ? b_->capacity * 2 : 1);
    for (std::uint32_t i = 0; i < size; ++i) {
        Entry& e = b_->entries()[i];
        new (nb->entries() + i) Entry(std::move(e.name_), std::move(e.value_));
        e.~Entry();
    }
    if (b_) deallocate(b_);
    b_ = nb;
    new (b_->entries() + size) Entry(std::move(key), std::move(value));
    b_->size = size + 1;
    if (b_->indexed()) b_->reindex();
}

void AttrMap::set_text(std::string_view name, std::string_view value) {
    SmallText v(value);
    v.set_user(kText);
    set(name, std::move(v));
}

void AttrMap::set_flag(std::string_view name, bool value) {
    SmallText v;
    v.set_user(value ? kTrue : kFalse);
    set(name, std::move(v));
}

void AttrMap::append_class(std::string_view cls) {
    if (cls.empty()) return;
    const Entry* present = find("class");
    if (!present || !present->is_text()) {
        set_text("class", cls);
        return;
    }
    std::string_view old = present->text();
    std::basic_string<char, std::char_traits<char>, Allocator<char>> joined;
    joined.reserve(old.size() + 1 + cls.size());
    joined.append(old).append(1, ' ').append(cls);
    set_text("class", joined);
}

}  // namespace wevra::core
