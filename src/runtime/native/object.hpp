// References to Python objects, the values the modules build, names, and Python's
// operators on them.
#pragma once

#include "detail/private_api.hpp"
#include "error.hpp"

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace native {

class Object;
class Arguments;
class Method;

// A borrowed reference; never releases what it points to.
class Handle {
public:
    Handle() noexcept = default;
    Handle(PyObject* object) noexcept : object_(object) {}

    PyObject* ptr() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    bool is_none() const noexcept { return object_ == Py_None; }
    Handle type() const noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(object_)); }

    inline Object attr(Handle name) const;
    inline void set_attr(Handle name, Handle value) const;
    inline Object operator[](Handle key) const;
    inline Object operator[](Py_ssize_t index) const;
    inline void set_item(Handle key, Handle value) const;
    inline bool truthy() const;

    // Calls the object: f() or f({a, b, "key"_kw = c}).
    inline Object operator()() const;
    inline Object operator()(Arguments arguments) const;
    // A method call as the interpreter makes it: `object.method(name)({...})` looks the
    // method up first, then evaluates the arguments, without making a bound method.
    inline Method method(Handle name) const;

protected:
    PyObject* object_ = nullptr;
};

// An owned reference: exactly one release, on every path.
class Object : public Handle {
public:
    Object() noexcept = default;
    Object(const Object& other) noexcept : Handle(Py_XNewRef(other.object_)) {}
    Object(Object&& other) noexcept : Handle(std::exchange(other.object_, nullptr)) {}
    Object& operator=(Object other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Object() { Py_XDECREF(object_); }

    // Takes ownership of a new reference; a null result of a C API call raises.
    static Object steal(PyObject* object) {
        if (object == nullptr) raise_current();
        return Object(object);
    }
    static Object borrow(Handle handle) noexcept { return Object(Py_XNewRef(handle.ptr())); }
    // Like steal, but a null result without a set error is an empty Object.
    static Object steal_or_null(PyObject* object) {
        if (object == nullptr && PyErr_Occurred()) raise_current();
        return Object(object);
    }

    PyObject* release() noexcept { return std::exchange(object_, nullptr); }

private:
    explicit Object(PyObject* object) noexcept : Handle(object) {}
};

namespace detail {

// An attribute of a plain module, read straight from its namespace: what the module
// type's own lookup finds for a name that the type itself does not define, without
// its detour through the type. Null where the full lookup must decide.
inline PyObject* module_attribute(PyObject* object, PyObject* name) noexcept {
    if (!PyModule_CheckExact(object) || type_lookup(&PyModule_Type, name) != nullptr) return nullptr;
    return Py_XNewRef(PyDict_GetItemWithError(PyModule_GetDict(object), name));
}

}  // namespace detail

inline Object Handle::attr(Handle name) const {
    if (PyObject* value = detail::module_attribute(object_, name.ptr())) return Object::steal(value);
    return Object::steal(PyObject_GetAttr(object_, name.ptr()));
}

inline void Handle::set_attr(Handle name, Handle value) const {
    if (PyObject_SetAttr(object_, name.ptr(), value.ptr()) < 0) raise_current();
}

inline Object Handle::operator[](Handle key) const { return Object::steal(PyObject_GetItem(object_, key.ptr())); }

inline Object Handle::operator[](Py_ssize_t index) const {
    Object key = Object::steal(PyLong_FromSsize_t(index));
    return (*this)[key];
}

inline void Handle::set_item(Handle key, Handle value) const {
    if (PyObject_SetItem(object_, key.ptr(), value.ptr()) < 0) raise_current();
}

inline bool Handle::truthy() const {
    int truth = PyObject_IsTrue(object_);
    if (truth < 0) raise_current();
    return truth != 0;
}

// ---------------------------------------------------------------------------
// Names

template <std::size_t N>
struct FixedString {
    char chars[N];
    constexpr FixedString(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
};

// An interned string, made once per process for each literal: "torch"_n. It is made
// on first use, under the GIL and without a C++ initialisation guard, so that no
// thread can ever wait on another's first use while holding the GIL; should two
// threads make it at once, both get the same interned string.
template <FixedString Text>
Handle operator""_n() {
    static PyObject* interned = nullptr;
    if (interned == nullptr) {
        interned = PyUnicode_InternFromString(Text.chars);
        if (interned == nullptr) raise_current();
    }
    return interned;
}

// NameError "name '%U' is not defined", with the name attached as the interpreter does.
[[noreturn]] inline void raise_name_error(Handle name) {
    Object message = Object::steal(PyUnicode_FromFormat("name '%U' is not defined", name.ptr()));
    Object error = Object::steal(PyObject_CallOneArg(PyExc_NameError, message.ptr()));
    error.set_attr("name"_n, name);
    raise(PyExc_NameError, error.ptr());
}

// ---------------------------------------------------------------------------
// Values

inline Object none() noexcept { return Object::borrow(Py_None); }
inline Object boolean(bool value) noexcept { return Object::borrow(value ? Py_True : Py_False); }
inline Object integer(long long value) { return Object::steal(PyLong_FromLongLong(value)); }
inline Object floating(double value) { return Object::steal(PyFloat_FromDouble(value)); }
inline Object str(const char* text) { return Object::steal(PyUnicode_FromString(text)); }

inline Object tuple(std::initializer_list<Handle> items) {
    Object result = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Handle item : items) PyTuple_SET_ITEM(result.ptr(), i++, Py_NewRef(item.ptr()));
    return result;
}

inline Object list(std::initializer_list<Handle> items) {
    Object result = Object::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Handle item : items) PyList_SET_ITEM(result.ptr(), i++, Py_NewRef(item.ptr()));
    return result;
}

