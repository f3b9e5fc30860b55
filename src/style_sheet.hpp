// The style sheet containers: Style (a <style> block), Media, Keyframes
// and RawCss.  They copy what they are given when they are made and never
// change, so a builder can be reused or changed afterwards without
// reaching them.
#pragma once

#include "binding/type.hpp"

namespace wevra {

// Objects own a core::StyleSheet, a core::CssMedia, a core::CssKeyframes
// and a core::CssRaw.
extern binding::ClassDef style_class;
extern binding::ClassDef media_class;
extern binding::ClassDef keyframes_class;
extern binding::ClassDef raw_css_class;

}  // namespace wevra
