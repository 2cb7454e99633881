// tesmer.layers.weighted: the learnable feature-weighting layer in front of a
// Hamiltonian-model layer.
//
// The module postpones its annotations, so every annotation is a string that is never
// evaluated. The methods read `torch`, `pd` and the builtins from the module's
// namespace at the moment of use, so rebinding a module attribute changes what later
// calls do.
#include "native.hpp"

namespace {

using namespace native;

// Either branch leaves `weights` with one entry per row of `groups_matrix` and the matrix with one
// column per input feature, which is what `get_weights_by_feature` needs for its product.
Object init(Frame f, Object self, Object hsm_layer, Object input_operator_count, Object groups, Object device) {
    // This has to run before the assignments below: torch's `Module` refuses a Parameter or
    // submodule until its own `__init__` has set up the registries. The free variable is the
    // `__class__` cell that `load` passes in.
    f.global("super"_n)({f.free(0), self}).method("__init__"_n)();
    self.set_attr("hsm_layer"_n, hsm_layer);
    // The test is truthiness, so a count of 0 is treated like None and the wrapped layer's own
    // attribute is used instead.
    self.set_attr("_input_operator_count"_n,
                  input_operator_count.truthy()
                      ? input_operator_count
                      : f.global("getattr"_n)({hsm_layer, "_input_operator_count"_n, Py_None}));
    if (self.attr("_input_operator_count"_n).is_none()) {
        raise(PyExc_ValueError,
              "input_operator_count must be provided if hsm_layer does not have _input_operator_count attribute");
    }
    // Without groups the matrix is the identity, so each feature has its own weight. An empty list
    // is not None and takes the other branch, giving no weights and a matrix with zero rows.
    if (groups.is_none()) {
        self.set_attr("weights"_n, f.global("torch"_n).attr("nn"_n).method("Parameter"_n)(
                                       {f.global("torch"_n).method("ones"_n)(
                                           {self.attr("_input_operator_count"_n), "device"_kw = device})}));
        self.set_attr("groups_matrix"_n, f.global("torch"_n).method("eye"_n)(
                                             {self.attr("_input_operator_count"_n), "device"_kw = device}));
    } else {
        self.set_attr("weights"_n, f.global("torch"_n).attr("nn"_n).method("Parameter"_n)(
                                       {f.global("torch"_n).method("ones"_n)(
                                           {f.global("len"_n)({groups}), "device"_kw = device})}));
        // Rows are groups and columns are features. With 3 features, groups [[0, 1], [2]] give the
        // rows [1, 1, 0] and [0, 0, 1].
        self.set_attr("groups_matrix"_n,
                      f.global("torch"_n).method("zeros"_n)(
                          {f.global("len"_n)({groups}), self.attr("_input_operator_count"_n), "device"_kw = device}));
        // `grp_mem` is a whole list of column indices, so one assignment fills the group's row. A
        // feature in no group keeps a zero column and so gets weight 0; one in two groups gets the
        // sum of both weights.
        for (const Object& item : iterate(f.global("enumerate"_n)({groups}))) {
            Object grp_i = item[0];
            Object grp_mem = item[1];
            // An assignment, not an addition: a member listed twice still weighs 1.
            self.attr("groups_matrix"_n).set_item(tuple({grp_i, grp_mem}), floating(1.0));
        }
    }
    self.set_attr("device"_n, device);
    return none();
}

// Missing values enter the product as zeros, so that they give the weights a finite
// gradient, and are missing again in what the wrapped layer sees.
Object forward(Frame f, Object self, Object x) {
    // The writes below are in place, so the clone keeps the caller's tensor unchanged.
    Object x_w = x.method("clone"_n)();
    // The mask must be taken before the zeros go in, since afterwards the missing positions can't
    // be told from real zeros.
    Object data_mask = f.global("torch"_n).method("isnan"_n)({x_w});
    x_w.set_item(data_mask, integer(0));
    // The product broadcasts over the last dimension, which must therefore match the feature
    // count. It is a new tensor, so writing NaN into it leaves the operand that autograd saved for
    // the weights' gradient intact.
    x_w = x_w * self.method("get_weights_by_feature"_n)();
    x_w.set_item(data_mask, f.global("torch"_n).attr("nan"_n));
    return self.method("hsm_layer"_n)({x_w});
}

// Weights [2, 3] with the rows [1, 1, 0] and [0, 0, 1] give [2, 2, 3], one value per feature.
// Gradients flow back through the product, so members of a group train their shared weight
// together.
Object get_weights_by_feature(Frame, Object self) {
    return matmul(self.attr("weights"_n), self.attr("groups_matrix"_n));
}

// Ranks by magnitude: weights [-2, 0.5, 1] come out as 2, 1, 0.5, with the sign dropped from the
// values too. `feature_names` must follow the column order and match its length. The detach and
// the move to the CPU are needed because numpy() rejects tensors that require grad or live on
// another device.
Object sort_features_by_relevance(Frame f, Object self, Object feature_names) {
    return f.global("pd"_n)
        .method("Series"_n)({f.global("torch"_n)
                               .method("abs"_n)({self.method("get_weights_by_feature"_n)().method("detach"_n)()})
                               .method("cpu"_n)()
                               .method("numpy"_n)(),
                           "index"_kw = feature_names})
        .method("sort_values"_n)({"ascending"_kw = false});
}

void load(Module& m) {
    m.from_import("__future__", {"annotations"});
    m.from_import("collections.abc", {"Iterable"});
    m.bind("pd"_n, m.import("pandas"));
    m.bind("structlog"_n, m.import("structlog"));
    m.bind("torch"_n, m.import("torch"));
    m.from_import("tesmer.functions.hamiltonian", {"ModelTypes"});
    // Looks `structlog` up among the module's globals, so it must come after the bind above; the
    // base class lookup depends on `torch` in the same way.
    m.bind("logger"_n, m.global("structlog"_n).method("get_logger"_n)());

    Object bases = tuple({m.global("torch"_n).attr("nn"_n).attr("Module"_n)});
    // The three defaults of `__init__` belong to its last three parameters, so only `hsm_layer`
    // must be given.
    m.bind("WeightedLayer"_n, m.create_class("WeightedLayer"_n, bases, [&](ClassBody& body) {
        // __init__ calls super(), so it closes over the class being made.
        body.def<init>("__init__", parameters("self", "hsm_layer", "input_operator_count", "groups", "device"),
                       {.defaults = tuple({Py_None, Py_None, "cpu"_n}),
                        .annotations = annotations({{"self", "WeightedLayer"_n},
                                                    {"hsm_layer", "ModelTypes"_n},
                                                    {"input_operator_count", "int | None"_n},
                                                    {"groups", "list[list[int]] | None"_n},
                                                    {"device", "str"_n},
                                                    {"return", "None"_n}})},
                       closure({{"__class__", body.class_cell()}}));
        body.def<forward>("forward", parameters("self", "x"),
                          {.annotations = annotations({{"x", "torch.Tensor"_n}, {"return", "torch.Tensor"_n}})});
        body.def<get_weights_by_feature>("get_weights_by_feature", parameters("self"),
                                         {.annotations = annotations({{"return", "torch.Tensor"_n}})});
        body.def<sort_features_by_relevance>("sort_features_by_relevance", parameters("self", "feature_names"),
                                             {.annotations = annotations({{"self", "WeightedLayer"_n},
                                                                          {"feature_names", "Iterable[str]"_n},
                                                                          {"return", "pd.Series"_n}})});
    }));
}

}  // namespace

NATIVE_MODULE(weighted, load)
