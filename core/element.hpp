// The document model: elements, their attributes and their children.
//
// Text is UTF-8 with an explicit length and is stored unchanged; escaping
// happens only when HTML is written (render.hpp).
//
// An element's tag, children and void flag never change after it is made;
// only its attributes do.  So a finished element is shared, not copied,
// when it becomes a child: the Python object and every document holding it
// point at one reference-counted Element, and the Python side copies it
// (one level: tag, attributes and the child list, whose elements stay
// shared) before it changes the attributes of an element that is shared.
// Nothing visible differs from a deep copy, and building or wrapping a
// subtree costs the same whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "alloc.hpp"
#include "ordered_map.hpp"

namespace wevra::core {

// Deepest nesting of elements and fragments a document may have.  Writing,
// copying and freeing a tree recurse once per level, so the bound keeps the
// native stack safe; the binding layer refuses to build anything deeper.
inline constexpr unsigned kMaxDepth = 1000;

// An attribute value: text (index 0) or a flag (index 1).  A false flag keeps
// its entry's place in the map but writes nothing.
using AttrValue = std::variant<Text, bool>;
using AttrMap = OrderedMap<AttrValue>;

struct Element;
struct Child;
using ElementPtr = std::shared_ptr<const Element>;
using ChildList = std::vector<Child, Allocator<Child>>;
using SharedChildren = std::shared_ptr<const ChildList>;

struct Element {
    Text tag;
    AttrMap attrs;
    ChildList children;
    bool is_void = false;
    // Levels of elements and fragments in this subtree, this one included.
    unsigned depth = 1;

    void set_attr(std::string_view name, AttrValue value) { attrs.insert(name, std::move(value)); }
    // Appends `cls` to the "class" attribute, after one blank when it holds
    // text; an empty class changes nothing.
    void append_class(std::string_view cls);
};

struct TextChild {
    Text text;
};
struct RawChild {
    Text text;
};
struct FragmentChild {
    SharedChildren children;
    unsigned depth = 1;
};

struct Child {
    std::variant<TextChild, RawChild, ElementPtr, FragmentChild> value;
};

// The element behind `p`, ready to change: copied first when a document
// shares it, so the change reaches none of them.
inline Element& unshared(std::shared_ptr<Element>& p) {
    if (p.use_count() > 1) p = std::allocate_shared<Element>(Allocator<Element>(), *p);
    return *p;
}

// Collects the children of a new element or fragment, tracking how deep
// they nest.
class ChildrenBuilder {
public:
    void reserve(std::size_t n) { list_.reserve(n); }
    void text(std::string_view s) { list_.push_back(Child{TextChild{Text(s)}}); }
    void raw(std::string_view s) { list_.push_back(Child{RawChild{Text(s)}}); }
    void element(ElementPtr e) {
        note(e->depth);
        list_.push_back(Child{std::move(e)});
    }
    void fragment(SharedChildren children, unsigned depth) {
        note(depth);
        list_.push_back(Child{FragmentChild{std::move(children), depth}});
    }

    // Depth that an element or fragment holding these children would have.
    unsigned depth() const { return inner_depth_ + 1; }
    ChildList take() { return std::move(list_); }
    SharedChildren take_shared() {
        return std::allocate_shared<const ChildList>(Allocator<ChildList>(), std::move(list_));
    }

private:
    void note(unsigned d) {
        if (d > inner_depth_) inner_depth_ = d;
    }
    ChildList list_;
    unsigned inner_depth_ = 0;
};

}  // namespace wevra::core
