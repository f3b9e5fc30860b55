#include "element.hpp"

#include <cstring>
#include <functional>
#include <new>

namespace wevra::core {

// ---------------------------------------------------------------------------
// Children

void Child::retain() noexcept {
    if (kind() == Kind::Element)
        ElementPtr::add_ref(const_cast<ElementNode*>(&element()));
    else if (kind() == Kind::Fragment)
        FragmentPtr::add_ref(const_cast<FragmentNode*>(&fragment()));
}

void Child::drop() noexcept {
    if (kind() == Kind::Element)
        ElementPtr::drop_ref(const_cast<ElementNode*>(&element()));
    else if (kind() == Kind::Fragment)
        FragmentPtr::drop_ref(const_cast<FragmentNode*>(&fragment()));
}

namespace {

// Moves `from` into the uninitialised array `to`.
void move_children(std::span<Child> from, Child* to) noexcept {
    for (Child& c : from) new (to++) Child(std::move(c));
}

void destroy_children(Child* first, std::size_t n) noexcept {
    while (n) first[--n].~Child();
}

}  // namespace

ElementPtr make_element(SmallText tag, bool is_void, std::span<Child> children, unsigned depth) {
    void* mem = allocate(sizeof(ElementNode) + children.size() * sizeof(Child));
    auto* node = new (mem) ElementNode(std::move(tag), is_void,
                                       static_cast<std::uint32_t>(children.size()), depth);
    move_children(children, node->first());
    return ElementPtr(node);
}

FragmentPtr make_fragment(std::span<Child> children, unsigned depth) {
    void* mem = allocate(sizeof(FragmentNode) + children.size() * sizeof(Child));
    auto* node = new (mem) FragmentNode(static_cast<std::uint32_t>(children.size()), depth);
    move_children(children, node->first());
    return FragmentPtr(node);
}

void ElementNode::destroy(ElementNode* n) noexcept {
    destroy_children(n->first(), n->count_);
    n->~ElementNode();
    deallocate(n);
}

void FragmentNode::destroy(FragmentNode* n) noexcept {
    destroy_children(n->first(), n->count_);
    n->~FragmentNode();
    deallocate(n);
}

ElementNode& unshared(ElementPtr& p) {
    if (!p.shared()) return *p;
    const ElementNode& old = *p;
    const std::size_t n = old.count_;
    void* mem = allocate(sizeof(ElementNode) + n * sizeof(Child));
    ElementNode* node = nullptr;
    std::size_t done = 0;
    try {
        node = new (mem) ElementNode(SmallText(old.tag_), old.is_void_,
                                     static_cast<std::uint32_t>(n), old.depth_);
        new (&node->attrs_) AttrMap(old.attrs_);
        for (; done < n; ++done) new (node->first() + done) Child(old.first()[done]);
    } catch (...) {
        if (node) {
            destroy_children(node->first(), done);
            node->~ElementNode();
        }
        deallocate(mem);
        throw;
    }
    p = ElementPtr(node);
    return *node;
}

// ---------------------------------------------------------------------------
// Attributes

struct AttrMap::Block {
    std::uint32_t size;
    std::uint32_t capacity;
    std::uint32_t* slots;  // nullptr while lookups scan; else 0 = empty, position + 1
    std::uint32_t nslots;

