#include "script.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "../core/render.hpp"
#include "../core/script.hpp"
#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/object.hpp"
#include "binding/text_object.hpp"
#include "binding/type.hpp"

namespace wevra::script {
namespace {

using binding::as_object;

// A script block: its items are fixed at construction; only the attributes
// of the <script> start tag change afterwards.
struct ScriptValue {
    core::ScriptItems items;
    core::AttrMap attrs;
};

using PyScript = binding::Object<ScriptValue>;
using PyEventHandler = binding::Object<core::EventHandler>;
using PyRawJs = binding::Object<std::string>;

extern binding::ClassDef script_class;
extern binding::ClassDef on_class;
extern binding::ClassDef event_handler_class;
extern binding::ClassDef raw_js_class;

template <class F>
PyCFunction fastcall(F* f) {
    return binding::fastcall(f);
}

void write_script(const ScriptValue& script, std::string& out) {
    out.append("<script");
    core::render_attrs_into(script.attrs, out);
    out.push_back('>');
    core::render_script_into(script.items, out);
    out.append("</script>");
}

// ---------------------------------------------------------------------------
// Script

PyObject* script_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const binding::ArgSpec spec{"__new__", "Script", nullptr, 0, 0, true};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind_tuple(spec, args, kwargs, bound)) return nullptr;
        ScriptValue value;
        value.items.reserve(static_cast<std::size_t>(bound.nrest));
        for (Py_ssize_t i = 0; i < bound.nrest; ++i) {
            PyObject* arg = bound.rest[i];
            if (binding::is_instance(arg, event_handler_class)) {
                auto* h = as_object<core::EventHandler>(arg);
                binding::SharedGuard guard(h->flag);
                if (guard) {
                    value.items.push_back({h->value});
                    continue;
                }
            } else if (binding::is_instance(arg, raw_js_class)) {
                auto* r = as_object<std::string>(arg);
                binding::SharedGuard guard(r->flag);
                if (guard) {
                    value.items.push_back({core::RawScript{r->value}});
                    continue;
                }
            }
            PyErr_SetString(PyExc_TypeError, "Script() accepts EventHandler or RawJs");
            return nullptr;
        }
        return binding::new_object(type, std::move(value));
    });
}

PyObject* script_html_method(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        auto* s = as_object<ScriptValue>(self);
        binding::SharedGuard guard(s->flag);
        if (!guard) return binding::raise_already_mutably_borrowed(s->flag, self);
        std::string out;
        write_script(s->value, out);
        return binding::new_str(out);
    });
}

// The attribute setters, one row each: text setters take a required str,
// flag setters an optional bool that is true when absent.
constexpr const char* kUrl[] = {"url"};
constexpr const char* kValue[] = {"value"};

struct SetterRow {
    const char* name;
    const char* attr;
    const char* const* param;
    bool flag;
};

constexpr SetterRow kSetters[] = {
    {"src", "src", kUrl, false},
    {"defer", "defer", kValue, true},
    {"async_", "async", kValue, true},
    {"type", "type", kValue, false},
    {"crossorigin", "crossorigin", kValue, false},
    {"integrity", "integrity", kValue, false},
};

template <std::size_t I>
PyObject* setter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr SetterRow row = kSetters[I];
    static constexpr binding::ArgSpec spec{row.name, "Script", row.param, 1, row.flag ? 0 : 1,
                                           false};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind(spec, args, nargs, kwnames, bound)) return nullptr;
        auto* s = as_object<ScriptValue>(self);
        binding::ExclusiveGuard guard(s->flag);
        if (!guard) return binding::raise_already_borrowed(s->flag, self);
        PyObject* arg = bound.slots[0];
        if constexpr (row.flag) {
            bool on = true;
            if (arg && !binding::flag_arg(arg, row.param[0], on)) return nullptr;
            s->value.attrs.set_flag(row.attr, on);
        } else {
            std::string_view text;
            if (!binding::text_arg(arg, row.param[0], text)) return nullptr;
            s->value.attrs.set_text(row.attr, text);
        }
        return Py_NewRef(self);
    });
}

PyMethodDef script_methods[] = {
    {"__html__", script_html_method, METH_NOARGS, "__html__($self)\n--\n\n"},
    {"_repr_html_", script_html_method, METH_NOARGS, "_repr_html_($self)\n--\n\n"},
    {"src", fastcall(setter<0>), METH_FASTCALL | METH_KEYWORDS,
     "src($self, url)\n--\n\nSet the `src` attribute"},
    {"defer", fastcall(setter<1>), METH_FASTCALL | METH_KEYWORDS,
     "defer($self, value=True)\n--\n\nSet the `defer` attribute"},
    {"async_", fastcall(setter<2>), METH_FASTCALL | METH_KEYWORDS,
     "async_($self, value=True)\n--\n\n"
     "Set the `async` attribute (trailing underscore because `async` is a reserved word)"},
    {"type", fastcall(setter<3>), METH_FASTCALL | METH_KEYWORDS,
     "type($self, value)\n--\n\nSet the `type` attribute"},
    {"crossorigin", fastcall(setter<4>), METH_FASTCALL | METH_KEYWORDS,
     "crossorigin($self, value)\n--\n\nSet the `crossorigin` attribute"},
    {"integrity", fastcall(setter<5>), METH_FASTCALL | METH_KEYWORDS,
     "integrity($self, value)\n--\n\nSet the `integrity` attribute for subresource integrity "
     "checks"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// On

PyObject* new_handler(core::EventHandler&& handler) {
    return binding::new_object(event_handler_class.type, std::move(handler));
}

PyObject* on_document_ready(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    static constexpr const char* params[] = {"js"};
    static constexpr binding::ArgSpec spec{"document_ready", "On", params, 1, 1, false};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind(spec, args, nargs, kwnames, bound)) return nullptr;
        std::string_view js;
        if (!binding::text_arg(bound.slots[0], "js", js)) return nullptr;
        return new_handler(core::EventHandler::document_ready(js));
    });
}

