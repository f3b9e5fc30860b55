/*
 * Converts argument values to C++ types and rewords their failures. to_text, flag_arg and
 * int32_arg do the conversions; their errors go through raise_wrong_type and argument_error, which
 * puts the parameter's name in front of a plain TypeError. printable() keeps names holding lone
 * surrogates showable through "%U", and lossy_text and type_name are built on it.
 */
#include "convert.hpp"

#include <climits>

#include "ref.hpp"

namespace wevra::binding {

PyObject* raise_wrong_type(PyObject* value, const char* target) {
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
        return nullptr;
    }
    // If the qualified name cannot be had, that error is left set and nullptr returned.
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(value)));
    if (!qualname) return nullptr;
    Ref name = printable(qualname.get());
    if (name) PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), target);
    return nullptr;
}

bool argument_error(const char* param) {
    PyObject* exc = PyErr_GetRaisedException();
    // Only an exception of exactly TypeError is rewritten; subclasses and other types are put back
    // unchanged, and with nothing pending exc is null and setting it back leaves none set.
    if (!exc || !Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        PyErr_SetRaisedException(exc);
        return false;
    }
    Ref old = Ref::steal(exc);
    // "%S" is str() of the old exception, so a TypeError "x" for param "id" becomes "argument
    // 'id': x".
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %S", param, old.get()));
    if (!message) return false;
    Ref wrapped = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!wrapped) return false;
    // GetCause gives a new reference that SetCause takes over, so the old cause moves to the new
    // exception.
    PyException_SetCause(wrapped.get(), PyException_GetCause(old.get()));
    PyErr_SetRaisedException(wrapped.release());
    return false;
}

bool to_text(PyObject* value, std::string_view& out) {
    if (!PyUnicode_Check(value)) {
        raise_wrong_type(value, "str");
        return false;
    }
    std::size_t size;
    const char* data = utf8(value, size);
    if (!data) return false;
    out = std::string_view(data, size);
    return true;
}

namespace {

bool is_numpy_bool(PyTypeObject* type) {
    // A type whose module name cannot be read is cleared and taken as not a NumPy boolean.
    Ref module = Ref::steal(PyType_GetModuleName(type));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) || !PyUnicode_EqualToUTF8(module.get(), "numpy"))
        return false;
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_EqualToUTF8(name.get(), "bool_") || PyUnicode_EqualToUTF8(name.get(), "bool");
}

}  // namespace

bool flag_arg(PyObject* value, const char* param, bool& out) {
    if (value == Py_True || value == Py_False) {
        out = value == Py_True;
        return true;
    }
    PyTypeObject* type = Py_TYPE(value);
    // int is excluded first, so 0 and 1 are refused as flags like None is; only a NumPy type named
    // "bool_" or "bool" is converted, by its own nb_bool.
    if (type != &PyLong_Type && value != Py_None && is_numpy_bool(type)) {
        inquiry to_bool = type->tp_as_number ? type->tp_as_number->nb_bool : nullptr;
        if (!to_bool) {
            PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                         reinterpret_cast<PyObject*>(type));
            return argument_error(param);
        }
        int r = to_bool(value);
        if (r < 0) return argument_error(param);
        out = r != 0;
        return true;
    }
    raise_wrong_type(value, "bool");
    return argument_error(param);
}

bool int32_arg(PyObject* value, const char* param, std::int32_t& out) {
    static_assert(sizeof(long) == 8, "the 64-bit conversion uses C long");
    // A value outside the 64-bit range makes PyLong_AsLong raise OverflowError, which
    // argument_error leaves unprefixed.
    long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred()) return argument_error(param);
    // For example 2**31 passes the 64-bit conversion as 2147483648, above INT32_MAX, and is
    // refused here with a message that does not name the parameter.
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::int32_t>(v);
    return true;
}

Ref printable(PyObject* str) {
    if (PyUnicode_AsUTF8AndSize(str, nullptr)) return Ref::borrow(str);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return Ref();
    PyErr_Clear();
    // "surrogatepass" writes each lone surrogate as its three UTF-8 bytes, which are not valid
    // UTF-8, so decoding them with "replace" yields one U+FFFD per byte.
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
    if (!bytes) return Ref();
    return Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()),
                                           PyBytes_GET_SIZE(bytes.get()), "replace"));
}

bool lossy_text(PyObject* str, std::string& out) {
    Ref text = printable(str);
    if (!text) return false;
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!data) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

Ref type_name(PyObject* value) {
    // Fails with the error set when the name cannot be read or made printable.
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    return name ? printable(name.get()) : Ref();
}

}  // namespace wevra::binding
