#include "css.hpp"

#include "writer.hpp"

namespace wevra::core {
namespace {

using namespace std::string_view_literals;

template <class Out>
void write_block(const CssBlock& block, Out& out) {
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
template <class Out, class Blocks>
void write_group(std::string_view open, std::string_view name, std::string_view close,
                 const Blocks& blocks, Out& out) {
    out.put(open);
    out.put(name);
    out.put(close);
    for (const CssBlock& block : blocks) write_block(block, out);
    out.put("}\n"sv);
}

template <class Out>
struct ItemWriter {
    Out& out;
    void operator()(const CssRule& rule) const { write_block(rule, out); }
    void operator()(const CssMedia& media) const {
        write_group("@media ("sv, media.query, ") {\n"sv, media.rules, out);
    }
    void operator()(const CssKeyframes& keyframes) const {
        write_group("@keyframes "sv, keyframes.name, " {\n"sv, keyframes.steps, out);
    }
    void operator()(const CssRaw& raw) const { out.put(raw.text); }
};

}  // namespace

template <class Out>
void write_css(const StyleSheet& items, Out& out) {
    for (const CssItem& item : items) std::visit(ItemWriter<Out>{out}, item.value);
}

template <class Out>
void write_declarations(const PropertyMap& properties, Out& out) {
    bool first = true;
    for (const auto& [name, value] : properties) {
        if (!first) out.put("; "sv);
        first = false;
        out.put(name);
        out.put(": "sv);
        out.put(value);
    }
}

template void write_css(const StyleSheet&, Writer&);
template void write_css(const StyleSheet&, Measure&);
template void write_declarations(const PropertyMap&, Writer&);
template void write_declarations(const PropertyMap&, Measure&);

}  // namespace wevra::core
