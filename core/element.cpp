#include "element.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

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

// Moves `from` into the uninitialised array `to`; what is left in `from` is
// neither used nor destroyed after.
void move_children(std::span<Child> from, Child* to) noexcept {
    for (Child& c : from) new (to++) Child(Child::Relocate{}, c);
}

void destroy_children(Child* first, std::size_t n) noexcept {
    while (n) first[--n].~Child();
}

}  // namespace

namespace {

constexpr char kNoTag[kPadded] = {};

// The node's own copy of a tag that is not static, padded to kPadded bytes;
// an empty tag needs none.
std::size_t tag_bytes(std::size_t size) noexcept { return size < kPadded ? kPadded : size; }

const char* copy_tag(std::string_view tag) {
    if (tag.empty()) return kNoTag;
    char* p = static_cast<char*>(allocate(tag_bytes(tag.size())));
    std::memset(p, 0, kPadded);
    std::memcpy(p, tag.data(), tag.size());
    return p;
}

}  // namespace

ElementPtr make_element(const Tag& tag, ChildrenBuilder& children) {
    if (tag.text.size() > kMaxTagSize) throw std::length_error("tag is too long");
    const auto count = static_cast<std::uint32_t>(children.count_);
    const auto size = static_cast<std::uint32_t>(tag.text.size());
    const char* text = tag.text.data();
    const bool owned = !tag.is_static && size != 0;
    if (!tag.is_static) text = copy_tag(tag.text);
    void* mem;
    try {
        mem = allocate(ElementNode::bytes(count, 0));
    } catch (...) {
        if (owned) deallocate(const_cast<char*>(text), tag_bytes(size));
        throw;
    }
    auto* node = new (mem)
        ElementNode(text, size, count, {children.children_size(), children.depth(), tag.is_void, owned});
    children.move_to(node->first());
    return ElementPtr(node);
}

FragmentPtr make_fragment(ChildrenBuilder& children) {
    const std::size_t count = children.count_;
    void* mem = allocate(sizeof(FragmentNode) + count * sizeof(Child));
    auto* node = new (mem)
        FragmentNode(static_cast<std::uint32_t>(count), {children.children_size(), children.depth()});
    children.move_to(node->first());
    return FragmentPtr(node);
}

// Freeing a tree takes no native stack per level, so that a document as
// deep as the bound allows can be dropped on a thread with little stack
// left.  A node whose last reference goes is freed child by child, from the
// last; when a child is a node that loses its last reference too, the walk
// goes down into it and keeps the way back in the child itself, in a field
// it no longer needs (the tag of an element, the depth of a fragment).  The
// count of children left doubles as the cursor.
class TreeFreer {
public:
    static void free_element(ElementNode* n) noexcept { run(enter(n, 0)); }
    static void free_fragment(FragmentNode* n) noexcept { run(enter(n, 0)); }

private:
    static constexpr std::uintptr_t kFragmentBit = 1;  // nodes are 8-aligned

    // A dying node, its kind in the low bit; its spent count of owners
    // keeps its count of children, which tells the size of its block at
    // the end.
    static std::uintptr_t enter(ElementNode* n, std::uintptr_t up) noexcept {
        if (n->attr_size_) n->table().destroy();  // attributes hold text only
        if (n->info_.tag_owned()) deallocate(const_cast<char*>(n->tag_), tag_bytes(n->tag_size_));
        n->up_ = up;
        n->refs_.reuse(n->count_);
        return reinterpret_cast<std::uintptr_t>(n);
    }
    static std::uintptr_t enter(FragmentNode* n, std::uintptr_t up) noexcept {
        n->up_ = up;
        n->refs_.reuse(n->count_);
        return reinterpret_cast<std::uintptr_t>(n) | kFragmentBit;
    }

    // Frees the block of a node whose children are gone; where to go on.
    static std::uintptr_t leave(std::uintptr_t at) noexcept {
        if (at & kFragmentBit) {
            auto* f = reinterpret_cast<FragmentNode*>(at & ~kFragmentBit);
            const std::uintptr_t up = f->up_;
            deallocate(f, sizeof(FragmentNode) + f->refs_.reused() * sizeof(Child));
            return up;
        }
        auto* e = reinterpret_cast<ElementNode*>(at);
        const std::uintptr_t up = e->up_;
        deallocate(e, ElementNode::bytes(e->refs_.reused(), e->attr_capacity()));
        return up;
    }

