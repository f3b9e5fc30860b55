/*
 * Defines a factory for each of the 110 element rows in tables/elements.def, plus Custom for
 * arbitrary tag names. Each factory<I> is a separate function holding its own constexpr Tag, and
 * binding::function_def pairs it with kSpec<I> to form a PyMethodDef. Both paths go through make,
 * which collects the children and then calls new_element, which enforces the depth limit.
 * element_factories exposes the row definitions as a span, and custom_def is exported on its own.
 */
#include "factories.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "binding/function.hpp"
#include "children.hpp"
#include "element.hpp"

namespace wevra {
namespace {

using binding::Args;

struct Row {
    const char* name;
    // A fixed-size array lets the tag live inside the constexpr row; the NULs after the name mark
    // where it ends.
    char tag[core::kPadded];  // the tag, padded with NULs (see core::Tag)
    bool is_void;
    const char* doc;
};

constexpr Row kRows[] = {
#define WEVRA_ELEMENT(name, tag, is_void) {#name, tag, is_void, #name "(*args)\n--\n\n"},
#include "tables/elements.def"
};
constexpr std::size_t kCount = std::size(kRows);
// Fails the build if the table gains or loses rows.
static_assert(kCount == 110, "the element table has 110 rows");

PyObject* make(const core::Tag& tag, Args values) {
    core::ChildrenBuilder children;
    // If collecting the children fails, the call returns nullptr before any element is made.
    if (!collect_children(values, children)) return nullptr;
    return new_element(tag, children);
}

// Each factory is its own function; they differ only in their row.
template <std::size_t I>
constexpr binding::ArgSpec kSpec{kRows[I].name, nullptr, nullptr, 0, 0, true};

template <std::size_t I>
PyObject* factory(Args children) {
    // Built once per factory; the padded array becomes a view that stops at the first NUL.
    static constexpr core::Tag tag{kRows[I].tag, true, kRows[I].is_void};  // the NULs end the view
    return make(tag, children);
}

template <std::size_t... I>
std::array<PyMethodDef, kCount> make_defs(std::index_sequence<I...>) {
    return {binding::function_def<kSpec<I>, factory<I>>(kRows[I].doc)...};
}

std::array<PyMethodDef, kCount> defs = make_defs(std::make_index_sequence<kCount>{});

PyObject* custom(std::string_view tag, Args children) {
    // Table factories pass true as the second Tag field and the row's void flag as the third;
    // Custom passes false for both.
    return make(core::Tag{tag, false, false}, children);
}

constexpr const char* kTag[] = {"tag"};
// The tag is required and comes first; the final true collects any further positional arguments as
// children.
constexpr binding::ArgSpec kCustom{"Custom", nullptr, kTag, 1, 1, true};

}  // namespace

// The span views the namespace-scope array, so it stays valid for the life of the program.
std::span<PyMethodDef> element_factories() { return defs; }

PyMethodDef custom_def = binding::function_def<kCustom, custom>(
    "Custom(tag, *args)\n--\n\nCreate an element with an arbitrary tag name");

}  // namespace wevra
