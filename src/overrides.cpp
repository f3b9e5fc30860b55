/*
 * Implements the Element, Fragment, Raw and HxSwap classes, the Custom factory, and the conversion
 * of Python values into children of a core::ChildrenBuilder. Constructors and factories pass their
 * positional arguments to collect_children. It hands each value to collect, which tests them in a
 * fixed order: None, str, wrapped Element, Fragment and Raw objects, style or script objects,
 * lists, numbers, then the __wevra_render__ protocol. Lists and protocol results recurse through
 * collect_nested, which bounds nesting at core::kMaxDepth. register_ adds the protocol name, the
 * four classes and Custom, in that order.
 */
#include "overrides.hpp"

#include <string_view>

#include "../core/render.hpp"
#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/output.hpp"
#include "binding/ref.hpp"
#include "binding/text_object.hpp"
#include "css.hpp"
#include "element_methods.hpp"
#include "script.hpp"

namespace wevra {

using binding::as_object;
using binding::Ref;

// The message carries the bound itself, so a user sees the limit they crossed.
void raise_too_deep() {
    PyErr_Format(PyExc_RecursionError, "maximum nesting depth (%u) exceeded", core::kMaxDepth);
}

// Nothing is built when children.depth() exceeds core::kMaxDepth. Otherwise the new element takes
// the builder's span and depth, and is wrapped in a fresh Element object.
PyObject* new_element(core::Tag tag, bool is_void, core::ChildrenBuilder& children) {
    if (children.depth() > core::kMaxDepth) {
        raise_too_deep();
        return nullptr;
    }
    core::ElementPtr e =
        core::make_element(tag, is_void, children.span(), children.depth());
    return binding::new_object(element_class.type, std::move(e));
}

// ---------------------------------------------------------------------------
// Child conversion

namespace {
// Interned once and shared: call_render_protocol looks it up on every child, and register_
// registers it with the module.
binding::InternedName protocol_name{"__wevra_render__"};
}

// The attribute is fetched first only to tell an absent method from a failing one. AttributeError
// alone is cleared, giving nullptr without an exception. Any other error, or one raised by the
// call itself, stays set.
PyObject* call_render_protocol(PyObject* value) {
    PyObject* name = protocol_name.object;
    Ref method = Ref::steal(PyObject_GetAttr(value, name));
    if (!method) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return nullptr;
    }
    return PyObject_CallMethodNoArgs(value, name);
}

namespace {

// The text of a str child: str(value), so a subclass's __str__ counts.  A
// failing __str__ goes to the unraisable hook and leaves a placeholder.
bool str_child_text(PyObject* value, std::string& text) {
    if (PyUnicode_CheckExact(value)) return binding::lossy_text(value, text);
    Ref s = Ref::steal(PyObject_Str(value));
    if (s) return binding::lossy_text(s.get(), text);
    // The hook reports and clears the error, so conversion carries on with a placeholder such as
    // "<unprintable Foo object>" instead of failing.
    PyErr_WriteUnraisable(value);
    std::string name;
    Ref type = binding::type_name(value);
    if (type && binding::lossy_text(type.get(), name)) {
        text = "<unprintable " + name + " object>";
    } else {
        // The type name could not be read either, so its error is cleared; the function still
        // returns true with no exception pending.
        PyErr_Clear();
        text = "<unprintable object>";
    }
    return true;
}

// Declared ahead because collect, collect_nested and collect_list call one another.
bool collect(PyObject* value, core::ChildrenBuilder& out, unsigned depth);

// Raises and returns false, so a bool-returning caller can simply return too_deep().
bool too_deep() {
    raise_too_deep();
    return false;
}

bool collect_list(PyObject* list, core::ChildrenBuilder& out, unsigned depth);

// One level deeper: the items of a nested list, or what a protocol method
// returned.  Within the depth bound, conversion may still run out of native
// stack on a thread with a small one; the interpreter's own check turns that
// into RecursionError too.
bool collect_nested(PyObject* value, core::ChildrenBuilder& out, unsigned depth, bool is_list) {
    // depth counts the enclosing lists or protocol results. Items inside kMaxDepth nested lists
    // are accepted; entering one more level raises RecursionError.
    if (depth >= core::kMaxDepth) return too_deep();
    // Once the interpreter's counter is entered, Leave undoes it on every return path, including
    // an early false from the recursive call.
    if (Py_EnterRecursiveCall(" while converting children")) return false;
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    return is_list ? collect_list(value, out, depth + 1) : collect(value, out, depth + 1);
}

bool collect_list(PyObject* list, core::ChildrenBuilder& out, unsigned depth) {
    // Each pass bounds the index by the smaller of the starting and current sizes. A list of 3
    // grown to 5 during item 0 still yields 3 items. One shrunk to 1 stops after item 0 instead of
    // reading past its end.
    const Py_ssize_t start = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0;; ++i) {
        Py_ssize_t bound = PyList_GET_SIZE(list);
        if (start < bound) bound = start;
        if (i >= bound) return true;
        // The item's conversion may run Python code that changes the list
        // (another thread too, without the interpreter lock), so the item
        // is read under the list's own guard and held while it is used.
        Ref item = Ref::steal(PyList_GetItemRef(list, i));
        // PyList_GetItemRef yields nullptr with IndexError set when the index no longer exists;
        // the failure propagates.
        if (!item || !collect(item.get(), out, depth)) return false;
    }
}