    static void run(std::uintptr_t at) noexcept {
        while (at) {
            Child* first;
            std::uint32_t* left;
            if (at & kFragmentBit) {
                auto* f = reinterpret_cast<FragmentNode*>(at & ~kFragmentBit);
                first = f->first(), left = &f->count_;
            } else {
                auto* e = reinterpret_cast<ElementNode*>(at);
                first = e->first(), left = &e->count_;
            }
            // Text children in one tight loop: most nodes hold nothing else.
            std::uint32_t n = *left;
            while (n && first[n - 1].kind() == Child::Kind::Html) first[--n].~Child();
            if (n == 0) {
                at = leave(at);
                continue;
            }
            *left = --n;
            Child& c = first[n];
            switch (c.kind()) {
                case Child::Kind::Element: {
                    auto* e = const_cast<ElementNode*>(&c.element());
                    if (e->refs_.drop()) at = enter(e, at);
                    break;
                }
                case Child::Kind::Fragment: {
                    auto* f = const_cast<FragmentNode*>(&c.fragment());
                    if (f->refs_.drop()) at = enter(f, at);
                    break;
                }
                case Child::Kind::Html: break;  // freed above
            }
        }
    }
};

void ElementNode::destroy(ElementNode* n) noexcept { TreeFreer::free_element(n); }
void FragmentNode::destroy(FragmentNode* n) noexcept { TreeFreer::free_fragment(n); }

// ---------------------------------------------------------------------------
// Changing attributes

void ElementAttrs::copy() {
    ElementPtr& p = p_;
    const ElementNode& old = *p;
    const std::uint32_t n = old.count_, capacity = old.attr_capacity();
    const bool owned = old.info_.tag_owned();
    const char* tag = owned ? copy_tag(old.tag()) : old.tag_;
    void* mem = nullptr;
    ElementNode* node = nullptr;
    std::size_t done = 0;
    try {
        mem = allocate(ElementNode::bytes(n, capacity));
        node = new (mem) ElementNode(old, tag, capacity);
        for (; done < n; ++done) new (node->first() + done) Child(old.first()[done]);
        const_cast<ElementNode&>(old).table().copy_to(node->table());
    } catch (...) {
        if (node) {
            node->table().destroy();
            destroy_children(node->first(), done);
        }
        if (mem) deallocate(mem, ElementNode::bytes(n, capacity));
        if (owned) deallocate(const_cast<char*>(tag), tag_bytes(old.tag_size_));
        throw;
    }
    p = ElementPtr(node);
}

void ElementAttrs::grow(std::uint32_t capacity) {
    ElementNode& old = *p_;
    const std::uint32_t n = old.count_, size = old.attr_size_;
    void* mem = allocate(ElementNode::bytes(n, capacity));
    auto* node = new (mem) ElementNode(old, old.tag_, capacity);
    // Children and attributes are relocated byte for byte (none of them
    // points into the block), sixteen bytes at a time.
    static_assert(sizeof(Child) == 16 && sizeof(Attribute) % 16 == 0);
    auto* to = reinterpret_cast<unsigned char*>(node->first());
    const auto* from = reinterpret_cast<const unsigned char*>(old.first());
    for (std::size_t i = 0, end = n * sizeof(Child) + size * sizeof(Attribute); i < end; i += 16)
        std::memcpy(to + i, from + i, 16);
    node->attr_size_ = size;
    node->table().reindex();
    // What is left of the old block owns nothing now (its tag went along).
    deallocate(p_.release(), ElementNode::bytes(n, old.attr_capacity()));
    p_ = ElementPtr(node);
}

// ---------------------------------------------------------------------------
// Building

void ChildrenBuilder::release() noexcept {
    destroy_children(data_, count_);
    if (data_ != local()) deallocate(data_, capacity_ * sizeof(Child));
}

void ChildrenBuilder::move_to(Child* to) noexcept {
    move_children({data_, count_}, to);
    count_ = 0;  // what was moved away is not destroyed here
}

void ChildrenBuilder::grow(std::size_t more) {
    if (more > kMaxChildren - count_) throw std::length_error("too many children");
    // Doubling one at a time; at once to the size reserved.
    const std::size_t capacity = std::max(count_ + more, std::min(capacity_ * 2, kMaxChildren));
    auto* grown = static_cast<Child*>(allocate(capacity * sizeof(Child)));
    move_children({data_, count_}, grown);
    if (data_ != local()) deallocate(data_, capacity_ * sizeof(Child));
    data_ = grown;
    capacity_ = capacity;
}

}  // namespace wevra::core
