#include "render.hpp"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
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
    Ref str = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
    // Memory the module keeps for reuse may hold the address space the str
    // needs: it makes room as for a mapping of its own, and the str is asked
    // for once more.
    if (!str && PyErr_ExceptionMatches(PyExc_MemoryError) && core::make_room_for(size)) {
        PyErr_Clear();
        str = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
    }
    if (!str) return nullptr;
    char* data = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str.get()));
    populate(data, size);
    core::Writer out(data, size);
    core::write_html(node, out);
    WEVRA_ENSURE(out.size() == size);
    if (core::is_ascii({data, size})) return str.release();
    return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), nullptr);
}

// A <style> or <script> block, small as a rule, is written as text of the
// model first.
template <class Block>
PyObject* html_str_of_block(const Block& block) {
    core::look_at_kept();
    return binding::new_str(core::html_text(block));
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

PyMethodDef render_def = binding::function_def<kRender, render>(
    "render(obj)\n--\n\nRender a Python object (i.e. `Element`, `Fragment`, `Style`, `Script`, or "
    "any object with\n`__wevra_render__`) to an HTML string");

}  // namespace wevra
