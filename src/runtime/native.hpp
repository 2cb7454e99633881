// The native runtime shared by every extension module of the package.
//
// A module source includes this header and writes its loading steps and its functions
// in terms of owned references (Object), borrowed ones (Handle) and C++ exceptions
// that carry a Python exception (PythonError). The runtime turns those back into a set
// Python error wherever the interpreter calls in, and supplies a function type and a
// generator type that look like Python's own to inspect, help(), pickle and pytest.
//
// Everything here is header-only and compiled into each module with hidden
// visibility: every module has its own copy of the types and shares nothing native
// with the others.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <utility>

namespace native {

class Object;

// ---------------------------------------------------------------------------
// Errors

// A Python exception travelling through C++ code. It owns the normalised exception
// instance (traceback attached) while the interpreter's error indicator is clear, so
// that C++ code in between, a cleanup or a teardown, may call into Python.
class PythonError {
public:
    // Takes the interpreter's current error indicator, which must be set.
    PythonError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exception_ = PyErr_GetRaisedException();
#else
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback != nullptr) {
            PyException_SetTraceback(value, traceback);
        }
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        exception_ = value;
#endif
    }
    PythonError(PythonError&& other) noexcept : exception_(std::exchange(other.exception_, nullptr)) {}
    PythonError& operator=(PythonError&& other) noexcept {
        std::swap(exception_, other.exception_);
        return *this;
    }
    PythonError(const PythonError&) = delete;
    PythonError& operator=(const PythonError&) = delete;
    ~PythonError() { Py_XDECREF(exception_); }

    // The exception instance (borrowed).
    PyObject* exception() const noexcept { return exception_; }

    bool matches(PyObject* type) const noexcept {
        return PyErr_GivenExceptionMatches(exception_, type);
    }

    // Hands the exception back to the interpreter's error indicator.
    void restore() noexcept {
        PyObject* exception = std::exchange(exception_, nullptr);
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exception);
#else
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                      PyException_GetTraceback(exception));
#endif
    }

private:
    PyObject* exception_;
};

// Raises the exception that the interpreter's error indicator holds.
[[noreturn]] inline void raise_current() { throw PythonError(); }

[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonError();
}

[[noreturn]] inline void raise(PyObject* type, PyObject* value) {
    PyErr_SetObject(type, value);
    throw PythonError();
}

// An assertion that holds whatever the interpreter's optimisation setting:
// AssertionError without a message.
inline void check(bool condition) {
    if (!condition) {
        PyErr_SetNone(PyExc_AssertionError);
        throw PythonError();
    }
}

// Turns whatever a native body threw into a set Python error. Called in the catch
// block of every entry from the interpreter.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (PythonError& error) {
        error.restore();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a native function");
    }
}

// While alive, makes `error` the exception being handled (sys.exception()), as inside
// a Python except or finally block: exceptions raised meanwhile get it as context.
class Handling {
public:
    explicit Handling(const std::optional<PythonError>& error)
        : previous_(error ? PyErr_GetHandledException() : nullptr), active_(error.has_value()) {
        if (active_) {
            PyErr_SetHandledException(error->exception());
        }
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() {
        if (active_) {
            PyErr_SetHandledException(previous_);
            Py_XDECREF(previous_);
        }
    }

private:
    PyObject* previous_;
    bool active_;
};

// ---------------------------------------------------------------------------
// References

template <std::size_t N>
struct FixedString {
    char chars[N];
    constexpr FixedString(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
};

class Arguments;

// A borrowed reference; never releases what it points to.
class Handle {
public:
    Handle() noexcept = default;
    Handle(PyObject* object) noexcept : object_(object) {}

    PyObject* ptr() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    bool is(Handle other) const noexcept { return object_ == other.object_; }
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
    inline class Method method(Handle name) const;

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
    if (!PyModule_CheckExact(object) || _PyType_Lookup(&PyModule_Type, name) != nullptr) return nullptr;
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

// An interned string, made once per process for each literal: "torch"_n.
template <FixedString Text>
Handle operator""_n() {
    static PyObject* const interned = PyUnicode_InternFromString(Text.chars);
    if (interned == nullptr) raise_current();
    return interned;
}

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

// ---------------------------------------------------------------------------
// Calls

// A keyword argument of a call: "device"_kw = value.
struct Keyword {
    Handle name;
    Object value;
};

template <FixedString Text>
struct KeywordName {
    Keyword operator=(Handle value) const { return {operator""_n<Text>(), Object::borrow(value)}; }
    template <Number T>
    Keyword operator=(T value) const {
        return {operator""_n<Text>(), to_object(value)};
    }
};

template <FixedString Text>
constexpr KeywordName<Text> operator""_kw() {
    return {};
}

// The arguments of one call, written as a braced list so that they are evaluated
// from left to right as Python evaluates them: f({a, b, "key"_kw = c}). Handles,
// numbers and keywords; the keywords come last.
class Arguments {
public:
    static constexpr std::size_t capacity = 12;

    Arguments() noexcept = default;
    template <class... Args>
    Arguments(Args&&... args) {
        static_assert(sizeof...(Args) <= capacity, "too many arguments for one call");
        (add(std::forward<Args>(args)), ...);
    }

    // Calls `callable` with these arguments in the vectorcall form.
    Object call(Handle callable) {
        // The names tuple is shared by the call site's later calls; the call holds it
        // in case the callee's own calls replace it in the cache.
        Object names = Object::borrow(keyword_names());
        return Object::steal(PyObject_Vectorcall(callable.ptr(), stack_.slots.data() + 1,
                                                 (stack_.count - keywords_) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 names.ptr()));
    }

