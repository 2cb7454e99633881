// The type of native generators: what calling a native generator function returns.
// It runs the body coroutine on next(), send(), throw() and close(), with Python's
// generator semantics and messages, closes a suspended body when it is dropped, and
// takes part in garbage collection as Python's generators do: it shows the collector
// its function and the body's arguments, is finalised (closed) before a cycle is
// cleared, and lets go of its body and arguments when cleared.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include "../generator.hpp"
#include "function_type.hpp"
#include "traceback.hpp"

namespace native::detail {

struct GeneratorObject {
    PyObject_HEAD
    PyObject* function;           // the generator function: names and code
    PyObject* arguments;          // tuple of the body's arguments; null once the body has finished
    Generator::Handle coroutine;  // null once the body has finished
    bool started;
    bool running;
    PyObject* weakreflist;
};

inline GeneratorObject* as_generator(PyObject* self) noexcept { return reinterpret_cast<GeneratorObject*>(self); }

// The body is done with: its coroutine frame and its arguments go.
inline void finish(GeneratorObject* g) noexcept {
    if (g->coroutine) std::exchange(g->coroutine, {}).destroy();
    Py_CLEAR(g->arguments);
}

// An error leaving the body, as it leaves a Python generator's frame. A StopIteration
// would read as the generator's end to whoever iterates it, so it leaves as a
// RuntimeError caused by it (PEP 479), where `converting`.
inline void raise_from_body(GeneratorObject* g, bool converting = true) noexcept {
    add_traceback_entry(as_function(g->function));
    if (!converting || !PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PythonError stop;
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PythonError error;
    chain_from(error.exception(), stop.exception());
    error.restore();
    add_traceback_entry(as_function(g->function));
}

// Whether an exception thrown into a generator that has not started is converted as
// one leaving its body: up to 3.11 the interpreter converted whatever left the
// generator's frame; from 3.12 the conversion is the body's own, which a throw
// before the first next() never enters.
inline constexpr bool converting_before_start = PY_VERSION_HEX < 0x030C0000;

// Runs the body to its next co_yield: the yielded value, or null with an error set,
// or null without one once the body has returned.
inline PyObject* resume(GeneratorObject* g, PyObject* sent, std::optional<PythonError> thrown) noexcept {
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (!g->coroutine || (!g->started && thrown)) {
        bool had_body = static_cast<bool>(g->coroutine);
        finish(g);
        if (thrown) {
            thrown->restore();
            if (had_body) raise_from_body(g, converting_before_start);
        }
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
        raise_from_body(g);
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
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_GeneratorExit)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
}

// A generator dropped, or found unreachable by the collector, while suspended is
// closed, so that its cleanup runs.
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

inline int generator_traverse(PyObject* self, visitproc visit, void* arg) {
    GeneratorObject* g = as_generator(self);
    Py_VISIT(g->function);
    Py_VISIT(g->arguments);
    return 0;
}

// Called by the collector after the finaliser, for a generator that is still in a
// cycle: the body goes without running again. The function stays, for the names.
inline int generator_clear(PyObject* self) {
    GeneratorObject* g = as_generator(self);
    if (!g->running) finish(g);
    return 0;
}

inline void generator_dealloc(PyObject* self) {
    GeneratorObject* g = as_generator(self);
    PyObject_GC_UnTrack(self);
    if (g->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    // The finaliser runs Python code, which may look for the generator among the
    // collector's objects, or keep it alive.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
    finish(g);
    Py_CLEAR(g->function);
    PyObject_GC_Del(self);
}

inline PyObject* generator_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %U at %p>", as_function(as_generator(self)->function)->qualname,
                                self);
}

inline PyObject* generator_function_field(PyObject* self, void* field) {
    FunctionObject* f = as_function(as_generator(self)->function);
    return Py_NewRef(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(f) + reinterpret_cast<std::size_t>(field)));
}

inline PyObject* generator_running(PyObject* self, void*) { return PyBool_FromLong(as_generator(self)->running); }

// The generator type of this module library, readied by ready_generator_type while a
// module executes, so that making a first generator never readies a type.
inline PyTypeObject* generator_type = nullptr;

inline void ready_generator_type() {
    if (generator_type != nullptr) return;
    static PyGetSetDef getset[] = {
        {"__name__", generator_function_field, nullptr, nullptr,
         reinterpret_cast<void*>(offsetof(FunctionObject, name))},
        {"__qualname__", generator_function_field, nullptr, nullptr,
         reinterpret_cast<void*>(offsetof(FunctionObject, qualname))},
        {"gi_code", generator_function_field, nullptr, nullptr, reinterpret_cast<void*>(offsetof(FunctionObject, code))},
        {"gi_running", generator_running, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyMethodDef methods[] = {
        {"send", generator_send, METH_O, nullptr},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generator_throw)), METH_FASTCALL, nullptr},
        {"close", generator_close, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyTypeObject type = blank_type_object();
    type.tp_name = "generator";
    type.tp_basicsize = sizeof(GeneratorObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_dealloc = generator_dealloc;
    type.tp_traverse = generator_traverse;
    type.tp_clear = generator_clear;
    type.tp_finalize = generator_finalize;
    type.tp_repr = generator_repr;
    type.tp_iter = PyObject_SelfIter;
    type.tp_iternext = generator_iternext;
    type.tp_getset = getset;
    type.tp_methods = methods;
    type.tp_weaklistoffset = offsetof(GeneratorObject, weakreflist);
    if (PyType_Ready(&type) < 0) raise_current();
    generator_type = &type;
}

// A new generator object that runs `body` on `arguments`, which it owns.
inline PyObject* make_generator(FunctionObject* function, Generator body, Object arguments) {
    auto* g = PyObject_GC_New(GeneratorObject, generator_type);
    if (g == nullptr) return nullptr;
    g->function = Py_NewRef(reinterpret_cast<PyObject*>(function));
    g->arguments = arguments.release();
    g->coroutine = body.release();
    g->started = false;
    g->running = false;
    g->weakreflist = nullptr;
    PyObject_GC_Track(g);
    return reinterpret_cast<PyObject*>(g);
}

}  // namespace native::detail
