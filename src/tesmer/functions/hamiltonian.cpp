// tesmer.functions.hamiltonian: the model-type protocol and the Hamiltonian of a model.
//
// A model object declares through its __model_type__ tag how its Hamiltonian is built.
// The dispatcher reads the model only by attribute name, at the moments and as often
// as the checks below need, so that a model whose members change is seen as each read
// finds it. Module names (torch, build_masked_hamiltonian, the message template) are
// looked up at the moment of use.
#include "native.hpp"

namespace {

using namespace native;

constexpr const char* not_compliant_model_error =
    "\n"
    "Model {model} is missing one or more of the following attributes: {required_attributes}\n"
    "that are required for the Hamiltonian to be built and expected to be present\n"
    "when the __model_type__ attribute is set to {model_type}.\n";

// What the message names as the model type of a model that has no tag: the tags that
// would make it compliant.
constexpr const char* any_model_type =
    "one of 'LinearHamiltonianModel', 'GeneralInputHamiltonianModel' or 'GeneralFullHamiltonianModel'";

// RuntimeError with the message template filled in; `model_type` gives the tag to show.
[[noreturn]] void raise_not_compliant(Frame f, Handle model, auto model_type,
                                      std::initializer_list<Handle> required_attributes) {
    Object message = f.global("NOT_COMPLIANT_MODEL_ERROR"_n)
                         .method("format"_n)({"model"_kw = model.type(), "model_type"_kw = model_type(),
                                              "required_attributes"_kw = list(required_attributes)});
    // The instance made here, so that the message is its one argument whatever it is.
    Object error = Handle(PyExc_RuntimeError)({message});
    raise(PyExc_RuntimeError, error.ptr());
}

// An operator getter that the model type requires: present, else the non-compliance
// error naming `required`, and not None.
void require_getter(Frame f, Handle model, auto tag, Handle name, Handle required) {
    if (!hasattr(model, name)) raise_not_compliant(f, model, tag, {required});
    check(!model.attr(name).is_none());
}

Object build_hamiltonian_from_model(Frame f, Object model, Object data, Object targets) {
    auto tag = [&] { return model.attr("__model_type__"_n); };
    auto tag_is = [&](Handle model_type) { return compare(tag(), model_type, Py_EQ).truthy(); };

    if (!hasattr(model, "__model_type__"_n)) {
        raise_not_compliant(f, model, [] { return str(any_model_type); }, {"__model_type__ attribute"_n});
    }

    // H_t = C + sum_k x_tk A_k
    if (tag_is("LinearHamiltonianModel"_n)) {
        Object input_operators = getattr(model, "input_operators"_n, Py_None);
        Object central_operator = getattr(model, "central_operator"_n, Py_None);
        if (input_operators.is_none() || central_operator.is_none()) {
            raise_not_compliant(f, model, tag, {"input_operators"_n, "central_operator"_n});
        }
        Object central = central_operator[tuple({Py_None, Py_Ellipsis})];
        Object rows = data.method("to"_n)({"dtype"_kw = input_operators.attr("dtype"_n)});
        Object contraction = f.global("torch"_n).method("einsum"_n)({"kij,tk->tij"_n, input_operators, rows});
        return central + contraction;
    }

    if (tag_is("GeneralInputHamiltonianModel"_n)) {
        require_getter(f, model, tag, "get_input_operators"_n, "get_input_operators method"_n);
        Object operators = model.method("get_input_operators"_n)();
        return f.global("build_masked_hamiltonian"_n)({operators, data});
    }

    // Given targets, the output operators follow the input operators and each row's
    // targets follow its features; without, as the general-input type.
    if (tag_is("GeneralFullHamiltonianModel"_n)) {
        require_getter(f, model, tag, "get_input_operators"_n, "get_input_operators method"_n);
        Object operators;
        Object inputs;
        if (!targets.is_none()) {
            require_getter(f, model, tag, "get_output_operators"_n, "get_output_operators method"_n);
            Object input_operators = model.method("get_input_operators"_n)();
            Object output_operators = model.method("get_output_operators"_n)();
            operators = f.global("torch"_n).method("cat"_n)(
                {"tensors"_kw = list({input_operators, output_operators}), "dim"_kw = 0});
            inputs = f.global("torch"_n).method("cat"_n)({"tensors"_kw = list({data, targets}), "dim"_kw = 1});
        } else {
            operators = model.method("get_input_operators"_n)();
            inputs = data;
        }
        return f.global("build_masked_hamiltonian"_n)({operators, inputs});
    }

    Object shown = Object::steal(PyObject_Format(tag().ptr(), ""_n.ptr()));
    Object message = Object::steal(PyUnicode_FromFormat(
        "Model %U does not belong to any of the supported Hamiltonian model types", shown.ptr()));
    raise(PyExc_ValueError, message.ptr());
}

void load(Module& m) {
    m.from_import("collections.abc", {"Callable"});
    m.from_import("typing", {"Protocol", "runtime_checkable"});
    m.bind("torch"_n, m.import("torch"));
    m.from_import("tesmer.functions.general", {"build_masked_hamiltonian"});

    auto tensor = [&] { return m.global("torch"_n).attr("Tensor"_n); };
    auto optional_tensor = [&] { return tensor() | Py_None; };
    auto optional_getter = [&] { return m.global("Callable"_n)[tuple({list({}), tensor()})] | Py_None; };

    // @runtime_checkable
    // class ModelTypes(Protocol): five annotated members, no values
    Object decorator = m.global("runtime_checkable"_n);
    Object model_types = m.create_class("ModelTypes"_n, tuple({m.global("Protocol"_n)}), [&](ClassBody& body) {
        body.set("__annotations__"_n, dict({}));
        auto annotate = [&](Handle name, Handle annotation) { body.get("__annotations__"_n).set_item(name, annotation); };
        annotate("__model_type__"_n, m.global("str"_n));
        annotate("input_operators"_n, optional_tensor());
        annotate("central_operator"_n, optional_tensor());
        annotate("get_input_operators"_n, optional_getter());
        annotate("get_output_operators"_n, optional_getter());
    });
    m.bind("ModelTypes"_n, decorator({model_types}));

    m.bind("NOT_COMPLIANT_MODEL_ERROR"_n, str(not_compliant_model_error));

    m.def<build_hamiltonian_from_model>("build_hamiltonian_from_model", parameters("model", "data", "targets"),
                                        {.defaults = tuple({Py_None}),
                                         .annotations = annotations({{"model", m.global("ModelTypes"_n)},
                                                                     {"data", tensor()},
                                                                     {"targets", optional_tensor()},
                                                                     {"return", tensor()}})});
}

}  // namespace

NATIVE_MODULE(hamiltonian, load)
