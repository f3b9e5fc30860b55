// Functions and methods: one prologue for every callable of the module.
//
// A callable is an argument description (args.hpp) and a typed body.  The
// prologue binds the arguments by the description, converts each to the
// type of the body's parameter in turn, runs the body, and keeps C++
// exceptions from the interpreter (errors.hpp).  The entry points that the
// interpreter calls are generated from the two:
//
//   constexpr const char* kTag[] = {"tag"};
//   constexpr ArgSpec kCustom{"Custom", nullptr, kTag, 1, 1, true};
//   PyObject* custom(std::string_view tag, Args children);
//   PyMethodDef custom_def = function_def<kCustom, custom>("Custom(tag, *args)\n--\n\n...");
//
// A module function or a static method (function_def) gets no `self`: it
// reads the process-wide classes and names as they are when it needs them,
// which through a module object kept past its owner (type.hpp) are the
// current owner's, or unset; whatever reads one refuses it unset.  A
// constructor refuses the call when its class's owner is not the current
// one.
//
// A body's parameters, after the object's value for a method, take in order
// the named parameters of the description and then its gathered rest:
//   std::string_view  a str (or a subclass) as UTF-8, valid for the call
//   std::int32_t      an integer in the 32-bit signed range
//   Flag              True, False or a NumPy boolean; true when not given
//   PyObject*         the object as given (borrowed; nullptr when not given)
//   Args              the gathered positional arguments
// A conversion that fails reports the argument by name and ends the call
// before the body runs.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "args.hpp"
#include "borrow.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "object.hpp"

namespace wevra::binding {

struct Flag {
    bool value = true;
};

struct Args {
    PyObject* const* items = nullptr;
    Py_ssize_t size = 0;

    PyObject* const* begin() const { return items; }
    PyObject* const* end() const { return items + size; }
};

namespace detail {

inline bool convert(PyObject* v, const char* param, std::string_view& out) {
    return text_arg(v, param, out);
}
inline bool convert(PyObject* v, const char* param, std::int32_t& out) {
    return int32_arg(v, param, out);
}
inline bool convert(PyObject* v, const char* param, Flag& out) {
    return !v || flag_arg(v, param, out.value);
}
inline bool convert(PyObject* v, const char*, PyObject*& out) {
    out = v;
    return true;
}

// The parameter types of a function or of a lambda, without the first
// `Lead` (the object's value of a method).
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... P>
struct Signature<R (*)(P...)> {
    using Params = std::tuple<std::remove_cvref_t<P>...>;
};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...) const> : Signature<R (*)(P...)> {};

template <std::size_t Lead, class Tuple, class = std::make_index_sequence<std::tuple_size_v<Tuple> - Lead>>
struct Tail;
template <std::size_t Lead, class Tuple, std::size_t... I>
struct Tail<Lead, Tuple, std::index_sequence<I...>> {
    using type = std::tuple<std::tuple_element_t<Lead + I, Tuple>...>;
};

// The converted arguments of one call of `Body`.
template <std::size_t Lead, class Body>
class Converted {
public:
    using Values = typename Tail<Lead, typename Signature<Body>::Params>::type;

    bool from(const ArgSpec& spec, const Bound& bound) {
        return from(spec, bound, std::make_index_sequence<std::tuple_size_v<Values>>{});
    }
    template <class... L>
    decltype(auto) call(Body& body, L&... lead) {
        return std::apply([&](auto&... v) -> decltype(auto) { return body(lead..., v...); }, values_);
    }

private:
    template <std::size_t... I>
    bool from(const ArgSpec& spec, const Bound& bound, std::index_sequence<I...>) {
        return (one<I>(spec, bound, std::get<I>(values_)) && ...);
    }
    template <std::size_t I, class T>
    static bool one(const ArgSpec& spec, const Bound& bound, T& out) {
        if constexpr (std::is_same_v<T, Args>) {
            static_assert(I + 1 == std::tuple_size_v<Values>, "Args comes last");
            out = Args{bound.rest, bound.nrest};
            return true;
        } else {
            return convert(bound.slots[I], spec.params[I], out);
        }
    }

    Values values_{};
};

template <class Body>
using Value = std::remove_cvref_t<std::tuple_element_t<0, typename Signature<Body>::Params>>;

}  // namespace detail

// ---------------------------------------------------------------------------
// The prologues

