// Traceback entries for native functions: an error that leaves a native function or
// generator gets an entry named after it, in its module's file, as an error leaving a
// Python function gets one for its frame.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include "../error.hpp"
#include "function_type.hpp"

namespace native::detail {

// Adds the entry for `function` to the traceback of the error being raised. Called on
// error paths only; if the entry cannot be made, the error goes on without it.
//
// The entry's frame runs a code object of its own, with the function's file and
// name and no variables: a frame of the function's own code would show its
// parameters and free variables without values, which the interpreter's reading of
// frame locals does not expect.
inline void add_traceback_entry(FunctionObject* function) noexcept {
    if (function->code == nullptr || function->globals == nullptr) return;
    auto* code = reinterpret_cast<PyCodeObject*>(function->code);
    PythonError error;
    const char* filename = PyUnicode_AsUTF8(code->co_filename);
    const char* name = filename != nullptr ? PyUnicode_AsUTF8(code->co_name) : nullptr;
    PyCodeObject* entry_code = name != nullptr ? PyCode_NewEmpty(filename, name, code->co_firstlineno) : nullptr;
    PyFrameObject* frame =
        entry_code != nullptr ? PyFrame_New(PyThreadState_Get(), entry_code, function->globals, nullptr) : nullptr;
    Py_XDECREF(entry_code);
    if (frame == nullptr) PyErr_Clear();
    error.restore();
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

}  // namespace native::detail
