// The script model and its JavaScript writer.
//
// A script block holds an ordered list of items: event handlers, each
// written as one listener registered on `document`, and raw JavaScript
// written as it is.  Texts are UTF-8 and stored unchanged, on the model's
// memory.
#pragma once

#include <string_view>
#include <variant>

#include "attributes.hpp"
#include "text.hpp"
#include "vector.hpp"

namespace wevra::core {

// The event that selects the ready listener; compared byte for byte.
inline constexpr std::string_view kReadyEvent = "DOMContentLoaded";

// One DOM event binding: `js` runs for every `event` whose target matches
// `selector`, or once the document is ready when `event` is kReadyEvent.
struct EventHandler {
    Text event;
    Text selector;
    Text js;

    static EventHandler document_ready(std::string_view js) {
        return {Text(kReadyEvent), {}, Text(js)};
    }
};

struct RawScript {
    Text text;
};

struct ScriptItem {
    std::variant<EventHandler, RawScript> value;
};

using ScriptItems = Vector<ScriptItem>;

// A <script> element: its items are fixed when it is made; only the
// attributes of its start tag change afterwards.
struct ScriptBlock {
    ScriptItems items;
    AttrMap attrs;
};

class Writer;

// The JavaScript of `items`, in order.  Handler code and raw text are
// written verbatim; the event name and selector are data and are written as
// the contents of a single-quoted string literal.
void write_js(const ScriptItems& items, Writer& out);

}  // namespace wevra::core
