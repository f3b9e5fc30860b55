// The document model: elements, their attributes and their children.
//
// Text is UTF-8 with an explicit length and is stored unchanged; escaping
// happens only when HTML is written (render.hpp).
//
// An element's tag, children and void flag never change after it is made,
// so its children live in one immutable, reference-counted list.  Copying an
// element (which is how an element becomes a child of another) copies the
// tag and the attribute map, which can still change on the source, and
// shares the children; the two copies can never be told apart from a deep
// copy, and wrapping a finished subtree costs the same whatever its size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ordered_map.hpp"

namespace wevra::core {

// Deepest nesting of elements and fragments a document may have.  Writing,
// copying and freeing a tree recurse once per level, so the bound keeps the
// native stack safe; the binding layer refuses to build anything deeper.
inline constexpr unsigned kMaxDepth = 1000;

// An attribute value: text (index 0) or a flag (index 1).  A false flag keeps
// its entry's place in the map but writes nothing.
using AttrValue = std::variant<std::string, bool>;
using AttrMap = OrderedMap<AttrValue>;

struct Child;
using ChildList = std::vector<Child>;
using SharedChildren = std::shared_ptr<const ChildList>;

// Children are shared between copies and never change once made.
SharedChildren no_children();

struct Element {
    std::string tag;
    AttrMap attrs;
    SharedChildren children;
    bool is_void = false;
    // Levels of elements and fragments in this subtree, this one included.
    unsigned depth = 1;

    void set_attr(std::string_view name, AttrValue value) { attrs.insert(name, std::move(value)); }
    // Appends `cls` to the "class" attribute, after one blank when it holds
    // text; an empty class changes nothing.
    void append_class(std::string_view cls);
};

struct TextChild {
    std::string text;
};
struct RawChild {
    std::string text;
};
struct FragmentChild {
    SharedChildren children;
    unsigned depth = 1;
};

struct Child {
    std::variant<TextChild, RawChild, Element, FragmentChild> value;
};

// Collects the children of a new element or fragment, tracking how deep
// they nest.
class ChildrenBuilder {
public:
    void text(std::string s) { list_.push_back(Child{TextChild{std::move(s)}}); }
    void raw(std::string s) { list_.push_back(Child{RawChild{std::move(s)}}); }
    void element(Element e) {
        note(e.depth);
        list_.push_back(Child{std::move(e)});
    }
    void fragment(SharedChildren children, unsigned depth) {
        note(depth);
        list_.push_back(Child{FragmentChild{std::move(children), depth}});
    }

    // Depth that an element or fragment holding these children would have.
    unsigned depth() const { return inner_depth_ + 1; }
    SharedChildren finish() {
        if (list_.empty()) return no_children();
        return std::make_shared<const ChildList>(std::move(list_));
    }

private:
    void note(unsigned d) {
        if (d > inner_depth_) inner_depth_ = d;
    }
    ChildList list_;
    unsigned inner_depth_ = 0;
};

}  // namespace wevra::core
