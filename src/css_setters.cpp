// The method tables of InlineStyle, Rule and Frame: one setter per row of
// the CSS property table, in the table's (byte) order, then `prop`.
//
// The 2,223 setters are expanded from the one table at build time.  Each is
// its own function so that it has its own method-table entry, but all of
// them are one-line forwarders to a single shared body that is given the
// row; the row's CSS name is computed at compile time, so no call converts
// a name.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "binding/function.hpp"
#include "css_builders.hpp"

namespace wevra {
namespace {

// ---------------------------------------------------------------------------
// The property table

struct Row {
    const char* name;  // the method name
    const char* doc;   // "<name>($self, v)\n--\n\n"
};

constexpr Row kRows[] = {
#define WEVRA_CSS_PROPERTY(name) {name, name "($self, v)\n--\n\n"},
#include "tables/css_properties.def"
#undef WEVRA_CSS_PROPERTY
};
constexpr std::size_t kCount = std::size(kRows);

constexpr std::size_t css_size(std::string_view method) {
    return method.size() - (method.ends_with('_') ? 1 : 0);
}

// All CSS names, back to back; name i spans [start[i], start[i + 1]).
// The CSS name is the method name with one trailing underscore dropped and
// every other underscore turned into a hyphen ("continue_" -> "continue").
constexpr std::size_t kCssBytes = [] {
    std::size_t n = 0;
    for (const Row& row : kRows) n += css_size(row.name);
    return n;
}();

static_assert(kCssBytes <= UINT16_MAX, "the offsets of the CSS names fit in 16 bits");

struct CssNames {
    std::array<char, kCssBytes> text{};
    std::array<std::uint16_t, kCount + 1> start{};
};

constexpr CssNames kCss = [] {
    CssNames names;
    std::size_t at = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
        names.start[i] = static_cast<std::uint16_t>(at);
        std::string_view method = kRows[i].name;
        for (std::size_t j = 0; j < css_size(method); ++j)
            names.text[at++] = method[j] == '_' ? '-' : method[j];
    }
    names.start[kCount] = static_cast<std::uint16_t>(at);
    return names;
}();

constexpr std::string_view css_name(std::size_t row) {
    return {kCss.text.data() + kCss.start[row],
            static_cast<std::size_t>(kCss.start[row + 1] - kCss.start[row])};
}

// The table must be what the method tables promise: method names of
// lower-case letters and underscores in strictly ascending byte order.
// With that, distinct method names give distinct CSS names unless one is
// another with a trailing underscore, and that pair would sort adjacent.
constexpr bool table_is_sound() {
    for (std::size_t i = 0; i < kCount; ++i) {
        std::string_view name = kRows[i].name;
        if (name.empty() || name.size() > 39) return false;
        for (char c : name)
            if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
        if (i == 0) continue;
        std::string_view prev = kRows[i - 1].name;
        if (!(prev < name)) return false;
        if (name.ends_with('_') && name.substr(0, name.size() - 1) == prev) return false;
    }
    return true;
}

static_assert(kCount == 741, "the CSS property table has 741 rows");
static_assert(table_is_sound(), "the CSS property table is out of order or malformed");
static_assert(css_name(0) == "accent-color" && css_name(kCount - 1) == "zoom");

// ---------------------------------------------------------------------------
// The shared bodies

// Which setter is running: the builder class and the row of the table.
// Small enough to travel in one register, so each setter is a single jump.
struct Entry {
    Builder builder;
    std::uint16_t row;
};

// Every setter and prop: exclusive access to the builder's properties for
// the whole call, the arguments converted, then `body`.
template <class Body>
PyObject* set_on_builder(Builder b, const binding::ArgSpec& spec, PyObject* self,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body body) {
    BuilderParts parts = builder_parts(b, self);
    return binding::change(spec, self, parts.flag, parts.properties, args, nargs, kwnames, body);
}

// The body of every setter: sets the row's CSS name to the one argument `v`.
PyObject* set_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Entry entry) {
    static const char* const params[] = {"v"};
    const std::size_t row = entry.row;
    const binding::ArgSpec spec{kRows[row].name, builder_name(entry.builder), params, 1, 1, false};
    return set_on_builder(entry.builder, spec, self, args, nargs, kwnames,
                          [&](core::PropertyMap& properties, std::string_view value) {
                              core::set_property(properties, css_name(row), value);
                          });
}

// prop(name, value): sets `name`, exactly as given, to `value`.
PyObject* prop(Builder b, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
    static const char* const params[] = {"name", "value"};
    const binding::ArgSpec spec{"prop", builder_name(b), params, 2, 2, false};
    return set_on_builder(b, spec, self, args, nargs, kwnames,
                          [](core::PropertyMap& properties, std::string_view name,
                             std::string_view value) { core::set_property(properties, name, value); });
}

// ---------------------------------------------------------------------------
// The entries

template <Builder B, std::size_t Row>
PyObject* setter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return set_row(self, args, nargs, kwnames, Entry{B, Row});
}

template <Builder B>
PyObject* prop_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return prop(B, self, args, nargs, kwnames);
}

using AnyFunction = void (*)();

// The table is a plain aggregate of address constants, so it is laid out
// at link time: loading the module runs no code to fill it.
template <Builder B, class Rows>
struct Methods;

template <Builder B, std::size_t... Row>
struct Methods<B, std::index_sequence<Row...>> {
    static inline PyMethodDef table[] = {
        {kRows[Row].name,
         reinterpret_cast<PyCFunction>(reinterpret_cast<AnyFunction>(setter<B, Row>)), binding::kFastcall,
         kRows[Row].doc}...,
        {"prop", reinterpret_cast<PyCFunction>(reinterpret_cast<AnyFunction>(prop_method<B>)),
         binding::kFastcall, "prop($self, name, value)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
};

template <Builder B>
PyMethodDef* methods() {
    return Methods<B, std::make_index_sequence<kCount>>::table;
}

}  // namespace

PyMethodDef* builder_methods(Builder b) {
    switch (b) {
        case Builder::InlineStyle: return methods<Builder::InlineStyle>();
        case Builder::Rule: return methods<Builder::Rule>();
        case Builder::Frame: break;
    }
    return methods<Builder::Frame>();
}

}  // namespace wevra
