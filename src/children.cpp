#include "children.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <string>

#include "binding/convert.hpp"
#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "core/decimal.hpp"
#include "core/render.hpp"
#include "element.hpp"
#include "fragment.hpp"
#include "raw.hpp"
#include "script.hpp"
#include "style_sheet.hpp"

namespace wevra {

using binding::Ref;
using binding::Shared;

binding::InternedName protocol_name{"__wevra_render__"};

PyObject* raise_too_deep() {
    PyErr_Format(PyExc_RecursionError, "maximum nesting depth (%u) exceeded", core::kMaxDepth);
    return nullptr;
}

PyObject* call_render_protocol(PyObject* value) {
    PyObject* name = protocol_name.object;
    PyObject* method;
    if (PyObject_GetOptionalAttr(value, name, &method) <= 0) return nullptr;
    Py_DECREF(method);
    // The call looks the method up again, as a method call does.
    return PyObject_CallMethodNoArgs(value, name);
}

namespace {

// The text of a str child: str(value), so a subclass's __str__ counts.  A
// failing __str__ goes to the unraisable hook and leaves a placeholder.
bool str_child_text(PyObject* value, std::string& text) {
    if (PyUnicode_CheckExact(value)) return binding::lossy_text(value, text);
    Ref s = Ref::steal(PyObject_Str(value));
    if (s) return binding::lossy_text(s.get(), text);
    PyErr_WriteUnraisable(value);
    std::string name;
    Ref type = binding::type_name(value);
    if (type && binding::lossy_text(type.get(), name)) {
        text = "<unprintable " + name + " object>";
    } else {
        PyErr_Clear();
        text = "<unprintable object>";
    }
    return true;
}

bool collect_list(PyObject* list, core::ChildrenBuilder& out, unsigned depth) {
    const Py_ssize_t start = PyList_GET_SIZE(list);
    out.reserve(static_cast<std::size_t>(start));
    for (Py_ssize_t i = 0;; ++i) {
        Py_ssize_t bound = PyList_GET_SIZE(list);
        if (start < bound) bound = start;
        if (i >= bound) return true;
        // The item's conversion may run Python code that changes the list
        // (another thread too, without the interpreter lock), so the item
        // is held while it is used, and read under the list's own guard
        // where threads run at once.
#ifdef Py_GIL_DISABLED
        Ref item = Ref::steal(PyList_GetItemRef(list, i));
#else
        Ref item = Ref::steal(Py_NewRef(PyList_GET_ITEM(list, i)));
#endif
        if (!item || !collect(item.get(), out, depth)) return false;
    }
}

// One level deeper: the items of a nested list, or what a protocol method
// returned.  Within the depth bound, conversion may still run out of native
// stack on a thread with a small one; the interpreter's own check turns that
// into RecursionError too.
bool collect_nested(PyObject* value, core::ChildrenBuilder& out, unsigned depth, bool is_list) {
    if (depth >= core::kMaxDepth) {
        raise_too_deep();
        return false;
    }
    if (Py_EnterRecursiveCall(" while converting children")) return false;
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    return is_list ? collect_list(value, out, depth + 1) : collect(value, out, depth + 1);
}

// repr() of a finite float (which str() is): the shortest digits that read
// back as the same value, in the interpreter's layout: fixed notation for
// decimal exponents from -4 to 16 with ".0" after an integral value,
// otherwise d.ddde+XX.  Writes to `out` (32 bytes) and returns the length;
// 0 for inf and nan.
std::size_t float_repr(double value, char* out) {
    if (!std::isfinite(value)) return 0;
    char sci[32];  // "-d.dddddddddddddddde-308"
    const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    char* o = out;
    if (*p == '-') *o++ = *p++;
    char digits[17];
    std::size_t n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exponent = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
    const int point = exponent + 1;  // digits before the decimal point
    auto put = [&](const char* s, std::size_t k) { o = std::copy(s, s + k, o); };
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            put("0.", 2);
            o = std::fill_n(o, -point, '0');
            put(digits, n);
        } else if (std::size_t(point) >= n) {
            put(digits, n);
            o = std::fill_n(o, std::size_t(point) - n, '0');
            put(".0", 2);
        } else {
            put(digits, std::size_t(point));
            *o++ = '.';
            put(digits + point, n - std::size_t(point));
        }
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            put(digits + 1, n - 1);
        }
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) *o++ = '0';
        o += core::write_decimal(magnitude, o);
    }
    return static_cast<std::size_t>(o - out);
}

// The text of an int or a float child as str() gives it, for the exact
// types, whose str() is fixed: decimal digits, or the shortest repr of a
// float.  False when the value needs the general way.
bool number_text(PyObject* value, core::ChildrenBuilder& out) {
    if (Py_IS_TYPE(value, &PyLong_Type)) {
        long long n;
        if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
            n = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value));
        } else {
            int overflow;
            n = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow) return false;
        }
        out.html(core::decimal_text(n));
        return true;
    }
    if (Py_IS_TYPE(value, &PyFloat_Type)) {
        char text[32];
        const std::size_t size = float_repr(PyFloat_AS_DOUBLE(value), text);
        if (size == 0) return false;
        // Digits, '.', 'e' and signs: nothing to escape.
        out.html(size <= core::SmallText::kInline
                     ? core::SmallText(core::SmallText::fresh_image(text, size), size)
                     : core::SmallText({text, size}));
        return true;
    }
    return false;
}

}  // namespace

bool collect_any(PyObject* value, core::ChildrenBuilder& out, unsigned depth) {
    if (Py_IS_TYPE(value, &PyUnicode_Type)) {
        std::size_t size;
        if (const char* data = binding::utf8(value, size)) {
            out.text({data, size});
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
        PyErr_Clear();  // lone surrogates: the general way
    }
    if (number_text(value, out)) return true;
    if (PyUnicode_Check(value)) {
        std::string text;
        if (!str_child_text(value, text)) return false;
        out.text(text);
        return true;
    }
    if (Shared<ElementHandle> e{value, element_class}) {  // not held: goes on below
        out.element(*e);
        return true;
    }
    if (Shared<core::FragmentPtr> f{value, fragment_class}) {
        out.fragment(*f);
        return true;
    }
    if (Shared<std::string> r{value, raw_class}) {
        out.raw(*r);
        return true;
    }
    if (Shared<core::StyleSheet> s{value, style_class}) {
        out.raw(core::html_text(*s));
        return true;
    }
    if (Shared<core::ScriptBlock> s{value, script_class}) {
        out.raw(core::html_text(*s));
        return true;
    }
    if (PyList_Check(value)) return collect_nested(value, out, depth, true);
    if (PyLong_Check(value) || PyFloat_Check(value)) {
        Ref s = Ref::steal(PyObject_Str(value));
        std::string text;
        if (!s || !binding::lossy_text(s.get(), text)) return false;
        out.text(text);
        return true;
    }
    Ref result = Ref::steal(call_render_protocol(value));
    if (result) return collect_nested(result.get(), out, depth, false);
    if (PyErr_Occurred()) return false;
    Ref name = binding::type_name(value);
    if (name) PyErr_Format(PyExc_TypeError, "Cannot use %U as a child element", name.get());
    return false;
}

}  // namespace wevra
