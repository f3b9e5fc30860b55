#include "element.hpp"

namespace wevra::core {

SharedChildren no_children() {
    static const SharedChildren empty = std::make_shared<const ChildList>();
    return empty;
}

void Element::append_class(std::string_view cls) {
    if (cls.empty()) return;
    AttrValue* present = attrs.find("class");
    if (!present) {
        attrs.insert("class", std::string(cls));
        return;
    }
    if (auto* old = std::get_if<std::string>(present)) {
        old->reserve(old->size() + 1 + cls.size());
        old->push_back(' ');
        old->append(cls);
    } else {
        *present = std::string(cls);
    }
}

}  // namespace wevra::core
