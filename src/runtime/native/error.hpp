// Python exceptions as C++ exceptions.
//
// A failing C API call becomes a thrown PythonError, which owns the exception while
// C++ unwinds; every entry from the interpreter turns it back into the interpreter's
// error indicator.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace native {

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

    // Whether the exception is an instance of `type`, as an except clause tests it.
    bool matches(PyObject* type) const noexcept { return PyErr_GivenExceptionMatches(exception_, type); }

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

// Makes `cause` both the cause and the context of `error`, as `raise error from cause`
// in the handler of `cause` does.
inline void chain_from(PyObject* error, PyObject* cause) noexcept {
    PyException_SetCause(error, Py_NewRef(cause));
    PyException_SetContext(error, Py_NewRef(cause));
}

// `raise error from cause` in the handler of `cause`. The exception is raised as it is:
// raising it through PyErr_SetObject would chain it to whatever the calling Python
// code is handling instead.
[[noreturn]] inline void raise_from(PyObject* error, const PythonError& cause) {
    chain_from(error, cause.exception());
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), Py_NewRef(error), nullptr);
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

}  // namespace native
