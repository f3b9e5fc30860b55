/*
 * Creates Element objects and defines their class. new_element checks how deeply the children nest
 * before it wraps a new core element. The method table is the two rendering methods followed by
 * the attribute methods.
 */
#include "element.hpp"

#include "attribute_methods.hpp"
#include "children.hpp"
#include "render.hpp"

namespace wevra {

PyObject* new_element(const core::Tag& tag, core::ChildrenBuilder& children) {
    // Nesting one level past core::kMaxDepth raises before any element is built.
    if (children.depth() > core::kMaxDepth) return raise_too_deep();
    return binding::new_object(element_class, core::make_element(tag, children));
}

namespace {

// __html__ and _repr_html_, then the attribute methods in table order.
auto methods = binding::method_table(html_methods<ElementHandle>(), element_attribute_methods());

}  // namespace

// No constructor is given here; Elements come from new_element.
binding::ClassDef element_class{
    "builtins.Element",
    "Wrap a core `Element` for Python exposure with chainable attribute setters",
    methods.data(), nullptr, binding::instances_of<ElementHandle>};

}  // namespace wevra
