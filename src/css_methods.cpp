// The method tables of InlineStyle, Rule and Frame.
#include <string_view>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "css_builders.hpp"

namespace wevra::css {
namespace {

// prop(name, value): sets `name`, exactly as given, to `value`.
PyObject* prop(Builder b, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
    // Parameter names used for keyword binding and in argument errors.
    static const char* const params[] = {"name", "value"};
    // Built on each call rather than made static, because builder_name(b) depends on the runtime
    // kind; both parameters are required.
    const binding::ArgSpec spec{"prop", builder_name(b), params, 2, 2, false};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind(spec, args, nargs, kwnames, bound)) return nullptr;
        BuilderParts parts = builder_parts(b, self);
        // Exclusive access is held until the lambda returns; if the builder is already borrowed,
        // the call raises and nothing changes.
        binding::ExclusiveGuard guard(parts.flag);
        if (!guard) return binding::raise_already_borrowed();
        // Both texts are converted before set_property runs, so a bad `value` leaves the map
        // untouched.
        std::string_view name, value;
        if (!binding::text_arg(bound.slots[0], "name", name) ||
            !binding::text_arg(bound.slots[1], "value", value))
            return nullptr;
        // `name` is used exactly as given, with no underscore-to-hyphen rewriting.
        core::set_property(parts.properties, name, value);
        // Returns self with a new reference so calls chain, as in s.prop("a", "1").prop("b", "2").
        return Py_NewRef(self);
    });
}

// Fixing the kind at compile time gives each class's table its own plain function with the
// fastcall signature.
template <Builder B>
PyObject* prop_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return prop(B, self, args, nargs, kwnames);
}

template <class F>
PyCFunction as_cfunction(F* f) {
    // Cast through void(*)() into PyCFunction; CPython calls it with the fastcall-with-keywords
    // signature that the table's flags declare.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// One table per kind: `prop`, then the end marker.
template <Builder B>
PyMethodDef methods[] = {
    {"prop", as_cfunction(prop_method<B>), METH_FASTCALL | METH_KEYWORDS,
     "prop($self, name, value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Frame falls through to the return after the switch, so every path returns a table.
PyMethodDef* builder_methods(Builder b) {
    switch (b) {
        case Builder::InlineStyle: return methods<Builder::InlineStyle>;
        case Builder::Rule: return methods<Builder::Rule>;
        case Builder::Frame: break;
    }
    return methods<Builder::Frame>;
}

}  // namespace wevra::css
