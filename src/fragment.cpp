/*
 * Defines the Python Fragment class. Its constructor gathers every positional argument as children
 * and wraps them in one fragment, and its __html__ methods come from the shared html_methods
 * table.
 */
#include "fragment.hpp"

#include <optional>

#include "binding/function.hpp"
#include "children.hpp"
#include "render.hpp"

namespace wevra {
namespace {

std::optional<core::FragmentPtr> make(binding::Args values) {
    core::ChildrenBuilder children;
    if (!collect_children(values, children)) return std::nullopt;
    // The depth is checked only after every child is collected, because the builder records it as
    // it goes; past core::kMaxDepth, RecursionError is raised.
    if (children.depth() > core::kMaxDepth) {
        raise_too_deep();
        return std::nullopt;
    }
    return core::make_fragment(children);
}

constexpr binding::ArgSpec kNew{"__new__", "Fragment", nullptr, 0, 0, true};

auto methods = binding::method_table(html_methods<core::FragmentPtr>());

}  // namespace

binding::ClassDef fragment_class{
    "builtins.Fragment", "Fragment(*args)\n--\n\nRender children without a wrapper element",
    methods.data(), binding::constructor<kNew, make>, binding::instances_of<core::FragmentPtr>};

}  // namespace wevra
