// The script classes: Script (a <script> block), On (the handler
// factories), EventHandler and RawJs.
#pragma once

#include "binding/type.hpp"

namespace wevra {

// Script objects own a core::ScriptBlock, EventHandler objects a
// core::EventHandler, RawJs objects their text (a core::Text).
extern binding::ClassDef script_class;
extern binding::ClassDef on_class;
extern binding::ClassDef event_handler_class;
extern binding::ClassDef raw_js_class;

}  // namespace wevra
