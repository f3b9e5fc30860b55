#include "render.hpp"

#include <array>
#include <vector>

namespace wevra::core {
namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Escaping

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

// `text` with & < > " as entities: one scan, plain runs copied whole.
void put_escaped(std::string_view text, Writer& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t run = 0;  // start of the pending run of plain bytes
    for (std::size_t i = 0; i < n; ++i) {
        if (!kSpecial[p[i]]) continue;
        out.put(text.substr(run, i - run));
        switch (p[i]) {
            case '&': out.put("&amp;"sv); break;
            case '<': out.put("&lt;"sv); break;
            case '>': out.put("&gt;"sv); break;
            default: out.put("&quot;"sv); break;
        }
        run = i + 1;
    }
    out.put(text.substr(run));
}

void put_escaped(std::string_view text, Measure& out) {
    std::size_t extra = 0;
    for (unsigned char c : text) extra += kExtra[c];
    out.put(text);
    out.add(extra);
}

// Each attribute of a start tag with its leading blank; a false flag writes
// nothing at all.
template <class Out>
void put_attributes(const AttrMap& attrs, Out& out) {
    for (const AttrMap::Entry& e : attrs) {
        if (e.is_text()) {
            out.put(' ');
            out.put(e.name());
            out.put("=\""sv);
            put_escaped(e.text(), out);
            out.put('"');
        } else if (e.flag()) {
            out.put(' ');
            out.put(e.name());
        }
    }
}

// ---------------------------------------------------------------------------
// The tree walk

// One open element or fragment: its children still to visit, and the
// element whose end follows them (none for a fragment).
struct Level {
    const Child* next;
    const Child* end;
    const ElementNode* element;
};

Level level(std::span<const Child> children, const ElementNode* element) noexcept {
    return {children.data(), children.data() + children.size(), element};
}

// The open levels: the first few in place, deeper ones on the heap, so that
// a common document costs no allocation.
class Levels {
public:
    bool empty() const noexcept { return size_ == 0; }
    Level& top() noexcept { return size_ <= kInPlace ? in_place_[size_ - 1] : deeper_.back(); }
    void push(const Level& l) {
        if (size_ < kInPlace)
            in_place_[size_] = l;
        else
            deeper_.push_back(l);
        ++size_;
    }
    void pop() noexcept {
        if (size_ > kInPlace) deeper_.pop_back();
        --size_;
    }

private:
    static constexpr std::size_t kInPlace = 16;
    Level in_place_[kInPlace];
    std::vector<Level> deeper_;
    std::size_t size_ = 0;
};

// Writes children and everything below them in document order.
template <class Out>
struct Html {
    Out& out;

    void text(std::string_view t) { put_escaped(t, out); }
    void raw(std::string_view t) { out.put(t); }
    void start(const ElementNode& element) {
        out.put('<');
        out.put(element.tag());
        put_attributes(element.attrs(), out);
        out.put('>');
    }
    void end(const ElementNode& element) {
        out.put("</"sv);
        out.put(element.tag());
        out.put('>');
    }

    // The children, then the end of `element` when one is given.  Below the
    // leading text the open levels live on a stack of their own, so a
    // document as deep as the nesting bound allows costs no native stack
    // per level: a thread with a small stack can write it too.
    void children(std::span<const Child> children, const ElementNode* element) {
        const Child* next = children.data();
        const Child* const last = next + children.size();
        for (; next != last; ++next) {  // most elements hold only text: no stack
            if (next->kind() == Child::Kind::Text)
                text(next->text());
            else if (next->kind() == Child::Kind::Raw)
                raw(next->text());
            else
                break;
        }
        if (next != last)
            levels({next, last, element});
        else if (element)
            end(*element);
    }

    // The general case of `children`, from the first child that is not
    // text; out of line, so that the text-only case pays nothing for it.
    [[gnu::noinline]] void levels(const Level& first) {
        Levels open;
        open.push(first);
        while (!open.empty()) {
            Level& top = open.top();
            if (top.next == top.end) {
                const ElementNode* done = top.element;
                open.pop();
                if (done) end(*done);
                continue;
            }
            const Child& child = *top.next++;
            switch (child.kind()) {
                case Child::Kind::Text: text(child.text()); break;
                case Child::Kind::Raw: raw(child.text()); break;
                case Child::Kind::Element: {
                    const ElementNode& e = child.element();
                    start(e);
                    if (!e.is_void()) open.push(level(e.children(), &e));
                    break;
                }
                case Child::Kind::Fragment:
                    open.push(level(child.fragment().children(), nullptr));
                    break;
            }
        }
    }
};

}  // namespace

template <class Out>
void write_html(const ElementNode& element, Out& out) {
    Html<Out> html{out};
    html.start(element);
    if (!element.is_void()) html.children(element.children(), &element);
}

template <class Out>
void write_html(const FragmentNode& fragment, Out& out) {
    Html<Out>{out}.children(fragment.children(), nullptr);
}

template <class Out>
void write_html(const StyleSheet& sheet, Out& out) {
    out.put("<style>"sv);
    write_css(sheet, out);
    out.put("</style>"sv);
}

template <class Out>
void write_html(const ScriptBlock& script, Out& out) {
    out.put("<script"sv);
    put_attributes(script.attrs, out);
    out.put('>');
    write_js(script.items, out);
    out.put("</script>"sv);
}

template void write_html(const ElementNode&, Writer&);
template void write_html(const ElementNode&, Measure&);
template void write_html(const FragmentNode&, Writer&);
template void write_html(const FragmentNode&, Measure&);
template void write_html(const StyleSheet&, Writer&);
template void write_html(const StyleSheet&, Measure&);
template void write_html(const ScriptBlock&, Writer&);
template void write_html(const ScriptBlock&, Measure&);

}  // namespace wevra::core
