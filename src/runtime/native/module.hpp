// Module loading: the execution step of a module's multi-phase initialisation, which
// sets the standard attributes and runs the module's top-level statements, and the
// statements themselves (imports, bindings, defs, classes).
#pragma once

#include <initializer_list>
#include <utility>

#include "call.hpp"
#include "detail/function_type.hpp"
#include "detail/generator_type.hpp"
#include "function.hpp"
#include "statements.hpp"

namespace native {

// The module being loaded: its top-level statements read and bind its namespace.
class Module {
public:
    explicit Module(PyObject* module) : module_(module), globals_(PyModule_GetDict(module)) {}

    Handle globals() const noexcept { return globals_; }

    Object global(Handle name) const { return lookup_global(globals_, builtins_of(globals_), name); }

    void bind(Handle name, Handle value) const {
        if (PyDict_SetItem(globals_.ptr(), name.ptr(), value.ptr()) < 0) raise_current();
    }

    // `import name`: the module itself (the top-level package for a dotted name).
    Object import(const char* name) const { return import_level(name, Py_None); }

    // `from source import names...`: binds each name in turn.
    void from_import(const char* source, std::initializer_list<const char*> names) const {
        Object fromlist = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
        Py_ssize_t i = 0;
        for (const char* name : names) {
            PyTuple_SET_ITEM(fromlist.ptr(), i++, Object::steal(PyUnicode_InternFromString(name)).release());
        }
        Object module = import_level(source, fromlist);
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(fromlist.ptr()); ++k) {
            Handle name = PyTuple_GET_ITEM(fromlist.ptr(), k);
            bind(name, import_from(module, name));
        }
    }

    // `def name(...)` at module level: the function, decorated where the definition
    // says so, is bound under its name.
    template <auto F, std::size_t P, std::size_t K, std::size_t C = 0>
    void def(const char* name, Parameters<P, K> parameters, Definition definition = {}, Closure<C> closure = {}) const {
        Object function = detail::make_function<F>(globals_, name, {}, parameters, definition, closure);
        bind(Object::steal(PyUnicode_InternFromString(name)), function);
    }

    // `class name(*bases): body` at module level; the class is returned, not bound.
    template <class Body>
    Object create_class(Handle name, Handle bases, Body&& body) const {
        return native::create_class(globals_, name, bases, std::forward<Body>(body));
    }

    // Sets the standard attributes: the module's file is its source-file name beside
    // the loaded library, and nothing is cached or documented.
    void set_standard_attributes() const {
        Object name = module_.attr("__name__"_n);
        Object parts = name.method("rpartition"_n)({"."_n});
        bind("__package__"_n, parts[0]);
        if (PyDict_GetItemWithError(globals_.ptr(), "__builtins__"_n.ptr()) == nullptr) {
            if (PyErr_Occurred()) raise_current();
            bind("__builtins__"_n, PyEval_GetBuiltins());
        }
        Object spec = module_.attr("__spec__"_n);
        bind("__loader__"_n, spec.attr("loader"_n));
        bind("__spec__"_n, spec);
        bind("__doc__"_n, Py_None);
        // The import machinery's own work, not a statement of the module: no __import__.
        Object os = Object::steal(PyImport_ImportModuleLevel("os", nullptr, nullptr, nullptr, 0));
        Object path = os.attr("path"_n);
        Object directory = path.method("dirname"_n)({spec.attr("origin"_n)});
        Object file = path.method("join"_n)({directory, parts[2] + ".py"_n});
        bind("__file__"_n, file);
        spec.set_attr("origin"_n, file);
        spec.set_attr("has_location"_n, Py_True);
        bind("__cached__"_n, Py_None);
    }

private:
    // Module-level code runs with its namespace as its locals.
    Object import_level(const char* name, Handle fromlist) const {
        return import_module(builtins_of(globals_), globals_, globals_, str(name), fromlist);
    }

    // Whether a module's spec says that it is still being initialised, by the spec's
    // `_initializing`. An absent spec or flag means no; up to 3.12 so does any error in
    // reading them, from 3.13 such an error is raised.
    static bool initializing(Handle module) {
#if PY_VERSION_HEX < 0x030D0000
        try {
            return initializing_or_raise(module);
        } catch (PythonError&) {
            return false;
        }
#else
        return initializing_or_raise(module);
#endif
    }

