// Stand-ins for the glue benchmark: a `torch` whose functions return at once and a
// tensor whose every operation does, both in C like the real library's entry points,
// so that neither the native nor the plain-Python caller pays for entering the
// interpreter and only the caller's own code is timed.
//
// Built by bench_general.py at run time; not part of the package.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

namespace {

// Gives timed code a tensor whose arithmetic, indexing and conversions hand back an existing
// object instead of computing. Module initialisation makes the type first, then one instance that
// serves as both no_row and the first `result`, which the torch functions return until
// set_result() replaces it. An instance owns its three object fields: stand_in_init fills them and
// stand_in_dealloc releases them.
struct StandIn {
    PyObject_HEAD
    PyObject* shape;
    PyObject* device;
    PyObject* dtype;
    int nan_rows;  // what any() without arguments answers
};

PyTypeObject* stand_in_type;
PyObject* no_row;  // what all() gives: a mask in which no row is missing throughout
PyObject* result;  // what every function of the stand-in torch returns

PyObject* self_result(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) { return Py_NewRef(self); }

// `mask.all(-1).any()` therefore ends in False, whatever the mask's own nan_rows, because no_row
// was built with nan_rows 0.
PyObject* all(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return Py_NewRef(no_row); }

// An argument such as a dimension asks for a reduced mask, and the tensor itself stands for it.
// With nan_rows true, x.any() is True while x.any(-1) is x.
PyObject* any(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs > 0 || kwnames != nullptr) return Py_NewRef(self);
    return PyBool_FromLong(reinterpret_cast<StandIn*>(self)->nan_rows);
}

// PySequence_GetItem counts a negative index from the end, so with the shape (5, 3, 3) size(-1)
// gives 3.
PyObject* size(PyObject* self, PyObject* const* args, Py_ssize_t, PyObject*) {
    return PySequence_GetItem(reinterpret_cast<StandIn*>(self)->shape, PyLong_AsSsize_t(args[0]));
}

PyObject* get_self(PyObject* self, void*) { return Py_NewRef(self); }

// Number slots get the operands in the order written: in `2 * x`, a is the int and b the tensor,
// so the type check picks b. With two tensors the left one is returned, so `x += y` leaves x bound
// to the same object.
PyObject* stand_in_operand(PyObject* a, PyObject* b) {
    return Py_NewRef(PyObject_TypeCheck(a, stand_in_type) ? a : b);
}

PyObject* invert(PyObject* self) { return Py_NewRef(self); }
PyObject* subscript(PyObject* self, PyObject*) { return Py_NewRef(self); }
int assign_subscript(PyObject*, PyObject*, PyObject*) { return 0; }

// Python code can call __init__ again on a live object: Py_XSETREF copes with the null fields of a
// fresh instance and releases the old values of a used one.
int stand_in_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* s = reinterpret_cast<StandIn*>(self);
    static const char* keywords[] = {"shape", "nan_rows", nullptr};
    PyObject* shape;
    int nan_rows = 0;
    // The parsed shape is borrowed from the call, hence the new reference below; nan_rows keeps
    // its 0 when omitted.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p", const_cast<char**>(keywords), &shape, &nan_rows)) return -1;
    Py_XSETREF(s->shape, Py_NewRef(shape));
    Py_XSETREF(s->device, PyUnicode_FromString("cpu"));
    Py_XSETREF(s->dtype, PyUnicode_FromString("complex64"));
    s->nan_rows = nan_rows;
    return s->device && s->dtype ? 0 : -1;
}

