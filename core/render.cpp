#include "render.hpp"

#include <array>
#include <cstring>
#include <vector>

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
        if (const auto* text = std::get_if<std::string>(&value)) {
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

namespace {

void write_start_tag(const Element& element, std::string& out) {
    out.push_back('<');
    out.append(element.tag);
    render_attrs_into(element.attrs, out);
    out.push_back('>');
}

void write_end_tag(const Element& element, std::string& out) {
    out.append("</", 2);
    out.append(element.tag);
    out.push_back('>');
}

// One open element or fragment: its children still to write, and the
// element whose end tag follows them (none for a fragment).
struct Level {
    const Child* next;
    const Child* end;
    const Element* element;
};

// The open levels: the first few in place, deeper ones on the heap, so
// that a common document costs no allocation and a deep one no native
// stack per level.
class Levels {
public:
    bool empty() const { return size_ == 0; }
    Level& top() { return size_ <= kInPlace ? in_place_[size_ - 1] : deeper_.back(); }
    void push(const Level& level) {
        if (size_ < kInPlace)
            in_place_[size_] = level;
        else
            deeper_.push_back(level);
        ++size_;
    }
    void pop() {
        if (size_ > kInPlace) deeper_.pop_back();
        --size_;
    }

private:
    static constexpr std::size_t kInPlace = 16;
    Level in_place_[kInPlace];
    std::vector<Level> deeper_;
    std::size_t size_ = 0;
};

// Writes the children of `first` and of every element and fragment opened
// below it, then the end tag of `first`'s element, if any.  A thread with a
// small stack can write a document as deep as the nesting bound allows.
void write_levels(const Level& first, std::string& out) {
    Levels open;
    open.push(first);
    while (!open.empty()) {
        Level& top = open.top();
        if (top.next == top.end) {
            const Element* element = top.element;
            open.pop();
            if (element) write_end_tag(*element, out);
            continue;
        }
        const Child& child = *top.next++;
        if (const auto* text = std::get_if<TextChild>(&child.value)) {
            push_escaped(text->text, out);
        } else if (const auto* raw = std::get_if<RawChild>(&child.value)) {
            out.append(raw->text);
        } else if (const auto* element = std::get_if<Element>(&child.value)) {
            write_start_tag(*element, out);
            if (!element->is_void) {
                const ChildList& list = *element->children;
                open.push({list.data(), list.data() + list.size(), element});
            }
        } else {
            const ChildList& list = *std::get<FragmentChild>(child.value).children;
            open.push({list.data(), list.data() + list.size(), nullptr});
        }
    }
}

}  // namespace

void render_element_into(const Element& element, std::string& out) {
    write_start_tag(element, out);
    if (element.is_void) return;
    const ChildList& list = *element.children;
    write_levels({list.data(), list.data() + list.size(), &element}, out);
}

void render_children_into(const ChildList& children, std::string& out) {
    write_levels({children.data(), children.data() + children.size(), nullptr}, out);
}

void render_child_into(const Child& child, std::string& out) {
    write_levels({&child, &child + 1, nullptr}, out);
}

std::string render_element(const Element& element) {
    std::string out;
    render_element_into(element, out);
    return out;
}

}  // namespace wevra::core
