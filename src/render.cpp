#include "render.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// Where a rendering writes its text: straight into the str that will hold
// it, which the whole document almost always is ASCII; grown as it is
// written, and trimmed in place at the end, so that the text is never held
// twice.  The str stays ASCII: whenever it grows, what was written is
// checked first, and once a byte of a longer character turns up the rest
// goes to a plain buffer instead, decoded at the end.
class StrOutput {
public:
    StrOutput() = default;
    StrOutput(const StrOutput&) = delete;
    StrOutput& operator=(const StrOutput&) = delete;
    ~StrOutput() { PyMem_Free(bytes_); }

    static char* grow(void* owner, std::size_t used, std::size_t& wanted) {
        return static_cast<StrOutput*>(owner)->grow(used, wanted);
    }

    // The str of the `size` bytes written.
    PyObject* finish(std::size_t size) {
        last_size.store(size, std::memory_order_relaxed);
        if (size == 0) return PyUnicode_New(0, 0);
        if (bytes_) return PyUnicode_DecodeUTF8(bytes_, static_cast<Py_ssize_t>(size), nullptr);
        if (!ascii(size)) {
            return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data()),
                                        static_cast<Py_ssize_t>(size), nullptr);
        }
        PyObject* str = str_.get();
        if (PyUnicode_Resize(&str, static_cast<Py_ssize_t>(size)) < 0) return nullptr;
        str_.release();
        return str;
    }

private:
    static constexpr std::size_t kLargestFirst = std::size_t(4) << 20;
    static constexpr std::size_t kSlack = 256;  // the room the writer asks beyond the end
    // The length of the last text (a hint only, so any thread may set it).
    static inline std::atomic<std::size_t> last_size{0};

    unsigned char* data() { return PyUnicode_1BYTE_DATA(str_.get()); }

    // Are the bytes up to `size` all ASCII?  Those checked before are not
    // checked again.
    bool ascii(std::size_t size) {
        const unsigned char* p = data() + checked_;
        const std::size_t n = size - checked_;
        checked_ = size;
        // Eight bytes at a time, in four independent lanes.
        std::uint64_t high[4] = {};
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            for (int lane = 0; lane < 4; ++lane) {
                std::uint64_t w;
                std::memcpy(&w, p + i + 8 * lane, 8);
                high[lane] |= w;
            }
        }
        std::uint64_t all = high[0] | high[1] | high[2] | high[3];
        for (; i < n; ++i) all |= p[i];
        return (all & 0x8080808080808080u) == 0;
    }

    char* grow(std::size_t used, std::size_t& wanted) {
        if (bytes_) {
            auto* more = static_cast<char*>(PyMem_Realloc(bytes_, wanted));
            if (!more) return nullptr;
            return bytes_ = more;
        }
        if (!str_) {
            // Documents rendered one after the other tend to be alike: the
            // first str is as large as the last text was, so that such a
            // document is written without growing, then trimmed in place.
            // The hint only ever adds room: a first write may be longer
            // than the cap.
            const std::size_t last = last_size.load(std::memory_order_relaxed) + kSlack;
            wanted = std::max(wanted, std::min(last, kLargestFirst));
            str_ = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(wanted), 127));
            return str_ ? reinterpret_cast<char*>(data()) : nullptr;
        }
        if (!ascii(used)) {  // from here on, a plain buffer
            bytes_ = static_cast<char*>(PyMem_Malloc(wanted));
            if (!bytes_) return nullptr;
            std::memcpy(bytes_, data(), used);
            str_ = Ref();
            return bytes_;
        }
        PyObject* str = str_.release();
        const int resized = PyUnicode_Resize(&str, static_cast<Py_ssize_t>(wanted));
        str_ = Ref::steal(str);
        return resized < 0 ? nullptr : reinterpret_cast<char*>(data());
    }

    Ref str_;
    char* bytes_ = nullptr;
    std::size_t checked_ = 0;
};

// Writes `source` in one pass and makes the str of it.
template <class Source>
PyObject* html_str_of(const Source& source) {
    StrOutput str;
    core::Writer out(StrOutput::grow, &str);
    core::write_html(source, out);
    return str.finish(out.size());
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