    // Calls `function` with `self` before these arguments.
    Object call_with_self(Handle function, Handle self) {
        Object names = Object::borrow(keyword_names());
        stack_.slots[0] = self.ptr();
        return Object::steal(
            PyObject_Vectorcall(function.ptr(), stack_.slots.data(), stack_.count - keywords_ + 1, names.ptr()));
    }

private:
    // The vectorcall stack; owns the references in slots 1 to count. Only those slots
    // are ever written or read, so nothing is cleared up front.
    struct Stack {
        std::array<PyObject*, capacity + 1> slots;  // slot 0 is free for the callee's self
        std::size_t count = 0;

        Stack() noexcept {}
        Stack(const Stack&) = delete;
        Stack& operator=(const Stack&) = delete;
        ~Stack() {
            for (std::size_t i = 1; i <= count; ++i) Py_DECREF(slots[i]);
        }
    };

    void push(Object value) { stack_.slots[++stack_.count] = value.release(); }
    void add(Keyword keyword) {
        names_[keywords_++] = keyword.name.ptr();
        push(std::move(keyword.value));
    }
    template <Number T>
    void add(T value) {
        if (keywords_ > 0) raise(PyExc_SystemError, "positional argument after a keyword");
        push(to_object(value));
    }
    void add(Handle value) {
        if (keywords_ > 0) raise(PyExc_SystemError, "positional argument after a keyword");
        push(Object::borrow(value));
    }

    // The tuple of keyword names (borrowed), or null. A call site passes the same
    // interned names on every call, so the tuple made for them is kept and reused,
    // as the interpreter keeps a call's names among its code's constants.
    PyObject* keyword_names() const {
        if (keywords_ == 0) return nullptr;
        static std::array<PyObject*, 64> made{};
        std::size_t hash = keywords_;
        for (std::size_t i = 0; i < keywords_; ++i)
            hash = hash * 31 + (reinterpret_cast<std::uintptr_t>(names_[i]) >> 4);
        PyObject*& slot = made[hash % made.size()];
        if (slot != nullptr && PyTuple_GET_SIZE(slot) == static_cast<Py_ssize_t>(keywords_) &&
            std::equal(names_.begin(), names_.begin() + keywords_, &PyTuple_GET_ITEM(slot, 0))) {
            return slot;
        }
        PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(keywords_));
        if (names == nullptr) raise_current();
        for (std::size_t i = 0; i < keywords_; ++i) PyTuple_SET_ITEM(names, i, Py_NewRef(names_[i]));
        Py_XSETREF(slot, names);
        return names;
    }

    Stack stack_;
    std::array<PyObject*, capacity> names_;  // interned, alive for the process
    std::size_t keywords_ = 0;
};

inline Object Handle::operator()() const { return Object::steal(PyObject_CallNoArgs(object_)); }

// A method looked up on its object; called, it gets the object as its first argument
// where the lookup found a function of the object's type.
class Method {
public:
    Method(Handle object, Handle name) {
        if (PyObject* function = detail::module_attribute(object.ptr(), name.ptr())) {
            function_ = Object::steal(function);
            return;
        }
        PyObject* function = nullptr;
        bool unbound = _PyObject_GetMethod(object.ptr(), name.ptr(), &function) != 0;
        function_ = Object::steal(function);
        if (unbound) self_ = object;
    }
    Object operator()() const {
        if (self_) return Object::steal(PyObject_CallOneArg(function_.ptr(), self_.ptr()));
        return function_();
    }
    Object operator()(Arguments arguments) const {
        return self_ ? arguments.call_with_self(function_, self_) : arguments.call(function_);
    }

private:
    Object function_;
    Handle self_;
};

inline Method Handle::method(Handle name) const { return Method(*this, name); }

inline Object Handle::operator()(Arguments arguments) const { return arguments.call(*this); }


// Iterates a Python iterable: for (Object item : iterate(x)).
class iterate {
public:
    explicit iterate(Handle iterable) : iterator_(Object::steal(PyObject_GetIter(iterable.ptr()))) {}

    class iterator {
    public:
        explicit iterator(Handle source) : source_(source) { ++*this; }
        iterator() = default;
        const Object& operator*() const { return item_; }
        iterator& operator++() {
            item_ = Object::steal_or_null(PyIter_Next(source_.ptr()));
            return *this;
        }
        bool operator!=(const iterator& other) const { return item_.ptr() != other.item_.ptr(); }

    private:
        Handle source_;
        Object item_;
    };
    iterator begin() const { return iterator(iterator_); }
    iterator end() const { return iterator(); }

private:
    Object iterator_;
};

// `a, b, ... = value`: the N items of an iterable, with the interpreter's messages
// for an object that cannot be iterated and for too few or too many items.
template <std::size_t N>
std::array<Object, N> unpack(Handle value) {
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        raise_current();
    }
    Object items_left = Object::steal(iterator);
    std::array<Object, N> items;
    for (std::size_t i = 0; i < N; ++i) {
        items[i] = Object::steal_or_null(PyIter_Next(iterator));
        if (!items[i]) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", static_cast<int>(N),
                         static_cast<int>(i));
            raise_current();
        }
    }
    if (Object::steal_or_null(PyIter_Next(iterator))) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", static_cast<int>(N));
        raise_current();
    }
    return items;
}

// ---------------------------------------------------------------------------
// Names

// NameError "name '%U' is not defined", with the name attached as the interpreter does.
[[noreturn]] inline void raise_name_error(Handle name) {
    Object message = Object::steal(PyUnicode_FromFormat("name '%U' is not defined", name.ptr()));
    Object error = Object::steal(PyObject_CallOneArg(PyExc_NameError, message.ptr()));
    error.set_attr("name"_n, name);
    raise(PyExc_NameError, error.ptr());
}

