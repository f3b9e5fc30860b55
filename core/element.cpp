#include "element.hpp"

namespace wevra::core {

void Element::append_class(std::string_view cls) {
    if (cls.empty()) return;
    AttrValue* present = attrs.find("class");
    if (!present) {
        attrs.insert("class", Text(cls));
        return;
    }
    if (auto* old = std::get_if<Text>(present)) {
        old->reserve(old->size() + 1 + cls.size());
        old->push_back(' ');
        old->append(cls);
    } else {
        *present = Text(cls);
    }
}

}  // namespace wevra::core
