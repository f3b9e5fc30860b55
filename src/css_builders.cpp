/*
 * Defines the Python classes Rule, InlineStyle and Frame. Each pairs the builder_methods table for
 * its kind with a constructor and with instances_of the core value it wraps. The constructor is
 * built from an ArgSpec and a maker function: Rule and Frame take one required `selector` and
 * store it in the new block, while InlineStyle takes no arguments and starts from a default
 * property map. The makers here always return a value.
 */
#include "css_builders.hpp"

#include <optional>
#include <string_view>

#include "binding/function.hpp"

namespace wevra {
namespace {

// Constructor body for InlineStyle; kInlineStyle admits no arguments.
std::optional<core::PropertyMap> make_inline_style() { return core::PropertyMap{}; }

// Rule(selector) and Frame(selector).
template <class Block>
std::optional<Block> make_block(std::string_view selector) {
    Block block;
    // The selector view is turned into a core::Text before it is stored in the block.
    block.selector = core::Text(selector);
    return block;
}

// The one parameter name shared by the Rule and Frame constructors.
constexpr const char* kSelector[] = {"selector"};
constexpr binding::ArgSpec kInlineStyle{"__new__", "InlineStyle", nullptr, 0, 0, false};
// One named parameter, one required, and the final false means no extra positional arguments are
// collected; Frame's spec below matches it.
constexpr binding::ArgSpec kRule{"__new__", "Rule", kSelector, 1, 1, false};
constexpr binding::ArgSpec kFrame{"__new__", "Frame", kSelector, 1, 1, false};

}  // namespace

// Setters from builder_methods(Builder::Rule) reach the CssRule's `properties` through
// builder_parts.
binding::ClassDef rule_class{
    "builtins.Rule", "Rule(selector)\n--\n\nCSS rule builder: selector + accumulated property:value pairs",
    builder_methods(Builder::Rule), binding::constructor<kRule, make_block<core::CssRule>>,
    binding::instances_of<core::CssRule>};

binding::ClassDef inline_style_class{
    "builtins.InlineStyle",
    "InlineStyle()\n--\n\nInline style builder: accumulate CSS properties for a `style` attribute",
    builder_methods(Builder::InlineStyle), binding::constructor<kInlineStyle, make_inline_style>,
    binding::instances_of<core::PropertyMap>};

binding::ClassDef frame_class{
    "builtins.Frame",
    "Frame(selector)\n--\n\n"
    "Keyframe step builder: selector (i.e. `from`, `50%`) + accumulated properties",
    builder_methods(Builder::Frame), binding::constructor<kFrame, make_block<core::KeyframeStep>>,
    binding::instances_of<core::KeyframeStep>};

}  // namespace wevra
