// The document model: elements, their attributes and their children.
//
// Text is UTF-8 with an explicit length and is stored unchanged; escaping
// happens only when HTML is written (render.hpp).
//
// An element's tag, children and void flag never change after it is made;
// only its attributes do.  So a finished element is shared, not copied, when
// it becomes a child: the Python object and every document holding it point
// at one reference-counted node, and the Python side copies the node (tag,
// attributes and child list, whose elements stay shared) before it changes
// the attributes of a node that is shared.  Nothing visible differs from a
// deep copy, and building or wrapping a subtree costs the same whatever its
// size.  A node holds its children in the same block as itself.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc.hpp"
#include "attributes.hpp"
#include "text.hpp"

namespace wevra::core {

static_assert(std::endian::native == std::endian::little, "SmallText packs lengths little-endian");

// Deepest nesting of elements and fragments a document may have; the
// binding layer refuses to build anything deeper.  Writing, measuring and
// freeing a tree take no native stack per level, so the bound is about
// what a document may reasonably be, not about the stack.
inline constexpr unsigned kMaxDepth = 1000;

class ElementNode;
class FragmentNode;

// The count of owners of a node.  Nodes change hands only in code that holds
// the interpreter lock, so plain counts suffice; a build for a free-threaded
// interpreter defines WEVRA_ATOMIC_REFCOUNTS and gets atomic ones.
#ifdef WEVRA_ATOMIC_REFCOUNTS
class RefCount {
public:
    void add() noexcept { n_.fetch_add(1, std::memory_order_relaxed); }
    bool drop() noexcept { return n_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    bool shared() const noexcept { return n_.load(std::memory_order_acquire) > 1; }

private:
    std::atomic<std::uint32_t> n_{1};
};
#else
class RefCount {
public:
    void add() noexcept { ++n_; }
    bool drop() noexcept { return --n_ == 0; }
    bool shared() const noexcept { return n_ > 1; }

private:
    std::uint32_t n_ = 1;
};
#endif

// A tag name for a new element: static text (an element factory's, kept for
// the life of the process) or text to be copied.
struct Tag {
    std::string_view text;
    bool is_static;
};

// Shared ownership of a node, counted in the node itself.
template <class Node>
class NodePtr {
public:
    NodePtr() noexcept = default;
    explicit NodePtr(Node* n) noexcept : n_(n) {}  // takes over one reference
    NodePtr(const NodePtr& o) noexcept : n_(o.n_) {
        if (n_) add_ref(n_);
    }
    NodePtr(NodePtr&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    NodePtr& operator=(NodePtr o) noexcept {
        std::swap(n_, o.n_);
        return *this;
    }
    ~NodePtr() {
        if (n_) drop_ref(n_);
    }
    static void add_ref(Node* n) noexcept { n->refs_.add(); }
    static void drop_ref(Node* n) noexcept {
        if (n->refs_.drop()) Node::destroy(n);
    }
    Node* get() const noexcept { return n_; }
    Node& operator*() const noexcept { return *n_; }
    Node* operator->() const noexcept { return n_; }
    explicit operator bool() const noexcept { return n_ != nullptr; }
    bool shared() const noexcept { return n_->refs_.shared(); }
    Node* release() noexcept { return std::exchange(n_, nullptr); }

private:
    Node* n_ = nullptr;
};

using ElementPtr = NodePtr<ElementNode>;
using FragmentPtr = NodePtr<FragmentNode>;

// One child: text (escaped when written), raw HTML (written verbatim), an
// element, or a fragment (children written in place, without a wrapper).
class Child : private SmallText {
public:
    enum class Kind : unsigned { Text = 0, Raw = 1, Element = 2, Fragment = 3 };

    static Child text(std::string_view s) { return Child(SmallText(s), Kind::Text); }
    static Child raw(std::string_view s) { return Child(SmallText(s), Kind::Raw); }
    static Child element(ElementPtr e) noexcept { return Child(e.release(), Kind::Element); }
    static Child fragment(FragmentPtr f) noexcept { return Child(f.release(), Kind::Fragment); }

    Child(const Child& o) : SmallText(static_cast<const SmallText&>(o)) { retain(); }
    Child(Child&& o) noexcept : SmallText(std::move(static_cast<SmallText&>(o))) {}
    Child& operator=(const Child&) = delete;
    Child& operator=(Child&&) = delete;
    ~Child() { drop(); }

    Kind kind() const noexcept { return static_cast<Kind>(user()); }
    std::string_view text() const noexcept { return view(); }  // Text and Raw
    const ElementNode& element() const noexcept { return *static_cast<const ElementNode*>(node()); }
    const FragmentNode& fragment() const noexcept {
        return *static_cast<const FragmentNode*>(node());
    }

private:
    friend class TreeFreer;
    Child(SmallText&& s, Kind k) noexcept : SmallText(std::move(s)) { set_user(unsigned(k)); }
    Child(void* n, Kind k) noexcept {
        set_pointer(n, 0, kNode);
        set_user(unsigned(k));
    }
    const void* node() const noexcept { return pointer(); }
    void retain() noexcept;
    void drop() noexcept;
};

class TreeFreer;

class alignas(alignof(Child)) ElementNode {
public:
    std::string_view tag() const noexcept { return {tag_, tag_size_}; }
    bool is_void() const noexcept { return is_void_; }
    unsigned depth() const noexcept { return depth_; }
    const AttrMap& attrs() const noexcept { return attrs_; }
    AttrMap& attrs() noexcept { return attrs_; }
    std::span<const Child> children() const noexcept { return {first(), count_}; }

private:
    template <class>
    friend class NodePtr;
    friend class TreeFreer;
    friend ElementPtr make_element(const Tag&, bool, std::span<Child>, unsigned);
    friend ElementNode& unshared(ElementPtr&);

