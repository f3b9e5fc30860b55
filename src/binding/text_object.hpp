// The constructor shared by the classes whose instances own one text given
// as `text` (Raw, RawCss, RawJs).
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "object.hpp"

namespace wevra::binding {

// tp_new: binds `text` (a str), makes the instance's value T from it.  `Cls`
// names the class in argument errors ("Raw.__new__()").
template <class T, const char* Cls>
PyObject* new_text_object(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const params[] = {"text"};
    static const ArgSpec spec{"__new__", Cls, params, 1, 1, false};
    return guarded([&]() -> PyObject* {
        Bound bound;
        if (!bind_tuple(spec, args, kwargs, bound)) return nullptr;
        std::string_view text;
        if (!text_arg(bound.slots[0], "text", text)) return nullptr;
        return new_object(type, T{std::string(text)});
    });
}

}  // namespace wevra::binding
