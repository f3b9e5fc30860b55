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

namespace {

// The node's own copy of a tag that is not static; an empty tag needs none.
const char* copy_tag(std::string_view tag) {
    if (tag.empty()) return "";
    char* p = static_cast<char*>(allocate(tag.size()));
    std::memcpy(p, tag.data(), tag.size());
    return p;
}

}  // namespace

ElementPtr make_element(const Tag& tag, bool is_void, std::span<Child> children, unsigned depth) {
    const bool owned = !tag.is_static && !tag.text.empty();
    const char* text = tag.is_static ? tag.text.data() : copy_tag(tag.text);
    void* mem;
    try {
        mem = allocate(sizeof(ElementNode) + children.size() * sizeof(Child));
    } catch (...) {
        if (owned) deallocate(const_cast<char*>(text));
        throw;
    }
    auto* node = new (mem) ElementNode(text, static_cast<std::uint32_t>(tag.text.size()), owned,
                                       is_void, static_cast<std::uint32_t>(children.size()), depth);
    move_children(children, node->first());
    return ElementPtr(node);
}

FragmentPtr make_fragment(std::span<Child> children, unsigned depth) {
    void* mem = allocate(sizeof(FragmentNode) + children.size() * sizeof(Child));
    auto* node = new (mem) FragmentNode(static_cast<std::uint32_t>(children.size()), depth);
    move_children(children, node->first());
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

    // A dying node, its kind in the low bit.
    static std::uintptr_t enter(ElementNode* n, std::uintptr_t up) noexcept {
        n->attrs_.~AttrMap();  // attributes hold text only
        if (n->tag_owned_) deallocate(const_cast<char*>(n->tag_));
        n->up_ = up;
        return reinterpret_cast<std::uintptr_t>(n);
    }
    static std::uintptr_t enter(FragmentNode* n, std::uintptr_t up) noexcept {
        n->up_ = up;
        return reinterpret_cast<std::uintptr_t>(n) | kFragmentBit;
    }

    static void run(std::uintptr_t at) noexcept {
        while (at) {
            Child* first;
            std::uint32_t* left;
            std::uintptr_t up;
            if (at & kFragmentBit) {
                auto* f = reinterpret_cast<FragmentNode*>(at & ~kFragmentBit);
                first = f->first(), left = &f->count_, up = f->up_;
            } else {
                auto* e = reinterpret_cast<ElementNode*>(at);
                first = e->first(), left = &e->count_, up = e->up_;
            }
            if (*left == 0) {
                deallocate(reinterpret_cast<void*>(at & ~kFragmentBit));
                at = up;
                continue;
            }
            Child& c = first[--*left];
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
                default: c.~Child();  // text: frees its block, if it has one
            }
        }
    }
};

void ElementNode::destroy(ElementNode* n) noexcept { TreeFreer::free_element(n); }
void FragmentNode::destroy(FragmentNode* n) noexcept { TreeFreer::free_fragment(n); }

ElementNode& unshared(ElementPtr& p) {
    if (!p.shared()) return *p;
    const ElementNode& old = *p;
    const std::size_t n = old.count_;
    const char* tag = old.tag_owned_ ? copy_tag(old.tag()) : old.tag_;
    void* mem = nullptr;
    ElementNode* node = nullptr;
    std::size_t done = 0;
    try {
        mem = allocate(sizeof(ElementNode) + n * sizeof(Child));
        node = new (mem) ElementNode(old, tag);
        for (; done < n; ++done) new (node->first() + done) Child(old.first()[done]);
    } catch (...) {
        if (node) {
            destroy_children(node->first(), done);
            node->~ElementNode();
        }
        if (mem) deallocate(mem);
        if (old.tag_owned_) deallocate(const_cast<char*>(tag));
        throw;
    }
    p = ElementPtr(node);
    return *node;
}

}  // namespace wevra::core
