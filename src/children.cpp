#include "children.hpp"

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
    // The name is read here, after any Python code that the call ran
    // before, and held for the look-ups, which run Python code too: such
    // code may end the owner, whose end unsets the name and drops it.  A
    // call that holds no owner (a function of a module object kept past
    // its owner) finds it unset once the current owner has ended.
    Ref name = Ref::steal(binding::hold(protocol_name.object));
    if (!name) [[unlikely]]
        return binding::raise_out_of_date();
    PyObject* method;
    if (PyObject_GetOptionalAttr(value, name.get(), &method) <= 0) return nullptr;
    Py_DECREF(method);
    // The call looks the method up again, as a method call does.
    return PyObject_CallMethodNoArgs(value, name.get());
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
        const std::size_t size = core::write_float(PyFloat_AS_DOUBLE(value), text);
        if (size == 0) return false;
        out.html(core::digits_text(text, size));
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
    if (Shared<core::Text> r{value, raw_class}) {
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
