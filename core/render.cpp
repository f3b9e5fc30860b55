#include "render.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace wevra::core {
namespace {

using namespace std::string_view_literals;

// Most texts of a document are short and kept inline with kPadded bytes
// readable, and every tag has them: such a text is copied with one
// fixed-size move into room for all of them, and the end moved by its
// length.
void put_padded(std::string_view text, Writer& out) {
    if (text.size() > kPadded) return out.put(text);
    char* d = out.room(kPadded);
    std::memcpy(d, text.data(), kPadded);
    out.advance(text.size());
}

// One attribute of a start tag with its leading blank; a false flag writes
// nothing at all.
void put_attribute(const Attribute& e, Writer& out) {
    if (e.is_text()) {
        out.put(' ');
        out.put(e.name());
        out.put("=\""sv);
        out.put(e.text());
        out.put('"');
    } else if (e.flag()) {
        out.put(' ');
        out.put(e.name());
    }
}

// '<', the tag, the attributes, '>'.  Most tags and attributes are short and
// plain: they are written into room taken once for the whole start tag, so
// that each piece is one fixed-size move; any other attribute is written
// piece by piece.
[[gnu::always_inline]] inline void put_start(const ElementNode& element, Writer& out) {
    constexpr std::size_t kMost = 1 + kPadded + 2 + kPadded + 1;  // ' name="text"'
    const std::string_view tag = element.tag();
    const std::span<const Attribute> attrs = element.attrs();
    const bool short_tag = tag.size() <= kPadded;
    char* d = out.room(1 + (short_tag ? kPadded : tag.size()) + kMost * attrs.size() + 1);
    char* begin = d;
    *d++ = '<';
    if (short_tag)
        std::memcpy(d, tag.data(), kPadded);
    else
        std::memcpy(d, tag.data(), tag.size());
    d += tag.size();
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        const Attribute& e = attrs[i];
        if (e.is_text() && e.padded()) {
            const std::string_view name = e.name(), text = e.text();
            *d = ' ';
            std::memcpy(d + 1, name.data(), kPadded);
            d += 1 + name.size();
            d[0] = '=';
            d[1] = '"';
            std::memcpy(d + 2, text.data(), kPadded);
            d += 2 + text.size();
            *d++ = '"';
            continue;
        }
        out.advance(static_cast<std::size_t>(d - begin));
        put_attribute(e, out);
        d = begin = out.room(kMost * (attrs.size() - i - 1) + 1);
    }
    *d++ = '>';
    out.advance(static_cast<std::size_t>(d - begin));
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
    void push(const Level& l) {
        if (size_ == capacity_) grow();
        data_[size_++] = l;
    }
    Level pop() noexcept { return data_[--size_]; }

private:
    static constexpr std::size_t kInPlace = 16;
    void grow() {
        std::vector<Level> more(capacity_ * 2);
        std::copy(data_, data_ + size_, more.data());
        deeper_.swap(more);
        data_ = deeper_.data();
        capacity_ = deeper_.size();
    }

    Level in_place_[kInPlace];
    Level* data_ = in_place_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInPlace;
    std::vector<Level> deeper_;
};

// Writes children and everything below them in document order.
struct Html {
    Writer& out;

    void html(const Child& c) {
        if (c.padded())
            put_padded(c.html(), out);
        else
            out.put(c.html());
    }
    [[gnu::always_inline]] void start(const ElementNode& element) { put_start(element, out); }
    void end(const ElementNode& element) {
        const std::string_view tag = element.tag();
        if (tag.size() > kPadded) {
            out.put("</"sv);
            out.put(tag);
            out.put('>');
            return;
        }
        char* d = out.room(2 + kPadded + 1);
        d[0] = '<';
        d[1] = '/';
        std::memcpy(d + 2, tag.data(), kPadded);
        d[2 + tag.size()] = '>';
        out.advance(2 + tag.size() + 1);
    }

    // The children, then the end of `element` when one is given.  Below the
    // leading text the open levels live on a stack of their own, so a
    // document as deep as the nesting bound allows costs no native stack
    // per level: a thread with a small stack can write it too.
    void children(std::span<const Child> children, const ElementNode* element) {
        const Child* next = children.data();
        const Child* const last = next + children.size();
        for (; next != last; ++next) {  // most elements hold only text: no stack
            if (next->kind() != Child::Kind::Html) break;
            html(*next);
        }
        if (next != last)
            levels({next, last, element});
        else if (element)
            end(*element);
    }

    // The general case of `children`, from the first child that is not
    // text; out of line, so that the text-only case pays nothing for it.
    // The level being written is kept in hand; the ones above it wait on
    // the stack.
    [[gnu::noinline]] void levels(Level at) {
        Levels above;
        for (;;) {
            while (at.next != at.end) {
                const Child& child = *at.next++;
                switch (child.kind()) {
                    case Child::Kind::Html: html(child); break;
                    case Child::Kind::Element: {
                        const ElementNode& e = child.element();
                        start(e);
                        if (e.is_void()) break;
                        above.push(at);
                        at = level(e.children(), &e);
                        break;
                    }
                    case Child::Kind::Fragment:
                        above.push(at);
                        at = level(child.fragment().children(), nullptr);
                        break;
                }
            }
            if (at.element) end(*at.element);
            if (above.empty()) return;
            at = above.pop();
        }
    }
};

}  // namespace

void write_html(const ElementNode& element, Writer& out) {
    Html html{out};
    html.start(element);
    if (!element.is_void()) html.children(element.children(), &element);
}

void write_html(const FragmentNode& fragment, Writer& out) {
    Html{out}.children(fragment.children(), nullptr);
}

void write_html(const StyleSheet& sheet, Writer& out) {
    out.put("<style>"sv);
    write_css(sheet, out);
    out.put("</style>"sv);
}

void write_html(const ScriptBlock& script, Writer& out) {
    out.put("<script"sv);
    for (const Attribute& e : script.attrs.list()) put_attribute(e, out);
    out.put('>');
    write_js(script.items, out);
    out.put("</script>"sv);
}

}  // namespace wevra::core
