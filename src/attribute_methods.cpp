#include "attribute_methods.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "binding/function.hpp"
#include "core/css.hpp"
#include "core/decimal.hpp"
#include "core/script.hpp"
#include "core/writer.hpp"
#include "css_builders.hpp"
#include "element.hpp"
#include "script.hpp"

namespace wevra {
namespace {

using binding::Args;
using binding::Flag;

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
    std::string_view doc;        // after the text signature
    Params params;
};

#define WEVRA_ATTRIBUTE(method, attribute, family, doc, ...) \
    {method, attribute, Family::family, doc, params(__VA_ARGS__)},
constexpr Row kElementRows[] = {
#include "tables/element_attributes.def"
};
#define WEVRA_ATTRIBUTE(method, attribute, family, doc, ...) \
    {method, attribute, Family::family, doc, params(__VA_ARGS__)},
constexpr Row kScriptRows[] = {
#include "tables/script_attributes.def"
};
static_assert(std::size(kElementRows) == 69 && std::size(kScriptRows) == 6);

// The two classes with attribute methods: their rows, and where their
// objects keep the attributes.
struct ElementRows {
    using Value = ElementHandle;
    static constexpr const char* kName = "Element";
    static constexpr const Row* kRows = kElementRows;
    // A shared element is copied before it changes (core/element.hpp).
    static core::ElementAttrs attrs(ElementHandle& e) { return core::ElementAttrs(e); }
};
struct ScriptRows {
    using Value = core::ScriptBlock;
    static constexpr const char* kName = "Script";
    static constexpr const Row* kRows = kScriptRows;
    static core::AttrMap& attrs(core::ScriptBlock& s) { return s.attrs; }
};

constexpr bool optional_flag(Family f) { return f == Family::flag || f == Family::true_false; }

constexpr binding::ArgSpec arg_spec(const Row& r, const char* cls) {
    if (r.family == Family::cls) return {r.method, cls, nullptr, 0, 0, true};
    int required = optional_flag(r.family) ? 0 : r.params.count;
    return {r.method, cls, r.params.names, r.params.count, required, false};
}

// Writes the text signature ("hidden($self, value=True)\n--\n\n") and the
// row's docstring, and returns the length; `out` may be null.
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
    put(r.doc);
    return n;
}

template <class C, std::size_t I>
constexpr auto make_doc() {
    std::array<char, write_doc(C::kRows[I], nullptr) + 1> doc{};
    write_doc(C::kRows[I], doc.data());
    return doc;
}

template <class C, std::size_t I>
constexpr auto kDoc = make_doc<C, I>();

template <class C, std::size_t I>
constexpr binding::ArgSpec kSpec = arg_spec(C::kRows[I], C::kName);

// The text a `style` value gives the attribute: a str as it is, or the
// declarations of an InlineStyle.  A str that UTF-8 cannot encode is
// neither.
bool style_text(PyObject* value, std::string_view& text, core::WrittenText& made) {
    if (PyUnicode_Check(value)) {
        if (binding::to_text(value, text)) return true;
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
        PyErr_Clear();
    } else if (binding::Shared<core::PropertyMap> style{value, inline_style_class}) {
        made = core::write_text([&](core::Writer& out) { core::write_declarations(*style, out); });
        text = made;
        return true;
    } else if (style.refused()) {
        style.raise_refused();
        return false;
    }
    PyErr_SetString(PyExc_TypeError, "style() expects a str or InlineStyle");
    return false;
}

// The attribute methods of class C and family F: the family's body, run by
// the facility with exclusive access to the object and its arguments
// converted, so a failing call leaves the attributes as they were.
template <class C, Family F>
PyObject* set(const Row& row, const binding::ArgSpec& spec, PyObject* self, PyObject* const* args,
              Py_ssize_t nargs, PyObject* kwnames) {
    using Value = typename C::Value;
    auto change = [&](auto body) { return binding::change(spec, self, args, nargs, kwnames, body); };
    const std::string_view attribute = row.attribute;
    switch (F) {
        case Family::text:
            return change([&](Value& v, std::string_view text) {
                C::attrs(v).set_text(attribute, text);
            });
        case Family::flag:
            return change([&](Value& v, Flag on) { C::attrs(v).set_flag(attribute, on.value); });
        case Family::true_false:
            return change([&](Value& v, Flag on) {
                C::attrs(v).set_text(attribute, on.value ? "true" : "false");
            });
        case Family::int32:
            return change([&](Value& v, std::int32_t n) {
                char digits[20];
                C::attrs(v).set_text(attribute, {digits, core::write_decimal(n, digits)});
            });
        case Family::prefixed:  // data, aria, hx_on: the prefix, then the name
            return change([&](Value& v, std::string_view name, std::string_view text) {
                auto fill = [&](char* full) {
                    std::memcpy(full, attribute.data(), attribute.size());
                    std::memcpy(full + attribute.size(), name.data(), name.size());
                };
                const std::size_t n = attribute.size() + name.size();
                char local[64];  // most names fit
                if (n <= sizeof local) {
                    fill(local);
                    C::attrs(v).set_text({local, n}, text);
                } else {
                    C::attrs(v).set_text(core::Text(n, fill), text);
                }
            });
        case Family::attr:
            return change([&](Value& v, std::string_view name, std::string_view text) {
                C::attrs(v).set_text(name, text);
            });
        case Family::cls:
            // The classes are all converted before any is appended, and
            // appended as one text: appending "a" and then "b" leaves what
            // appending "a b" does.
            return change([&](Value& v, Args classes) {
                std::string_view first;
                std::string joined;
                for (PyObject* item : classes) {
                    std::string_view cls;
                    if (!binding::text_arg(item, row.params.names[0], cls)) return false;
                    if (cls.empty()) continue;
                    if (first.empty()) {
                        first = cls;
                        continue;
                    }
                    if (joined.empty()) joined = first;
                    joined.append(1, ' ').append(cls);
                }
                C::attrs(v).append_class(joined.empty() ? first : std::string_view(joined));
                return true;
            });
        case Family::style:
            return change([&](Value& v, PyObject* value) {
                std::string_view text;
                core::WrittenText made;
                if (!style_text(value, text, made)) return false;
                C::attrs(v).set_text(attribute, text);
                return true;
            });
    }
    return nullptr;
}

template <class C, std::size_t I>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return set<C, C::kRows[I].family>(C::kRows[I], kSpec<C, I>, self, args, nargs, kwnames);
}

template <class C, std::size_t N, std::size_t... I>
std::array<PyMethodDef, N> make_table(std::index_sequence<I...>) {
    return {PyMethodDef{C::kRows[I].method, binding::fastcall(method<C, I>), binding::kFastcall,
                        kDoc<C, I>.data()}...};
}

}  // namespace

std::array<PyMethodDef, kElementAttributeCount> element_attribute_methods() {
    return make_table<ElementRows, kElementAttributeCount>(
        std::make_index_sequence<kElementAttributeCount>{});
}

std::array<PyMethodDef, kScriptAttributeCount> script_attribute_methods() {
    return make_table<ScriptRows, kScriptAttributeCount>(
        std::make_index_sequence<kScriptAttributeCount>{});
}

}  // namespace wevra