// A global name as a function body sees it: the module's namespace, then the builtins.
inline Object lookup_global(Handle globals, Handle builtins, Handle name) {
    if (PyObject* value = PyDict_GetItemWithError(globals.ptr(), name.ptr())) return Object::borrow(value);
    if (PyErr_Occurred()) raise_current();
    if (PyObject* value = PyDict_GetItemWithError(builtins.ptr(), name.ptr())) return Object::borrow(value);
    if (PyErr_Occurred()) raise_current();
    raise_name_error(name);
}

// The builtins namespace that code running in `globals` uses.
inline Object builtins_of(Handle globals) {
    PyObject* builtins = PyDict_GetItemWithError(globals.ptr(), "__builtins__"_n.ptr());
    if (builtins == nullptr) {
        if (PyErr_Occurred()) raise_current();
        return Object::borrow(PyEval_GetBuiltins());
    }
    if (PyModule_Check(builtins)) return Object::borrow(PyModule_GetDict(builtins));
    return Object::borrow(builtins);
}


// ---------------------------------------------------------------------------
// Generators: a native generator function is a C++ coroutine returning Generator;
// `co_yield value` suspends it, and the value sent in (or None) is what co_yield gives
// back. An exception thrown into the generator is raised at the co_yield as PythonError.

class Generator {
public:
    struct promise_type {
        Object yielded;
        Object sent;
        std::optional<PythonError> thrown;
        std::exception_ptr failure;

        Generator get_return_object() { return Generator(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { failure = std::current_exception(); }

        auto yield_value(Object value) noexcept {
            yielded = std::move(value);
            struct Resumption {
                promise_type& promise;
                bool await_ready() noexcept { return false; }
                void await_suspend(std::coroutine_handle<>) noexcept {}
                Object await_resume() {
                    if (promise.thrown) {
                        PythonError error = std::move(*promise.thrown);
                        promise.thrown.reset();
                        throw error;
                    }
                    return std::move(promise.sent);
                }
            };
            return Resumption{*this};
        }
    };
    using Handle = std::coroutine_handle<promise_type>;

    explicit Generator(Handle coroutine) noexcept : coroutine_(coroutine) {}
    Generator(Generator&& other) noexcept : coroutine_(std::exchange(other.coroutine_, {})) {}
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;
    ~Generator() {
        if (coroutine_) coroutine_.destroy();
    }
    Handle release() noexcept { return std::exchange(coroutine_, {}); }

private:
    Handle coroutine_;
};

// ---------------------------------------------------------------------------
// The function type

inline constexpr std::size_t max_parameters = 8;

struct FunctionObject;
// Runs a function's body on its bound arguments: a new reference, or null with an error set.
using Body = PyObject* (*)(FunctionObject* function, PyObject* const* arguments) noexcept;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or null
    PyObject* kwdefaults;   // dict or null
    PyObject* annotations;  // dict or null
    PyObject* closure;      // tuple of cells or null
    PyObject* globals;
    PyObject* builtins;
    PyObject* code;
    PyObject* dict;
    PyObject* weakreflist;
    Py_ssize_t positional_count;
    Py_ssize_t keyword_only_count;
    PyObject* parameter_names;  // positional names, then keyword-only ones
};

// What a native body sees of its own call: the globals and the closure of its function.
class Frame {
public:
    explicit Frame(FunctionObject* function) noexcept : function_(function) {}

    // A module-level name, looked up at this moment: the namespace, then the builtins.
    Object global(Handle name) const { return lookup_global(function_->globals, function_->builtins, name); }

    // The closure cell of free variable `index`.
    Handle cell(std::size_t index) const { return PyTuple_GET_ITEM(function_->closure, index); }

    // The value of free variable `index`.
    Object free(std::size_t index) const {
        PyObject* value = PyCell_GET(cell(index).ptr());
        if (value == nullptr) {
            PyObject* names = PyObject_GetAttrString(function_->code, "co_freevars");
            if (names == nullptr) raise_current();
            Object owned = Object::steal(names);
            Object message = Object::steal(PyUnicode_FromFormat(
                "cannot access free variable '%U' where it is not associated with a value in enclosing scope",
                PyTuple_GET_ITEM(names, index)));
            raise(PyExc_NameError, message.ptr());
        }
        return Object::borrow(value);
    }

    Handle function() const noexcept { return reinterpret_cast<PyObject*>(function_); }
    Handle globals() const noexcept { return function_->globals; }

private:
    FunctionObject* function_;
};

namespace detail {

// The interpreter's own wording for binding faults.
inline void too_many_positional(FunctionObject* f, Py_ssize_t given, PyObject* const* bound) {
    Py_ssize_t keyword_only_given = 0;
    for (Py_ssize_t i = f->positional_count; i < f->positional_count + f->keyword_only_count; ++i) {
        if (bound[i] != nullptr) ++keyword_only_given;
    }
    Py_ssize_t default_count = f->defaults == nullptr ? 0 : PyTuple_GET_SIZE(f->defaults);
    bool plural;
    Object signature;
    if (default_count > 0) {
        plural = true;
        signature = Object::steal(
            PyUnicode_FromFormat("from %zd to %zd", f->positional_count - default_count, f->positional_count));
    } else {
        plural = f->positional_count != 1;
        signature = Object::steal(PyUnicode_FromFormat("%zd", f->positional_count));
    }
    Object keyword_only = keyword_only_given > 0
        ? Object::steal(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                             given != 1 ? "s" : "", keyword_only_given,
                                             keyword_only_given != 1 ? "s" : ""))
        : Object::steal(PyUnicode_FromString(""));
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname,
                 signature.ptr(), plural ? "s" : "", given, keyword_only.ptr(),
                 given == 1 && keyword_only_given == 0 ? "was" : "were");
}