bool collect(PyObject* value, core::ChildrenBuilder& out, unsigned depth) {
    // None contributes no child at all.
    if (value == Py_None) return true;
    if (PyUnicode_Check(value)) {
        std::string text;
        if (!str_child_text(value, text)) return false;
        out.text(std::move(text));
        return true;
    }
    if (binding::is_instance(value, element_class)) {
        auto* e = as_object<ElementHandle>(value);
        // When the read guard is refused, the value falls through to the later tests. As an
        // Element it is no list or number, so it ends at the protocol call or TypeError.
        binding::SharedGuard guard(e->flag);
        if (guard) {
            out.element(e->value);
            return true;
        }
    } else if (binding::is_instance(value, fragment_class)) {
        auto* f = as_object<core::FragmentPtr>(value);
        binding::SharedGuard guard(f->flag);
        if (guard) {
            out.fragment(f->value);
            return true;
        }
    } else if (binding::is_instance(value, raw_class)) {
        auto* r = as_object<std::string>(value);
        binding::SharedGuard guard(r->flag);
        if (guard) {
            out.raw(r->value);
            return true;
        }
    } else {
        std::string html;
        // The style test runs before the script test; a value recognised by either becomes raw
        // HTML.
        if (css::style_html(value, html) || script::script_html(value, html)) {
            out.raw(std::move(html));
            return true;
        }
    }
    // Only lists and their subclasses nest. A tuple reaches the protocol test and, lacking the
    // method, raises TypeError.
    if (PyList_Check(value)) return collect_nested(value, out, depth, true);
    // bool is an int subclass, so True becomes the text "True", and 3.0 becomes "3.0".
    if (PyLong_Check(value) || PyFloat_Check(value)) {
        Ref s = Ref::steal(PyObject_Str(value));
        std::string text;
        if (!s || !binding::lossy_text(s.get(), text)) return false;
        out.text(std::move(text));
        return true;
    }
    // The result is converted as an ordinary child one level deeper, so it may be another protocol
    // object, a list or text.
    Ref result = Ref::steal(call_render_protocol(value));
    if (result) return collect_nested(result.get(), out, depth, false);
    // nullptr with an error set means the protocol method raised; without one, the protocol is
    // absent and TypeError follows.
    if (PyErr_Occurred()) return false;
    Ref name = binding::type_name(value);
    if (name) PyErr_Format(PyExc_TypeError, "Cannot use %U as a child element", name.get());
    return false;
}

}  // namespace

// A single value starts at depth 0, like each positional argument.
bool collect_child(PyObject* value, core::ChildrenBuilder& out) { return collect(value, out, 0); }

// Stops at the first failing argument and leaves the builder partly filled; every caller here then
// drops it.
bool collect_children(PyObject* const* args, Py_ssize_t n, core::ChildrenBuilder& out) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!collect(args[i], out, 0)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Element

namespace {

// Takes a read guard on the element and raises if it is mutably borrowed. measure_element gives
// render_str the exact length before the writer fills it.
PyObject* element_html(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        auto* e = as_object<ElementHandle>(self);
        binding::SharedGuard guard(e->flag);
        if (!guard) return binding::raise_already_mutably_borrowed(e->flag, self);
        return binding::render_str(
            [&](core::Writer& out) {
                core::render_element_into(*e->value, out);
                return true;
            },
            core::measure_element(*e->value));
    });
}

// Both names bind element_html, so __html__ and notebook display give identical text.
ElementMethodTable element_methods = element_method_table(
    {"__html__", element_html, METH_NOARGS, "__html__($self)\n--\n\n"},
    {"_repr_html_", element_html, METH_NOARGS, "_repr_html_($self)\n--\n\n"});

// ---------------------------------------------------------------------------
// Fragment

