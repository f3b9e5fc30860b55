// The CSS model and its writer.
//
// Selectors, property names, values, queries and raw text are UTF-8 and are
// stored and written unchanged: nothing is validated, trimmed or escaped.
// All of it lives on the model's memory, as the element tree does.
#pragma once

#include <string_view>
#include <variant>

#include "ordered_map.hpp"
#include "text.hpp"
#include "vector.hpp"

namespace wevra::core {

// Property name -> value text, in the order each name was first set.
using PropertyMap = OrderedMap<Text>;

// Sets `name` to `value`: a present name keeps its place and takes the new
// value, a new one is appended.  Names compare byte for byte.
inline void set_property(PropertyMap& properties, std::string_view name, std::string_view value) {
    properties.insert(name, Text(value));
}

// A selector and its declarations: the shape shared by a rule and a
// keyframe step, which are written alike.
struct CssBlock {
    Text selector;
    PropertyMap properties;

    void set_property(std::string_view name, std::string_view value) {
        core::set_property(properties, name, value);
    }
};

// One rule of a style sheet.
struct CssRule : CssBlock {};
// One step of a keyframes block; `selector` holds its position ("from", "50%").
struct KeyframeStep : CssBlock {};

struct CssMedia {
    Text query;
    Vector<CssRule> rules;
};
struct CssKeyframes {
    Text name;
    Vector<KeyframeStep> steps;
};
struct CssRaw {
    Text text;
};

// One item of a style sheet.
struct CssItem {
    std::variant<CssRule, CssMedia, CssKeyframes, CssRaw> value;
};
using StyleSheet = Vector<CssItem>;

class Writer;

// The text of a style sheet: each item in order, nothing between them.  A
// rule is "selector {\n", one "  name: value;\n" line per property, "}\n".
void write_css(const StyleSheet& items, Writer& out);

// The declarations of an inline style, as the `style` attribute takes them:
// "name: value" pairs joined by "; ".
void write_declarations(const PropertyMap& properties, Writer& out);

}  // namespace wevra::core