// A dictionary from (key, value) pairs, in their order.
inline Object dict(std::initializer_list<std::pair<Handle, Handle>> items) {
    Object result = Object::steal(PyDict_New());
    for (auto [key, value] : items) {
        if (PyDict_SetItem(result.ptr(), key.ptr(), value.ptr()) < 0) raise_current();
    }
    return result;
}

// The slice start:stop (None for an open end).
inline Object slice(Handle start, Handle stop) { return Object::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr)); }
inline Object slice_all() { return slice(Py_None, Py_None); }

inline Object cell(Handle contents = {}) { return Object::steal(PyCell_New(contents.ptr())); }

// The host's attribute-presence test: only an AttributeError means absent.
inline bool hasattr(Handle object, Handle name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (value != nullptr) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    return false;
}

// getattr(object, name, default).
inline Object getattr(Handle object, Handle name, Handle fallback) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (value != nullptr) return Object::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    return Object::borrow(fallback);
}

// ---------------------------------------------------------------------------
// Operators, with Python's semantics for handles and numbers

template <class T>
concept Number = std::integral<T> || std::floating_point<T>;

template <Number T>
Object to_object(T value) {
    if constexpr (std::same_as<T, bool>) {
        return boolean(value);
    } else if constexpr (std::integral<T>) {
        return integer(static_cast<long long>(value));
    } else {
        return floating(static_cast<double>(value));
    }
}

#define NATIVE_BINARY_OPERATOR(op, function)                                                              \
    inline Object operator op(Handle a, Handle b) { return Object::steal(function(a.ptr(), b.ptr())); } \
    template <Number T>                                                                                   \
    Object operator op(T a, Handle b) {                                                                   \
        return to_object(a) op b;                                                                         \
    }                                                                                                     \
    template <Number T>                                                                                   \
    Object operator op(Handle a, T b) {                                                                   \
        return a op to_object(b);                                                                         \
    }
NATIVE_BINARY_OPERATOR(+, PyNumber_Add)
NATIVE_BINARY_OPERATOR(-, PyNumber_Subtract)
NATIVE_BINARY_OPERATOR(*, PyNumber_Multiply)
NATIVE_BINARY_OPERATOR(/, PyNumber_TrueDivide)
// a | b: also the union of two types, as in an annotation `torch.Tensor | None`
NATIVE_BINARY_OPERATOR(|, PyNumber_Or)
#undef NATIVE_BINARY_OPERATOR

// a @ b
inline Object matmul(Handle a, Handle b) { return Object::steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }
// ~a, the logical negation of a boolean tensor
inline Object operator~(Handle a) { return Object::steal(PyNumber_Invert(a.ptr())); }
// a += b: in place where the object supports it; the name is rebound to the result.
inline Object& operator+=(Object& a, Handle b) {
    a = Object::steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr()));
    return a;
}

inline Object compare(Handle a, Handle b, int op) { return Object::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

}  // namespace native
