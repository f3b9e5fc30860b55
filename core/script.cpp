#include "script.hpp"

#include <array>

#include "writer.hpp"

namespace wevra::core {
namespace {

using namespace std::string_view_literals;

// Bytes that may need an escape inside a string literal: 0xE2 leads the
// UTF-8 forms of U+2028 and U+2029, which end a line in older engines; an
// HTML parser turns NUL in script text into U+FFFD.
constexpr std::array<bool, 256> kJsSpecial = [] {
    std::array<bool, 256> t{};
    t['\\'] = t['\''] = t['\n'] = t['\r'] = t['<'] = t[0] = t[0xE2] = true;
    return t;
}();

// Writes `text` so that it reads back as itself between single quotes and
// cannot close the surrounding <script> element ('<' becomes \x3C).
void put_js_string(std::string_view text, Writer& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t run = 0;  // start of the pending run of plain bytes
    for (std::size_t i = 0; i < n; ++i) {
        if (!kJsSpecial[p[i]]) continue;
        std::string_view escape;
        std::size_t len = 1;
        switch (p[i]) {
            case '\\': escape = "\\\\"sv; break;
            case '\'': escape = "\\'"sv; break;
            case '\n': escape = "\\n"sv; break;
            case '\r': escape = "\\r"sv; break;
            case '<': escape = "\\x3C"sv; break;
            case 0: escape = "\\x00"sv; break;  // not \0, an octal escape before a digit
            default:  // 0xE2
                if (i + 2 >= n || p[i + 1] != 0x80 || (p[i + 2] != 0xA8 && p[i + 2] != 0xA9))
                    continue;
                escape = p[i + 2] == 0xA8 ? "\\u2028"sv : "\\u2029"sv;
                len = 3;
        }
        out.put(text.substr(run, i - run));
        out.put(escape);
        i += len - 1;
        run = i + 1;
    }
    out.put(text.substr(run));
}

void write_handler(const EventHandler& h, Writer& out) {
    if (h.event == kReadyEvent) {
        out.put("document.addEventListener('DOMContentLoaded', function() { "sv);
        out.put(h.js);
        out.put(" });\n"sv);
        return;
    }
    out.put("document.addEventListener('"sv);
    put_js_string(h.event, out);
    out.put("', function(e) {\n    if (e.target.matches('"sv);
    put_js_string(h.selector, out);
    out.put("')) { "sv);
    out.put(h.js);
    out.put(" }\n});\n"sv);
}

}  // namespace

void write_js(const ScriptItems& items, Writer& out) {
    for (const ScriptItem& item : items) {
        if (const auto* h = std::get_if<EventHandler>(&item.value))
            write_handler(*h, out);
        else
            out.put(std::get<RawScript>(item.value).text);
    }
}


}  // namespace wevra::core