inline void missing_arguments(FunctionObject* f, bool positional, Py_ssize_t end, PyObject* const* bound) {
    Py_ssize_t start = positional ? 0 : f->positional_count;
    Object names = Object::steal(PyList_New(0));
    for (Py_ssize_t i = start; i < end; ++i) {
        if (bound[i] != nullptr) continue;
        Object name = Object::steal(PyObject_Repr(PyTuple_GET_ITEM(f->parameter_names, i)));
        if (PyList_Append(names.ptr(), name.ptr()) < 0) raise_current();
    }
    Py_ssize_t count = PyList_GET_SIZE(names.ptr());
    Object listed;
    if (count == 1) {
        listed = Object::borrow(PyList_GET_ITEM(names.ptr(), 0));
    } else if (count == 2) {
        listed = Object::steal(
            PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.ptr(), 0), PyList_GET_ITEM(names.ptr(), 1)));
    } else {
        Object tail = Object::steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names.ptr(), count - 2),
                                                         PyList_GET_ITEM(names.ptr(), count - 1)));
        if (PyList_SetSlice(names.ptr(), count - 2, count, nullptr) < 0) raise_current();
        Object head = Object::steal(PyUnicode_Join(", "_n.ptr(), names.ptr()));
        listed = head + tail;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, count,
                 positional ? "positional" : "keyword-only", count == 1 ? "" : "s", listed.ptr());
}

// Python's argument binding. Fills `bound` (new references) and returns true, or
// sets the interpreter's TypeError and returns false; `bound` holds references
// either way.
inline bool bind_arguments(FunctionObject* f, PyObject* const* args, Py_ssize_t given, PyObject* keyword_names,
                           PyObject** bound) {
    try {
        Py_ssize_t total = f->positional_count + f->keyword_only_count;
        for (Py_ssize_t i = 0; i < std::min(given, f->positional_count); ++i) bound[i] = Py_NewRef(args[i]);

        Py_ssize_t keyword_count = keyword_names == nullptr ? 0 : PyTuple_GET_SIZE(keyword_names);
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(keyword_names, k);
            PyObject* value = args[given + k];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                return false;
            }
            Py_ssize_t slot = -1;
            for (Py_ssize_t i = 0; i < total && slot < 0; ++i) {
                if (PyTuple_GET_ITEM(f->parameter_names, i) == keyword) slot = i;
            }
            for (Py_ssize_t i = 0; i < total && slot < 0; ++i) {
                int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->parameter_names, i), Py_EQ);
                if (equal < 0) return false;
                if (equal > 0) slot = i;
            }
            if (slot < 0) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, keyword);
                return false;
            }
            if (bound[slot] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, keyword);
                return false;
            }
            bound[slot] = Py_NewRef(value);
        }

        if (given > f->positional_count) {
            too_many_positional(f, given, bound);
            return false;
        }
        if (given < f->positional_count) {
            Py_ssize_t default_count = f->defaults == nullptr ? 0 : PyTuple_GET_SIZE(f->defaults);
            Py_ssize_t required = f->positional_count - default_count;
            for (Py_ssize_t i = given; i < required; ++i) {
                if (bound[i] == nullptr) {
                    missing_arguments(f, true, required, bound);
                    return false;
                }
            }
            for (Py_ssize_t i = std::max(given - required, Py_ssize_t{0}); i < default_count; ++i) {
                if (bound[required + i] == nullptr) bound[required + i] = Py_NewRef(PyTuple_GET_ITEM(f->defaults, i));
            }
        }
        bool keyword_only_missing = false;
        for (Py_ssize_t i = f->positional_count; i < total; ++i) {
            if (bound[i] != nullptr) continue;
            if (f->kwdefaults != nullptr) {
                PyObject* fallback = PyDict_GetItemWithError(f->kwdefaults, PyTuple_GET_ITEM(f->parameter_names, i));
                if (fallback != nullptr) {
                    bound[i] = Py_NewRef(fallback);
                    continue;
                }
                if (PyErr_Occurred()) return false;
            }
            keyword_only_missing = true;
        }
        if (keyword_only_missing) {
            missing_arguments(f, false, total, bound);
            return false;
        }
        return true;
    } catch (...) {
        set_error_from_current_exception();
        return false;
    }
}

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                                     PyObject* keyword_names) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    std::array<PyObject*, max_parameters> bound{};
    PyObject* result = nullptr;
    if (bind_arguments(f, args, PyVectorcall_NARGS(nargsf), keyword_names, bound.data()) &&
        Py_EnterRecursiveCall(" while calling a Python object") == 0) {
        result = f->body(f, bound.data());
        Py_LeaveRecursiveCall();
    }
    for (PyObject* argument : bound) Py_XDECREF(argument);
    return result;
}

}  // namespace detail

namespace detail {

inline FunctionObject* as_function(PyObject* self) noexcept { return reinterpret_cast<FunctionObject*>(self); }

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->closure);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->code);
    Py_VISIT(f->dict);
    Py_VISIT(f->parameter_names);
    return 0;
}

inline int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->code);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->parameter_names);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

inline PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Found on a class, a function binds to the instance as a method.
inline PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// Pickled by reference, as a module-level Python function is.
inline PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

// A settable attribute that holds `kind` or, where `nullable`, None.
template <PyObject* FunctionObject::*Field>
PyObject* get_field(PyObject* self, void*) {
    PyObject* value = as_function(self)->*Field;
    return Py_NewRef(value != nullptr ? value : Py_None);
}

