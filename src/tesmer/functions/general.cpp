// tesmer.functions.general: the operator and Hamiltonian algebra.
//
// Every function reaches PyTorch, the complex element type and the other builders
// through the module's namespace at the moment of use, so rebinding a module
// attribute changes what later calls do.
#include "native.hpp"

namespace {

using namespace native;

// Steps that several builders share.

// torch.eye(A.shape[1], device=A.device, dtype=A.dtype)
Object identity_for(Frame f, Handle A) {
    return f.global("torch"_n).method("eye"_n)(
        {A.attr("shape"_n)[1], "device"_kw = A.attr("device"_n), "dtype"_kw = A.attr("dtype"_n)});
}

// The masked builders' first step, before anything is computed: a row without any
// observed feature has no Hamiltonian.
void reject_all_nan_rows(Frame f, Handle input) {
    if (f.global("torch"_n).method("isnan"_n)({input}).method("all"_n)({"axis"_kw = 1}).method("any"_n)().truthy()) {
        raise(PyExc_ValueError, "Input tensor contains all NaN rows");
    }
}

// torch.zeros(input.size(0), A.size(-2), A.size(-1), device=A.device, dtype=A.dtype):
// the masked builders' result, filled row by row.
Object zero_batch(Frame f, Handle input, Handle A) {
    return f.global("torch"_n).method("zeros"_n)({input.method("size"_n)({0}), A.method("size"_n)({-2}),
                                                A.method("size"_n)({-1}), "device"_kw = A.attr("device"_n),
                                                "dtype"_kw = A.attr("dtype"_n)});
}

// The packed form of a stack of Hermitian matrices: the real diagonals and the entries
// at the given index pairs; the mirrored entries are their conjugates.
Object construct_hermitian_matrix(Frame f, Object diag, Object triu, Object triu_indices) {
    Object hermitian_matrices = f.global("torch"_n).method("diag_embed"_n)({diag}).method("to"_n)(
        {"dtype"_kw = triu.attr("dtype"_n), "device"_kw = triu.attr("device"_n)});
    hermitian_matrices.set_item(tuple({slice_all(), triu_indices[0], triu_indices[1]}), triu);
    // Written after the upper entries, so that a pair on the diagonal leaves its conjugate there.
    Object conjugate = triu.method("conj"_n)();
    hermitian_matrices.set_item(tuple({slice_all(), triu_indices[1], triu_indices[0]}), conjugate);
    return hermitian_matrices;
}

// The diagonal is a view of the caller's stack; the entries at the pairs are a copy.
Object deconstruct_hermitian_matrix(Frame, Object hermitian_matrices, Object triu_indices) {
    Object diag = hermitian_matrices.method("diagonal"_n)({"dim1"_kw = -2, "dim2"_kw = -1}).attr("real"_n);
    Object triu = hermitian_matrices[tuple({slice_all(), triu_indices[0], triu_indices[1]})];
    return tuple({diag, triu});
}

// The complete rows' Hamiltonians from the three terms: 0.5 * (A2[None, ...] - 2 * xA + xsq),
// evaluated from left to right, the one product term broadcast over the rows.
Object complete_rows(Handle A2, Handle xA, Handle xsq) {
    Object hamiltonian = A2[tuple({Py_None, Py_Ellipsis})];
    hamiltonian = hamiltonian - 2 * xA;
    hamiltonian = hamiltonian + xsq;
    return 0.5 * hamiltonian;
}

// The incomplete rows' Hamiltonians, each with a product term of its own:
// (0.5 * A2 - xA) + (0.5 * xsq).
Object incomplete_rows(Handle A2, Handle xA, Handle xsq) {
    Object hamiltonian = 0.5 * A2 - xA;
    return hamiltonian + 0.5 * xsq;
}

// H_t = 1/2 sum_k (A_k - x_tk I)^2 = 1/2 sum_k A_k A_k - sum_k x_tk A_k + 1/2 (sum_k x_tk^2) I,
// the sum of operator squares formed once for the whole batch.
Object build_hamiltonian(Frame f, Object A, Object input) {
    Object eye = identity_for(f, A);
    input = input.method("to"_n)({"dtype"_kw = A.attr("dtype"_n)});
    Object A2 = f.global("torch"_n).method("einsum"_n)({"kab,kbc->ac"_n, A, A});
    Object xA = f.global("torch"_n).method("einsum"_n)({"kab,tk->tab"_n, A, input});
    Object xsq = f.global("torch"_n).method("einsum"_n)({"ij,tk->tij"_n, eye, input * input});
    return complete_rows(A2, xA, xsq);
}

// Rows may hold NaN: each missing feature is left out of its row's sums. Complete
// rows go through build_hamiltonian in one batch; only the incomplete ones pay for a
// mask-weighted sum of operator squares of their own.
Object build_masked_hamiltonian(Frame f, Object A, Object input) {
    reject_all_nan_rows(f, input);
    Object eye = identity_for(f, A);
    Object H = zero_batch(f, input, A);
    Object any_nan_mask = f.global("torch"_n).method("isnan"_n)({input}).method("any"_n)({"axis"_kw = 1});

    Object complete = f.global("build_hamiltonian"_n)({A, input[~any_nan_mask]});
    H.set_item(~any_nan_mask, complete);
    if (!any_nan_mask.method("any"_n)().truthy()) return H;

    Object input_with_nans = input[any_nan_mask];
    Object mask = f.global("torch"_n).method("ones"_n)({input_with_nans.attr("shape"_n)});
    mask = mask.method("to"_n)({"dtype"_kw = f.global("ctype"_n)(), "device"_kw = A.attr("device"_n)});
    // The mask first: zeroing the rows erases the NaN pattern that it is read from.
    mask.set_item(f.global("torch"_n).method("isnan"_n)({input_with_nans}), integer(0));
    input_with_nans.set_item(f.global("torch"_n).method("isnan"_n)({input_with_nans}), integer(0));

    Object A2 = f.global("torch"_n).method("einsum"_n)({"kab,kbc,tk->tac"_n, A, A, mask});
    Object xA = f.global("torch"_n).method("einsum"_n)({"kab,tk,tk->tab"_n, A, input_with_nans, mask});
    Object xsq = f.global("torch"_n).method("einsum"_n)(
        {"ij,tk,tk->tij"_n, eye, input_with_nans * input_with_nans, mask});
    Object incomplete = incomplete_rows(A2, xA, xsq);
    H.set_item(any_nan_mask, incomplete);
    return H;
}

// One operator per wavelet coefficient: the rows are projected on the basis for the
// linear term, and the operator products are weighted by the kernel (by default the
// basis times its transpose), skipped when the kernel is the identity and otherwise
// formed in one contraction or accumulated over blocks of chunk_size operators.
Object build_hamiltonian_wavelet(Frame f, Object A, Object input, Object wavelet_basis, Object wavelet_kernel,
                                 Object chunk_size) {
    Object eye = identity_for(f, A);
    input = input.method("to"_n)({"dtype"_kw = A.attr("dtype"_n)});
    wavelet_basis = wavelet_basis.method("to"_n)({"dtype"_kw = A.attr("dtype"_n)});
    if (wavelet_kernel.is_none()) {
        wavelet_kernel = f.global("torch"_n).method("einsum"_n)({"ip,jp->ij"_n, wavelet_basis, wavelet_basis});
    }
    wavelet_kernel = wavelet_kernel.method("to"_n)({"dtype"_kw = A.attr("dtype"_n)});
    Object input_transformed = f.global("torch"_n).method("einsum"_n)({"ip,tp->ti"_n, wavelet_basis, input});

    Object A2;
    if (f.global("torch"_n)
            .method("allclose"_n)({wavelet_kernel, f.global("torch"_n).method("eye"_n)(
                                                     {wavelet_kernel.attr("shape"_n)[0],
                                                      "dtype"_kw = wavelet_kernel.attr("dtype"_n),
                                                      "device"_kw = wavelet_kernel.attr("device"_n)})})
            .truthy()) {
        A2 = f.global("torch"_n).method("einsum"_n)({"iab,ibc->ac"_n, A, A});
    } else if (chunk_size.is_none()) {
        A2 = f.global("torch"_n).method("einsum"_n)({"iab,jbc,ij->ac"_n, A, A, wavelet_kernel});
    } else {
        A2 = f.global("torch"_n).method("zeros"_n)({tuple({A.attr("shape"_n)[1], A.attr("shape"_n)[2]}),
                                                  "device"_kw = A.attr("device"_n), "dtype"_kw = A.attr("dtype"_n)});
        Object num_wavelets = A.attr("shape"_n)[0];
        Object starts = f.global("range"_n)({0, num_wavelets, chunk_size});
        // Counting down, the blocks would be none, and the product term would be lost.
        if (compare(chunk_size, integer(0), Py_LT).truthy()) {
            Object message =
                Object::steal(PyUnicode_FromFormat("chunk_size must be a positive integer, got %S", chunk_size.ptr()));
            raise(PyExc_ValueError, message.ptr());
        }
        for (Object i : iterate(starts)) {
            Object end_i = f.global("min"_n)({i + chunk_size, num_wavelets});
            A2 += f.global("torch"_n).method("einsum"_n)(
                {"iab,jbc,ij->ac"_n, A[slice(i, end_i)], A, wavelet_kernel[tuple({slice(i, end_i), slice_all()})]});
        }
    }
    Object xA = f.global("torch"_n).method("einsum"_n)({"iab,ti->tab"_n, A, input_transformed});
    Object xsq = f.global("torch"_n).method("einsum"_n)({"ab,tn->tab"_n, eye, input * input});
    return complete_rows(A2, xA, xsq);
}

// Rows may hold NaN. Complete rows go through build_hamiltonian_wavelet in one batch;
// every incomplete row gets a kernel of its own from the basis and its mask, so the
// caller's kernel and chunk_size play no part there.
Object build_masked_hamiltonian_wavelet(Frame f, Object A, Object input, Object wavelet_basis, Object wavelet_kernel,
                                        Object chunk_size) {
    reject_all_nan_rows(f, input);
    Object eye = identity_for(f, A);
    Object H = zero_batch(f, input, A);
    Object any_nan_mask = f.global("torch"_n).method("isnan"_n)({input}).method("any"_n)({"axis"_kw = 1});

    Object complete = f.global("build_hamiltonian_wavelet"_n)(
        {"A"_kw = A, "input"_kw = input[~any_nan_mask], "wavelet_basis"_kw = wavelet_basis,
         "wavelet_kernel"_kw = wavelet_kernel, "chunk_size"_kw = chunk_size});
    H.set_item(~any_nan_mask, complete);
    if (!any_nan_mask.method("any"_n)().truthy()) return H;

    Object input_with_nans = input[any_nan_mask].method("to"_n)({"dtype"_kw = A.attr("dtype"_n)});
    Object mask = f.global("torch"_n)
                      .method("ones"_n)({input_with_nans.attr("shape"_n)})
                      .method("to"_n)({"dtype"_kw = f.global("ctype"_n)(), "device"_kw = A.attr("device"_n)});
    // The mask first: zeroing the rows erases the NaN pattern that it is read from.
    mask.set_item(f.global("torch"_n).method("isnan"_n)({input_with_nans}), integer(0));
    input_with_nans.set_item(f.global("torch"_n).method("isnan"_n)({input_with_nans}), integer(0));
    wavelet_basis = wavelet_basis.method("to"_n)({"dtype"_kw = A.attr("dtype"_n)});

    Object input_transformed_with_nans =
        f.global("torch"_n).method("einsum"_n)({"ip,tp,tp->ti"_n, wavelet_basis, input_with_nans, mask});
    Object wavelet_kernel_with_nans =
        f.global("torch"_n).method("einsum"_n)({"ip,jp,tp->tij"_n, wavelet_basis, wavelet_basis, mask});
    Object A2 = f.global("torch"_n).method("einsum"_n)({"iab,jbc,tij->tac"_n, A, A, wavelet_kernel_with_nans});
    Object xA = f.global("torch"_n).method("einsum"_n)({"iab,ti->tab"_n, A, input_transformed_with_nans});
    Object xsq = f.global("torch"_n).method("einsum"_n)(
        {"ij,tk,tk->tij"_n, eye, input_with_nans * input_with_nans, mask});
    Object incomplete = incomplete_rows(A2, xA, xsq);
    H.set_item(any_nan_mask, incomplete);
    return H;
}

// Operator k = diag(column k) + R_k + R_k^H, R_k the strictly upper part of one block of
// normal draws from the global generator, so its diagonal is exactly the column.
Object construct_operator_matrices_from_diagonals(Frame f, Object diagonals, Object device, Object randomize_scale,
                                                  Object complex) {
    Object data_type = complex.truthy() ? f.global("ctype"_n)() : f.global("torch"_n).method("get_default_dtype"_n)();
    Object real_type = f.global("torch"_n).method("get_default_dtype"_n)();
    if (!f.global("torch"_n).method("is_tensor"_n)({diagonals}).truthy()) {
        diagonals = f.global("torch"_n)
                        .method("from_numpy"_n)({diagonals})
                        .method("to"_n)({"dtype"_kw = data_type, "device"_kw = device});
    }
    auto [dim, operator_count] = unpack<2>(diagonals.attr("shape"_n));
    Object operator_matrices = list({});
    for (Object i : iterate(f.global("range"_n)({operator_count}))) {
        Object diag_elements = diagonals[tuple({slice_all(), i})];
        Object operator_matrix = f.global("torch"_n).method("diag"_n)({diag_elements});
        Object random_off_diagonal =
            f.global("torch"_n).method("randn"_n)(
                {tuple({dim, dim}), "dtype"_kw = complex.truthy() ? f.global("ctype"_n)() : real_type,
                 "device"_kw = device}) *
            randomize_scale;
        random_off_diagonal = f.global("torch"_n).method("triu"_n)({random_off_diagonal, "diagonal"_kw = 1});
        operator_matrix += random_off_diagonal + random_off_diagonal.method("conj"_n)().attr("T"_n);
        operator_matrices.method("append"_n)({operator_matrix});
    }
    return f.global("torch"_n).method("stack"_n)({operator_matrices});
}

void load(Module& m) {
    m.bind("np"_n, m.import("numpy"));
    m.bind("torch"_n, m.import("torch"));
    m.from_import("tesmer.constants", {"ctype"});

    auto tensor = [&] { return m.global("torch"_n).attr("Tensor"_n); };
    m.def<construct_hermitian_matrix>(
        "construct_hermitian_matrix", parameters("diag", "triu", "triu_indices"),
        {.annotations = annotations(
             {{"diag", tensor()}, {"triu", tensor()}, {"triu_indices", tensor()}, {"return", tensor()}})});
    m.def<deconstruct_hermitian_matrix>(
        "deconstruct_hermitian_matrix", parameters("hermitian_matrices", "triu_indices"),
        {.annotations = annotations({{"hermitian_matrices", tensor()},
                                     {"triu_indices", tensor()},
                                     {"return", m.global("tuple"_n)[native::tuple({tensor(), tensor()})]}})});
    m.def<build_hamiltonian>(
        "build_hamiltonian", parameters("A", "input"),
        {.annotations = annotations({{"A", tensor()}, {"input", tensor()}, {"return", tensor()}})});
    m.def<build_masked_hamiltonian>(
        "build_masked_hamiltonian", parameters("A", "input"),
        {.annotations = annotations({{"A", tensor()}, {"input", tensor()}, {"return", tensor()}})});
    auto wavelet_definition = [&] {
        return Definition{.defaults = native::tuple({Py_None, Py_None}),
                          .annotations = annotations({{"A", tensor()},
                                                      {"input", tensor()},
                                                      {"wavelet_basis", tensor()},
                                                      {"wavelet_kernel", tensor() | none()},
                                                      {"chunk_size", m.global("int"_n) | none()},
                                                      {"return", tensor()}})};
    };
    m.def<build_hamiltonian_wavelet>(
        "build_hamiltonian_wavelet", parameters("A", "input", "wavelet_basis", "wavelet_kernel", "chunk_size"),
        wavelet_definition());
    m.def<build_masked_hamiltonian_wavelet>(
        "build_masked_hamiltonian_wavelet",
        parameters("A", "input", "wavelet_basis", "wavelet_kernel", "chunk_size"), wavelet_definition());
    // The defaults are constants; np.ndarray is then read before torch.Tensor, as the
    // union's left operand.
    Object defaults = native::tuple({str("cpu"), floating(1e-05), Py_True});
    Object ndarray = m.global("np"_n).attr("ndarray"_n);
    m.def<construct_operator_matrices_from_diagonals>(
        "construct_operator_matrices_from_diagonals", parameters("diagonals", "device", "randomize_scale", "complex"),
        {.defaults = defaults,
         .annotations = annotations({{"diagonals", ndarray | tensor()},
                                     {"device", m.global("str"_n)},
                                     {"randomize_scale", m.global("float"_n)},
                                     {"complex", m.global("bool"_n)},
                                     {"return", tensor()}})});
}

}  // namespace

NATIVE_MODULE(general, load)
