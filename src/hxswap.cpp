/*
 * Defines HxSwap, a class with no methods or constructor. Its populate hook sets the eight htmx
 * swap strategies as str class attributes, each one equal to its own name.
 */
#include "hxswap.hpp"

#include "binding/ref.hpp"

namespace wevra {
namespace {

int populate(PyTypeObject* type) {
    static const char* const names[] = {"innerHTML", "outerHTML", "beforebegin", "afterbegin",
                                        "beforeend", "afterend",  "delete",      "none"};
    for (const char* name : names) {
        binding::Ref value = binding::Ref::steal(PyUnicode_FromString(name));
        // Returns -1 with the exception set at the first failing string or assignment; attributes
        // already set stay.
        if (!value || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, value.get()) < 0)
            return -1;
    }
    return 0;
}

}  // namespace

binding::ClassDef hxswap_class{"builtins.HxSwap", "HTMX swap strategy constants", nullptr,
                               nullptr, {}, populate};

}  // namespace wevra
