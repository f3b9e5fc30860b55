#include "render.hpp"

#include <array>
#include <vector>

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

// The general case of `walk` below, from the first child that is not text;
// kept out of line, so that the text-only case pays nothing for the stack.
template <class Visitor>
[[gnu::noinline]] void walk_levels(const Level& first, Visitor& visit) {
    Levels open;
    open.push(first);
    while (!open.empty()) {
        Level& top = open.top();
        if (top.next == top.end) {
            const ElementNode* done = top.element;
            open.pop();
            if (done) visit.end(*done);
            continue;
        }
        const Child& child = *top.next++;
        switch (child.kind()) {
            case Child::Kind::Text: visit.text(child.text()); break;
            case Child::Kind::Raw: visit.raw(child.text()); break;
            case Child::Kind::Element: {
                const ElementNode& e = child.element();
                visit.start(e);
                if (!e.is_void()) open.push(level(e.children(), &e));
                break;
            }
            case Child::Kind::Fragment: open.push(level(child.fragment().children(), nullptr)); break;
        }
    }
}

// Visits `children` and everything below them in document order:
// `text`/`raw` for a text or raw child, `start` when an element opens and,
// unless it is void, `end` after its children; a fragment is entered without
// a call of its own, and `end(*element)` follows the last child when
// `element` is given.  Below the leading text, the open levels live on a
// stack of their own, so a document as deep as the nesting bound allows
// costs no native stack per level: a thread with a small stack can measure
// and write it too.
template <class Visitor>
void walk(std::span<const Child> children, const ElementNode* element, Visitor& visit) {
    const Child* next = children.data();
    const Child* const end = next + children.size();
    for (; next != end; ++next) {  // most elements hold only text: no stack
        if (next->kind() == Child::Kind::Text)
            visit.text(next->text());
        else if (next->kind() == Child::Kind::Raw)
            visit.raw(next->text());
        else
            break;
    }
    if (next != end)
        walk_levels({next, end, element}, visit);
    else if (element)
        visit.end(*element);
}

struct Measurer {
    Measure& m;
    void text(std::string_view t) noexcept { add_text(m, t, true); }
    void raw(std::string_view t) noexcept { add_text(m, t, false); }
    void start(const ElementNode& element) noexcept {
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
    }
    void end(const ElementNode& element) noexcept { m.bytes += 3 + element.tag().size(); }  // </ >
};

}  // namespace

Measure measure_element(const ElementNode& element) {
    Measure m;
    Measurer visit{m};
    visit.start(element);
    if (!element.is_void()) walk(element.children(), &element, visit);
    return m;
}

Measure measure_children(std::span<const Child> children) {
    Measure m;
    Measurer visit{m};
    walk(children, nullptr, visit);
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

namespace {

struct HtmlWriter {
    Writer& out;
    void text(std::string_view t) { push_escaped(t, out); }
    void raw(std::string_view t) { out.put(t); }
    void start(const ElementNode& element) {
        out.put('<');
        out.put(element.tag());
        render_attrs_into(element.attrs(), out);
        out.put('>');
    }
    void end(const ElementNode& element) {
        out.put("</");
        out.put(element.tag());
        out.put('>');
    }
};

}  // namespace

void render_element_into(const ElementNode& element, Writer& out) {
    HtmlWriter visit{out};
    visit.start(element);
    if (!element.is_void()) walk(element.children(), &element, visit);
}

void render_children_into(std::span<const Child> children, Writer& out) {
    HtmlWriter visit{out};
    walk(children, nullptr, visit);
}

void render_child_into(const Child& child, Writer& out) {
    HtmlWriter visit{out};
    walk(std::span<const Child>(&child, 1), nullptr, visit);
}

std::string render_element(const ElementNode& element) {
    std::string out;
    Writer w(append_to_string, &out);
    render_element_into(element, w);
    w.finish();
    return out;
}

}  // namespace wevra::core
