// The three CSS builders (InlineStyle, Rule, Frame) as the classes of
// css.cpp and the methods of css_methods.cpp see them.
#pragma once

#include <Python.h>

#include "../core/css.hpp"
#include "binding/object.hpp"

namespace wevra::css {

enum class Builder : unsigned char { InlineStyle, Rule, Frame };

using PyInlineStyle = binding::Object<core::PropertyMap>;
using PyRuleBuilder = binding::Object<core::CssRule>;
using PyFrame = binding::Object<core::KeyframeStep>;

// The class name shown in messages: "InlineStyle", "Rule", "Frame".
constexpr const char* builder_name(Builder b) {
    return b == Builder::InlineStyle ? "InlineStyle" : b == Builder::Rule ? "Rule" : "Frame";
}

// The borrow flag and property map of a builder object of kind `b`.
struct BuilderParts {
    binding::BorrowFlag& flag;
    core::PropertyMap& properties;
};
inline BuilderParts builder_parts(Builder b, PyObject* self) {
    switch (b) {
        case Builder::InlineStyle: {
            auto* o = binding::as_object<core::PropertyMap>(self);
            return {o->flag, o->value};
        }
        case Builder::Rule: {
            auto* o = binding::as_object<core::CssRule>(self);
            return {o->flag, o->value.properties};
        }
        case Builder::Frame: break;
    }
    auto* o = binding::as_object<core::KeyframeStep>(self);
    return {o->flag, o->value.properties};
}

// The method table of a builder class: one setter per CSS property in byte
// order of the method name, then `prop`; nullptr-terminated.
PyMethodDef* builder_methods(Builder b);

}  // namespace wevra::css
