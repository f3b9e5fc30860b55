#include "render.hpp"

#include <array>

namespace wevra::core {
namespace {

constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> t{};
    t['&'] = t['<'] = t['>'] = t['"'] = true;
    return t;
}();

// Bytes each character adds when escaped.
constexpr std::array<unsigned char, 256> kExtra = [] {
    std::array<unsigned char, 256> t{};
    t['&'] = 4;  // &amp;
    t['<'] = 3;  // &lt;
    t['>'] = 3;  // &gt;
    t['"'] = 5;  // &quot;
    return t;
}();

// Adds the length of `text` as written, escaped or not, to `m`.
void add_text(Measure& m, std::string_view text, bool escaped) noexcept {
    std::size_t n = text.size();
    unsigned char high = 0;
    if (escaped) {
        for (unsigned char c : text) {
            n += kExtra[c];
            high |= c;
        }
    } else {
        for (unsigned char c : text) high |= c;
    }
    m.bytes += n;
    m.ascii = m.ascii && high < 0x80;
}

void add_element(Measure& m, const ElementNode& element) noexcept;

void add_children(Measure& m, std::span<const Child> children) noexcept {
    for (const Child& child : children) {
        switch (child.kind()) {
            case Child::Kind::Text: add_text(m, child.text(), true); break;
            case Child::Kind::Raw: add_text(m, child.text(), false); break;
            case Child::Kind::Element: add_element(m, child.element()); break;
            case Child::Kind::Fragment: add_children(m, child.fragment().children()); break;
        }
    }
}

void add_element(Measure& m, const ElementNode& element) noexcept {
    add_text(m, element.tag(), false);
    m.bytes += 2;  // < >
    for (const AttrMap::Entry& e : element.attrs()) {
        if (e.is_text()) {
            add_text(m, e.name(), false);
            add_text(m, e.text(), true);
            m.bytes += 4;  // blank = " "
        } else if (e.flag()) {
            add_text(m, e.name(), false);
            m.bytes += 1;
        }
    }
    if (element.is_void()) return;
    add_children(m, element.children());
    m.bytes += 3 + element.tag().size();  // </ >
}

}  // namespace

Measure measure_element(const ElementNode& element) noexcept {
    Measure m;
    add_element(m, element);
    return m;
}

Measure measure_children(std::span<const Child> children) noexcept {
    Measure m;
    add_children(m, children);
    return m;
}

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
