#include "render.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "check.hpp"

namespace wevra::core {

// A document is rendered into a buffer of the length html_size() measures,
// made before anything is written, and it must fill the buffer exactly: the
// measure below and the writers after it agree byte for byte, and a change
// to one is a change to the other.  A mismatch either way is a bug, which
// is reported one way (WEVRA_ENSURE, check.hpp): by the Writer, which
// would run past the end of its buffer, or by the caller, which finds the
// rendering short.

namespace {

using namespace std::string_view_literals;

// The markup around an attribute's name and text, ' name="text"'.
// attribute_size, put_attribute and the fast path of put_start all take it
// from here, so that none of them can count or write it otherwise.
constexpr std::string_view kBeforeName = " "sv;
constexpr std::string_view kBeforeText = "=\""sv;
constexpr std::string_view kAfterText = "\""sv;
constexpr std::size_t kAttributeOverhead = kBeforeName.size() + kBeforeText.size() + kAfterText.size();

// One attribute of a start tag with its leading blank: ' name="text"', or
// ' name' for a true flag; a false flag writes nothing at all.
std::uint64_t attribute_size(const Attribute& e) noexcept {
    if (e.is_text()) return kAttributeOverhead + e.name().size() + e.text().size();
    return e.flag() ? kBeforeName.size() + e.name().size() : 0;
}

void put_attribute(const Attribute& e, Writer& out) {
    if (e.is_text()) {
        out.put(kBeforeName);
        out.put(e.name());
        out.put(kBeforeText);
        out.put(e.text());
        out.put(kAfterText);
    } else if (e.flag()) {
        out.put(kBeforeName);
        out.put(e.name());
    }
}

// '<', the tag, the attributes, '>'.
std::uint64_t start_size(const ElementNode& element) noexcept {
    std::uint64_t n = 1 + element.tag().size() + 1;
    for (const Attribute& a : element.attrs()) n += attribute_size(a);
    return n;
}

}  // namespace

std::uint64_t html_size(const ElementNode& element) noexcept {
    // The start tag; then the children and "</tag>".
    const std::uint64_t n = start_size(element);
    const std::uint64_t end = 3 + element.tag().size();
    if (!element.is_void()) return add_html_size(add_html_size(n, end), element.children_size());
    return add_html_size(n, 0);
}

namespace {

// Where the tree walk writes.  A byte stored through a char pointer may be
// any object's (char aliases every type), so a position kept in the Writer
// would be stored and loaded again around every byte written, each piece
// waiting on the one before through memory (store-to-load forwarding, a
// few cycles each time); the walk keeps its own in a local, in a register,
// which no store can reach.  Whatever the Writer writes itself (a long
// piece, or any piece near the end of a buffer of fixed size) is written
// piece by piece, at the Writer's own position, and the walk takes it up
// again after.
//
// Short pieces are copied with moves of kPadded bytes, of which only the
// piece's own length counts: the bytes past the new position are scratch,
// which later writes cover, the document filling its buffer to the end.
// So a move is made only where the buffer has room for all of it: kPadded
// bytes for a piece; for a start tag, room taken at once, with kMost bytes
// for each attribute, at least as far as its moves reach.
struct Cursor {
    char* at;
    char* end;

