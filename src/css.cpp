// The CSS builders (InlineStyle, Rule, Frame) and the style sheet
// containers (Style, Media, Keyframes, RawCss).
//
// Containers copy what they are given when they are made and never change,
// so a builder can be reused or changed afterwards without reaching them.
#include "css.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "../core/css.hpp"
#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/object.hpp"
#include "binding/text_object.hpp"
#include "binding/type.hpp"
#include "css_builders.hpp"

namespace wevra::css {

using binding::as_object;

namespace {

using PyStyle = binding::Object<core::StyleSheet>;
using PyMedia = binding::Object<core::CssMedia>;
using PyKeyframes = binding::Object<core::CssKeyframes>;
using PyRawCss = binding::Object<core::CssRaw>;

// These classes are declared ahead of their definitions at the end of the namespace, because
// take_item, copy_blocks, style_html and inline_style_text test instances against them by exact
// type.
extern binding::ClassDef style_class;
extern binding::ClassDef media_class;
extern binding::ClassDef keyframes_class;
extern binding::ClassDef raw_css_class;
extern binding::ClassDef rule_class;
extern binding::ClassDef inline_style_class;
extern binding::ClassDef frame_class;

// ---------------------------------------------------------------------------
// Builders

PyObject* inline_style_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // InlineStyle() takes no arguments: the spec lists no parameter names, and its last field is
    // false, whereas Style sets it to true to collect extra positional arguments.
    static const binding::ArgSpec spec{"__new__", "InlineStyle", nullptr, 0, 0, false};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind_tuple(spec, args, kwargs, bound)) return nullptr;
        // The new builder starts with an empty property map; properties are added to it afterwards
        // through its builder methods.
        return binding::new_object(type, core::PropertyMap{});
    });
}

// Rule(selector) and Frame(selector).
template <class Block>
PyObject* block_new(const binding::ArgSpec& spec, PyTypeObject* type, PyObject* args,
                    PyObject* kwargs) {
    // Rule and Frame share this constructor; they differ only in their spec and in the block type
    // they fill.
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind_tuple(spec, args, kwargs, bound)) return nullptr;
        std::string_view selector;
        // The selector must be text; on failure text_arg has set the exception, and no object is
        // made.
        if (!binding::text_arg(bound.slots[0], "selector", selector)) return nullptr;
        Block block;
        // Assigning copies the viewed characters into the block's own string, so the block does
        // not depend on the argument's storage once the call returns.
        block.selector.assign(selector);
        return binding::new_object(type, std::move(block));
    });
}

// This single parameter-name table serves both the Rule and the Frame spec.
const char* const kSelector[] = {"selector"};

PyObject* rule_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const binding::ArgSpec spec{"__new__", "Rule", kSelector, 1, 1, false};
    return block_new<core::CssRule>(spec, type, args, kwargs);
}

PyObject* frame_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const binding::ArgSpec spec{"__new__", "Frame", kSelector, 1, 1, false};
    return block_new<core::KeyframeStep>(spec, type, args, kwargs);
}

// ---------------------------------------------------------------------------
// Style

// Appends `item` when it is a Rule, Media, Keyframes or RawCss that can be
// read now; false (and no exception) otherwise.
bool take_item(PyObject* item, core::StyleSheet& items) {
    // The guard takes a shared borrow through the object's flag, and the value is copied while it
    // is held. Because the sheet keeps a copy, later changes to the builder do not reach it.
    auto copy = [&](auto* object) {
        binding::SharedGuard guard(object->flag);
        if (!guard) return false;
        items.push_back(core::CssItem{object->value});
        return true;
    };
    // Each test is on the exact type, so at most one can match. A Frame, an InlineStyle or a plain
    // str matches none of them and yields false.
    if (binding::is_instance(item, rule_class)) return copy(as_object<core::CssRule>(item));
    if (binding::is_instance(item, media_class)) return copy(as_object<core::CssMedia>(item));
    if (binding::is_instance(item, keyframes_class))
        return copy(as_object<core::CssKeyframes>(item));
    if (binding::is_instance(item, raw_css_class)) return copy(as_object<core::CssRaw>(item));
    return false;
}

