// The document model: elements, their attributes and their children.
//
// Text is UTF-8 with an explicit length.  Text children and attribute
// values are kept as the HTML they are written as: escaped once, when they
// enter the model (escape.hpp).
//
// An element's tag, children and void flag never change after it is made;
// only its attributes do.  So a finished element is shared, not copied, when
// it becomes a child: the Python object and every document holding it point
// at one reference-counted node, and the Python side copies the node (tag,
// attributes and child list, whose elements stay shared) before it changes
// the attributes of a node that is shared.  Nothing visible differs from a
// deep copy, and building or wrapping a subtree costs the same whatever its
// size.  A node holds its children, and an element its attributes, in the
// same block as itself.
#pragma once

#include <algorithm>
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
#include "check.hpp"
#include "escape.hpp"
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
class ChildrenBuilder;

// The most children an element or a fragment holds, and the longest tag:
// both are kept in 32 bits.  Beyond them a new node is refused with
// std::length_error, which the binding layer raises as OverflowError.
inline constexpr std::size_t kMaxChildren = UINT32_MAX;
inline constexpr std::size_t kMaxTagSize = UINT32_MAX;

// The count of owners of a node.  It saturates rather than wraps: a node
// with that many owners (as many as there are slots for it in memory) is
// never freed, where a wrapped count would free it while still in use.
// Nodes change hands only in code that holds the interpreter lock, so plain
// counts suffice; a build for a free-threaded interpreter defines
// WEVRA_FREE_THREADED and gets atomic ones.
#ifdef WEVRA_FREE_THREADED
class RefCount {
public:
    // A count that reaches kLimit is pinned at kSaturated, half the range
    // away from both zero and the wrap, so that other threads changing it
    // meanwhile cannot carry it across either.
    void add() noexcept {
        if (n_.fetch_add(1, std::memory_order_relaxed) >= kLimit) n_.store(kSaturated, std::memory_order_relaxed);
    }
    bool drop() noexcept {
        const std::uint32_t old = n_.fetch_sub(1, std::memory_order_acq_rel);
        if (old >= kLimit) {
            n_.store(kSaturated, std::memory_order_relaxed);
            return false;
        }
        return old == 1;
    }
    bool shared() const noexcept { return n_.load(std::memory_order_acquire) > 1; }
    // Once the count is spent, its storage may keep another number.
    void reuse(std::uint32_t v) noexcept { n_.store(v, std::memory_order_relaxed); }
    std::uint32_t reused() const noexcept { return n_.load(std::memory_order_relaxed); }

private:
    static constexpr std::uint32_t kLimit = 0x80000000u, kSaturated = 0xC0000000u;
    std::atomic<std::uint32_t> n_{1};
};
#else
class RefCount {
public:
    void add() noexcept { n_ += n_ != kSaturated; }
    bool drop() noexcept { return n_ != kSaturated && --n_ == 0; }
    bool shared() const noexcept { return n_ > 1; }
    // Once the count is spent, its storage may keep another number.
    void reuse(std::uint32_t v) noexcept { n_ = v; }
    std::uint32_t reused() const noexcept { return n_; }

private:
    static constexpr std::uint32_t kSaturated = UINT32_MAX;
    std::uint32_t n_ = 1;
};
#endif

// The tag of a new element: its name, static text (an element factory's,
// kept for the life of the process, with at least kPadded bytes readable
// from its start) or text to be copied; and whether the element is void.
struct Tag {
    std::string_view text;
    bool is_static;
    bool is_void;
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

// One child: HTML text (a text child, escaped when it entered the model, or
// raw HTML), an element, or a fragment (children written in place, without
// a wrapper).
class Child : private SmallText {
public:
    enum class Kind : unsigned { Html = 0, Element = 1, Fragment = 2 };
    static_assert(unsigned(Kind::Html) == 0, "the owner's bits of every new text");
    static_assert(unsigned(Kind::Fragment) < 1u << kUserBits);

    // HTML text (whose owner's bits are those of Kind::Html, as a new
    // text's are).
    explicit Child(SmallText&& html) noexcept : SmallText(std::move(html)) {}
    // Short HTML text from its image (text.hpp).
    Child(SmallText::Image image, std::size_t n) noexcept : SmallText(image, n) {}
    // Another owner of the node.
    static Child element(const ElementPtr& e) noexcept { return Child(ElementPtr(e).release(), Kind::Element); }
    static Child fragment(const FragmentPtr& f) noexcept {
        return Child(FragmentPtr(f).release(), Kind::Fragment);
    }

