// Calls as the interpreter makes them: arguments evaluated from left to right,
// keywords by interned name, methods looked up before their arguments; iteration and
// unpacking.
#pragma once

#include "object.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace native {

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
        static_assert(keywords_last<std::remove_cvref_t<Args>...>(), "keywords come after the positional arguments");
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
    template <class... Args>
    static constexpr bool keywords_last() {
        bool keyword_seen = false;
        bool in_order = true;
        ((std::same_as<Args, Keyword> ? void(keyword_seen = true) : void(in_order = in_order && !keyword_seen)), ...);
        return in_order;
    }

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
        push(to_object(value));
    }
    void add(Handle value) { push(Object::borrow(value)); }

    // The tuple of keyword names (borrowed), or null. A call site passes the same
    // interned names on every call, so the tuple made for them is kept and reused,
    // as the interpreter keeps a call's names among its code's constants. The cache
    // is constant-initialised: no thread ever waits for it.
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
        bool unbound = detail::get_method(object.ptr(), name.ptr(), &function) != 0;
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

}  // namespace native