PyObject* style_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Style takes no named parameters; every positional argument arrives in bound.rest.
    static const binding::ArgSpec spec{"__new__", "Style", nullptr, 0, 0, true};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind_tuple(spec, args, kwargs, bound)) return nullptr;
        core::StyleSheet items;
        // Style(rule, media) reserves two items and appends them in argument order.
        items.reserve(static_cast<std::size_t>(bound.nrest));
        for (Py_ssize_t i = 0; i < bound.nrest; ++i) {
            // The first item that is rejected stops the build, and the partly filled sheet is
            // dropped. A builder that is mutably borrowed at this point gets the same TypeError as
            // an item of the wrong class.
            if (!take_item(bound.rest[i], items)) {
                PyErr_SetString(PyExc_TypeError, "Style() accepts Rule, Media, Keyframes, or RawCss");
                return nullptr;
            }
        }
        return binding::new_object(type, std::move(items));
    });
}

// 7 and 8 are the lengths of the opening and closing tag literals.
void write_style(const core::StyleSheet& items, std::string& out) {
    out.append("<style>", 7);
    core::render_stylesheet_into(items, out);
    out.append("</style>", 8);
}

// __html__ and _repr_html_ share this method. Unlike style_html, it raises when the sheet cannot
// be borrowed.
PyObject* style_html_method(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        auto* s = as_object<core::StyleSheet>(self);
        binding::SharedGuard guard(s->flag);
        if (!guard) return binding::raise_already_mutably_borrowed(s->flag, self);
        std::string out;
        write_style(s->value, out);
        return binding::new_str(out);
    });
}

PyMethodDef style_methods[] = {
    {"__html__", style_html_method, METH_NOARGS, "__html__($self)\n--\n\n"},
    {"_repr_html_", style_html_method, METH_NOARGS, "_repr_html_($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Media and Keyframes

// Copies each item, which must be a builder of class `def` holding a Block,
// into `out`; false with the exception set.
template <class Block>
bool copy_blocks(const binding::Bound& bound, binding::ClassDef& def, std::vector<Block>& out) {
    // The copy is all or nothing for the caller: on false, the caller returns nullptr and drops
    // the container it was filling.
    out.reserve(static_cast<std::size_t>(bound.nrest));
    for (Py_ssize_t i = 0; i < bound.nrest; ++i) {
        PyObject* item = bound.rest[i];
        // Media accepts only Rule items, and Keyframes accepts only Frame items. A wrong item
        // raises with the expected class's short name, such as "Rule".
        if (!binding::is_instance(item, def)) {
            binding::raise_wrong_type(item, def.name());
            return false;
        }
        auto* builder = as_object<Block>(item);
        binding::SharedGuard guard(builder->flag);
        if (!guard) {
            binding::raise_already_mutably_borrowed(builder->flag, item);
            return false;
        }
        // Only a copy of the builder's block is kept, so the builder can be changed or reused
        // afterwards.
        out.push_back(builder->value);
    }
    return true;
}

PyObject* media_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const params[] = {"query"};
    static const binding::ArgSpec spec{"__new__", "Media", params, 1, 1, true};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind_tuple(spec, args, kwargs, bound)) return nullptr;
        std::string_view query;
        if (!binding::text_arg(bound.slots[0], "query", query)) return nullptr;
        // The query is copied into the media's own string before the rules are gathered.
        core::CssMedia media{std::string(query), {}};
        if (!copy_blocks(bound, rule_class, media.rules)) return nullptr;
        return binding::new_object(type, std::move(media));
    });
}

PyObject* keyframes_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const params[] = {"name"};
    static const binding::ArgSpec spec{"__new__", "Keyframes", params, 1, 1, true};
    return binding::guarded([&]() -> PyObject* {
        binding::Bound bound;
        if (!binding::bind_tuple(spec, args, kwargs, bound)) return nullptr;
        std::string_view name;
        if (!binding::text_arg(bound.slots[0], "name", name)) return nullptr;
        core::CssKeyframes keyframes{std::string(name), {}};
        if (!copy_blocks(bound, frame_class, keyframes.steps)) return nullptr;
        return binding::new_object(type, std::move(keyframes));
    });
}

// ---------------------------------------------------------------------------
// RawCss

inline constexpr char kRawCssName[] = "RawCss";

// ---------------------------------------------------------------------------
// Classes, in the order they are added to the module

