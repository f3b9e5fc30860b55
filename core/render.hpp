// Writing as HTML text what the binding layer renders: elements, fragments,
// and the <style> and <script> blocks around the CSS and JavaScript writers.
// The only place text is escaped: & < > " become entities in text children
// and attribute values; tag names, attribute names, raw HTML, CSS and
// JavaScript are written as they are.
#pragma once

#include "css.hpp"
#include "element.hpp"
#include "script.hpp"
#include "writer.hpp"

namespace wevra::core {

// `Out` is a Writer or a Measure (writer.hpp).
template <class Out>
void write_html(const ElementNode& element, Out& out);
// A fragment adds no markup of its own: its children, in place.
template <class Out>
void write_html(const FragmentNode& fragment, Out& out);
// "<style>", the style sheet, "</style>".
template <class Out>
void write_html(const StyleSheet& sheet, Out& out);
// "<script", its attributes, ">", its items, "</script>".
template <class Out>
void write_html(const ScriptBlock& script, Out& out);

// The HTML of `source` as text owned by the model (a Style or a Script
// given as a child is stored so).
template <class Source>
Text html_text(const Source& source) {
    return write_text([&](auto& out) { write_html(source, out); });
}

}  // namespace wevra::core
