#include "element_methods.hpp"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "../core/element.hpp"
#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/object.hpp"
#include "css.hpp"
#include "overrides.hpp"

namespace wevra {
namespace {

enum class Family { text, flag, true_false, int32, prefixed, attr, cls, style };

struct Params {
    const char* names[2];
    int count;
};

template <class... P>
constexpr Params params(P... names) {
    return {{names...}, int(sizeof...(names))};
}

struct Row {
    const char* method;
    std::string_view attribute;  // for data, aria and hx_on the prefix; empty for attr
    Family family;
    Params params;
};

constexpr Row kRows[] = {
#define WEVRA_ATTRIBUTE(method, attribute, family, ...) \
    {method, attribute, Family::family, params(__VA_ARGS__)},
#include "../generated/element_attributes.def"
};
static_assert(std::size(kRows) == kAttributeMethodCount);

constexpr bool optional_flag(Family f) { return f == Family::flag || f == Family::true_false; }

constexpr binding::ArgSpec arg_spec(const Row& r) {
    if (r.family == Family::cls) return {r.method, "Element", nullptr, 0, 0, true};
    int required = optional_flag(r.family) ? 0 : r.params.count;
    return {r.method, "Element", r.params.names, r.params.count, required, false};
}

// Writes the docstring, the text signature alone ("hidden($self,
// value=True)\n--\n\n"), and returns its length; `out` may be null.
constexpr std::size_t write_doc(const Row& r, char* out) {
    std::size_t n = 0;
    auto put = [&](std::string_view s) {
        for (char c : s) {
            if (out) out[n] = c;
            ++n;
        }
    };
    put(r.method);
    put("($self");
    for (int i = 0; i < r.params.count; ++i) {
        put(r.family == Family::cls ? ", *" : ", ");
        put(r.params.names[i]);
        if (optional_flag(r.family)) put("=True");
    }
    put(")\n--\n\n");
    return n;
}

template <std::size_t I>
constexpr auto make_doc() {
    std::array<char, write_doc(kRows[I], nullptr) + 1> doc{};
    write_doc(kRows[I], doc.data());
    return doc;
}

template <std::size_t I>
constexpr auto kDoc = make_doc<I>();

// ---------------------------------------------------------------------------
// One body per family.  Each converts all its arguments before it touches
// the element, so a failing call leaves the element as it was.

using binding::Bound;
using core::AttrMap;

bool set_text(const Row& r, const Bound& b, AttrMap& e) {
    std::string_view value;
    if (!binding::text_arg(b.slots[0], r.params.names[0], value)) return false;
    e.set_text(r.attribute, value);
    return true;
}

// An optional flag counts as true when it is not given.
bool optional_flag_arg(const Row& r, const Bound& b, bool& out) {
    out = true;
    return !b.slots[0] || binding::flag_arg(b.slots[0], r.params.names[0], out);
}

bool set_flag(const Row& r, const Bound& b, AttrMap& e) {
    bool value;
    if (!optional_flag_arg(r, b, value)) return false;
    e.set_flag(r.attribute, value);
    return true;
}

bool set_true_false(const Row& r, const Bound& b, AttrMap& e) {
    bool value;
    if (!optional_flag_arg(r, b, value)) return false;
    e.set_text(r.attribute, value ? "true" : "false");
    return true;
}

bool set_int32(const Row& r, const Bound& b, AttrMap& e) {
    std::int32_t value;
    if (!binding::int32_arg(b.slots[0], r.params.names[0], value)) return false;
    char digits[11];  // "-2147483648"
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    e.set_text(r.attribute, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    return true;
}

// data, aria and hx_on write their prefix and then the first argument; attr
// (whose prefix is empty) the first argument alone.
bool set_named(const Row& r, const Bound& b, AttrMap& e) {
    std::string_view name, value;
    if (!binding::text_arg(b.slots[0], r.params.names[0], name) ||
        !binding::text_arg(b.slots[1], r.params.names[1], value))
        return false;
    if (r.attribute.empty()) {
        e.set_text(name, value);
        return true;
    }
    core::Text full;
    full.reserve(r.attribute.size() + name.size());
    full.append(r.attribute).append(name);
    e.set_text(full, value);
    return true;
}

// The classes are all converted before any is appended, and appended as one
// text: appending "a" and then "b" leaves what appending "a b" does.
bool append_classes(const Row& r, const Bound& b, AttrMap& e) {
    std::string_view first;
    std::string joined;
    for (Py_ssize_t i = 0; i < b.nrest; ++i) {
        std::string_view cls;
        if (!binding::text_arg(b.rest[i], r.params.names[0], cls)) return false;
        if (cls.empty()) continue;
        if (first.empty()) {
            first = cls;
            continue;
        }
        if (joined.empty()) joined = first;
        joined.append(1, ' ').append(cls);
    }
    e.append_class(joined.empty() ? first : std::string_view(joined));
    return true;
}

// A str as it is, or the text of an InlineStyle.  A str that UTF-8 cannot
// encode is neither.
bool set_style(const Row& r, const Bound& b, AttrMap& e) {
    PyObject* value = b.slots[0];
    if (PyUnicode_Check(value)) {
        std::string_view text;
        if (binding::to_text(value, text)) {
            e.set_text(r.attribute, text);
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
        PyErr_Clear();
    } else {
        std::string text;
        int found = css::inline_style_text(value, text);
        if (found < 0) return false;
        if (found > 0) {
            e.set_text(r.attribute, text);
            return true;
        }
    }
    PyErr_SetString(PyExc_TypeError, "style() expects a str or InlineStyle");
    return false;
}

bool change(const Row& r, const Bound& b, AttrMap& e) {
    switch (r.family) {
        case Family::text: return set_text(r, b, e);
        case Family::flag: return set_flag(r, b, e);
        case Family::true_false: return set_true_false(r, b, e);
        case Family::int32: return set_int32(r, b, e);
        case Family::prefixed:
        case Family::attr: return set_named(r, b, e);
        case Family::cls: return append_classes(r, b, e);
        case Family::style: return set_style(r, b, e);
    }
    return false;
}

// Every method: bind, take the element for writing, convert and change,
// return the element.
PyObject* call(const Row& row, const binding::ArgSpec& spec, PyObject* self,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        Bound bound;
        if (!binding::bind(spec, args, nargs, kwnames, bound)) return nullptr;
        auto* e = binding::as_object<ElementHandle>(self);
        binding::ExclusiveGuard guard(e->flag);
        if (!guard) return binding::raise_already_borrowed(e->flag, self);
        if (!change(row, bound, core::unshared(e->value).attrs())) return nullptr;
        return Py_NewRef(self);
    });
}

template <std::size_t I>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr binding::ArgSpec spec = arg_spec(kRows[I]);
    return call(kRows[I], spec, self, args, nargs, kwnames);
}

template <std::size_t... I>
ElementMethodTable make_table(const PyMethodDef& html, const PyMethodDef& repr_html,
                              std::index_sequence<I...>) {
    return {html, repr_html,
            PyMethodDef{kRows[I].method,
                        binding::fastcall(method<I>),
                        METH_FASTCALL | METH_KEYWORDS, kDoc<I>.data()}...,
            PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

}  // namespace

ElementMethodTable element_method_table(const PyMethodDef& html, const PyMethodDef& repr_html) {
    return make_table(html, repr_html, std::make_index_sequence<kAttributeMethodCount>{});
}

}  // namespace wevra