    Child(const Child& o) : SmallText(static_cast<const SmallText&>(o)) { retain(); }
    Child(Child&& o) noexcept : SmallText(std::move(static_cast<SmallText&>(o))) {}
    // Takes over `o`, which is then neither used nor destroyed.
    using SmallText::Relocate;
    Child(Relocate, const Child& o) noexcept : SmallText(Relocate{}, o) {}
    Child& operator=(const Child&) = delete;
    Child& operator=(Child&&) = delete;
    ~Child() { drop(); }

    Kind kind() const noexcept { return static_cast<Kind>(user()); }
    std::string_view html() const noexcept { return view(); }  // Kind::Html
    using SmallText::padded;
    const ElementNode& element() const noexcept { return *static_cast<const ElementNode*>(node()); }
    const FragmentNode& fragment() const noexcept {
        return *static_cast<const FragmentNode*>(node());
    }

private:
    friend class TreeFreer;
    Child(void* n, Kind k) noexcept { set_pointer(n, 0, kNode, unsigned(k)); }
    const void* node() const noexcept { return pointer(); }
    void retain() noexcept;
    void drop() noexcept;
};

class TreeFreer;

// Every tag has this many bytes readable from its start, so that a short
// one is copied with one fixed-size move.
inline constexpr std::size_t kPadded = 16;

// Each node keeps the length of the HTML its children write, which never
// changes (the children are finished before it is made), so that a
// document is written into a buffer of its exact size.  A length that
// reaches kMaxHtmlSize stays there: no buffer is that large.
inline constexpr unsigned kHtmlSizeBits = 40;
inline constexpr std::uint64_t kMaxHtmlSize = (std::uint64_t(1) << kHtmlSizeBits) - 1;

// Saturating: a + b, at most kMaxHtmlSize (a and b each far less than
// 2^63).
constexpr std::uint64_t add_html_size(std::uint64_t a, std::uint64_t b) noexcept {
    return a + b < kMaxHtmlSize ? a + b : kMaxHtmlSize;
}

// The fields of a node's header in one word, made in a register and stored
// at once, so that a read of it soon after (a parent being made reads its
// children's) is forwarded from that one store (store-to-load forwarding):
// the length of its children's HTML, the room for attributes, the depth,
// whether the element is void and whether it owns its tag (a fragment has
// only the length and the depth).
class NodeInfo {
public:
    NodeInfo(std::uint64_t html_size, unsigned depth, bool is_void = false, bool tag_owned = false) noexcept
        : bits_(html_size | std::uint64_t(depth) << kDepth | std::uint64_t(is_void) << kVoid |
                std::uint64_t(tag_owned) << kOwned) {
        WEVRA_CHECK(html_size <= kMaxHtmlSize && depth <= kMaxDepth);
    }
    std::uint64_t html_size() const noexcept { return bits_ & mask(kSizeBits); }
    unsigned depth() const noexcept { return unsigned(bits_ >> kDepth & mask(kDepthBits)); }
    bool is_void() const noexcept { return (bits_ >> kVoid) & 1; }
    bool tag_owned() const noexcept { return (bits_ >> kOwned) & 1; }
    // Room for attributes, 0 or a power of two (it doubles as it grows),
    // kept as its bit width.
    std::uint32_t attr_capacity() const noexcept {
        return (std::uint32_t(1) << unsigned(bits_ >> kRoom & mask(kRoomBits))) >> 1;
    }
    void set_attr_capacity(std::uint32_t capacity) noexcept {
        WEVRA_CHECK(std::has_single_bit(capacity) || capacity == 0);
        WEVRA_CHECK(capacity <= Attributes::kMaxSize);
        const auto room = std::uint64_t(std::bit_width(capacity));
        bits_ = (bits_ & ~(mask(kRoomBits) << kRoom)) | room << kRoom;
    }

private:
    // The widths of the fields, from bit 0 up, and where each starts.
    static constexpr unsigned kSizeBits = kHtmlSizeBits, kRoomBits = 8, kDepthBits = 10;
    static constexpr unsigned kRoom = kSizeBits, kDepth = kRoom + kRoomBits, kVoid = kDepth + kDepthBits,
                              kOwned = kVoid + 1;
    static constexpr unsigned kMaxRoom = unsigned(std::bit_width(Attributes::kMaxSize));
    static constexpr std::uint64_t mask(unsigned width) noexcept { return (std::uint64_t(1) << width) - 1; }