    static bool initializing_or_raise(Handle module) {
        Object spec = getattr(module, "__spec__"_n, {});
        return spec && getattr(spec, "_initializing"_n, Py_False).truthy();
    }

    // One name of a from-import, as the interpreter takes it: the attribute, else the
    // submodule of that name, else its ImportError.
    static Object import_from(Handle module, Handle name) {
        Object value = getattr(module, name, {});
        if (value) return value;
        // A submodule that a circular import has registered but not yet bound.
        PyObject* name_attribute = PyObject_GetAttr(module.ptr(), "__name__"_n.ptr());
        if (name_attribute == nullptr) PyErr_Clear();
        Object package = Object::steal_or_null(name_attribute);
        if (package && PyUnicode_Check(package.ptr())) {
            Object full_name = Object::steal(PyUnicode_FromFormat("%U.%U", package.ptr(), name.ptr()));
            if (PyObject* submodule = PyImport_GetModule(full_name.ptr())) return Object::steal(submodule);
            if (PyErr_Occurred()) raise_current();
        } else {
            package = Object();
        }
        PyErr_Clear();
        Object shown = package ? package : str("<unknown module name>");
        PyObject* location = PyModule_Check(module.ptr()) ? PyModule_GetFilenameObject(module.ptr()) : nullptr;
        if (location == nullptr || !PyUnicode_Check(location)) {
            Py_XDECREF(location);
            PyErr_Clear();
            Object message = Object::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                                name.ptr(), shown.ptr()));
            PyErr_SetImportError(message.ptr(), package ? package.ptr() : Py_None, nullptr);
            raise_current();
        }
        Object path = Object::steal(location);
        Object message = Object::steal(PyUnicode_FromFormat(
            initializing(module) ? "cannot import name %R from partially initialized module %R "
                                   "(most likely due to a circular import) (%S)"
                                 : "cannot import name %R from %R (%S)",
            name.ptr(), shown.ptr(), path.ptr()));
        PyErr_SetImportError(message.ptr(), package ? package.ptr() : Py_None, path.ptr());
        raise_current();
    }

    Handle module_;
    Handle globals_;
};

namespace detail {

// The modules share the process-wide types and caches of their libraries, which are
// the main interpreter's: another interpreter gets an ImportError before anything is
// imported or made.
inline void refuse_other_interpreters(PyObject* module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return;
    Object name = Object::steal(PyModule_GetNameObject(module));
    PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters", name.ptr());
    raise_current();
}

}  // namespace detail

// The execution step of a module's multi-phase initialisation: the runtime's types,
// the standard attributes, then the module's own top-level statements. A failure
// reaches the importer, which removes the module from sys.modules.
template <void (*Load)(Module&)>
int execute(PyObject* module) noexcept {
    try {
        detail::refuse_other_interpreters(module);
        // Readied here, under the import machinery, and never on first use: readying a
        // type can run the garbage collector, whose finalisers may let the GIL go.
        detail::ready_function_type();
        detail::ready_generator_type();
        Module loading(module);
        loading.set_standard_attributes();
        Load(loading);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace native

#if PY_VERSION_HEX >= 0x030C0000
#define NATIVE_MODULE_INTERPRETERS_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define NATIVE_MODULE_INTERPRETERS_SLOT
#endif

// The module's single exported entry: a definition for multi-phase initialisation
// with no state, no methods, no documentation and one execution step (for the main
// interpreter only), made when the library is loaded.
#define NATIVE_MODULE(name, load)                                                             \
    namespace {                                                                                \
    PyModuleDef_Slot native_module_slots[] = {                                                 \
        {Py_mod_exec, reinterpret_cast<void*>(&native::execute<load>)},                        \
        NATIVE_MODULE_INTERPRETERS_SLOT{0, nullptr},                                           \
    };                                                                                         \
    PyModuleDef native_module_definition = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, \
                                            native_module_slots, nullptr, nullptr, nullptr};   \
    }                                                                                          \
    PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&native_module_definition); }
