/*
 * Makes one module function per row of generated/elements.def; each builds an element with that
 * row's tag from positional children. make_defs expands an index sequence into a PyMethodDef array
 * whose entries point at factory<I>, and register_elements adds each one to the module in turn.
 */
#include "elements.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "binding/type.hpp"
#include "overrides.hpp"

namespace wevra {
namespace {

// A factory's Python name, its tag, whether the element is void, and its text signature
// "name(*args)".
struct Row {
    const char* name;
    std::string_view tag;
    bool is_void;
    const char* doc;
};

constexpr Row kRows[] = {
#define WEVRA_ELEMENT(name, tag, is_void) {#name, tag, is_void, #name "(*args)\n--\n\n"},
#include "../generated/elements.def"
};
constexpr std::size_t kCount = std::size(kRows);

// Each factory is its own function; they differ only in their row.
template <std::size_t I>
PyObject* factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // No named parameters; the final true collects every positional argument.
    static constexpr binding::ArgSpec spec{kRows[I].name, nullptr, nullptr, 0, 0, true};
    return binding::guarded([&]() -> PyObject* {
        // Any keyword makes the call fail: bind is run only to report the keyword, its result is
        // ignored and nullptr is returned.
        if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) {
            binding::Bound bound;
            binding::bind(spec, args, nargs, kwnames, bound);
            return nullptr;
        }
        core::ChildrenBuilder children;
        // PyVectorcall_NARGS strips the offset flag from nargs, leaving the real argument count.
        if (!collect_children(args, PyVectorcall_NARGS(nargs), children)) return nullptr;
        return new_element(core::Tag{kRows[I].tag, true}, kRows[I].is_void,
                           children);
    });
}

template <std::size_t... I>
std::array<PyMethodDef, kCount> make_defs(std::index_sequence<I...>) {
    return {PyMethodDef{kRows[I].name,
                        binding::fastcall(factory<I>),
                        METH_FASTCALL | METH_KEYWORDS | METH_STATIC, kRows[I].doc}...};
}

std::array<PyMethodDef, kCount> defs = make_defs(std::make_index_sequence<kCount>{});

}  // namespace

int register_elements(binding::Registrar& reg) {
    // Stops at the first failing add and returns -1; functions added before it stay in the module.
    for (PyMethodDef& def : defs)
        if (reg.add_function(def) < 0) return -1;
    return 0;
}

}  // namespace wevra