    explicit Cursor(Writer& out) noexcept : at(out.cursor()), end(at + out.spare()) {}
    std::size_t spare() const noexcept { return static_cast<std::size_t>(end - at); }
    // Hands the position back to `out`, for the writer to go on from.
    void give_back(Writer& out) const noexcept { out.advance(static_cast<std::size_t>(at - out.cursor())); }
};

// `text` by the Writer; the position after it.
[[gnu::noinline]] Cursor put_slowly(std::string_view text, Cursor c, Writer& out) {
    c.give_back(out);
    out.put(text);
    return Cursor(out);
}

// Most texts of a document are short and kept inline with kPadded bytes
// readable, and every tag has them: such a text is copied with one
// fixed-size move into room for all of them, and the end moved by its
// length.
[[gnu::always_inline]] inline void put_padded(std::string_view text, Cursor& c, Writer& out) {
    if (text.size() > kPadded || c.spare() < kPadded) {
        c = put_slowly(text, c, out);
        return;
    }
    std::memcpy(c.at, text.data(), kPadded);
    c.at += text.size();
}

// The attributes of a start tag from the first of `rest` and its '>' (with
// '<' and the tag first when `whole`), by the Writer.
[[gnu::noinline]] Cursor put_start_slowly(const ElementNode& element, bool whole,
                                          std::span<const Attribute> rest, Cursor c, Writer& out) {
    c.give_back(out);
    if (whole) {
        out.put('<');
        out.put(element.tag());
    }
    for (const Attribute& e : rest) put_attribute(e, out);
    out.put('>');
    return Cursor(out);
}

// `mark`, a few bytes of markup, at `d`, and `d` past it: its length is
// known when compiled, so this is a store or two.
[[gnu::always_inline]] inline void put_mark(std::string_view mark, char*& d) noexcept {
    std::memcpy(d, mark.data(), mark.size());
    d += mark.size();
}

// '<', the tag, the attributes, '>'.  Most tags and attributes are short and
// plain: they are written into room taken once for the whole start tag, so
// that each piece is one fixed-size move; any other attribute is written
// by the Writer, and so is what the buffer has too little room left for.
[[gnu::always_inline]] inline void put_start(const ElementNode& element, Cursor& c, Writer& out) {
    // ' name="text"', the name and the text each a whole move.
    constexpr std::size_t kMost = kAttributeOverhead + 2 * kPadded;
    const std::string_view tag = element.tag();
    const std::span<const Attribute> attrs = element.attrs();
    const bool short_tag = tag.size() <= kPadded;
    if (1 + (short_tag ? kPadded : tag.size()) + kMost * attrs.size() + 1 > c.spare()) {
        c = put_start_slowly(element, true, attrs, c, out);
        return;
    }
    char* d = c.at;
    *d++ = '<';
    if (short_tag)
        std::memcpy(d, tag.data(), kPadded);
    else
        std::memcpy(d, tag.data(), tag.size());
    d += tag.size();
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        const Attribute& e = attrs[i];
        if (!e.is_text() || !e.padded()) {
            c.at = d;
            c = put_start_slowly(element, false, attrs.subspan(i), c, out);
            return;
        }
        const std::string_view name = e.name(), text = e.text();
        put_mark(kBeforeName, d);
        std::memcpy(d, name.data(), kPadded);
        d += name.size();
        put_mark(kBeforeText, d);
        std::memcpy(d, text.data(), kPadded);
        d += text.size();
        put_mark(kAfterText, d);
    }
    *d++ = '>';
    // The moves must write what html_size counted: the buffer was made to it.
    WEVRA_CHECK(static_cast<std::uint64_t>(d - c.at) == start_size(element));
    c.at = d;
}

// "</", the tag, ">".
[[gnu::always_inline]] inline void put_end(const ElementNode& element, Cursor& c, Writer& out) {
    const std::string_view tag = element.tag();
    if (tag.size() > kPadded || c.spare() < 2 + kPadded + 1) {
        c.give_back(out);
        out.put("</"sv);
        out.put(tag);
        out.put('>');
        c = Cursor(out);
        return;
    }
    char* d = c.at;
    d[0] = '<';
    d[1] = '/';
    std::memcpy(d + 2, tag.data(), kPadded);
    d[2 + tag.size()] = '>';
    c.at = d + 2 + tag.size() + 1;
}

[[gnu::always_inline]] inline void put_html(const Child& child, Cursor& c, Writer& out) {
    if (child.padded())
        put_padded(child.html(), c, out);
    else
        c = put_slowly(child.html(), c, out);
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

// The general case of write_children, from the first child that is not
// text; out of line, so that the text-only case pays nothing for it.  The
// level being written is kept in hand; the ones above it wait on a stack
// of their own, so a document as deep as the nesting bound allows costs no
// native stack per level: a thread with a small stack can write it too.
[[gnu::noinline]] void write_levels(Level at, Writer& out) {
    Levels above;
    Cursor c(out);
    for (;;) {
        while (at.next != at.end) {
            const Child& child = *at.next++;
            switch (child.kind()) {
                case Child::Kind::Html: put_html(child, c, out); break;
                case Child::Kind::Element: {
                    const ElementNode& e = child.element();
                    put_start(e, c, out);
                    if (e.is_void()) break;
                    const std::span<const Child> inner = e.children();
                    // An element of one text, the commonest, without a level.
                    if (inner.size() == 1 && inner[0].kind() == Child::Kind::Html) {
                        put_html(inner[0], c, out);
                        put_end(e, c, out);
                        break;
                    }
                    above.push(at);
                    at = level(inner, &e);
                    break;
                }
                case Child::Kind::Fragment:
                    above.push(at);
                    at = level(child.fragment().children(), nullptr);
                    break;
            }
        }
        if (at.element) put_end(*at.element, c, out);
        if (above.empty()) break;
        at = above.pop();
    }
    c.give_back(out);
}

// The children and everything below them in document order, then the end
// of `element` when one is given.
void write_children(std::span<const Child> children, const ElementNode* element, Writer& out) {
    const Child* next = children.data();
    const Child* const last = next + children.size();
    Cursor c(out);
    for (; next != last; ++next) {  // most elements hold only text: no stack
        if (next->kind() != Child::Kind::Html) break;
        put_html(*next, c, out);
    }
    if (next != last) {
        c.give_back(out);
        return write_levels({next, last, element}, out);
    }
    if (element) put_end(*element, c, out);
    c.give_back(out);
}

}  // namespace

void write_html(const ElementNode& element, Writer& out) {
    Cursor c(out);
    put_start(element, c, out);
    c.give_back(out);
    if (!element.is_void()) write_children(element.children(), &element, out);
}

void write_html(const FragmentNode& fragment, Writer& out) {
    write_children(fragment.children(), nullptr, out);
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
