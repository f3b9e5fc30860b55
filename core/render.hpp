// Writing the document model as HTML text.  The only place text is escaped:
// & < > " become entities in text children and attribute values; tag names,
// attribute names and raw text are written as they are.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "element.hpp"
#include "writer.hpp"

namespace wevra::core {

void push_escaped(std::string_view text, Writer& out);
void render_element_into(const ElementNode& element, Writer& out);
void render_child_into(const Child& child, Writer& out);
void render_children_into(std::span<const Child> children, Writer& out);
// Writes the attributes of a start tag, each with its leading blank.
void render_attrs_into(const AttrMap& attrs, Writer& out);
void render_attrs_into(const AttrMap& attrs, std::string& out);
std::string render_element(const ElementNode& element);

// The exact length in bytes of what the functions above write, and whether
// it is all ASCII, so that the output can be allocated once, at its size.
struct Measure {
    std::size_t bytes = 0;
    bool ascii = true;
};
Measure measure_element(const ElementNode& element);
Measure measure_children(std::span<const Child> children);

}  // namespace wevra::core
