// Native functions as a module writes them: a body `Object f(Frame, Object...)` (or a
// generator body `Generator g(Frame, Handle...)`), made into a function by a def:
// Module::def at module level, ClassBody::def in a class body, Frame::def inside
// another function. The def names the function once, lists its parameters, whose
// count is checked against the body's at compile time, and takes what a def
// statement evaluates (decorator, defaults, annotations) in the statement's order.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "detail/binding.hpp"
#include "detail/function_type.hpp"
#include "detail/generator_type.hpp"
#include "detail/traceback.hpp"
#include "generator.hpp"
#include "object.hpp"

namespace native {

// ---------------------------------------------------------------------------
// Global names

// A name among the builtins, which may be any mapping, read as the interpreter reads
// them; empty where it is not there.
inline Object find_builtin(Handle builtins, Handle name) {
    if (PyDict_CheckExact(builtins.ptr())) {
        return Object::steal_or_null(Py_XNewRef(PyDict_GetItemWithError(builtins.ptr(), name.ptr())));
    }
    PyObject* value = PyObject_GetItem(builtins.ptr(), name.ptr());
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return Object::steal_or_null(value);
}

// A global name as a function body sees it: the module's namespace, then the builtins.
inline Object lookup_global(Handle globals, Handle builtins, Handle name) {
    if (PyObject* value = PyDict_GetItemWithError(globals.ptr(), name.ptr())) return Object::borrow(value);
    if (PyErr_Occurred()) raise_current();
    if (Object value = find_builtin(builtins, name)) return value;
    raise_name_error(name);
}

// The builtins that code running in `globals` uses: its `__builtins__`, the namespace
// of that where it is a module, or the interpreter's own where there is none.
inline Object builtins_of(Handle globals) {
    PyObject* builtins = PyDict_GetItemWithError(globals.ptr(), "__builtins__"_n.ptr());
    if (builtins == nullptr) {
        if (PyErr_Occurred()) raise_current();
        return Object::borrow(PyEval_GetBuiltins());
    }
    if (PyModule_Check(builtins)) return Object::borrow(PyModule_GetDict(builtins));
    return Object::borrow(builtins);
}

// `import name` (or `from name import ...` with a tuple of names as the fromlist), as
// the interpreter runs it: a call of the `__import__` found among the running code's
// builtins at this moment, with the code's globals and locals (None in a function)
// and level 0, so that a replaced `builtins.__import__` sees it.
inline Object import_module(Handle builtins, Handle globals, Handle locals, Handle name, Handle fromlist) {
    Object import = find_builtin(builtins, "__import__"_n);
    if (!import) raise(PyExc_ImportError, "__import__ not found");
    return import({name, globals, locals, fromlist, 0});
}

// ---------------------------------------------------------------------------
// What a def statement says

// The parameters of a def, counted at compile time: parameters("a", "b") for
// `def f(a, b)`, parameters("a").keyword_only("k") for `def f(a, *, k)`,
// keyword_only("k") for `def f(*, k)`.
template <std::size_t Positional, std::size_t KeywordOnly = 0>
struct Parameters {
    std::array<const char*, Positional> positional;
    std::array<const char*, KeywordOnly> keyword_only_names;

    template <class... Names>
    constexpr Parameters<Positional, sizeof...(Names)> keyword_only(Names... names) const {
        static_assert(KeywordOnly == 0, "keyword-only parameters are listed once");
        return {positional, {names...}};
    }
};

template <class... Names>
constexpr Parameters<sizeof...(Names)> parameters(Names... names) {
    return {{names...}, {}};
}

template <class... Names>
constexpr Parameters<0, sizeof...(Names)> keyword_only(Names... names) {
    return {{}, {names...}};
}

// The closure of a nested def: each free variable's name with its cell, in the order
// in which the interpreter lays out free variables (sorted by name).
template <std::size_t N>
struct Closure {
    std::array<const char*, N> names{};
    std::array<Object, N> cells{};
};

template <std::size_t N>
Closure<N> closure(const std::pair<const char*, Handle> (&free_variables)[N]) {
    Closure<N> result;
    for (std::size_t i = 0; i < N; ++i) {
        result.names[i] = free_variables[i].first;
        result.cells[i] = Object::borrow(free_variables[i].second);
    }
    return result;
}

// What a def statement evaluates, in its order: the decorator, the defaults, the
// keyword-only defaults, the annotations. A braced initialiser evaluates them in that
// order, so `{.decorator = ..., .annotations = ...}` reads like the statement.
struct Definition {
    Object decorator = {};   // applied to the new function, whose result is bound
    Object defaults = {};    // tuple, or none
    Object kwdefaults = {};  // dict, or none
    Object annotations = {};
};

// The annotations dictionary of a definition, entries in order.
inline Object annotations(std::initializer_list<std::pair<const char*, Handle>> entries) {
    Object result = Object::steal(PyDict_New());
    for (auto [name, value] : entries) {
        if (PyDict_SetItemString(result.ptr(), name, value.ptr()) < 0) raise_current();
    }
    return result;
}

// ---------------------------------------------------------------------------
// What a body sees of its own call

// A body's view of its function: the globals, the closure, and nested defs.
class Frame {
public:
    explicit Frame(detail::FunctionObject* function) noexcept : function_(function) {}

