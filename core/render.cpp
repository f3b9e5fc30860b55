#include "render.hpp"

#include <array>

namespace wevra::core {
namespace {

constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> t{};
    t['&'] = t['<'] = t['>'] = t['"'] = true;
    return t;
}();

}  // namespace

void push_escaped(std::string_view text, Writer& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t run = 0;  // start of the pending run of plain bytes
    for (std::size_t i = 0; i < n; ++i) {
        if (!kSpecial[p[i]]) continue;
        out.put(text.substr(run, i - run));
        switch (p[i]) {
            case '&': out.put("&amp;"); break;
            case '<': out.put("&lt;"); break;
            case '>': out.put("&gt;"); break;
            default: out.put("&quot;"); break;
        }
        run = i + 1;
    }
    out.put(text.substr(run));
}

void render_attrs_into(const AttrMap& attrs, Writer& out) {
    for (const AttrMap::Entry& e : attrs) {
        if (e.is_text()) {
            out.put(' ');
            out.put(e.name());
            out.put("=\"");
            push_escaped(e.text(), out);
            out.put('"');
        } else if (e.flag()) {
            out.put(' ');
            out.put(e.name());
        }
    }
}

void render_attrs_into(const AttrMap& attrs, std::string& out) {
    Writer w(append_to_string, &out);
    render_attrs_into(attrs, w);
    w.finish();
}

void render_element_into(const ElementNode& element, Writer& out) {
    out.put('<');
    out.put(element.tag());
    render_attrs_into(element.attrs(), out);
    out.put('>');
    if (element.is_void()) return;
    render_children_into(element.children(), out);
    out.put("</");
    out.put(element.tag());
    out.put('>');
}

void render_children_into(std::span<const Child> children, Writer& out) {
    for (const Child& child : children) render_child_into(child, out);
}

void render_child_into(const Child& child, Writer& out) {
    switch (child.kind()) {
        case Child::Kind::Text: push_escaped(child.text(), out); break;
        case Child::Kind::Raw: out.put(child.text()); break;
        case Child::Kind::Element: render_element_into(child.element(), out); break;
        case Child::Kind::Fragment: render_children_into(child.fragment().children(), out); break;
    }
}

std::string render_element(const ElementNode& element) {
    std::string out;
    Writer w(append_to_string, &out);
    render_element_into(element, w);
    w.finish();
    return out;
}

}  // namespace wevra::core