template <PyObject* FunctionObject::*Field, int (*Accepts)(PyObject*), bool Nullable>
int set_field(PyObject* self, PyObject* value, void* message) {
    bool clearing = value == nullptr || (Nullable && value == Py_None);
    if (!clearing && !Accepts(value)) {
        PyErr_SetString(PyExc_TypeError, static_cast<const char*>(message));
        return -1;
    }
    if (value == nullptr && !Nullable) {
        PyErr_SetString(PyExc_TypeError, static_cast<const char*>(message));
        return -1;
    }
    Py_XSETREF(as_function(self)->*Field, clearing ? nullptr : Py_NewRef(value));
    return 0;
}

inline int is_string(PyObject* value) { return PyUnicode_Check(value); }
inline int is_tuple(PyObject* value) { return PyTuple_Check(value); }
inline int is_dict(PyObject* value) { return PyDict_Check(value); }
inline int is_anything(PyObject*) { return 1; }

inline PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (f->annotations == nullptr) f->annotations = PyDict_New();
    return Py_XNewRef(f->annotations);
}

}  // namespace detail

// The function type, made once per module library.
inline PyTypeObject* function_type() {
    using namespace detail;
    static PyObject* const type = [] {
        static PyGetSetDef getset[] = {
            {"__name__", get_field<&FunctionObject::name>, set_field<&FunctionObject::name, is_string, false>,
             nullptr, const_cast<char*>("__name__ must be set to a string object")},
            {"__qualname__", get_field<&FunctionObject::qualname>,
             set_field<&FunctionObject::qualname, is_string, false>, nullptr,
             const_cast<char*>("__qualname__ must be set to a string object")},
            {"__module__", get_field<&FunctionObject::module>, set_field<&FunctionObject::module, is_anything, true>,
             nullptr, nullptr},
            {"__doc__", get_field<&FunctionObject::doc>, set_field<&FunctionObject::doc, is_anything, true>, nullptr,
             nullptr},
            {"__defaults__", get_field<&FunctionObject::defaults>,
             set_field<&FunctionObject::defaults, is_tuple, true>, nullptr,
             const_cast<char*>("__defaults__ must be set to a tuple object")},
            {"__kwdefaults__", get_field<&FunctionObject::kwdefaults>,
             set_field<&FunctionObject::kwdefaults, is_dict, true>, nullptr,
             const_cast<char*>("__kwdefaults__ must be set to a dict object")},
            {"__annotations__", get_annotations, set_field<&FunctionObject::annotations, is_dict, true>, nullptr,
             const_cast<char*>("__annotations__ must be set to a dict object")},
            {"__closure__", get_field<&FunctionObject::closure>, nullptr, nullptr, nullptr},
            {"__globals__", get_field<&FunctionObject::globals>, nullptr, nullptr, nullptr},
            {"__builtins__", get_field<&FunctionObject::builtins>, nullptr, nullptr, nullptr},
            {"__code__", get_field<&FunctionObject::code>, nullptr, nullptr, nullptr},
            {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
            {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
            {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyMethodDef methods[] = {
            {"__reduce__", function_reduce, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
            {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
            {Py_tp_getset, getset},
            {Py_tp_members, members},
            {Py_tp_methods, methods},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            "builtins.function",
            sizeof(FunctionObject),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        return PyType_FromSpec(&spec);
    }();
    if (type == nullptr) raise_current();
    return reinterpret_cast<PyTypeObject*>(type);
}

// ---------------------------------------------------------------------------
// The generator type: what calling a native generator function returns.

namespace detail {

struct GeneratorObject {
    PyObject_HEAD
    PyObject* function;  // the generator function: names and code
    Generator::Handle coroutine;  // null once the body has finished
    bool started;
    bool running;
    PyObject* weakreflist;
};

inline GeneratorObject* as_generator(PyObject* self) noexcept { return reinterpret_cast<GeneratorObject*>(self); }

inline void finish(GeneratorObject* g) noexcept {
    if (g->coroutine) std::exchange(g->coroutine, {}).destroy();
}

// Runs the body to its next co_yield: the yielded value, or null with an error set,
// or null without one once the body has returned.
inline PyObject* resume(GeneratorObject* g, PyObject* sent, std::optional<PythonError> thrown) noexcept {
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (!g->coroutine || (!g->started && thrown)) {
        finish(g);
        if (thrown) thrown->restore();
        return nullptr;
    }
    if (!g->started && sent != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    Generator::promise_type& promise = g->coroutine.promise();
    promise.sent = Object::borrow(sent);
    promise.thrown = std::move(thrown);
    g->started = true;
    g->running = true;
    g->coroutine.resume();
    g->running = false;
    if (!g->coroutine.done()) return promise.yielded.release();
    std::exception_ptr failure = std::exchange(promise.failure, nullptr);
    finish(g);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            set_error_from_current_exception();
        }
    }
    return nullptr;
}

inline PyObject* generator_iternext(PyObject* self) { return resume(as_generator(self), Py_None, std::nullopt); }

inline PyObject* stop_if_finished(PyObject* result) {
    if (result == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return result;
}

inline PyObject* generator_send(PyObject* self, PyObject* value) {
    return stop_if_finished(resume(as_generator(self), value, std::nullopt));
}

inline PyObject* generator_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* traceback = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(type)) {
        PyErr_Restore(Py_NewRef(type), Py_NewRef(value), Py_XNewRef(traceback));
    } else if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(type))), Py_NewRef(type), Py_XNewRef(traceback));
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    return stop_if_finished(resume(as_generator(self), Py_None, PythonError()));
}

inline PyObject* generator_close(PyObject* self, PyObject*) {
    GeneratorObject* g = as_generator(self);
    if (!g->coroutine || !g->started) {
        finish(g);
        Py_RETURN_NONE;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* yielded = resume(g, Py_None, PythonError());
    if (yielded != nullptr) {
        Py_DECREF(yielded);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_GeneratorExit) &&
        !PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return nullptr;
    }
    PyErr_Clear();
    Py_RETURN_NONE;
}

// A generator dropped while suspended is closed, so that its cleanup runs.
inline void generator_finalize(PyObject* self) {
    GeneratorObject* g = as_generator(self);
    if (!g->coroutine || !g->started) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* result = generator_close(self, nullptr);
    if (result == nullptr) {
        PyErr_WriteUnraisable(self);
    } else {
        Py_DECREF(result);
    }
    PyErr_Restore(type, value, traceback);
}

inline void generator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    GeneratorObject* g = as_generator(self);
    if (g->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    finish(g);
    Py_CLEAR(g->function);
    PyObject_Free(self);
    Py_DECREF(type);
}

inline PyObject* generator_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %U at %p>",
                                as_function(as_generator(self)->function)->qualname, self);
}

inline PyObject* generator_function_field(PyObject* self, void* field) {
    FunctionObject* f = as_function(as_generator(self)->function);
    return Py_NewRef(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(f) + reinterpret_cast<std::size_t>(field)));
}

