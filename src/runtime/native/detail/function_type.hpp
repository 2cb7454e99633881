// The type of native functions: what a `def` in a native module makes. It carries the
// attributes of a Python function (names, defaults, annotations, closure, globals, a
// code object with the real signature) so that inspect, help(), pickle and pytest
// treat it as one, binds as a method when found on a class, and takes part in
// garbage collection.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "../error.hpp"

namespace native::detail {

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

inline FunctionObject* as_function(PyObject* self) noexcept { return reinterpret_cast<FunctionObject*>(self); }

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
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

// Breaks the cycles that the function is part of. The names, the code and the
// parameter names stay: they hold no other object, and a finaliser that runs while
// the collector clears a cycle may still read __name__, __qualname__ and __code__.
inline int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->dict);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    Py_CLEAR(f->parameter_names);
    PyObject_GC_Del(self);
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

// An attribute that reads a field, None where it is empty.
template <PyObject* FunctionObject::*Field>
PyObject* get_field(PyObject* self, void*) {
    PyObject* value = as_function(self)->*Field;
    return Py_NewRef(value != nullptr ? value : Py_None);
}

// Sets a field to a value that `Accepts`, or, where `Nullable`, empties it for None
// or a deletion; `message` is the TypeError's for anything else.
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

// A type object with nothing but its header set, to be filled in and readied once.
// The runtime's types are static, as the interpreter's own function and generator
// types are: a static type's name is its plain name in reprs and messages, and its
// module is builtins.
inline PyTypeObject blank_type_object() noexcept {
    PyTypeObject type{};
    type.ob_base = {PyObject_HEAD_INIT(nullptr) 0};
    return type;
}

// The function type of this module library, readied by ready_function_type while a
// module executes, before any of its functions exists.
inline PyTypeObject* function_type = nullptr;

inline void ready_function_type() {
    if (function_type != nullptr) return;
    static PyGetSetDef getset[] = {
        {"__name__", get_field<&FunctionObject::name>, set_field<&FunctionObject::name, is_string, false>, nullptr,
         const_cast<char*>("__name__ must be set to a string object")},
        {"__qualname__", get_field<&FunctionObject::qualname>, set_field<&FunctionObject::qualname, is_string, false>,
         nullptr, const_cast<char*>("__qualname__ must be set to a string object")},
        {"__module__", get_field<&FunctionObject::module>, set_field<&FunctionObject::module, is_anything, true>,
         nullptr, nullptr},
        {"__doc__", get_field<&FunctionObject::doc>, set_field<&FunctionObject::doc, is_anything, true>, nullptr,
         nullptr},
        {"__defaults__", get_field<&FunctionObject::defaults>, set_field<&FunctionObject::defaults, is_tuple, true>,
         nullptr, const_cast<char*>("__defaults__ must be set to a tuple object")},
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
    static PyMethodDef methods[] = {
        {"__reduce__", function_reduce, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyTypeObject type = blank_type_object();
    type.tp_name = "function";
    type.tp_basicsize = sizeof(FunctionObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                    Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_dealloc = function_dealloc;
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_repr = function_repr;
    type.tp_call = PyVectorcall_Call;
    type.tp_descr_get = function_descr_get;
    type.tp_getset = getset;
    type.tp_methods = methods;
    type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type.tp_dictoffset = offsetof(FunctionObject, dict);
    type.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    if (PyType_Ready(&type) < 0) raise_current();
    function_type = &type;
}

}  // namespace native::detail
