/*
 * Writes the CSS model as text through a Writer. Each style-sheet item is dispatched on its
 * variant alternative to a writer for a rule, a media group, a keyframes block or raw text, and
 * inline declarations are joined for a style attribute.
 */
#include "css.hpp"

#include "writer.hpp"

namespace wevra::core {
namespace {

using namespace std::string_view_literals;

void write_block(const CssBlock& block, Writer& out) {
    out.put(block.selector);
    out.put(" {\n"sv);
    for (const auto& [name, value] : block.properties) {
        out.put("  "sv);
        out.put(name);
        out.put(": "sv);
        out.put(value);
        out.put(";\n"sv);
    }
    out.put("}\n"sv);
}

// "@media (query) {\n" or "@keyframes name {\n", the blocks, "}\n".
template <class Blocks>
void write_group(std::string_view open, std::string_view name, std::string_view close,
                 const Blocks& blocks, Writer& out) {
    out.put(open);
    out.put(name);
    out.put(close);
    for (const CssBlock& block : blocks) write_block(block, out);
    out.put("}\n"sv);
}

// One overload per alternative of CssItem::value, so std::visit needs every kind handled.
struct ItemWriter {
    Writer& out;
    void operator()(const CssRule& rule) const { write_block(rule, out); }
    void operator()(const CssMedia& media) const {
        write_group("@media ("sv, media.query, ") {\n"sv, media.rules, out);
    }
    void operator()(const CssKeyframes& keyframes) const {
        write_group("@keyframes "sv, keyframes.name, " {\n"sv, keyframes.steps, out);
    }
    // Raw text is written as stored, with no newline added.
    void operator()(const CssRaw& raw) const { out.put(raw.text); }
};

}  // namespace

void write_css(const StyleSheet& items, Writer& out) {
    for (const CssItem& item : items) std::visit(ItemWriter{out}, item.value);
}

void write_declarations(const PropertyMap& properties, Writer& out) {
    // No separator before the first pair or after the last: a then b gives "a: 1; b: 2", and an
    // empty map writes nothing.
    bool first = true;
    for (const auto& [name, value] : properties) {
        if (!first) out.put("; "sv);
        first = false;
        out.put(name);
        out.put(": "sv);
        out.put(value);
    }
}

}  // namespace wevra::core
