// tesmer.functions.general: the operator and Hamiltonian algebra.
//
// Every function reaches PyTorch, the complex element type and the other builders
// through the module's namespace at the moment of use, so rebinding a module
// attribute changes what later calls do.
#include "native.hpp"

namespace {

using namespace native;

// H_t = 1/2 sum_k (A_k - x_tk I)^2 = 1/2 sum_k A_k A_k - sum_k x_tk A_k + 1/2 (sum_k x_tk^2) I,
// the sum of operator squares formed once for the whole batch.
Object build_hamiltonian(Frame f, Object A, Object input) {
    Object eye = f.global("torch"_n).attr("eye"_n)(
        {A.attr("shape"_n)[1], "device"_kw = A.attr("device"_n), "dtype"_kw = A.attr("dtype"_n)});
    input = input.method("to"_n, {"dtype"_kw = A.attr("dtype"_n)});
    Object A2 = f.global("torch"_n).attr("einsum"_n)({"kab,kbc->ac"_n, A, A});
    Object xA = f.global("torch"_n).attr("einsum"_n)({"kab,tk->tab"_n, A, input});
    Object xsq = f.global("torch"_n).attr("einsum"_n)({"ij,tk->tij"_n, eye, input * input});
    Object hamiltonian = A2[tuple({Py_None, Py_Ellipsis})];
    hamiltonian = hamiltonian - 2 * xA;
    hamiltonian = hamiltonian + xsq;
    return 0.5 * hamiltonian;
}

// Rows may hold NaN: each missing feature is left out of its row's sums. Complete
// rows go through build_hamiltonian in one batch; only the incomplete ones pay for a
// mask-weighted sum of operator squares of their own.
Object build_masked_hamiltonian(Frame f, Object A, Object input) {
    if (f.global("torch"_n).attr("isnan"_n)({input}).method("all"_n, {"axis"_kw = 1}).method("any"_n).truthy()) {
        raise(PyExc_ValueError, "Input tensor contains all NaN rows");
    }
    Object eye = f.global("torch"_n).attr("eye"_n)(
        {A.attr("shape"_n)[1], "device"_kw = A.attr("device"_n), "dtype"_kw = A.attr("dtype"_n)});
    Object H = f.global("torch"_n).attr("zeros"_n)({input.method("size"_n, {0}), A.method("size"_n, {-2}),
                                                    A.method("size"_n, {-1}), "device"_kw = A.attr("device"_n),
                                                    "dtype"_kw = A.attr("dtype"_n)});
    Object any_nan_mask = f.global("torch"_n).attr("isnan"_n)({input}).method("any"_n, {"axis"_kw = 1});

    Object complete = f.global("build_hamiltonian"_n)({A, input[~any_nan_mask]});
    H.set_item(~any_nan_mask, complete);
    if (!any_nan_mask.method("any"_n).truthy()) return H;

    Object input_with_nans = input[any_nan_mask];
    Object mask = f.global("torch"_n).attr("ones"_n)({input_with_nans.attr("shape"_n)});
    mask = mask.method("to"_n, {"dtype"_kw = f.global("ctype"_n)(), "device"_kw = A.attr("device"_n)});
    // The mask first: zeroing the rows erases the NaN pattern that it is read from.
    mask.set_item(f.global("torch"_n).attr("isnan"_n)({input_with_nans}), integer(0));
    input_with_nans.set_item(f.global("torch"_n).attr("isnan"_n)({input_with_nans}), integer(0));

    Object A2 = f.global("torch"_n).attr("einsum"_n)({"kab,kbc,tk->tac"_n, A, A, mask});
    Object xA = f.global("torch"_n).attr("einsum"_n)({"kab,tk,tk->tab"_n, A, input_with_nans, mask});
    Object xsq = f.global("torch"_n).attr("einsum"_n)(
        {"ij,tk,tk->tij"_n, eye, input_with_nans * input_with_nans, mask});
    Object incomplete = 0.5 * A2 - xA;
    incomplete = incomplete + 0.5 * xsq;
    H.set_item(any_nan_mask, incomplete);
    return H;
}

void load(Module& m) {
    m.bind("np"_n, m.import("numpy"));
    m.bind("torch"_n, m.import("torch"));
    m.from_import("tesmer.constants", {"ctype"});

    auto tensor = [&] { return m.global("torch"_n).attr("Tensor"_n); };
    m.bind("build_hamiltonian"_n,
           m.function<build_hamiltonian>({
               .name = "build_hamiltonian",
               .parameters = {"A", "input"},
               .annotations = annotations({{"A", tensor()}, {"input", tensor()}, {"return", tensor()}}),
           }));
    m.bind("build_masked_hamiltonian"_n,
           m.function<build_masked_hamiltonian>({
               .name = "build_masked_hamiltonian",
               .parameters = {"A", "input"},
               .annotations = annotations({{"A", tensor()}, {"input", tensor()}, {"return", tensor()}}),
           }));
}

}  // namespace

NATIVE_MODULE(general, load)