binding::ClassDef style_class{
    "builtins.Style",
    "Style(*args)\n--\n\n"
    "Top-level `<style>` container accepting `Rule`, `Media`, `Keyframes`, or `RawCss` items",
    style_methods, style_new, sizeof(PyStyle), binding::dealloc<core::StyleSheet>};

// Media has no methods of its own; its instances hold a CssMedia.
binding::ClassDef media_class{
    "builtins.Media",
    "Media(query, *args)\n--\n\n`@media` query wrapping one or more `Rule` items", nullptr,
    media_new, sizeof(PyMedia), binding::dealloc<core::CssMedia>};

// Keyframes has no methods of its own; its instances hold a name and a list of copied Frame steps.
binding::ClassDef keyframes_class{
    "builtins.Keyframes",
    "Keyframes(name, *args)\n--\n\n`@keyframes` animation definition with a name and `Frame` steps",
    nullptr, keyframes_new, sizeof(PyKeyframes), binding::dealloc<core::CssKeyframes>};

// RawCss uses the shared text-object constructor, instantiated with this class's name constant.
binding::ClassDef raw_css_class{
    "builtins.RawCss", "RawCss(text)\n--\n\nRaw CSS text injected verbatim into a `<style>` block",
    nullptr,
    binding::new_text_object<core::CssRaw, kRawCssName>,
    sizeof(PyRawCss),
    binding::dealloc<core::CssRaw>};

// The three builder classes take their method tables from builder_methods, selected by builder
// kind. Their instance sizes come from the builder object types.
binding::ClassDef rule_class{
    "builtins.Rule", "Rule(selector)\n--\n\nCSS rule builder: selector + accumulated property:value pairs",
    builder_methods(Builder::Rule), rule_new, sizeof(PyRuleBuilder),
    binding::dealloc<core::CssRule>};

binding::ClassDef inline_style_class{
    "builtins.InlineStyle",
    "InlineStyle()\n--\n\nInline style builder: accumulate CSS properties for a `style` attribute",
    builder_methods(Builder::InlineStyle), inline_style_new, sizeof(PyInlineStyle),
    binding::dealloc<core::PropertyMap>};

binding::ClassDef frame_class{
    "builtins.Frame",
    "Frame(selector)\n--\n\n"
    "Keyframe step builder: selector (i.e. `from`, `50%`) + accumulated properties",
    builder_methods(Builder::Frame), frame_new, sizeof(PyFrame),
    binding::dealloc<core::KeyframeStep>};

}  // namespace

// Returns false, with no exception set, both when obj is not a Style and when it cannot be
// borrowed right now; the caller cannot tell these two cases apart. On true, the tagged sheet has
// been appended to out.
bool style_html(PyObject* obj, std::string& out) {
    if (!binding::is_instance(obj, style_class)) return false;
    auto* s = as_object<core::StyleSheet>(obj);
    binding::SharedGuard guard(s->flag);
    if (!guard) return false;
    write_style(s->value, out);
    return true;
}

// Returns 0 when obj is not an InlineStyle, -1 with an exception set when it cannot be borrowed,
// and 1 after appending. For example, color=red and margin=0 append "color: red; margin: 0", in
// the map's own iteration order. Nothing already in out is cleared.
int inline_style_text(PyObject* obj, std::string& out) {
    if (!binding::is_instance(obj, inline_style_class)) return 0;
    auto* style = as_object<core::PropertyMap>(obj);
    binding::SharedGuard guard(style->flag);
    if (!guard) {
        binding::raise_already_mutably_borrowed(style->flag, obj);
        return -1;
    }
    bool first = true;
    for (const auto& [name, value] : style->value) {
        if (!first) out.append("; ", 2);
        first = false;
        out.append(name);
        out.append(": ", 2);
        out.append(value);
    }
    return 1;
}

// Adds the seven classes in the listed order and stops at the first failure, which has left an
// exception set.
int register_(binding::Registrar& reg) {
    for (binding::ClassDef* def : {&style_class, &media_class, &keyframes_class, &raw_css_class,
                                   &rule_class, &inline_style_class, &frame_class})
        if (reg.add_class(*def) < 0) return -1;
    return 0;
}

}  // namespace wevra::css