// Fields may still be null if initialisation failed, hence Py_XDECREF. An instance of a heap type
// holds a reference to its type, so the type is read before the memory is freed and dropped last.
void stand_in_dealloc(PyObject* self) {
    auto* s = reinterpret_cast<StandIn*>(self);
    Py_XDECREF(s->shape);
    Py_XDECREF(s->device);
    Py_XDECREF(s->dtype);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// METH_FASTCALL passes the arguments as a C array, so no argument tuple or dict is built per call.
// The cast goes through void (*)() because these functions take four parameters and PyCFunction
// two.
#define FAST(name, function)                                                                                        \
    {                                                                                                               \
        name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_FASTCALL | METH_KEYWORDS, \
            nullptr                                                                                                 \
    }

PyMethodDef stand_in_methods[] = {
    FAST("to", self_result), FAST("conj", self_result), FAST("diagonal", self_result), FAST("all", all),
    FAST("any", any),        FAST("size", size),        {nullptr, nullptr, 0, nullptr},
};

PyMemberDef stand_in_members[] = {
    {"shape", T_OBJECT, offsetof(StandIn, shape), READONLY, nullptr},
    {"device", T_OBJECT, offsetof(StandIn, device), READONLY, nullptr},
    {"dtype", T_OBJECT, offsetof(StandIn, dtype), READONLY, nullptr},
    {"nan_rows", T_BOOL, offsetof(StandIn, nan_rows), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef stand_in_getset[] = {
    {"real", get_self, nullptr, nullptr, nullptr},
    {"T", get_self, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `x -= y` and `x *= y` have no slot of their own here and fall back on subtract and multiply,
// which also return x.
PyType_Slot stand_in_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(stand_in_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stand_in_dealloc)},
    {Py_tp_methods, stand_in_methods},
    {Py_tp_members, stand_in_members},
    {Py_tp_getset, stand_in_getset},
    {Py_nb_add, reinterpret_cast<void*>(stand_in_operand)},
    {Py_nb_subtract, reinterpret_cast<void*>(stand_in_operand)},
    {Py_nb_multiply, reinterpret_cast<void*>(stand_in_operand)},
    {Py_nb_inplace_add, reinterpret_cast<void*>(stand_in_operand)},
    {Py_nb_invert, reinterpret_cast<void*>(invert)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(assign_subscript)},
    {0, nullptr},
};

PyType_Spec stand_in_spec = {"standin.StandIn", sizeof(StandIn), 0, Py_TPFLAGS_DEFAULT, stand_in_slots};

// The stand-in torch's functions.
PyObject* returns_result(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return Py_NewRef(result); }
PyObject* returns_false(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_FALSE; }
PyObject* default_dtype(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return PyUnicode_FromString("float32"); }

PyObject* set_result(PyObject*, PyObject* value) {
    Py_XSETREF(result, Py_NewRef(value));
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    FAST("eye", returns_result),
    FAST("einsum", returns_result),
    FAST("zeros", returns_result),
    FAST("ones", returns_result),
    FAST("isnan", returns_result),
    FAST("diag_embed", returns_result),
    FAST("diag", returns_result),
    FAST("randn", returns_result),
    FAST("triu", returns_result),
    FAST("stack", returns_result),
    FAST("from_numpy", returns_result),
    FAST("allclose", returns_false),
    FAST("is_tensor", returns_false),
    FAST("get_default_dtype", default_dtype),
    FAST("ctype", default_dtype),
    {"set_result", set_result, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "standin", nullptr, -1, module_methods,
                                 nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_standin() {
    PyObject* module = PyModule_Create(&module_definition);
    if (module == nullptr) return nullptr;
    stand_in_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&stand_in_spec));
    if (stand_in_type == nullptr) return nullptr;
    PyObject* empty = PyTuple_New(0);
    no_row = PyObject_CallOneArg(reinterpret_cast<PyObject*>(stand_in_type), empty);
    Py_XDECREF(empty);
    result = Py_XNewRef(no_row);
    // PyModule_AddObjectRef takes its own reference, so the global keeps its own. Both names lead
    // to one type, so isinstance(x, Tensor) holds for a StandIn.
    if (no_row == nullptr || PyModule_AddObjectRef(module, "StandIn", reinterpret_cast<PyObject*>(stand_in_type)) < 0 ||
        PyModule_AddObjectRef(module, "Tensor", reinterpret_cast<PyObject*>(stand_in_type)) < 0) {
        return nullptr;
    }
    return module;
}