PyObject* on_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* params[] = {"name", "selector", "js"};
    static constexpr binding::ArgSpec spec{"event", "On", params, 3, 3, false};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind(spec, args, nargs, kwnames, bound)) return nullptr;
        std::string_view text[3];
        for (int i = 0; i < 3; ++i)
            if (!binding::text_arg(bound.slots[i], params[i], text[i])) return nullptr;
        return new_handler({std::string(text[0]), std::string(text[1]), std::string(text[2])});
    });
}

// The methods for one fixed event each, named after the event.
#define WEVRA_ON_EVENTS(X) \
    X(click) X(submit) X(change) X(input) X(keydown) X(keyup) X(mouseover) X(mouseout) \
    X(focus) X(blur)

constexpr const char* kFixedEvents[] = {
#define WEVRA_NAME(ev) #ev,
    WEVRA_ON_EVENTS(WEVRA_NAME)
#undef WEVRA_NAME
};

constexpr const char* kSelectorJs[] = {"selector", "js"};

template <std::size_t I>
PyObject* on_fixed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr binding::ArgSpec spec{kFixedEvents[I], "On", kSelectorJs, 2, 2, false};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind(spec, args, nargs, kwnames, bound)) return nullptr;
        std::string_view selector, js;
        if (!binding::text_arg(bound.slots[0], "selector", selector) ||
            !binding::text_arg(bound.slots[1], "js", js))
            return nullptr;
        return new_handler({kFixedEvents[I], std::string(selector), std::string(js)});
    });
}

constexpr int kOnStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I) + 3> make_on_methods(std::index_sequence<I...>) {
    static constexpr const char* docs[] = {
#define WEVRA_DOC(ev) #ev "(selector, js)\n--\n\nFire JS on `" #ev "` events matching `selector`",
        WEVRA_ON_EVENTS(WEVRA_DOC)
#undef WEVRA_DOC
    };
    return {{
        {"document_ready", fastcall(on_document_ready), kOnStatic,
         "document_ready(js)\n--\n\nFire JS when the document is ready (`DOMContentLoaded`)"},
        {kFixedEvents[I], fastcall(on_fixed<I>), kOnStatic, docs[I]}...,
        {"event", fastcall(on_event), kOnStatic,
         "event(name, selector, js)\n--\n\nFire JS on any named event matching `selector`"},
        {nullptr, nullptr, 0, nullptr},
    }};
}

auto on_methods = make_on_methods(std::make_index_sequence<std::size(kFixedEvents)>{});

// ---------------------------------------------------------------------------
// RawJs

inline constexpr char kRawJsName[] = "RawJs";

binding::ClassDef script_class{
    "builtins.Script",
    "Script(*args)\n--\n\nTop-level `<script>` container accepting `EventHandler` or `Raw` JS "
    "items",
    script_methods, script_new, sizeof(PyScript), binding::dealloc<ScriptValue>};

binding::ClassDef on_class{"builtins.On",
                           "Factory with static methods for common DOM event handlers",
                           on_methods.data(), nullptr, 0, nullptr};

binding::ClassDef event_handler_class{
    "builtins.EventHandler", "Wrap a core `EventHandler` for Python exposure", nullptr, nullptr,
    sizeof(PyEventHandler), binding::dealloc<core::EventHandler>};

binding::ClassDef raw_js_class{
    "builtins.RawJs", "RawJs(text)\n--\n\nRaw JavaScript text injected verbatim into a `<script>` block",
    nullptr,
    binding::new_text_object<std::string, kRawJsName>,
    sizeof(PyRawJs),
    binding::dealloc<std::string>};

}  // namespace

bool script_html(PyObject* obj, std::string& out) {
    if (!binding::is_instance(obj, script_class)) return false;
    auto* s = as_object<ScriptValue>(obj);
    binding::SharedGuard guard(s->flag);
    if (!guard) return false;
    write_script(s->value, out);
    return true;
}

int register_(binding::Registrar& reg) {
    for (binding::ClassDef* def : {&script_class, &on_class, &event_handler_class, &raw_js_class})
        if (reg.add_class(*def) < 0) return -1;
    return 0;
}

}  // namespace wevra::script