    Entry* entries() noexcept { return reinterpret_cast<Entry*>(this + 1); }
    static std::size_t bytes(std::uint32_t capacity) {
        return sizeof(Block) + std::size_t(capacity) * sizeof(Entry);
    }
};
static_assert(sizeof(AttrMap::Entry) == 32);

namespace {

std::size_t hash(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }

std::uint32_t slots_for(std::uint32_t count) noexcept {
    std::uint32_t n = 32;
    while (n < count * 4) n *= 2;
    return n;
}

// Records entry `pos` named `name` in the index.
void place(std::uint32_t* slots, std::uint32_t nslots, std::string_view name,
           std::uint32_t pos) noexcept {
    const std::uint32_t mask = nslots - 1;
    std::uint32_t i = static_cast<std::uint32_t>(hash(name)) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = pos + 1;
}

}  // namespace

namespace {

void free_block(AttrMap::Block* b) noexcept {
    for (std::uint32_t i = b->size; i > 0; --i) b->entries()[i - 1].~Entry();
    if (b->slots) deallocate(b->slots);
    deallocate(b);
}

}  // namespace

AttrMap::AttrMap(const AttrMap& other) {
    if (!other.b_ || other.b_->size == 0) return;
    const std::uint32_t n = other.b_->size;
    Block* b = new (allocate(Block::bytes(n))) Block{0, n, nullptr, 0};
    try {
        for (; b->size < n; ++b->size) {
            const Entry& e = other.b_->entries()[b->size];
            new (b->entries() + b->size) Entry(SmallText(e.name_), SmallText(e.value_));
        }
        if (other.b_->slots) {
            const std::size_t bytes = other.b_->nslots * sizeof(std::uint32_t);
            b->slots = static_cast<std::uint32_t*>(allocate(bytes));
            b->nslots = other.b_->nslots;
            std::memcpy(b->slots, other.b_->slots, bytes);
        }
    } catch (...) {
        free_block(b);
        throw;
    }
    b_ = b;
}

AttrMap::~AttrMap() {
    if (b_) free_block(b_);
}

const AttrMap::Entry* AttrMap::begin() const noexcept { return b_ ? b_->entries() : nullptr; }
const AttrMap::Entry* AttrMap::end() const noexcept { return b_ ? b_->entries() + b_->size : nullptr; }
std::size_t AttrMap::size() const noexcept { return b_ ? b_->size : 0; }

const AttrMap::Entry* AttrMap::find(std::string_view name) const noexcept {
    return const_cast<AttrMap*>(this)->find_mut(name);
}

AttrMap::Entry* AttrMap::find_mut(std::string_view name) noexcept {
    if (!b_) return nullptr;
    Entry* entries = b_->entries();
    if (!b_->slots) {
        for (std::uint32_t i = 0; i < b_->size; ++i)
            if (entries[i].name_ == name) return &entries[i];
        return nullptr;
    }
    const std::uint32_t mask = b_->nslots - 1;
    for (std::uint32_t i = static_cast<std::uint32_t>(hash(name)) & mask;; i = (i + 1) & mask) {
        std::uint32_t s = b_->slots[i];
        if (s == 0) return nullptr;
        if (entries[s - 1].name_ == name) return &entries[s - 1];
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
    const std::uint32_t count = size + 1;
    const bool grow = !b_ || count > b_->capacity;
    const bool reindex = count > kScanLimit && (!b_ || !b_->slots || count * 2 > b_->nslots);
    std::uint32_t* slots = nullptr;
    std::uint32_t nslots = 0;
    if (reindex) {
        nslots = slots_for(count);
        slots = static_cast<std::uint32_t*>(allocate(nslots * sizeof(std::uint32_t)));
    }
    if (grow) {
        const std::uint32_t capacity = b_ ? b_->capacity * 2 : 1;
        void* mem;
        try {
            mem = allocate(Block::bytes(capacity));
        } catch (...) {
            if (slots) deallocate(slots);
            throw;
        }
        Block* nb = new (mem) Block{size, capacity, b_ ? b_->slots : nullptr, b_ ? b_->nslots : 0};
        for (std::uint32_t i = 0; i < size; ++i) {
            Entry& e = b_->entries()[i];
            new (nb->entries() + i) Entry(std::move(e.name_), std::move(e.value_));
            e.~Entry();
        }
        if (b_) deallocate(b_);
        b_ = nb;
    }
    new (b_->entries() + size) Entry(std::move(key), std::move(value));
    b_->size = count;
    if (reindex) {
        if (b_->slots) deallocate(b_->slots);
        std::memset(slots, 0, nslots * sizeof(std::uint32_t));
        for (std::uint32_t i = 0; i < count; ++i) place(slots, nslots, b_->entries()[i].name(), i);
        b_->slots = slots;
        b_->nslots = nslots;
    } else if (b_->slots) {
        place(b_->slots, b_->nslots, name, size);
    }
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
