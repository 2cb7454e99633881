// The interpreter's private calls that the runtime makes, each behind a version check
// with a public fallback, so that the runtime builds against every release it
// supports. Everything else in the runtime uses the public C API only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace native::detail {

// What `type` or one of its bases defines under `name`, as a borrowed reference,
// without calling a descriptor; null if nothing does (no error is set).
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return _PyType_Lookup(type, name);
#else
    PyObject* mro = type->tp_mro;
    if (mro == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        // The type keeps its namespace, and the namespace the value, alive.
        PyObject* value = dict != nullptr ? PyDict_GetItemWithError(dict, name) : nullptr;
        Py_XDECREF(dict);
        if (value != nullptr) return value;
        PyErr_Clear();
    }
    return nullptr;
#endif
}

// The lookup of a method call: 1 with the type's function in *method where it may be
// called with the object as its first argument, otherwise 0 with the attribute's
// value in *method, or 0 with *method null and an error set.
inline int get_method(PyObject* object, PyObject* name, PyObject** method) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return _PyObject_GetMethod(object, name, method);
#else
    *method = PyObject_GetAttr(object, name);
    return 0;
#endif
}

}  // namespace native::detail