    // A module-level name, looked up at this moment: the namespace, then the builtins.
    Object global(Handle name) const { return lookup_global(function_->globals, function_->builtins, name); }

    // `import name` in the body: the module itself (the top-level package for a dotted name).
    Object import(Handle name) const {
        return import_module(function_->builtins, function_->globals, Py_None, name, Py_None);
    }

    // The value of free variable `index`.
    Object free(std::size_t index) const {
        PyObject* value = PyCell_GET(PyTuple_GET_ITEM(function_->closure, index));
        if (value == nullptr) {
            Object names = Object::steal(PyObject_GetAttrString(function_->code, "co_freevars"));
            Object message = Object::steal(PyUnicode_FromFormat(
                "cannot access free variable '%U' where it is not associated with a value in enclosing scope",
                PyTuple_GET_ITEM(names.ptr(), index)));
            raise(PyExc_NameError, message.ptr());
        }
        return Object::borrow(value);
    }

    // A def inside this function's body: its qualified name is this function's, then
    // "<locals>", then its own name, as for a nested Python function.
    template <auto F, std::size_t P, std::size_t K, std::size_t C = 0>
    Object def(const char* name, Parameters<P, K> parameters, Definition definition = {},
               Closure<C> closure = {}) const;

private:
    detail::FunctionObject* function_;
};

namespace detail {

template <class T>
struct body_traits;
template <class... Args>
struct body_traits<Object (*)(Frame, Args...)> {
    static_assert((std::same_as<Args, Object> && ...), "a function body takes its arguments as Objects");
    static constexpr bool generator = false;
    static constexpr std::size_t arity = sizeof...(Args);
};
template <class... Args>
struct body_traits<Generator (*)(Frame, Args...)> {
    static_assert((std::same_as<Args, Handle> && ...),
                  "a generator body takes its arguments as Handles: the generator owns them");
    static constexpr bool generator = true;
    static constexpr std::size_t arity = sizeof...(Args);
};

// The entry from the interpreter into a body, with the bound arguments in order. An
// error leaving a function's body gets the function's traceback entry.
template <auto F>
PyObject* invoke(FunctionObject* function, PyObject* const* arguments) noexcept {
    using traits = body_traits<decltype(F)>;
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> PyObject* {
        if constexpr (traits::generator) {
            try {
                Object owned = tuple({Handle(arguments[I])...});
                Generator body = F(Frame(function), Handle(PyTuple_GET_ITEM(owned.ptr(), I))...);
                return make_generator(function, std::move(body), std::move(owned));
            } catch (...) {
                set_error_from_current_exception();
                return nullptr;
            }
        } else {
            try {
                return F(Frame(function), Object::borrow(arguments[I])...).release();
            } catch (...) {
                set_error_from_current_exception();
                add_traceback_entry(function);
                return nullptr;
            }
        }
    }(std::make_index_sequence<traits::arity>());
}

// A tuple of interned names.
template <std::size_t N>
Object name_tuple(const std::array<const char*, N>& names) {
    Object result = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(N)));
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* interned = PyUnicode_InternFromString(names[i]);
        if (interned == nullptr) raise_current();
        PyTuple_SET_ITEM(result.ptr(), i, interned);
    }
    return result;
}

inline Object concatenate(Handle first, Handle second) { return Object::steal(PySequence_Concat(first.ptr(), second.ptr())); }

