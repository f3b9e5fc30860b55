/*
 * Defines the Python Raw class. Its one text argument is stored as a core::Text, and the shared
 * html_methods table writes that text unescaped.
 */
#include "raw.hpp"

#include <optional>
#include <string_view>

#include "binding/function.hpp"
#include "core/alloc.hpp"
#include "render.hpp"

namespace wevra {
namespace {

// Always yields a value, so a failure can come only from binding or converting the argument.
std::optional<core::Text> make(std::string_view text) { return core::Text(text); }

constexpr const char* kText[] = {"text"};
// The signature string reads Raw(text), with text as its single named parameter.
constexpr binding::ArgSpec kNew{"__new__", "Raw", kText, 1, 1, false};

auto methods = binding::method_table(html_methods<core::Text>());

}  // namespace

binding::ClassDef raw_class{"builtins.Raw", "Raw(text)\n--\n\nInject unescaped HTML verbatim",
                            methods.data(), binding::constructor<kNew, make>,
                            binding::instances_of<core::Text>};

}  // namespace wevra