PyObject* fragment_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // No named parameters: every argument is a positional child, as in Fragment(*args).
    static const binding::ArgSpec spec{"__new__", "Fragment", nullptr, 0, 0, true};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind_tuple(spec, args, kwargs, bound)) return nullptr;
        core::ChildrenBuilder children;
        if (!collect_children(bound.rest, bound.nrest, children)) return nullptr;
        // The same depth rule as new_element, checked once all children are collected.
        if (children.depth() > core::kMaxDepth) {
            raise_too_deep();
            return nullptr;
        }
        // The object is made with the given type, so a subclass of Fragment keeps its own type.
        return binding::new_object(type, core::make_fragment(children.span(), children.depth()));
    });
}

PyObject* fragment_html(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        auto* f = as_object<core::FragmentPtr>(self);
        binding::SharedGuard guard(f->flag);
        if (!guard) return binding::raise_already_mutably_borrowed(f->flag, self);
        return binding::render_str(
            [&](core::Writer& out) {
                // Only the children are written; a fragment has no wrapper tag of its own.
                core::render_children_into(f->value->children(), out);
                return true;
            },
            core::measure_children(f->value->children()));
    });
}

PyMethodDef fragment_methods[] = {
    {"__html__", fragment_html, METH_NOARGS, "__html__($self)\n--\n\n"},
    {"_repr_html_", fragment_html, METH_NOARGS, "_repr_html_($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Raw

inline constexpr char kRawName[] = "Raw";

// Returns the stored text as a str, unchanged and unescaped, under a read guard.
PyObject* raw_html(PyObject* self, PyObject*) {
    auto* r = as_object<std::string>(self);
    binding::SharedGuard guard(r->flag);
    if (!guard) return binding::raise_already_mutably_borrowed(r->flag, self);
    return binding::new_str(r->value);
}

PyMethodDef raw_methods[] = {
    {"__html__", raw_html, METH_NOARGS, "__html__($self)\n--\n\n"},
    {"_repr_html_", raw_html, METH_NOARGS, "_repr_html_($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// HxSwap

int hxswap_populate(PyTypeObject* type) {
    // Each constant's value is its own name, e.g. HxSwap.outerHTML == "outerHTML".
    static const char* const names[] = {"innerHTML", "outerHTML", "beforebegin", "afterbegin",
                                        "beforeend", "afterend",  "delete",      "none"};
    for (const char* name : names) {
        Ref value = Ref::steal(PyUnicode_FromString(name));
        if (!value || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, value.get()) < 0)
            return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Custom

PyObject* custom(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // tag may be passed positionally or by keyword; every further positional argument is a child.
    static const char* const params[] = {"tag"};
    static const binding::ArgSpec spec{"Custom", nullptr, params, 1, 1, true};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind(spec, args, nargs, kwnames, bound)) return nullptr;
        std::string_view tag;
        // A tag that is not text fails here, before any child is converted.
        if (!binding::text_arg(bound.slots[0], "tag", tag)) return nullptr;
        core::ChildrenBuilder children;
        if (!collect_children(bound.rest, bound.nrest, children)) return nullptr;
        // Custom tags are passed as non-void, and the depth check happens inside new_element.
        return new_element(core::Tag{tag, false}, false, children);
    });
}

// METH_STATIC lets the same definition sit on a class as well as in the module.
PyMethodDef custom_def = {
    "Custom", binding::fastcall(custom),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "Custom(tag, *args)\n--\n\nCreate an element with an arbitrary tag name"};

}  // namespace

// Objects are sizeof(PyElement) and release their shared element through dealloc.
binding::ClassDef element_class{
    "builtins.Element",
    "Wrap a core `Element` for Python exposure with chainable attribute setters",
    element_methods.data(), nullptr, sizeof(PyElement), binding::dealloc<ElementHandle>};

binding::ClassDef fragment_class{
    "builtins.Fragment", "Fragment(*args)\n--\n\nRender children without a wrapper element",
    fragment_methods, fragment_new, sizeof(PyFragment), binding::dealloc<core::FragmentPtr>};

// Construction goes through new_text_object, which stores the single text argument as a
// std::string.
binding::ClassDef raw_class{"builtins.Raw", "Raw(text)\n--\n\nInject unescaped HTML verbatim",
                            raw_methods, binding::new_text_object<std::string, kRawName>,
                            sizeof(PyRaw), binding::dealloc<std::string>};

// There is no constructor; the constants are added by hxswap_populate when the class is
// registered.
binding::ClassDef hxswap_class{"builtins.HxSwap", "HTMX swap strategy constants", nullptr,
                               nullptr, 0, nullptr, hxswap_populate};

// Returns -1 at the first failing step, leaving later names unregistered.
int overrides::register_(binding::Registrar& reg) {
    if (reg.name(protocol_name) < 0) return -1;
    for (binding::ClassDef* def : {&element_class, &fragment_class, &raw_class, &hxswap_class})
        if (reg.add_class(*def) < 0) return -1;
    return reg.add_function(custom_def);
}

}  // namespace wevra