    static_assert(kOwned < 64);
    static_assert(kMaxHtmlSize == (std::uint64_t(1) << kSizeBits) - 1);
    static_assert(kMaxDepth < 1u << kDepthBits);
    // The room of the largest table fits, and is a shift of a 32-bit 1.
    static_assert(kMaxRoom < 1u << kRoomBits && kMaxRoom < 32);

    std::uint64_t bits_;
};
static_assert(sizeof(NodeInfo) == 8);

// An element: this header, then its children, then its attributes, all in
// one block.  The block is made again, larger, when the attributes need
// room (see ElementAttrs).
class alignas(alignof(Child)) ElementNode {
public:
    std::string_view tag() const noexcept { return {tag_, tag_size_}; }
    bool is_void() const noexcept { return info_.is_void(); }
    unsigned depth() const noexcept { return info_.depth(); }
    std::span<const Child> children() const noexcept { return {first(), count_}; }
    std::span<const Attribute> attrs() const noexcept {
        return {attributes(), attr_size_};
    }
    // The length of the HTML of the children (which a void element does
    // not write).
    std::uint64_t children_size() const noexcept { return info_.html_size(); }

private:
    template <class>
    friend class NodePtr;
    friend class TreeFreer;
    friend class ElementAttrs;
    friend ElementPtr make_element(const Tag&, ChildrenBuilder&);

    ElementNode(const char* tag, std::uint32_t tag_size, std::uint32_t count, NodeInfo info) noexcept
        : count_(count), tag_(tag), tag_size_(tag_size), info_(info) {}
    // A node like `old`, with room for `attr_capacity` attributes.
    ElementNode(const ElementNode& old, const char* tag, std::uint32_t attr_capacity) noexcept
        : count_(old.count_), tag_(tag), tag_size_(old.tag_size_), info_(old.info_) {
        info_.set_attr_capacity(attr_capacity);
    }
    ElementNode(const ElementNode&) = delete;
    ElementNode& operator=(const ElementNode&) = delete;

    Child* first() const noexcept {
        return reinterpret_cast<Child*>(const_cast<ElementNode*>(this) + 1);
    }
    Attribute* attributes() const noexcept { return reinterpret_cast<Attribute*>(first() + count_); }
    std::uint32_t attr_capacity() const noexcept { return info_.attr_capacity(); }
    Attributes table() noexcept { return {attr_size_, attr_capacity(), attributes()}; }
    // The bytes of a node's block.
    static std::size_t bytes(std::uint32_t count, std::uint32_t attr_capacity) noexcept {
        return sizeof(ElementNode) + std::size_t(count) * sizeof(Child) +
               Attributes::bytes(attr_capacity);
    }
    static void destroy(ElementNode* n) noexcept;

    RefCount refs_;
    std::uint32_t count_;
    union {
        const char* tag_;
        std::uintptr_t up_;  // while it is freed: where to go on (see TreeFreer)
    };
    std::uint32_t tag_size_;
    std::uint32_t attr_size_ = 0;
    NodeInfo info_;
};
static_assert(sizeof(ElementNode) == 32);
static_assert(sizeof(Child) % alignof(Attribute) == 0);
static_assert(sizeof(ElementNode) % alignof(Child) == 0);

class alignas(alignof(Child)) FragmentNode {
public:
    unsigned depth() const noexcept { return info_.depth(); }
    std::span<const Child> children() const noexcept { return {first(), count_}; }
    // The length of the HTML of the children.
    std::uint64_t children_size() const noexcept { return info_.html_size(); }

private:
    template <class>
    friend class NodePtr;
    friend class TreeFreer;
    friend FragmentPtr make_fragment(ChildrenBuilder&);

    FragmentNode(std::uint32_t count, NodeInfo info) noexcept : count_(count), info_(info) {}
    Child* first() const noexcept {
        return reinterpret_cast<Child*>(const_cast<FragmentNode*>(this) + 1);
    }
    static void destroy(FragmentNode* n) noexcept;