inline PyObject* generator_running(PyObject* self, void*) { return PyBool_FromLong(as_generator(self)->running); }

}  // namespace detail

inline PyTypeObject* generator_type() {
    using namespace detail;
    static PyObject* const type = [] {
        static PyGetSetDef getset[] = {
            {"__name__", generator_function_field, nullptr, nullptr,
             reinterpret_cast<void*>(offsetof(FunctionObject, name))},
            {"__qualname__", generator_function_field, nullptr, nullptr,
             reinterpret_cast<void*>(offsetof(FunctionObject, qualname))},
            {"gi_code", generator_function_field, nullptr, nullptr,
             reinterpret_cast<void*>(offsetof(FunctionObject, code))},
            {"gi_running", generator_running, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyMemberDef members[] = {
            {"__weaklistoffset__", T_PYSSIZET, offsetof(GeneratorObject, weakreflist), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyMethodDef methods[] = {
            {"send", generator_send, METH_O, nullptr},
            {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generator_throw)), METH_FASTCALL,
             nullptr},
            {"close", generator_close, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(generator_dealloc)},
            {Py_tp_finalize, reinterpret_cast<void*>(generator_finalize)},
            {Py_tp_repr, reinterpret_cast<void*>(generator_repr)},
            {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
            {Py_tp_iternext, reinterpret_cast<void*>(generator_iternext)},
            {Py_tp_getset, getset},
            {Py_tp_members, members},
            {Py_tp_methods, methods},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            "builtins.generator",
            sizeof(GeneratorObject),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        return PyType_FromSpec(&spec);
    }();
    if (type == nullptr) raise_current();
    return reinterpret_cast<PyTypeObject*>(type);
}

namespace detail {

inline PyObject* make_generator(FunctionObject* function, Generator body) {
    auto* g = PyObject_New(GeneratorObject, generator_type());
    if (g == nullptr) return nullptr;
    g->function = Py_NewRef(reinterpret_cast<PyObject*>(function));
    g->coroutine = body.release();
    g->started = false;
    g->running = false;
    g->weakreflist = nullptr;
    return reinterpret_cast<PyObject*>(g);
}

template <class T>
struct body_traits;
template <class R, class... Args>
struct body_traits<R (*)(Frame, Args...)> {
    using result = R;
    static constexpr std::size_t arity = sizeof...(Args);
};

// The entry from the interpreter into a body `Object F(Frame, Object...)`, or into a
// generator body `Generator F(Frame, Object...)`, with the bound arguments in order.
template <auto F>
PyObject* invoke(FunctionObject* function, PyObject* const* arguments) noexcept {
    using traits = body_traits<decltype(F)>;
    try {
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> PyObject* {
            if constexpr (std::same_as<typename traits::result, Generator>) {
                return make_generator(function, F(Frame(function), Object::borrow(arguments[I])...));
            } else {
                return F(Frame(function), Object::borrow(arguments[I])...).release();
            }
        }(std::make_index_sequence<traits::arity>());
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

inline Object string_tuple(std::initializer_list<const char*> first, std::initializer_list<const char*> second = {}) {
    Object result = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(first.size() + second.size())));
    Py_ssize_t i = 0;
    for (auto names : {first, second}) {
        for (const char* name : names) {
            PyObject* interned = PyUnicode_InternFromString(name);
            if (interned == nullptr) raise_current();
            PyTuple_SET_ITEM(result.ptr(), i++, interned);
        }
    }
    return result;
}

}  // namespace detail

// What a `def` statement fixes about a function. Defaults, keyword-only defaults,
// annotations and the closure are evaluated by the caller, in the order in which the
// statement evaluates them.
struct Definition {
    const char* name;
    const char* qualname = nullptr;  // the name, unless nested
    std::initializer_list<const char*> parameters = {};  // positional or keyword
    std::initializer_list<const char*> keyword_only = {};
    std::initializer_list<const char*> free_variables = {};  // names of the closure's cells
    Object defaults = {};
    Object kwdefaults = {};
    Object annotations = {};
    Object closure = {};
};

// Creates the function `F` as the def statement `definition` would, in `globals`.
template <auto F>
Object make_function(Handle globals, Definition definition) {
    using traits = detail::body_traits<decltype(F)>;
    constexpr bool is_generator = std::same_as<typename traits::result, Generator>;
    std::size_t count = definition.parameters.size() + definition.keyword_only.size();
    if (count != traits::arity || count > max_parameters ||
        definition.free_variables.size() !=
            static_cast<std::size_t>(definition.closure ? PyTuple_GET_SIZE(definition.closure.ptr()) : 0)) {
        raise(PyExc_SystemError, "native function defined with a signature that does not fit its body");
    }
    Object name = Object::steal(PyUnicode_InternFromString(definition.name));
    Object qualname =
        definition.qualname ? Object::steal(PyUnicode_FromString(definition.qualname)) : Object::borrow(name);
    Object parameter_names = detail::string_tuple(definition.parameters, definition.keyword_only);

    // A code object with the real counts and names, so that inspect sees a function.
    // Its file is the module's, as long as the module still names one.
    PyObject* file = PyDict_GetItemWithError(globals.ptr(), "__file__"_n.ptr());
    if (file == nullptr && PyErr_Occurred()) raise_current();
    const char* filename = file != nullptr && PyUnicode_Check(file) ? PyUnicode_AsUTF8(file) : "<unknown>";
    if (filename == nullptr) raise_current();
    Object code = Object::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, definition.name, 1)));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (definition.closure ? CO_NESTED : 0) | (is_generator ? CO_GENERATOR : 0);
    code = code.method("replace"_n)({"co_argcount"_kw = static_cast<long long>(definition.parameters.size()),
                       "co_kwonlyargcount"_kw = static_cast<long long>(definition.keyword_only.size()),
                       "co_nlocals"_kw = static_cast<long long>(count), "co_varnames"_kw = parameter_names,
                       "co_freevars"_kw = detail::string_tuple(definition.free_variables), "co_flags"_kw = flags,
                       "co_qualname"_kw = qualname});

    Object builtins = builtins_of(globals);
    auto* f = PyObject_GC_New(FunctionObject, function_type());
    if (f == nullptr) raise_current();
    f->vectorcall = detail::function_vectorcall;
    f->body = detail::invoke<F>;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_XNewRef(PyDict_GetItemWithError(globals.ptr(), "__name__"_n.ptr()));
    f->doc = nullptr;
    f->defaults = definition.defaults.release();
    f->kwdefaults = definition.kwdefaults.release();
    f->annotations = definition.annotations.release();
    f->closure = definition.closure.release();
    f->globals = Py_NewRef(globals.ptr());
    f->builtins = builtins.release();
    f->code = code.release();
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->positional_count = static_cast<Py_ssize_t>(definition.parameters.size());
    f->keyword_only_count = static_cast<Py_ssize_t>(definition.keyword_only.size());
    f->parameter_names = parameter_names.release();
    Object function = Object::steal(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(f);
    return function;
}

// The annotations dictionary of a definition, entries in order.
inline Object annotations(std::initializer_list<std::pair<const char*, Handle>> entries) {
    Object result = Object::steal(PyDict_New());
    for (auto [name, value] : entries) {
        if (PyDict_SetItemString(result.ptr(), name, value.ptr()) < 0) raise_current();
    }
    return result;
}

// ---------------------------------------------------------------------------
// Statements of the host that the modules use

// A special method looked up on the type and bound, as the interpreter does for
// protocols such as the with-statement's.
inline Object lookup_special(Handle object, Handle name) {
    PyObject* descriptor = _PyType_Lookup(Py_TYPE(object.ptr()), name.ptr());
    if (descriptor == nullptr) return {};
    if (descrgetfunc get = Py_TYPE(descriptor)->tp_descr_get) {
        return Object::steal(get(descriptor, object.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(object.ptr()))));
    }
    return Object::borrow(descriptor);
}

// `with manager as value: body(value)`, with the interpreter's semantics: __exit__
// gets the exception of a failing body, which is re-raised unless __exit__ returns
// true.
template <class Body>
void with(Handle manager, Body&& body) {
    Object enter = lookup_special(manager, "__enter__"_n);
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        raise_current();
    }
    Object exit = lookup_special(manager, "__exit__"_n);
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        raise_current();
    }
    Object value = enter();
    std::optional<PythonError> error;
    try {
        body(value);
    } catch (PythonError& raised) {
        error.emplace(std::move(raised));
    }
    if (!error) {
        exit({Py_None, Py_None, Py_None});
        return;
    }
    bool suppress;
    {
        Handling handling(error);
        Object traceback = Object::steal_or_null(PyException_GetTraceback(error->exception()));
        Handle exception = error->exception();
        suppress = exit({exception.type(), exception, traceback ? Handle(traceback) : Handle(Py_None)}).truthy();
    }
    if (!suppress) throw std::move(*error);
}

