#include "render.hpp"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "core/alloc.hpp"
#include "core/check.hpp"
#include "children.hpp"
#include "element.hpp"
#include "fragment.hpp"
#include "script.hpp"
#include "style_sheet.hpp"

namespace wevra {
namespace {

using binding::Ref;
using binding::Shared;

// The C library maps every block from 32 MiB up afresh, and a fresh
// mapping is faulted in a page at a time as it is first written.  So for
// such a buffer the kernel is asked for huge pages where it grants them on
// request (a fault per 2 MiB rather than per 4 KiB), then for all its pages
// at once; a kernel that knows neither request ignores it.
void populate([[maybe_unused]] char* data, [[maybe_unused]] std::size_t size) {
#if __has_include(<sys/mman.h>)
    constexpr std::size_t kFresh = std::size_t(32) << 20;
    if (size < kFresh) return;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    [[maybe_unused]] auto advise = [&](std::uintptr_t unit, int advice) {
        const std::uintptr_t begin = (at + unit - 1) & ~(unit - 1), end = (at + size) & ~(unit - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, advice);
    };
#ifdef MADV_HUGEPAGE
    advise(std::uintptr_t(2) << 20, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    advise(static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)), MADV_POPULATE_WRITE);
#endif
#endif
}

// The str of a rendering is the interpreter's memory, made by `make`.
// Memory the module keeps for reuse may hold the address space it needs:
// when the system refuses it, what is kept makes room for all of it (its
// `bytes()`), as for a mapping of its own, and it is made again, as long as
// room came back (the interpreter may need less than all of it, or more for
// a while as it decodes).
template <class Make, class Bytes>
PyObject* str_with_room(Make make, Bytes bytes) {
    PyObject* str = make();
    while (!str && PyErr_ExceptionMatches(PyExc_MemoryError) && core::make_room_for(bytes())) {
        PyErr_Clear();
        str = make();
    }
    return str;
}

// An ASCII str of `size` characters, to be written: its object holds its
// header, the characters and their terminator.
PyObject* new_ascii_str(std::size_t size) {
    return str_with_room([size] { return PyUnicode_New(static_cast<Py_ssize_t>(size), 127); },
                         [size] { return sizeof(PyASCIIObject) + size + 1; });
}

// A str of UTF-8 text made by the module (always valid), decoded.  Its
// object holds its header and its characters (the bytes that begin one)
// and a terminator, each as wide as the widest character, which the
// largest first byte tells: two bytes from U+0100 on, four from U+10000.
PyObject* decoded_str(std::string_view text) {
    const auto bytes = [text] {
        std::size_t characters = 0;
        unsigned char largest = 0;
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            characters += (byte & 0xc0) != 0x80;
            largest = std::max(largest, byte);
        }
        const std::size_t width = largest >= 0xf0 ? 4 : largest >= 0xc4 ? 2 : 1;
        return sizeof(PyCompactUnicodeObject) + (characters + 1) * width;
    };
    return str_with_room([text] { return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr); },
                         bytes);
}

// Every document rendered looks at the memory kept for reuse (a read of a
// coarse clock), so that a program that serves pages gets kept memory back
// in time however slowly requests come.
//
// An element or a fragment is written straight into a str of the exact
// length of its HTML, which the model knows: no growth, no copy, no trim.
// The str stays ASCII, as almost every document is; one that turns out
// not to be is decoded from it once.
template <class Node>
PyObject* html_str_of_node(const Node& node) {
    core::look_at_kept();
    const std::uint64_t size = core::html_size(node);
    if (size >= core::kMaxHtmlSize) return PyErr_NoMemory();
    Ref str = Ref::steal(new_ascii_str(size));
    if (!str) return nullptr;
    char* data = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str.get()));
    populate(data, size);
    core::Writer out(data, size);
    core::write_html(node, out);
    WEVRA_ENSURE(out.size() == size);
    if (core::is_ascii({data, size})) return str.release();
    return decoded_str({data, size});
}

// A <style> or <script> block, small as a rule, is written as text first
// (its length is known once it is written), then decoded.
template <class Block>
PyObject* html_str_of_block(const Block& block) {
    core::look_at_kept();
    return decoded_str(core::html_text(block));
}

// The tests of `render` in their fixed order; each result of the rendering
// protocol goes through them again, up to the depth bound.
PyObject* render(PyObject* obj) {
    Ref holder;
    for (unsigned depth = 0;; ++depth) {
        if (Shared<ElementHandle> e{obj, element_class}) return html_str(**e);
        if (Shared<core::FragmentPtr> f{obj, fragment_class}) return html_str(**f);
        if (Shared<core::StyleSheet> s{obj, style_class}) return html_str(*s);
        if (Shared<core::ScriptBlock> s{obj, script_class}) return html_str(*s);
        Ref result = Ref::steal(call_render_protocol(obj));
        if (!result) {
            if (PyErr_Occurred()) return nullptr;
            Ref name = binding::type_name(obj);
            if (name) PyErr_Format(PyExc_TypeError, "Cannot render %U", name.get());
            return nullptr;
        }
        if (depth >= core::kMaxDepth) return raise_too_deep();
        holder = std::move(result);
        obj = holder.get();
    }
}

constexpr const char* kObj[] = {"obj"};
constexpr binding::ArgSpec kRender{"render", nullptr, kObj, 1, 1, false};

}  // namespace

PyObject* html_str(const core::ElementNode& source) { return html_str_of_node(source); }
PyObject* html_str(const core::FragmentNode& source) { return html_str_of_node(source); }
PyObject* html_str(const core::StyleSheet& source) { return html_str_of_block(source); }
PyObject* html_str(const core::ScriptBlock& source) { return html_str_of_block(source); }
PyObject* html_str(const core::Text& raw) { return decoded_str(raw); }

PyMethodDef render_def = binding::function_def<kRender, render>(
    "render(obj)\n--\n\nRender a Python object (i.e. `Element`, `Fragment`, `Style`, `Script`, or "
    "any object with\n`__wevra_render__`) to an HTML string");

}  // namespace wevra
