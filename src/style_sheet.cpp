/*
 * Defines the Python classes Style, Media, Keyframes and RawCss over the core CSS types. Each
 * constructor reads its arguments through Shared and copies the values into a new core container.
 * It fails with the Python exception set when an argument is of the wrong class or cannot be read.
 * Media and Keyframes share make_group, instantiated with the member that holds their blocks and
 * the class those blocks must belong to. Only Style carries methods: __html__ and _repr_html_.
 */
#include "style_sheet.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "binding/function.hpp"
#include "core/css.hpp"
#include "css_builders.hpp"
#include "render.hpp"

namespace wevra {
namespace {

using binding::Args;
using binding::Shared;

// ---------------------------------------------------------------------------
// Style

// Appends `item` when it is a Rule, Media, Keyframes or RawCss that can be
// read now.
bool take_item(PyObject* item, core::StyleSheet& items) {
    // The generic lambda wraps whichever value type into the CssItem variant and returns true, so
    // each check below can return its result directly.
    auto copy = [&](const auto& value) {
        items.push_back(core::CssItem{value});
        return true;
    };
    // The checks run in the order Rule, Media, Keyframes, RawCss, and the first match is copied.
    // False covers both a foreign class and a value that cannot be read now.
    if (Shared<core::CssRule> rule{item, rule_class}) return copy(*rule);
    if (Shared<core::CssMedia> media{item, media_class}) return copy(*media);
    if (Shared<core::CssKeyframes> keyframes{item, keyframes_class}) return copy(*keyframes);
    if (Shared<core::CssRaw> raw{item, raw_css_class}) return copy(*raw);
    return false;
}

std::optional<core::StyleSheet> make_style(Args items) {
    core::StyleSheet sheet;
    sheet.reserve(static_cast<std::size_t>(items.size));
    for (PyObject* item : items) {
        // make_style reports TypeError for either failure of take_item and drops the partial
        // sheet.
        if (!take_item(item, sheet)) {
            PyErr_SetString(PyExc_TypeError, "Style() accepts Rule, Media, Keyframes, or RawCss");
            return std::nullopt;
        }
    }
    return sheet;
}

// ---------------------------------------------------------------------------
// Media and Keyframes: a text, then copies of builders of one class

// Copies each item, which must be an object of class `def` holding a
// Block, into `out`; false with the exception set.
template <class Block>
bool copy_blocks(Args items, const binding::ClassDef& def, core::Vector<Block>& out) {
    out.reserve(static_cast<std::size_t>(items.size));
    for (PyObject* item : items) {
        Shared<Block> block{item, def};
        // A refused read raises its own exception before the type check. Only an item of the wrong
        // class gets the wrong-type error naming def.
        if (block.refused()) {
            block.raise_refused();
            return false;
        }
        if (!block) {
            binding::raise_wrong_type(item, def.name());
            return false;
        }
        out.push_back(*block);
    }
    return true;
}

// Blocks is a pointer to the member holding the blocks, and Items is the class they must be.
// Media("screen", r1, r2) thus builds a CssMedia with text "screen" and rules [r1, r2].
template <class Container, auto Blocks, const binding::ClassDef& Items>
std::optional<Container> make_group(std::string_view text, Args items) {
    // The text is set first and the block vector starts empty; copy_blocks then fills it in place
    // through the member pointer.
    Container group{core::Text(text), {}};
    // On failure the partly filled group is discarded and the exception from copy_blocks stays
    // set.
    if (!copy_blocks(items, Items, group.*Blocks)) return std::nullopt;
    return group;
}

// ---------------------------------------------------------------------------
// RawCss

std::optional<core::CssRaw> make_raw(std::string_view text) { return core::CssRaw{core::Text(text)}; }

constexpr const char* kQuery[] = {"query"};
constexpr const char* kName[] = {"name"};
constexpr const char* kText[] = {"text"};
constexpr binding::ArgSpec kStyle{"__new__", "Style", nullptr, 0, 0, true};
constexpr binding::ArgSpec kMedia{"__new__", "Media", kQuery, 1, 1, true};
constexpr binding::ArgSpec kKeyframes{"__new__", "Keyframes", kName, 1, 1, true};
constexpr binding::ArgSpec kRawCss{"__new__", "RawCss", kText, 1, 1, false};

auto style_methods = binding::method_table(html_methods<core::StyleSheet>());

}  // namespace

binding::ClassDef style_class{
    "builtins.Style",
    "Style(*args)\n--\n\n"
    "Top-level `<style>` container accepting `Rule`, `Media`, `Keyframes`, or `RawCss` items",
    style_methods.data(), binding::constructor<kStyle, make_style>,
    binding::instances_of<core::StyleSheet>};

// Media, Keyframes and RawCss have no method table, so only Style renders through __html__.
binding::ClassDef media_class{
    "builtins.Media",
    "Media(query, *args)\n--\n\n`@media` query wrapping one or more `Rule` items", nullptr,
    binding::constructor<kMedia, make_group<core::CssMedia, &core::CssMedia::rules, rule_class>>,
    binding::instances_of<core::CssMedia>};

binding::ClassDef keyframes_class{
    "builtins.Keyframes",
    "Keyframes(name, *args)\n--\n\n`@keyframes` animation definition with a name and `Frame` steps",
    nullptr,
    binding::constructor<kKeyframes,
                         make_group<core::CssKeyframes, &core::CssKeyframes::steps, frame_class>>,
    binding::instances_of<core::CssKeyframes>};

binding::ClassDef raw_css_class{
    "builtins.RawCss", "RawCss(text)\n--\n\nRaw CSS text injected verbatim into a `<style>` block",
    nullptr, binding::constructor<kRawCss, make_raw>, binding::instances_of<core::CssRaw>};

}  // namespace wevra
