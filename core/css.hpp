// The CSS model and its writer.
//
// Selectors, property names, values, queries and raw text are UTF-8 and are
// stored and written unchanged: nothing is validated, trimmed or escaped.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ordered_map.hpp"

namespace wevra::core {

// Property name -> value text, in the order each name was first set.
using PropertyMap = OrderedMap<std::string>;

// Sets `name` to `value`: a present name keeps its place and takes the new
// value, a new one is appended.  Names compare byte for byte.
inline void set_property(PropertyMap& properties, std::string_view name, std::string_view value) {
    properties.insert(name, std::string(value));
}

// A selector and its declarations: the shape shared by a rule and a
// keyframe step, which are written alike.
struct CssBlock {
    std::string selector;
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
    std::string query;
    std::vector<CssRule> rules;
};
struct CssKeyframes {
    std::string name;
    std::vector<KeyframeStep> steps;
};
struct CssRaw {
    std::string text;
};

// One item of a style sheet.
struct CssItem {
    std::variant<CssRule, CssMedia, CssKeyframes, CssRaw> value;
};
using StyleSheet = std::vector<CssItem>;

class Writer;

// The text of a style sheet: each item in order, nothing between them.  A
// rule is "selector {\n", one "  name: value;\n" line per property, "}\n".
void write_css(const StyleSheet& items, Writer& out);

// The declarations of an inline style, as the `style` attribute takes them:
// "name: value" pairs joined by "; ".
void write_declarations(const PropertyMap& properties, Writer& out);

}  // namespace wevra::core
