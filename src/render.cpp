#include "render.hpp"

#include <string>

#include "../core/render.hpp"
#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/output.hpp"
#include "binding/ref.hpp"
#include "css.hpp"
#include "overrides.hpp"
#include "script.hpp"

namespace wevra {
namespace {

using binding::as_object;
using binding::Ref;

// The HTML of `obj`, or nullptr with the exception set.
PyObject* render_object(PyObject* obj) {
    // Each protocol result is rendered in turn; the loop bounds how many
    // objects may hand rendering on to another.
    Ref holder;
    for (unsigned depth = 0;; ++depth) {
        if (binding::is_instance(obj, element_class)) {
            auto* e = as_object<ElementHandle>(obj);
            binding::SharedGuard guard(e->flag);
            if (guard) {
                const core::ElementNode& node = *e->value;
                return binding::render_str(
                    [&](core::Writer& out) {
                        core::render_element_into(node, out);
                        return true;
                    },
                    core::measure_element(node));
            }
        } else if (binding::is_instance(obj, fragment_class)) {
            auto* f = as_object<core::FragmentPtr>(obj);
            binding::SharedGuard guard(f->flag);
            if (guard) {
                auto children = f->value->children();
                return binding::render_str(
                    [&](core::Writer& out) {
                        core::render_children_into(children, out);
                        return true;
                    },
                    core::measure_children(children));
            }
        } else {
            std::string block;
            if (css::style_html(obj, block) || script::script_html(obj, block))
                return binding::new_str(block);
        }
        Ref result = Ref::steal(call_render_protocol(obj));
        if (!result) {
            if (PyErr_Occurred()) return nullptr;
            Ref name = binding::type_name(obj);
            if (name) PyErr_Format(PyExc_TypeError, "Cannot render %U", name.get());
            return nullptr;
        }
        if (depth >= core::kMaxDepth) {
            raise_too_deep();
            return nullptr;
        }
        holder = std::move(result);
        obj = holder.get();
    }
}

PyObject* render(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"obj"};
    static const binding::ArgSpec spec{"render", nullptr, params, 1, 1, false};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind(spec, args, nargs, kwnames, bound)) return nullptr;
        return render_object(bound.slots[0]);
    });
}

}  // namespace

PyMethodDef render_def = {
    "render", binding::fastcall(render),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "render(obj)\n--\n\nRender a Python object (i.e. `Element`, `Fragment`, `Style`, `Script`, or "
    "any object with\n`__wevra_render__`) to an HTML string"};

}  // namespace wevra
