// Module entry: the multi-phase definition of wevra._core and the one
// fixed order in which every class and function is registered.
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/ref.hpp"
#include "binding/type.hpp"
#include "children.hpp"
#include "core/alloc.hpp"
#include "css_builders.hpp"
#include "element.hpp"
#include "factories.hpp"
#include "fragment.hpp"
#include "hxswap.hpp"
#include "keywords.hpp"
#include "raw.hpp"
#include "render.hpp"
#include "script.hpp"
#include "style_sheet.hpp"

namespace wevra {
namespace {

// Every class, function and process-wide name of the module, in the order
// the names are added to it and to its __all__.
int register_all(binding::Registry& reg) {
    if (reg.add_all(protocol_name, element_class, fragment_class, raw_class, hxswap_class,
                    custom_def) < 0)
        return -1;
    for (PyMethodDef& factory : element_factories())
        if (reg.add(factory) < 0) return -1;
    if (reg.add_all(style_class, media_class, keyframes_class, raw_css_class, rule_class,
                    inline_style_class, frame_class, script_class, on_class, event_handler_class,
                    raw_js_class) < 0)
        return -1;
    for (binding::ClassDef& keywords : keyword_classes())
        if (reg.add(keywords) < 0) return -1;
    return reg.add(render_def);
}

// How long freed memory is kept unused, in milliseconds, from the
// environment: decimal digits only, from 1 to an hour; 0 for any other
// text.  The value never passes the bound by more than a digit, so it
// cannot overflow.
constexpr std::int32_t kMaxSpanMs = 3'600'000;
std::int32_t span_ms(const char* text) {
    std::int32_t ms = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return 0;
        ms = ms * 10 + (*text - '0');
        if (ms > kMaxSpanMs) return 0;
    }
    return ms;
}

// How long freed memory is kept unused can be set through the environment
// (tests shorten it, to see it go back without waiting seconds).  It is
// read once: by the first execution that gets past it; an empty value
// counts as unset, and any other value that is not a span is refused with
// ValueError.
int prepare_memory() {
    static std::optional<core::KeptClock::duration> span;  // under the module's lock
    if (!span) {
        const char* text = std::getenv("WEVRA_KEPT_SPAN_MS");
        if (!text || !*text) {
            span = core::kDefaultSpan;
        } else if (const std::int32_t ms = span_ms(text)) {
            span = std::chrono::milliseconds(ms);
        } else {
            binding::Ref value = binding::Ref::steal(PyUnicode_DecodeFSDefault(text));
            if (value)
                PyErr_Format(PyExc_ValueError,
                             "WEVRA_KEPT_SPAN_MS must be an integer from 1 to %d (milliseconds), "
                             "not %R",
                             int(kMaxSpanMs), value.get());
            return -1;
        }
    }
    core::set_kept_span(*span);
    return 0;
}

int module_exec(PyObject* module) {
    if (!module) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return -1;
    }
    if (!PyModule_Check(module)) {
        binding::raise_wrong_type(module, "module");
        return -1;
    }
    return binding::guarded(
        [&] { return binding::exec_module(module, register_all, prepare_memory); });
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    return binding::traverse_module(module, visit, arg);
}
int module_clear(PyObject* module) {
    binding::clear_module(module, register_all);
    return 0;
}
void module_free(void* module) { binding::clear_module(static_cast<PyObject*>(module), register_all); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Top-level module definition of wevra, made with its own Python binding facility.",
    binding::kModuleStateSize,
    nullptr,
    slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace
}  // namespace wevra

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&wevra::definition); }
