#include "render.hpp"

#include <cstring>
#include <utility>

#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "children.hpp"
#include "element.hpp"
#include "fragment.hpp"
#include "script.hpp"
#include "style_sheet.hpp"

namespace wevra {
namespace {

using binding::Ref;
using binding::Shared;

bool write_utf8(void* writer, const char* data, std::size_t n) {
    return PyUnicodeWriter_WriteUTF8(static_cast<PyUnicodeWriter*>(writer), data,
                                     static_cast<Py_ssize_t>(n)) == 0;
}

// Copies into a str's buffer of the measured size; refuses to write past it.
struct Fill {
    char* at;
    std::size_t left;
};

bool fill(void* context, const char* data, std::size_t n) {
    auto* f = static_cast<Fill*>(context);
    if (n > f->left) {
        PyErr_SetString(PyExc_SystemError, "rendered text is longer than measured");
        return false;
    }
    std::memcpy(f->at, data, n);
    f->at += n;
    f->left -= n;
    return true;
}

// Measures `source`, then writes it: an ASCII text straight into a str of
// exactly its size, allocated once; any other through the interpreter's
// string writer, in the Writer's pieces, so the text is never held twice.
template <class Source>
PyObject* html_str_of(const Source& source) {
    core::Measure size;
    core::write_html(source, size);
    if (!size.ascii()) {
        struct Discard {
            PyUnicodeWriter* w;
            ~Discard() {
                if (w) PyUnicodeWriter_Discard(w);
            }
        } guard{PyUnicodeWriter_Create(0)};
        if (!guard.w) return nullptr;
        core::Writer out(write_utf8, guard.w);
        core::write_html(source, out);
        if (!out.finish()) return nullptr;
        return PyUnicodeWriter_Finish(std::exchange(guard.w, nullptr));
    }
    Ref str = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(size.bytes()), 127));
    if (!str) return nullptr;
    Fill to{reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str.get())), size.bytes()};
    core::Writer out(fill, &to);
    core::write_html(source, out);
    if (!out.finish()) return nullptr;
    if (to.left != 0) {
        PyErr_SetString(PyExc_SystemError, "rendered text is shorter than measured");
        return nullptr;
    }
    return str.release();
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

PyObject* html_str(const core::ElementNode& source) { return html_str_of(source); }
PyObject* html_str(const core::FragmentNode& source) { return html_str_of(source); }
PyObject* html_str(const core::StyleSheet& source) { return html_str_of(source); }
PyObject* html_str(const core::ScriptBlock& source) { return html_str_of(source); }

PyMethodDef render_def = binding::function_def<kRender, render>(
    "render(obj)\n--\n\nRender a Python object (i.e. `Element`, `Fragment`, `Style`, `Script`, or "
    "any object with\n`__wevra_render__`) to an HTML string");

}  // namespace wevra
