// Traceback entries for native functions: an error that leaves a native function or
// generator gets an entry named after it, in its module's file, as an error leaving a
// Python function gets one for its frame.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include "../call.hpp"
#include "function_type.hpp"

namespace native::detail {

// Adds the entry for `function` to the traceback of the error being raised. Called on
// error paths only; if the entry cannot be made, the error goes on without it.
//
// The entry's frame runs a code object of its own, with the function's file and
// names and no variables: a frame of the function's own code would show its
// parameters and free variables without values, which the interpreter's reading of
// frame locals does not expect. The file and names are taken over as string objects,
// since a path need not be valid UTF-8.
inline void add_traceback_entry(FunctionObject* function) noexcept {
    if (function->code == nullptr || function->globals == nullptr) return;
    auto* code = reinterpret_cast<PyCodeObject*>(function->code);
    PythonError error;
    Object frame;
    try {
        Object entry = Object::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("", "", code->co_firstlineno)));
        entry = entry.method("replace"_n)({"co_filename"_kw = Handle(code->co_filename),
                                           "co_name"_kw = Handle(code->co_name),
                                           "co_qualname"_kw = Handle(code->co_qualname)});
        frame = Object::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(entry.ptr()), function->globals, nullptr)));
    } catch (PythonError&) {
        // No entry, then; the error itself goes on.
    }
    error.restore();
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr()));
}

}  // namespace native::detail