// A module function or static method: body(P...) -> new reference.
template <class Body>
PyObject* call(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               Body body) {
    return guarded([&]() -> PyObject* {
        Bound bound;
        if (!bind(spec, args, nargs, kwnames, bound)) return nullptr;
        detail::Converted<0, Body> values;
        if (!values.from(spec, bound)) return nullptr;
        return values.call(body);
    });
}

// A constructor: body(P...) -> std::optional<T> (empty with the exception
// set); the new object of `type` owns the T.
template <class Body>
PyObject* construct(const ArgSpec& spec, PyTypeObject* type, PyObject* args, PyObject* kwargs,
                    Body body) {
    if (!is_current_owner(owner_of(type))) [[unlikely]]
        return raise_out_of_date();
    return guarded([&]() -> PyObject* {
        Bound bound;
        if (!bind_tuple(spec, args, kwargs, bound)) return nullptr;
        detail::Converted<0, Body> values;
        if (!values.from(spec, bound)) return nullptr;
        auto value = values.call(body);
        return value ? new_object(type, std::move(*value)) : nullptr;
    });
}

// A setter: exclusive access to `value`, which `flag` guards, from before
// the arguments are converted to the end; body(V&, P...) -> bool (false
// with the exception set) or void.  Returns self, so that calls chain.
template <class V, class Body>
PyObject* change(const ArgSpec& spec, PyObject* self, BorrowFlag& flag, V& value,
                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body body) {
    return guarded([&]() -> PyObject* {
        Bound bound;
        if (!bind(spec, args, nargs, kwnames, bound)) return nullptr;
        ExclusiveGuard guard(flag);
        if (!guard) return raise_already_borrowed(flag, self);
        detail::Converted<1, Body> values;
        if (!values.from(spec, bound)) return nullptr;
        if constexpr (std::is_void_v<decltype(values.call(body, value))>)
            values.call(body, value);
        else if (!values.call(body, value))
            return nullptr;
        return Py_NewRef(self);
    });
}

// The same for the value an object of the module owns.
template <class Body>
PyObject* change(const ArgSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, Body body) {
    auto* o = as_object<detail::Value<Body>>(self);
    return change(spec, self, o->flag, o->value, args, nargs, kwnames, body);
}

// A method without arguments that reads: shared access to the value self
// owns; body(const T&) -> new reference.
template <class Body>
PyObject* read(PyObject* self, Body body) {
    return guarded([&]() -> PyObject* {
        auto* o = as_object<detail::Value<Body>>(self);
        SharedGuard guard(o->flag);
        if (!guard) return raise_already_mutably_borrowed(o->flag, self);
        return body(std::as_const(o->value));
    });
}

// ---------------------------------------------------------------------------
// Generated entry points, and method-table entries for them

template <const ArgSpec& Spec, auto Body>
PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(Spec, args, nargs, kwnames, Body);
}

template <const ArgSpec& Spec, auto Body>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return construct(Spec, type, args, kwargs, Body);
}

template <const ArgSpec& Spec, auto Body>
PyObject* setter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return change(Spec, self, args, nargs, kwnames, Body);
}

template <auto Body>
PyObject* reader(PyObject* self, PyObject*) {
    return read(self, Body);
}

inline constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// A module function or static method, with its text signature and doc.
template <const ArgSpec& Spec, auto Body>
PyMethodDef function_def(const char* doc) {
    return {Spec.name, fastcall(function<Spec, Body>), kFastcall | METH_STATIC, doc};
}

template <const ArgSpec& Spec, auto Body>
PyMethodDef setter_def(const char* doc) {
    return {Spec.name, fastcall(setter<Spec, Body>), kFastcall, doc};
}

template <auto Body>
PyMethodDef reader_def(const char* name, const char* doc) {
    return {name, reader<Body>, METH_NOARGS, doc};
}

// A class's method table: the entries of each part in order, then the end
// marker.
template <std::size_t... N>
std::array<PyMethodDef, (N + ... + 0) + 1> method_table(const std::array<PyMethodDef, N>&... parts) {
    std::array<PyMethodDef, (N + ... + 0) + 1> table{};
    std::size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), table.begin() + at), at += N), ...);
    table[at] = {nullptr, nullptr, 0, nullptr};
    return table;
}

}  // namespace wevra::binding