// try: body() / finally: cleanup(), where the cleanup sees the body's exception as
// the one being handled.
template <class Cleanup>
void run_finally(std::optional<PythonError>& error, Cleanup&& cleanup) {
    {
        Handling handling(error);
        cleanup();
    }
    if (error) throw std::move(*error);
}

// The class statement: `class name(*bases): body`, by the host's class-creation
// protocol. `body` fills the namespace that the metaclass prepared.
template <class Body>
Object create_class(Handle name, Handle bases, Body&& body) {
    Handle metaclass = reinterpret_cast<PyObject*>(&PyType_Type);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases.ptr()); ++i) {
        Handle candidate = PyTuple_GET_ITEM(bases.ptr(), i);
        candidate = candidate.type();
        auto* winner = reinterpret_cast<PyTypeObject*>(metaclass.ptr());
        auto* other = reinterpret_cast<PyTypeObject*>(candidate.ptr());
        if (PyType_IsSubtype(winner, other)) continue;
        if (PyType_IsSubtype(other, winner)) {
            metaclass = candidate;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    Object prepare = getattr(metaclass, "__prepare__"_n, Py_None);
    Object namespace_ = prepare.is_none() ? Object::steal(PyDict_New()) : prepare({name, bases});
    body(Handle(namespace_));
    Object cls = metaclass({name, bases, namespace_});
    PyObject* classcell = PyMapping_Check(namespace_.ptr())
        ? PyObject_GetItem(namespace_.ptr(), "__classcell__"_n.ptr())
        : nullptr;
    if (classcell == nullptr) {
        PyErr_Clear();
    } else {
        Object cell = Object::steal(classcell);
        if (PyCell_GET(cell.ptr()) != cls.ptr()) {
            PyErr_Format(PyExc_TypeError, "__class__ set to %.200R defining %.200R as %.200R",
                         PyCell_GET(cell.ptr()) ? PyCell_GET(cell.ptr()) : Py_None, name.ptr(), cls.ptr());
            raise_current();
        }
    }
    return cls;
}

// ---------------------------------------------------------------------------
// Modules

// The module being loaded: its top-level statements read and bind its namespace.
class Module {
public:
    explicit Module(PyObject* module) : module_(module), globals_(PyModule_GetDict(module)) {}

    Handle object() const noexcept { return module_; }
    Handle globals() const noexcept { return globals_; }

    Object global(Handle name) const { return lookup_global(globals_, builtins_of(globals_), name); }

    void bind(Handle name, Handle value) const {
        if (PyDict_SetItem(globals_.ptr(), name.ptr(), value.ptr()) < 0) raise_current();
    }

    // `import name`: the module itself (the top-level package for a dotted name).
    Object import(const char* name) const { return import_level(name, Py_None); }

    // `from source import names...`: binds each name in turn.
    void from_import(const char* source, std::initializer_list<const char*> names) const {
        Object fromlist = detail::string_tuple(names);
        Object module = import_level(source, fromlist);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fromlist.ptr()); ++i) {
            Handle name = PyTuple_GET_ITEM(fromlist.ptr(), i);
            bind(name, import_from(module, name));
        }
    }

    // A def statement at module level.
    template <auto F>
    Object function(Definition definition) const {
        return make_function<F>(globals_, std::move(definition));
    }

    // Sets the standard attributes: the module's file is its source-file name beside
    // the loaded library, and nothing is cached or documented.
    void set_standard_attributes() const {
        Object name = module_.attr("__name__"_n);
        Object parts = name.method("rpartition"_n)({"."_n});
        bind("__package__"_n, parts[0]);
        if (PyDict_GetItemWithError(globals_.ptr(), "__builtins__"_n.ptr()) == nullptr) {
            if (PyErr_Occurred()) raise_current();
            bind("__builtins__"_n, PyEval_GetBuiltins());
        }
        Object spec = module_.attr("__spec__"_n);
        bind("__loader__"_n, spec.attr("loader"_n));
        bind("__spec__"_n, spec);
        bind("__doc__"_n, Py_None);
        Object path = import("os.path").attr("path"_n);
        Object directory = path.method("dirname"_n)({spec.attr("origin"_n)});
        Object file = path.method("join"_n)({directory, parts[2] + ".py"_n});
        bind("__file__"_n, file);
        spec.set_attr("origin"_n, file);
        spec.set_attr("has_location"_n, Py_True);
        bind("__cached__"_n, Py_None);
    }

