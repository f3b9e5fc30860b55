#include "render.hpp"

#include <array>
#include <cstring>

namespace wevra::core {
namespace {

constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> t{};
    t['&'] = t['<'] = t['>'] = t['"'] = true;
    return t;
}();

}  // namespace

void push_escaped(std::string_view text, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && !kSpecial[p[i]]) ++i;
    if (i == n) {
        out.append(text);
        return;
    }
    out.append(text.data(), i);
    std::size_t run = i;  // start of the pending run of plain bytes
    for (; i < n; ++i) {
        const char* entity;
        std::size_t len;
        switch (p[i]) {
            case '&': entity = "&amp;"; len = 5; break;
            case '<': entity = "&lt;"; len = 4; break;
            case '>': entity = "&gt;"; len = 4; break;
            case '"': entity = "&quot;"; len = 6; break;
            default: continue;
        }
        out.append(text.data() + run, i - run);
        out.append(entity, len);
        run = i + 1;
    }
    out.append(text.data() + run, n - run);
}

void render_attrs_into(const AttrMap& attrs, std::string& out) {
    for (const auto& [name, value] : attrs) {
        if (const auto* text = std::get_if<Text>(&value)) {
            out.push_back(' ');
            out.append(name);
            out.append("=\"", 2);
            push_escaped(*text, out);
            out.push_back('"');
        } else if (std::get<bool>(value)) {
            out.push_back(' ');
            out.append(name);
        }
    }
}

void render_element_into(const Element& element, std::string& out) {
    out.push_back('<');
    out.append(element.tag);
    render_attrs_into(element.attrs, out);
    out.push_back('>');
    if (element.is_void) return;
    render_children_into(element.children, out);
    out.append("</", 2);
    out.append(element.tag);
    out.push_back('>');
}

void render_children_into(const ChildList& children, std::string& out) {
    for (const Child& child : children) render_child_into(child, out);
}

void render_child_into(const Child& child, std::string& out) {
    struct Writer {
        std::string& out;
        void operator()(const TextChild& c) const { push_escaped(c.text, out); }
        void operator()(const RawChild& c) const { out.append(c.text); }
        void operator()(const ElementPtr& e) const { render_element_into(*e, out); }
        void operator()(const FragmentChild& f) const { render_children_into(*f.children, out); }
    };
    std::visit(Writer{out}, child.value);
}

std::string render_element(const Element& element) {
    std::string out;
    render_element_into(element, out);
    return out;
}

}  // namespace wevra::core
