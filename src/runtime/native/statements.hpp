// Statements of the host that the modules use: with, try/finally and class.
#pragma once

#include <optional>
#include <utility>

#include "call.hpp"
#include "function.hpp"

namespace native {

// A special method looked up on the type and bound, as the interpreter does for
// protocols such as the with-statement's.
inline Object lookup_special(Handle object, Handle name) {
    PyObject* descriptor = detail::type_lookup(Py_TYPE(object.ptr()), name.ptr());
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

// try: body() / finally: cleanup()
template <class Body, class Cleanup>
void try_finally(Body&& body, Cleanup&& cleanup) {
    std::optional<PythonError> error;
    try {
        body();
    } catch (PythonError& raised) {
        error.emplace(std::move(raised));
    }
    run_finally(error, cleanup);
}

// try: body() / except type: pass
template <class Body>
void suppress(PyObject* type, Body&& body) {
    try {
        body();
    } catch (PythonError& error) {
        if (!error.matches(type)) throw;
    }
}

// The namespace of a class statement's body, as the body's statements see it.
class ClassBody {
public:
    ClassBody(Handle globals, Handle namespace_, Handle qualname) noexcept
        : globals_(globals), namespace_(namespace_), qualname_(qualname) {}

    // `name = value` in the body.
    void set(Handle name, Handle value) const { namespace_.set_item(name, value); }
    // `name` read in the body, from the namespace only.
    Object get(Handle name) const { return namespace_[name]; }

    // A def in the body: its qualified name is the class's, then its own.
    template <auto F, std::size_t P, std::size_t K, std::size_t C = 0>
    void def(const char* name, Parameters<P, K> parameters, Definition definition = {}, Closure<C> closure = {}) const {
        Object qualname = Object::steal(PyUnicode_FromFormat("%U.%s", qualname_.ptr(), name));
        Object function = detail::make_function<F>(globals_, name, qualname, parameters, definition, closure);
        set(Object::steal(PyUnicode_InternFromString(name)), function);
    }

    // The `__class__` cell that a method using super() closes over; the class
    // statement fills it with the new class.
    Handle class_cell() {
        if (!class_cell_) class_cell_ = cell();
        return class_cell_;
    }

private:
    template <class Body>
    friend Object create_class(Handle globals, Handle name, Handle bases, Body&& body);

    Handle globals_;
    Handle namespace_;
    Handle qualname_;
    Object class_cell_;
};

// The class statement `class name(*bases): body` at module level in `globals`, by the
// host's class-creation protocol: the body runs in the namespace that the metaclass
// prepares, after `__module__` and `__qualname__` are set in it.
template <class Body>
Object create_class(Handle globals, Handle name, Handle bases, Body&& body) {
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
    ClassBody class_body(globals, namespace_, name);
    class_body.set("__module__"_n, lookup_global(globals, builtins_of(globals), "__name__"_n));
    class_body.set("__qualname__"_n, name);
    body(class_body);
    if (class_body.class_cell_) class_body.set("__classcell__"_n, class_body.class_cell_);
    Object cls = metaclass({name, bases, namespace_});
    PyObject* filled = class_body.class_cell_ ? PyCell_GET(class_body.class_cell_.ptr()) : cls.ptr();
    if (PyType_Check(cls.ptr()) && filled != cls.ptr()) {
        if (filled == nullptr) {
            PyErr_Format(PyExc_RuntimeError,
                         "__class__ not set defining %.200R as %.200R. Was __classcell__ propagated to type.__new__?",
                         name.ptr(), cls.ptr());
        } else {
            PyErr_Format(PyExc_TypeError, "__class__ set to %.200R defining %.200R as %.200R", filled, name.ptr(),
                         cls.ptr());
        }
        raise_current();
    }
    return cls;
}

}  // namespace native