private:
    Object import_level(const char* name, Handle fromlist) const {
        Object module_name = str(name);
        return Object::steal(
            PyImport_ImportModuleLevelObject(module_name.ptr(), globals_.ptr(), nullptr, fromlist.ptr(), 0));
    }

    // One name of a from-import: the attribute, else the submodule of that name.
    static Object import_from(Handle module, Handle name) {
        Object value = getattr(module, name, {});
        if (value) return value;
        Object package = getattr(module, "__name__"_n, {});
        if (package && PyUnicode_Check(package.ptr())) {
            Object full_name = Object::steal(PyUnicode_FromFormat("%U.%U", package.ptr(), name.ptr()));
            PyObject* submodule = PyImport_GetModule(full_name.ptr());
            if (submodule != nullptr) return Object::steal(submodule);
            if (PyErr_Occurred()) raise_current();
        }
        Object location = Object::steal_or_null(PyModule_Check(module.ptr()) ? PyModule_GetFilenameObject(module.ptr())
                                                                              : nullptr);
        if (!location) PyErr_Clear();
        Object shown = package ? package : Object::borrow("<unknown module name>"_n);
        Object message = location
            ? Object::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.ptr(), shown.ptr(),
                                                 location.ptr()))
            : Object::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.ptr(),
                                                 shown.ptr()));
        PyErr_SetImportError(message.ptr(), package ? package.ptr() : Py_None, location ? location.ptr() : Py_None);
        raise_current();
    }

    Handle module_;
    Handle globals_;
};

// The execution step of a module's multi-phase initialisation: the standard
// attributes, then the module's own top-level statements. A failure reaches the
// importer, which removes the module from sys.modules.
template <void (*Load)(Module&)>
int execute(PyObject* module) noexcept {
    try {
        Module loading(module);
        loading.set_standard_attributes();
        Load(loading);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace native

// The module's single exported entry: a definition for multi-phase initialisation
// with no state, no methods, no documentation and one execution step.
#define NATIVE_MODULE(name, load)                                                                              \
    PyMODINIT_FUNC PyInit_##name() {                                                                           \
        static PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&native::execute<load>)},      \
                                           {0, nullptr}};                                                      \
        static PyModuleDef definition = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots, nullptr, nullptr, \
                                         nullptr};                                                             \
        return PyModuleDef_Init(&definition);                                                                  \
    }