    RefCount refs_;
    std::uint32_t count_;
    union {
        NodeInfo info_;
        std::uintptr_t up_;  // while it is freed: where to go on (see TreeFreer)
    };
};
static_assert(sizeof(FragmentNode) == 16);
static_assert(sizeof(FragmentNode) % alignof(Child) == 0);

// The length of the HTML a node writes, the element's with its attributes
// as they are now: measured beside the writer it must agree with
// (render.cpp).
std::uint64_t html_size(const ElementNode& element) noexcept;
inline std::uint64_t html_size(const FragmentNode& fragment) noexcept {
    return fragment.children_size();
}

// A new node holding `tag` (copied, unless it is static), an empty attribute
// map and the children collected (moved into the node's own block).
ElementPtr make_element(const Tag& tag, ChildrenBuilder& children);
FragmentPtr make_fragment(ChildrenBuilder& children);

// Changes the attributes of the element behind `p`.  An element that a
// document shares is copied first, so that the change reaches none of them;
// one that is not may move to a larger block to make room (only the owner of
// `p` knows it then).
class ElementAttrs : public AttributeRules<ElementAttrs> {
public:
    explicit ElementAttrs(ElementPtr& p) : p_(p) {
        if (p.shared()) copy();
    }
    Attributes table() noexcept { return p_->table(); }
    void grow(std::uint32_t capacity);

private:
    void copy();
    ElementPtr& p_;
};

// Collects the children of a new element or fragment, tracking how deep
// they nest.  Each child is made in place; the first few on the stack.
class ChildrenBuilder {
public:
    ChildrenBuilder() noexcept = default;
    ChildrenBuilder(const ChildrenBuilder&) = delete;
    ChildrenBuilder& operator=(const ChildrenBuilder&) = delete;
    ~ChildrenBuilder() {
        if (count_ || data_ != local()) release();  // none, once a node took them
    }

    // Text, escaped (escape.hpp); a short plain text straight into its place.
    void text(std::string_view s) {
        if (s.size() <= SmallText::kInline) {
            const SmallText::Image image = SmallText::short_image(s.data(), s.size());
            if (is_plain(image)) {
                new (next()) Child(image, s.size());
                ++count_;
                html_size_ += s.size();
                return;
            }
        }
        html(escaped_long(s));
    }
    // Text that is HTML already.
    void html(SmallText&& html) {
        Child* c = new (next()) Child(std::move(html));
        ++count_;
        html_size_ += c->html().size();
    }
    // Raw HTML, as it is.
    void raw(std::string_view s) { html(SmallText(s)); }
    void element(const ElementPtr& e) {
        note(e->depth());
        new (next()) Child(Child::element(e));
        ++count_;
        // A child's attributes no longer change: it is shared from now on.
        size(html_size(*e));
    }
    void fragment(const FragmentPtr& f) {
        note(f->depth());
        new (next()) Child(Child::fragment(f));
        ++count_;
        size(f->children_size());
    }

    // Room for `n` more children, when that many are about to come.
    void reserve(std::size_t n) {
        if (n > capacity_ - count_) grow(n);
    }

    // Depth that an element or fragment holding these children would have.
    unsigned depth() const noexcept { return inner_depth_ + 1; }

private:
    friend ElementPtr make_element(const Tag&, ChildrenBuilder&);
    friend FragmentPtr make_fragment(ChildrenBuilder&);
    // Moves the children to `to`, leaving none here.
    void move_to(Child* to) noexcept;

    static constexpr std::size_t kLocal = 8;

    Child* local() noexcept { return reinterpret_cast<Child*>(storage_); }
    Child* next() {
        if (count_ == capacity_) grow(1);
        return data_ + count_;
    }
    void grow(std::size_t more);
    void release() noexcept;
    void note(unsigned d) noexcept {
        if (d > inner_depth_) inner_depth_ = d;
    }
    void size(std::uint64_t n) noexcept { html_size_ = add_html_size(html_size_, n); }
    // The length of their HTML as a node keeps it: text children add to it
    // without saturating.
    std::uint64_t children_size() const noexcept { return std::min(html_size_, kMaxHtmlSize); }

    alignas(Child) unsigned char storage_[kLocal * sizeof(Child)];
    // Apart from the fields set to zero, so that no one store sets two of
    // them: a load of one from part of a wider store may miss store-to-load
    // forwarding and wait until the store reaches the cache (see
    // SmallText::Image).
    std::size_t capacity_ = kLocal;
    Child* data_ = local();
    std::size_t count_ = 0;
    unsigned inner_depth_ = 0;
    std::uint64_t html_size_ = 0;  // of the children so far
};

}  // namespace wevra::core