    ElementNode(const char* tag, std::uint32_t tag_size, bool tag_owned, bool is_void,
                std::uint32_t count, unsigned depth) noexcept
        : count_(count), tag_(tag), tag_size_(tag_size),
          depth_(static_cast<std::uint16_t>(depth)), is_void_(is_void), tag_owned_(tag_owned) {}
    ElementNode(const ElementNode&) = delete;
    ElementNode& operator=(const ElementNode&) = delete;
    // A copy of `old` with its own attributes and `tag` (the copy's, when
    // the tag is owned); the caller copies the children into place.
    ElementNode(const ElementNode& old, const char* tag)
        : count_(old.count_), tag_(tag), attrs_(old.attrs_), tag_size_(old.tag_size_),
          depth_(old.depth_), is_void_(old.is_void_), tag_owned_(old.tag_owned_) {}
    Child* first() const noexcept {
        return reinterpret_cast<Child*>(const_cast<ElementNode*>(this) + 1);
    }
    static void destroy(ElementNode* n) noexcept;

    RefCount refs_;
    std::uint32_t count_;
    union {
        const char* tag_;
        std::uintptr_t up_;  // while it is freed: where to go on (see TreeFreer)
    };
    AttrMap attrs_;
    std::uint32_t tag_size_;
    std::uint16_t depth_;
    bool is_void_;
    bool tag_owned_;
};
static_assert(sizeof(ElementNode) == 32);
static_assert(sizeof(ElementNode) % alignof(Child) == 0);

class alignas(alignof(Child)) FragmentNode {
public:
    unsigned depth() const noexcept { return depth_; }
    std::span<const Child> children() const noexcept { return {first(), count_}; }

private:
    template <class>
    friend class NodePtr;
    friend class TreeFreer;
    friend FragmentPtr make_fragment(std::span<Child>, unsigned);

    FragmentNode(std::uint32_t count, unsigned depth) noexcept : count_(count), depth_(depth) {}
    Child* first() const noexcept {
        return reinterpret_cast<Child*>(const_cast<FragmentNode*>(this) + 1);
    }
    static void destroy(FragmentNode* n) noexcept;

    RefCount refs_;
    std::uint32_t count_;
    union {
        std::uint32_t depth_;
        std::uintptr_t up_;  // while it is freed: where to go on (see TreeFreer)
    };
};
static_assert(sizeof(FragmentNode) == 16);
static_assert(sizeof(FragmentNode) % alignof(Child) == 0);

// A new node holding `tag` (copied, unless it is static), an empty attribute
// map and `children` (moved into the node's own block).
ElementPtr make_element(const Tag& tag, bool is_void, std::span<Child> children, unsigned depth);
FragmentPtr make_fragment(std::span<Child> children, unsigned depth);

// The element behind `p`, ready to change: copied first when a document
// shares it, so the change reaches none of them.
ElementNode& unshared(ElementPtr& p);

// Collects the children of a new element or fragment, tracking how deep
// they nest.  A few children stay on the stack.
class ChildrenBuilder {
public:
    ChildrenBuilder() = default;
    ChildrenBuilder(const ChildrenBuilder&) = delete;
    ChildrenBuilder& operator=(const ChildrenBuilder&) = delete;
    ~ChildrenBuilder() {
        for (std::size_t i = 0; i < local_count_; ++i) local()[i].~Child();
    }

    void text(std::string_view s) { push(Child::text(s)); }
    void raw(std::string_view s) { push(Child::raw(s)); }
    void element(ElementPtr e) {
        note(e->depth());
        push(Child::element(std::move(e)));
    }
    void fragment(FragmentPtr f) {
        note(f->depth());
        push(Child::fragment(std::move(f)));
    }

    // Depth that an element or fragment holding these children would have.
    unsigned depth() const noexcept { return inner_depth_ + 1; }
    // The children so far, to be moved into a node.
    std::span<Child> span() noexcept {
        if (spilled_.empty()) return {local(), local_count_};
        return {spilled_.data(), spilled_.size()};
    }

private:
    static constexpr std::size_t kLocal = 8;

    Child* local() noexcept { return reinterpret_cast<Child*>(storage_); }
    void push(Child&& c) {
        if (spilled_.empty() && local_count_ < kLocal) {
            new (local() + local_count_) Child(std::move(c));
            ++local_count_;
            return;
        }
        if (spilled_.empty()) {
            spilled_.reserve(kLocal * 2);
            for (std::size_t i = 0; i < local_count_; ++i) spilled_.push_back(std::move(local()[i]));
        }
        spilled_.push_back(std::move(c));
    }
    void note(unsigned d) noexcept {
        if (d > inner_depth_) inner_depth_ = d;
    }

    alignas(Child) unsigned char storage_[kLocal * sizeof(Child)];
    std::size_t local_count_ = 0;
    std::vector<Child, Allocator<Child>> spilled_;
    unsigned inner_depth_ = 0;
};

}  // namespace wevra::core
