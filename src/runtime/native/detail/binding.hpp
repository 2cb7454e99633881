// Python's argument binding for native functions, with the interpreter's own
// TypeError messages, and the vectorcall entry that binds and then runs a body.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "../object.hpp"
#include "function_type.hpp"

namespace native::detail {

// The most parameters a native function may have.
inline constexpr std::size_t max_parameters = 8;

// The interpreter's own wording for binding faults.
inline void too_many_positional(FunctionObject* f, Py_ssize_t given, PyObject* const* bound) {
    // bind_arguments calls this after binding the keywords but before filling keyword-only
    // defaults, so a filled slot here is one that the caller passed.
    Py_ssize_t keyword_only_given = 0;
    for (Py_ssize_t i = f->positional_count; i < f->positional_count + f->keyword_only_count; ++i) {
        if (bound[i] != nullptr) ++keyword_only_given;
    }
    Py_ssize_t default_count = f->defaults == nullptr ? 0 : PyTuple_GET_SIZE(f->defaults);
    bool plural;
    Object signature;
    // For `def f(a, b=1)`, one default out of two positionals gives "from 1 to 2", which always
    // takes the plural.
    if (default_count > 0) {
        plural = true;
        signature = Object::steal(
            PyUnicode_FromFormat("from %zd to %zd", f->positional_count - default_count, f->positional_count));
    } else {
        plural = f->positional_count != 1;
        signature = Object::steal(PyUnicode_FromFormat("%zd", f->positional_count));
    }
    // For `def f(a, *, k)`, the call f(1, 2, k=3) reads "takes 1 positional argument but 2
    // positional arguments (and 1 keyword-only argument) were given".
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
    // `end` is exclusive: the caller passes the number of required positionals, or the total for
    // keyword-only names. At least one slot in the range must be null, or the last branch below
    // would index before the list.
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
        // The tail is built first because it reads the two items that the slice deletion then
        // removes. For a, b and c, the tail is ", 'b', and 'c'" and the head "'a'".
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
        // Surplus positionals have no slot and are left out here; `given` keeps the full number
        // for the error further down.
        for (Py_ssize_t i = 0; i < std::min(given, f->positional_count); ++i) bound[i] = Py_NewRef(args[i]);

        Py_ssize_t keyword_count = keyword_names == nullptr ? 0 : PyTuple_GET_SIZE(keyword_names);
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(keyword_names, k);
            // Keyword values follow the positionals in `args`: for f(1, b=2), given is 1 and the
            // value of b is args[1].
            PyObject* value = args[given + k];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                return false;
            }
            Py_ssize_t slot = -1;
            // Identity settles the usual case of interned names without a comparison. The second
            // pass, skipped once a slot is found, catches an equal string that is another object.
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
            // Positionals are bound first, so this catches f(1, a=2) where a is the first
            // parameter.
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
            // Defaults belong to the last positionals. With `def f(a, b, c=3, d=4)` and three
            // given, required is 2 and i starts at 1, so only d is filled; the null test keeps a
            // value passed by keyword.
            for (Py_ssize_t i = std::max(given - required, Py_ssize_t{0}); i < default_count; ++i) {
                if (bound[required + i] == nullptr) bound[required + i] = Py_NewRef(PyTuple_GET_ITEM(f->defaults, i));
            }
        }
        // The loop runs to the end even after a gap, because missing_arguments lists each null
        // slot: stopping early would name later parameters whose defaults had not been filled yet.
        bool keyword_only_missing = false;
        for (Py_ssize_t i = f->positional_count; i < total; ++i) {
            if (bound[i] != nullptr) continue;
            if (f->kwdefaults != nullptr) {
                PyObject* fallback = PyDict_GetItemWithError(f->kwdefaults, PyTuple_GET_ITEM(f->parameter_names, i));
                if (fallback != nullptr) {
                    bound[i] = Py_NewRef(fallback);
                    continue;
                }
                // A null result means either an absent key or a failed lookup; only the latter has
                // an error set.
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
        // The helpers that build messages report failure by throwing; here that becomes a set
        // Python error and false, as for other binding faults.
        set_error_from_current_exception();
        return false;
    }
}

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                                     PyObject* keyword_names) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Starts all null, since null marks an unfilled slot for bind_arguments and is skipped by the
    // release below.
    std::array<PyObject*, max_parameters> bound{};
    PyObject* result = nullptr;
    // PyVectorcall_NARGS strips the offset flag that callers may set in nargsf. Recursion is
    // entered only after binding succeeds and left only if entering did; otherwise result stays
    // null with the error set.
    if (bind_arguments(f, args, PyVectorcall_NARGS(nargsf), keyword_names, bound.data()) &&
        Py_EnterRecursiveCall(" while calling a Python object") == 0) {
        result = f->body(f, bound.data());
        Py_LeaveRecursiveCall();
    }
    // Runs on failure too, since a failed binding may leave some slots holding references.
    for (PyObject* argument : bound) Py_XDECREF(argument);
    return result;
}

}  // namespace native::detail
