/*
 * Defines the Python classes Script, On, EventHandler and RawJs over the core script types.
 * Script's constructor copies each EventHandler or RawJs argument into a core::ScriptBlock, in
 * argument order. On has no constructor, only static factories. Each factory builds a
 * core::EventHandler and wraps it in a new EventHandler object through new_handler. One X-macro
 * list of fixed events expands into parallel tables of names, docstrings and argument specs. All
 * three are indexed by the same position I, so make_on_methods can pair them up.
 */
#include "script.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "attribute_methods.hpp"
#include "binding/function.hpp"
#include "core/script.hpp"
#include "render.hpp"

namespace wevra {
namespace {

using binding::Args;
using binding::Shared;

// ---------------------------------------------------------------------------
// Script

std::optional<core::ScriptBlock> make_script(Args items) {
    core::ScriptBlock script;
    // Each accepted argument adds exactly one item, so one slot per argument is reserved up front.
    script.items.reserve(static_cast<std::size_t>(items.size));
    for (PyObject* item : items) {
        // An argument is tried as an EventHandler first, then as RawJs; the first class that
        // matches decides which variant is stored.
        if (Shared<core::EventHandler> h{item, event_handler_class}) {
            script.items.push_back({*h});
        } else if (Shared<core::Text> raw{item, raw_js_class}) {
            script.items.push_back({core::RawScript{*raw}});
        } else {
            // One rejected argument aborts the whole construction: the partly filled script is
            // dropped and no object is made.
            PyErr_SetString(PyExc_TypeError, "Script() accepts EventHandler or RawJs");
            return std::nullopt;
        }
    }
    return script;
}

constexpr binding::ArgSpec kScript{"__new__", "Script", nullptr, 0, 0, true};

// __html__ and _repr_html_, then the attribute setters in table order.
auto script_methods =
    binding::method_table(html_methods<core::ScriptBlock>(), script_attribute_methods());

// ---------------------------------------------------------------------------
// On: static methods that make handlers

PyObject* new_handler(core::EventHandler&& handler) {
    return binding::new_object(event_handler_class, std::move(handler));
}

PyObject* document_ready(std::string_view js) {
    // The handler's fields come from the core's own document_ready factory, not from a name and
    // selector given here.
    return new_handler(core::EventHandler::document_ready(js));
}

// Unlike the fixed-event methods, the event name here is the caller's, so any event can be named.
PyObject* any_event(std::string_view name, std::string_view selector, std::string_view js) {
    return new_handler({core::Text(name), core::Text(selector), core::Text(js)});
}

// The methods for one fixed event each, named after the event.
#define WEVRA_ON_EVENTS(X) \
    X(click) X(submit) X(change) X(input) X(keydown) X(keyup) X(mouseover) X(mouseout) \
    X(focus) X(blur)

constexpr const char* kFixedEvents[] = {
#define WEVRA_NAME(ev) #ev,
    WEVRA_ON_EVENTS(WEVRA_NAME)
#undef WEVRA_NAME
};

constexpr const char* kFixedDocs[] = {
#define WEVRA_DOC(ev) #ev "(selector, js)\n--\n\nFire JS on `" #ev "` events matching `selector`",
    WEVRA_ON_EVENTS(WEVRA_DOC)
#undef WEVRA_DOC
};

// One instantiation per event bakes its name in at compile time, so the Python method takes only
// selector and js.
template <std::size_t I>
PyObject* fixed_event(std::string_view selector, std::string_view js) {
    return new_handler({core::Text(kFixedEvents[I]), core::Text(selector), core::Text(js)});
}

constexpr const char* kJs[] = {"js"};
constexpr const char* kSelectorJs[] = {"selector", "js"};
constexpr const char* kNameSelectorJs[] = {"name", "selector", "js"};
constexpr binding::ArgSpec kDocumentReady{"document_ready", "On", kJs, 1, 1, false};
constexpr binding::ArgSpec kEvent{"event", "On", kNameSelectorJs, 3, 3, false};
template <std::size_t I>
constexpr binding::ArgSpec kFixed{kFixedEvents[I], "On", kSelectorJs, 2, 2, false};

template <std::size_t... I>
auto make_on_methods(std::index_sequence<I...>) {
    // Table order is document_ready, then the fixed events in list order, then event. The pack
    // expansion emits one entry per index.
    return binding::method_table(std::array{
        binding::function_def<kDocumentReady, document_ready>(
            "document_ready(js)\n--\n\nFire JS when the document is ready (`DOMContentLoaded`)"),
        binding::function_def<kFixed<I>, fixed_event<I>>(kFixedDocs[I])...,
        binding::function_def<kEvent, any_event>(
            "event(name, selector, js)\n--\n\nFire JS on any named event matching `selector`"),
    });
}

// The length of kFixedEvents sizes the index sequence. Adding an event to WEVRA_ON_EVENTS
// therefore adds its name, docstring, spec and method together.
auto on_methods = make_on_methods(std::make_index_sequence<std::size(kFixedEvents)>{});

// ---------------------------------------------------------------------------
// RawJs

std::optional<core::Text> make_raw(std::string_view text) { return core::Text(text); }

constexpr const char* kText[] = {"text"};
constexpr binding::ArgSpec kRawJs{"__new__", "RawJs", kText, 1, 1, false};

}  // namespace

binding::ClassDef script_class{
    "builtins.Script",
    "Script(*args)\n--\n\nTop-level `<script>` container accepting `EventHandler` or `Raw` JS "
    "items",
    script_methods.data(), binding::constructor<kScript, make_script>,
    binding::instances_of<core::ScriptBlock>};

// On has neither a constructor nor an instance type; it only carries its static methods.
binding::ClassDef on_class{"builtins.On", "Factory with static methods for common DOM event handlers",
                           on_methods.data(), nullptr, {}};

// EventHandler has no constructor, so its objects come only from On's factories.
binding::ClassDef event_handler_class{
    "builtins.EventHandler", "Wrap a core `EventHandler` for Python exposure", nullptr, nullptr,
    binding::instances_of<core::EventHandler>};

// RawJs objects hold a core::Text, the type that make_script reads through raw_js_class.
binding::ClassDef raw_js_class{
    "builtins.RawJs", "RawJs(text)\n--\n\nRaw JavaScript text injected verbatim into a `<script>` block",
    nullptr, binding::constructor<kRawJs, make_raw>, binding::instances_of<core::Text>};

}  // namespace wevra
