// The keyword classes: one heap type per row of the keyword tables, each
// holding its keyword values as str class attributes.
//
// Everything the classes need is worked out by the compiler from the two
// tables: the rows, the values and the attribute names (with their
// terminating NULs, ready for the C API).  Import only makes the type
// objects and their strings.
#include "keywords.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "binding/ref.hpp"
#include "binding/type.hpp"

namespace wevra {
namespace {

using binding::Ref;

// ---------------------------------------------------------------------------
// The table, flattened: every value of every row in table order, CSS first.

constexpr std::string_view kValues[] = {
#define WEVRA_KEYWORD_CLASS(name, ...) __VA_ARGS__,
#include "tables/css_keywords.def"
#define WEVRA_KEYWORD_CLASS(name, ...) __VA_ARGS__,
#include "tables/html_keywords.def"
};
constexpr std::size_t kValueCount = std::size(kValues);

struct RowHead {
    const char* spec_name;
    std::size_t size;
};

constexpr RowHead kCssHeads[] = {
#define WEVRA_KEYWORD_CLASS(name, ...) \
    {"builtins." #name, std::initializer_list<std::string_view>{__VA_ARGS__}.size()},
#include "tables/css_keywords.def"
};
constexpr RowHead kHtmlHeads[] = {
#define WEVRA_KEYWORD_CLASS(name, ...) \
    {"builtins." #name, std::initializer_list<std::string_view>{__VA_ARGS__}.size()},
#include "tables/html_keywords.def"
};
constexpr std::size_t kCssCount = std::size(kCssHeads);
constexpr std::size_t kRowCount = kCssCount + std::size(kHtmlHeads);

// ---------------------------------------------------------------------------
// Attribute names.  Hyphens and blanks become underscores, slashes go,
// case and digits stay.  Exactly six names take a trailing underscore;
// the list is fixed, so no other name ever gets one.

constexpr bool takes_underscore(std::string_view name) {
    for (std::string_view reserved : {"async", "move", "raise", "self", "static", "super"})
        if (name == reserved) return true;
    return false;
}

// Writes the name of `value` to `out` (when given) and returns its length.
// Only ever evaluated by the compiler, so a value too long for `buf` stops
// the build.
constexpr std::size_t attribute_name(std::string_view value, char* out) {
    char buf[64] = {};
    std::size_t n = 0;
    for (char c : value) {
        if (c == '/') continue;
        buf[n++] = (c == '-' || c == ' ') ? '_' : c;
    }
    if (takes_underscore(std::string_view(buf, n))) buf[n++] = '_';
    if (out)
        for (std::size_t i = 0; i < n; ++i) out[i] = buf[i];
    return n;
}

constexpr std::size_t names_bytes() {
    std::size_t total = 0;
    for (std::string_view value : kValues) total += attribute_name(value, nullptr) + 1;
    return total;
}

static_assert(names_bytes() <= UINT32_MAX, "the offsets of the names fit in 32 bits");

// All attribute names, each followed by its NUL, in value order.
struct NameBlob {
    std::array<char, names_bytes()> text{};
    std::array<std::uint32_t, kValueCount> at{};
};

constexpr NameBlob make_names() {
    NameBlob blob;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < kValueCount; ++i) {
        blob.at[i] = std::uint32_t(pos);
        pos += attribute_name(kValues[i], blob.text.data() + pos) + 1;  // NUL from {}
    }
    return blob;
}

constexpr NameBlob kNames = make_names();

// ---------------------------------------------------------------------------
// Rows: where each class's values start in the flat table.

struct Row {
    const char* spec_name;
    std::size_t first;
    std::size_t size;
};

constexpr std::array<Row, kRowCount> make_rows() {
    std::array<Row, kRowCount> rows{};
    std::size_t first = 0;
    for (std::size_t i = 0; i < kRowCount; ++i) {
        const RowHead& head = i < kCssCount ? kCssHeads[i] : kHtmlHeads[i - kCssCount];
        rows[i] = {head.spec_name, first, head.size};
        first += head.size;
    }
    return rows;
}

constexpr std::array<Row, kRowCount> kRows = make_rows();
static_assert(kRows.back().first + kRows.back().size == kValueCount);

// Within a row the names must be strictly ascending: that keeps them in
// the order the class shows and guarantees that no value hides another.
constexpr bool rows_are_sound() {
    for (const Row& row : kRows)
        for (std::size_t i = row.first + 1; i < row.first + row.size; ++i)
            if (!(std::string_view(kNames.text.data() + kNames.at[i - 1]) <
                  std::string_view(kNames.text.data() + kNames.at[i])))
                return false;
    return true;
}
static_assert(rows_are_sound(), "attribute names of a keyword class out of order or repeated");

// Each group is registered in byte order of the class name.
constexpr bool groups_are_sorted() {
    for (std::size_t i = 1; i < kRowCount; ++i)
        if (i != kCssCount &&
            !(std::string_view(kRows[i - 1].spec_name) < std::string_view(kRows[i].spec_name)))
            return false;
    return true;
}
static_assert(groups_are_sorted(), "keyword classes out of order");
static_assert(kCssCount == 271 && kRowCount - kCssCount == 38 && kValueCount == 1860,
              "the keyword tables have 271 CSS and 38 HTML classes with 1,860 values");

// ---------------------------------------------------------------------------
// Type objects.

// Fills the dict of a type that nothing else can see yet.  Writing the dict
// directly and reporting the change once is cheaper than type_setattro per
// attribute, which looks up the old value and invalidates the type's caches
// every time; none of the names is a dunder, so no slot needs updating.  A
// value spelt like its name is stored as the interned name itself, so the
// classes share one string per such value.
int set_attributes(PyTypeObject* type, const Row& row) {
    Ref dict = Ref::steal(PyType_GetDict(type));
    if (!dict) return -1;
    for (std::size_t i = row.first; i < row.first + row.size; ++i) {
        const char* name_text = kNames.text.data() + kNames.at[i];
        Ref name = Ref::steal(PyUnicode_InternFromString(name_text));
        if (!name) return -1;
        const std::string_view text = kValues[i];
        Ref value = text == name_text ? Ref::borrow(name.get())
                                      : Ref::steal(PyUnicode_FromStringAndSize(
                                            text.data(), Py_ssize_t(text.size())));
        if (!value || PyDict_SetItem(dict.get(), name.get(), value.get()) < 0) return -1;
    }
    PyType_Modified(type);
    return 0;
}

template <std::size_t I>
int populate(PyTypeObject* type) {
    return set_attributes(type, kRows[I]);
}

template <std::size_t... I>
constexpr std::array<binding::ClassDef, kRowCount> make_defs(std::index_sequence<I...>) {
    return {binding::ClassDef{kRows[I].spec_name, nullptr, nullptr, nullptr, {}, populate<I>}...};
}

constinit std::array<binding::ClassDef, kRowCount> defs =
    make_defs(std::make_index_sequence<kRowCount>{});

}  // namespace

std::span<binding::ClassDef> keyword_classes() { return defs; }

}  // namespace wevra
