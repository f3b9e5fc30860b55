#include "css.hpp"

namespace wevra::core {

void render_css_rule(const CssBlock& rule, std::string& out) {
    out.append(rule.selector);
    out.append(" {\n", 3);
    for (const auto& [name, value] : rule.properties) {
        out.append("  ", 2);
        out.append(name);
        out.append(": ", 2);
        out.append(value);
        out.append(";\n", 2);
    }
    out.append("}\n", 2);
}

void render_stylesheet_into(const StyleSheet& items, std::string& out) {
    struct Writer {
        std::string& out;
        void operator()(const CssRule& rule) const { render_css_rule(rule, out); }
        void operator()(const CssMedia& media) const {
            out.append("@media (", 8);
            out.append(media.query);
            out.append(") {\n", 4);
            for (const CssRule& rule : media.rules) render_css_rule(rule, out);
            out.append("}\n", 2);
        }
        void operator()(const CssKeyframes& keyframes) const {
            out.append("@keyframes ", 11);
            out.append(keyframes.name);
            out.append(" {\n", 3);
            for (const KeyframeStep& step : keyframes.steps) render_css_rule(step, out);
            out.append("}\n", 2);
        }
        void operator()(const CssRaw& raw) const { out.append(raw.text); }
    };
    for (const CssItem& item : items) std::visit(Writer{out}, item.value);
}

std::string render_stylesheet(const StyleSheet& items) {
    std::string out;
    render_stylesheet_into(items, out);
    return out;
}

}  // namespace wevra::core
