// The CSS builders InlineStyle, Rule and Frame: a property map each (and a
// selector for Rule and Frame), set property by property.
#pragma once

#include <Python.h>

#include "binding/object.hpp"
#include "binding/type.hpp"
#include "core/css.hpp"

namespace wevra {

enum class Builder : unsigned char { InlineStyle, Rule, Frame };

// Objects own a core::PropertyMap, a core::CssRule and a core::KeyframeStep.
extern binding::ClassDef inline_style_class;
extern binding::ClassDef rule_class;
extern binding::ClassDef frame_class;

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

// The method table of a builder class (css_setters.cpp): one setter per
// CSS property in byte order of the method name, then `prop`;
// nullptr-terminated.
PyMethodDef* builder_methods(Builder b);

}  // namespace wevra
