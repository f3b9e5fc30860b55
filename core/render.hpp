// Writing as HTML text what the binding layer renders: elements, fragments,
// and the <style> and <script> blocks around the CSS and JavaScript writers.
// The model holds HTML text only (text children and attribute values were
// escaped when they entered it, escape.hpp), so everything is written as it
// is: tags, attribute names and values, text, raw HTML, CSS and JavaScript.
// The HTML of an element or a fragment is written into a buffer of the
// length html_size() (element.hpp) gives, measured beside the writer.
#pragma once

#include "css.hpp"
#include "element.hpp"
#include "script.hpp"
#include "writer.hpp"

namespace wevra::core {

void write_html(const ElementNode& element, Writer& out);
// A fragment adds no markup of its own: its children, in place.
void write_html(const FragmentNode& fragment, Writer& out);
// "<style>", the style sheet, "</style>".
void write_html(const StyleSheet& sheet, Writer& out);
// "<script", its attributes, ">", its items, "</script>".
void write_html(const ScriptBlock& script, Writer& out);

// The HTML of `source`, to be copied where it goes (a Style or a Script
// given as a child is stored as its HTML).
template <class Source>
WrittenText html_text(const Source& source) {
    return write_text([&](Writer& out) { write_html(source, out); });
}

}  // namespace wevra::core