// Creates a function as a def statement does, in `globals`, from the parts that the
// templates below have checked. `closure` is a tuple of cells or empty.
inline Object new_function(Body body, bool generator, Handle globals, const char* name, Handle qualname,
                           Handle positional, Handle keyword_only, Handle free_variables, Definition& definition,
                           Object closure) {
    Object function_name = Object::steal(PyUnicode_InternFromString(name));
    Object qualified_name = qualname ? Object::borrow(qualname) : function_name;
    Object parameter_names = concatenate(positional, keyword_only);
    Py_ssize_t count = PyTuple_GET_SIZE(parameter_names.ptr());

    // A code object with the real counts and names, so that inspect sees a function.
    // Its file is the module's, as long as the module still names one, kept as the
    // string object itself: a path need not be valid UTF-8.
    PyObject* file = PyDict_GetItemWithError(globals.ptr(), "__file__"_n.ptr());
    if (file == nullptr && PyErr_Occurred()) raise_current();
    Object filename = file != nullptr && PyUnicode_Check(file) ? Object::borrow(file) : str("<unknown>");
    Object code = Object::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("", name, 1)));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (closure ? CO_NESTED : 0) | (generator ? CO_GENERATOR : 0);
    code = code.method("replace"_n)({"co_filename"_kw = filename,
                                     "co_argcount"_kw = static_cast<long long>(PyTuple_GET_SIZE(positional.ptr())),
                                     "co_kwonlyargcount"_kw = static_cast<long long>(PyTuple_GET_SIZE(keyword_only.ptr())),
                                     "co_nlocals"_kw = static_cast<long long>(count), "co_varnames"_kw = parameter_names,
                                     "co_freevars"_kw = free_variables, "co_flags"_kw = flags,
                                     "co_qualname"_kw = qualified_name});

    Object builtins = builtins_of(globals);
    auto* f = PyObject_GC_New(FunctionObject, function_type);
    if (f == nullptr) raise_current();
    f->vectorcall = function_vectorcall;
    f->body = body;
    f->name = function_name.release();
    f->qualname = qualified_name.release();
    f->module = Py_XNewRef(PyDict_GetItemWithError(globals.ptr(), "__name__"_n.ptr()));
    f->doc = nullptr;
    f->defaults = definition.defaults.release();
    f->kwdefaults = definition.kwdefaults.release();
    f->annotations = definition.annotations.release();
    f->closure = closure.release();
    f->globals = Py_NewRef(globals.ptr());
    f->builtins = builtins.release();
    f->code = code.release();
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->positional_count = PyTuple_GET_SIZE(positional.ptr());
    f->keyword_only_count = PyTuple_GET_SIZE(keyword_only.ptr());
    f->parameter_names = parameter_names.release();
    Object function = Object::steal(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(f);
    if (definition.decorator) return definition.decorator({function});
    return function;
}

// The def of body `F` in `globals` under `name` and `qualname` (the name where empty):
// the function, decorated where the definition has a decorator.
template <auto F, std::size_t P, std::size_t K, std::size_t C>
Object make_function(Handle globals, const char* name, Handle qualname, const Parameters<P, K>& parameters,
                     Definition& definition, const Closure<C>& closure) {
    using traits = body_traits<decltype(F)>;
    static_assert(P + K == traits::arity, "the def lists as many parameters as its body takes");
    static_assert(P + K <= max_parameters, "too many parameters for a native function");
    Object cells;
    if constexpr (C > 0) {
        cells = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(C)));
        for (std::size_t i = 0; i < C; ++i) PyTuple_SET_ITEM(cells.ptr(), i, Py_NewRef(closure.cells[i].ptr()));
    }
    return new_function(invoke<F>, traits::generator, globals, name, qualname, name_tuple(parameters.positional),
                        name_tuple(parameters.keyword_only_names), name_tuple(closure.names), definition,
                        std::move(cells));
}

}  // namespace detail

template <auto F, std::size_t P, std::size_t K, std::size_t C>
Object Frame::def(const char* name, Parameters<P, K> parameters, Definition definition, Closure<C> closure) const {
    PyObject* outer = reinterpret_cast<PyCodeObject*>(function_->code)->co_qualname;
    Object qualname = Object::steal(PyUnicode_FromFormat("%U.<locals>.%s", outer, name));
    return detail::make_function<F>(function_->globals, name, qualname, parameters, definition, closure);
}

}  // namespace native
