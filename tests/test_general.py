"""Module tesmer.functions.general: namespace, Hamiltonian builders, Hermitian packing and
operator initialisation.

Results are checked against the formulas written out row by row here, never against the
module's own vectorised steps.
"""

import inspect
import math
import pickle
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest
import torch

from tesmer import constants
from tesmer.functions import general

FUNCTION_NAMES = [
    "construct_hermitian_matrix",
    "deconstruct_hermitian_matrix",
    "build_hamiltonian",
    "build_masked_hamiltonian",
    "build_hamiltonian_wavelet",
    "build_masked_hamiltonian_wavelet",
    "construct_operator_matrices_from_diagonals",
]

# The same signatures as plain Python definitions, for comparison.
PYTHON_SIGNATURES = """
def construct_hermitian_matrix(diag: torch.Tensor, triu: torch.Tensor, triu_indices: torch.Tensor) -> torch.Tensor: ...
def deconstruct_hermitian_matrix(hermitian_matrices: torch.Tensor, triu_indices: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]: ...
def build_hamiltonian(A: torch.Tensor, input: torch.Tensor) -> torch.Tensor: ...
def build_masked_hamiltonian(A: torch.Tensor, input: torch.Tensor) -> torch.Tensor: ...
def build_hamiltonian_wavelet(A: torch.Tensor, input: torch.Tensor, wavelet_basis: torch.Tensor, wavelet_kernel: torch.Tensor | None = None, chunk_size: int | None = None) -> torch.Tensor: ...
def build_masked_hamiltonian_wavelet(A: torch.Tensor, input: torch.Tensor, wavelet_basis: torch.Tensor, wavelet_kernel: torch.Tensor | None = None, chunk_size: int | None = None) -> torch.Tensor: ...
def construct_operator_matrices_from_diagonals(diagonals: np.ndarray | torch.Tensor, device: str = "cpu", randomize_scale: float = 1e-05, complex: bool = True) -> torch.Tensor: ...
"""
PYTHON = {"torch": torch, "np": np}
exec(PYTHON_SIGNATURES, PYTHON)


# ---------------------------------------------------------------------------
# Helpers


@pytest.fixture(autouse=True)
def double_precision():
    """ctype() follows the default real type: complex128 here, matching the operators of most tests.
    Tests of single-precision operators with missing values switch to float32 themselves."""
    previous = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    yield
    torch.set_default_dtype(previous)


def hermitian_stack(count, n, dtype=torch.complex128, seed=0):
    generator = torch.Generator().manual_seed(seed)
    if dtype.is_complex:
        real = torch.randn(count, n, n, generator=generator, dtype=torch.float64)
        imag = torch.randn(count, n, n, generator=generator, dtype=torch.float64)
        M = torch.complex(real, imag)
    else:
        M = torch.randn(count, n, n, generator=generator, dtype=torch.float64)
    return ((M + M.conj().transpose(-2, -1)) / 2).to(dtype)


def rows(t, k, seed=1, dtype=torch.float64):
    return torch.randn(t, k, generator=torch.Generator().manual_seed(seed), dtype=torch.float64).to(dtype)


def reference_hamiltonian(operators, x):
    """H_t = 1/2 sum over the observed k of (B_k - x_tk I)^2, one row and one operator at a time."""
    operators = operators.to(torch.complex128)
    n = operators.shape[1]
    eye = torch.eye(n, dtype=torch.complex128)
    H = torch.zeros(x.shape[0], n, n, dtype=torch.complex128)
    for t in range(x.shape[0]):
        for k in range(x.shape[1]):
            value = float(x[t, k])
            if math.isnan(value):
                continue
            D = operators[k] - value * eye
            H[t] += 0.5 * D @ D
    return H


def wavelet_operators(A, W):
    """B_p = sum_i W_ip A_i, one feature at a time."""
    A = A.to(torch.complex128)
    W = W.to(torch.complex128)
    return torch.stack([sum(W[i, p] * A[i] for i in range(A.shape[0])) for p in range(W.shape[1])])


def reference_wavelet(A, x, W, kernel):
    """Complete rows with a given kernel: 1/2 sum_ij k_ij A_i A_j - sum_i (W x_t)_i A_i + 1/2 |x_t|^2 I."""
    A = A.to(torch.complex128)
    W = W.to(torch.complex128)
    kernel = kernel.to(torch.complex128)
    count, n = A.shape[0], A.shape[1]
    products = sum(kernel[i, j] * A[i] @ A[j] for i in range(count) for j in range(count))
    H = torch.zeros(x.shape[0], n, n, dtype=torch.complex128)
    for t in range(x.shape[0]):
        row = x[t].to(torch.complex128)
        coefficients = W @ row
        H[t] = 0.5 * products - sum(coefficients[i] * A[i] for i in range(count))
        H[t] += 0.5 * float((row.real**2).sum()) * torch.eye(n, dtype=torch.complex128)
    return H


def assert_close(actual, expected, dtype=None):
    tolerance = 1e-4 if (dtype or actual.dtype) in (torch.complex64, torch.float32) else 1e-9
    torch.testing.assert_close(actual.to(torch.complex128), expected.to(torch.complex128),
                               rtol=tolerance, atol=tolerance)


def with_nan(x, cells):
    x = x.clone()
    for t, k in cells:
        x[t, k] = float("nan")
    return x


class RecordingTorch:
    """Stands in for the module's `torch`: forwards to PyTorch and logs every call."""

    def __init__(self, log):
        self._log = log

    def __getattr__(self, name):
        value = getattr(torch, name)
        if not callable(value) or isinstance(value, type):
            return value

        def call(*args, **kwargs):
            self._log.append((name, args, kwargs))
            return value(*args, **kwargs)

        return call


@pytest.fixture
def log(monkeypatch):
    """Calls of the module's torch and ctype, in order."""
    calls = []
    monkeypatch.setattr(general, "torch", RecordingTorch(calls))
    real_ctype = general.ctype

    def ctype():
        calls.append(("ctype", (), {}))
        return real_ctype()

    monkeypatch.setattr(general, "ctype", ctype)
    return calls


def names(calls):
    return [name for name, _, _ in calls]


def spy(monkeypatch, name, log=None):
    """Replaces a builder on the module by one that records its calls and forwards them."""
    real = getattr(general, name)
    calls = [] if log is None else log

    def builder(*args, **kwargs):
        calls.append((name, args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(general, name, builder)
    return calls


# ---------------------------------------------------------------------------
# Namespace and function objects


def test_namespace_holds_the_imports_and_functions_in_binding_order():
    public = [name for name in vars(general) if not name.startswith("__")]
    assert public == ["np", "torch", "ctype"] + FUNCTION_NAMES
    assert general.np is np and general.torch is torch and general.ctype is constants.ctype
    assert general.__package__ == "tesmer.functions"
    assert general.__doc__ is None and general.__cached__ is None
    assert general.__file__.endswith("/tesmer/functions/general.py")
    assert general.__spec__.origin == general.__file__ and general.__spec__.has_location
    assert not hasattr(general, "__all__")


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_function_looks_like_its_python_definition(name):
    native, python = getattr(general, name), PYTHON[name]
    assert native.__name__ == native.__qualname__ == name
    assert native.__module__ == "tesmer.functions.general"
    assert native.__doc__ is None and native.__closure__ is None and native.__kwdefaults__ is None
    assert native.__defaults__ == python.__defaults__
    assert native.__annotations__ == python.__annotations__
    assert list(native.__annotations__) == list(python.__annotations__)
    assert inspect.signature(native) == inspect.signature(python)
    assert pickle.loads(pickle.dumps(native)) is native


def test_annotations_are_evaluated_objects():
    annotations = general.build_hamiltonian.__annotations__
    assert list(annotations) == ["A", "input", "return"]
    assert all(value is torch.Tensor for value in annotations.values())
    assert general.build_hamiltonian.__defaults__ is None
    assert general.build_hamiltonian_wavelet.__annotations__["chunk_size"] == (int | None)
    assert general.deconstruct_hermitian_matrix.__annotations__["return"] == tuple[torch.Tensor, torch.Tensor]
    assert general.construct_operator_matrices_from_diagonals.__defaults__ == ("cpu", 1e-05, True)


@pytest.mark.parametrize("name", FUNCTION_NAMES)
@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1, 2, 3, 4, 5, 6), {}),
    ((1, 2, 3), {"bogus": 1}),
    ((1, 2, 3), {"triu": 1, "input": 1, "device": 1}),
])
def test_binding_errors_match_python(name, args, kwargs):
    with pytest.raises(TypeError) as python_error:
        PYTHON[name](*args, **kwargs)
    with pytest.raises(TypeError) as native_error:
        getattr(general, name)(*args, **kwargs)
    assert str(native_error.value) == str(python_error.value)


def packing_call():
    stack = hermitian_stack(2, 3)
    return general.deconstruct_hermitian_matrix(stack, torch.triu_indices(3, 3, 1))


TORCH_CALLS = {
    "construct_hermitian_matrix": lambda: general.construct_hermitian_matrix(
        torch.ones(2, 3), torch.ones(2, 3), torch.triu_indices(3, 3, 1)),
    "build_hamiltonian": lambda: general.build_hamiltonian(hermitian_stack(2, 3), rows(4, 2)),
    "build_masked_hamiltonian": lambda: general.build_masked_hamiltonian(hermitian_stack(2, 3), rows(4, 2)),
    "build_hamiltonian_wavelet": lambda: general.build_hamiltonian_wavelet(
        hermitian_stack(2, 3), rows(4, 5), rows(2, 5)),
    "build_masked_hamiltonian_wavelet": lambda: general.build_masked_hamiltonian_wavelet(
        hermitian_stack(2, 3), rows(4, 5), rows(2, 5)),
    "construct_operator_matrices_from_diagonals": lambda: general.construct_operator_matrices_from_diagonals(
        np.ones((3, 2))),
}


@pytest.mark.parametrize("name", TORCH_CALLS)
def test_removing_torch_from_the_module_raises_name_error(monkeypatch, name):
    monkeypatch.delattr(general, "torch")
    with pytest.raises(NameError, match=r"^name 'torch' is not defined$") as error:
        TORCH_CALLS[name]()
    assert error.value.name == "torch"
    diag, triu = packing_call()  # uses no module name
    assert diag.shape == (2, 3) and triu.shape == (2, 3)


def test_module_names_are_looked_up_at_each_call(monkeypatch):
    A, x = hermitian_stack(2, 3), with_nan(rows(4, 2), [(1, 0)])
    replacement = torch.full((3, 3, 3), 7.0, dtype=A.dtype)
    monkeypatch.setattr(general, "build_hamiltonian", lambda A, input: replacement)
    H = general.build_masked_hamiltonian(A, x)
    assert torch.equal(H[[0, 2, 3]], replacement)
    monkeypatch.delattr(general, "ctype")
    with pytest.raises(NameError, match=r"^name 'ctype' is not defined$"):
        general.build_masked_hamiltonian(A, x)


def test_import_fails_without_ctype_and_leaves_no_module_entry():
    script = textwrap.dedent("""
        import sys
        import tesmer.constants as constants
        ctype = constants.ctype
        del constants.ctype
        try:
            import tesmer.functions.general
        except ImportError as error:
            assert "ctype" in str(error), error
        else:
            raise SystemExit("the import succeeded")
        assert "tesmer.functions.general" not in sys.modules
        constants.ctype = ctype
        import tesmer.functions.general as general
        assert general.ctype is ctype
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# ---------------------------------------------------------------------------
# Basic builders


@pytest.mark.parametrize("dtype", [torch.complex128, torch.complex64, torch.float64])
@pytest.mark.parametrize("t, k, n", [(5, 3, 4), (1, 1, 1), (4, 3, 2)])
def test_build_hamiltonian_matches_the_row_formula(dtype, t, k, n):
    A, x = hermitian_stack(k, n, dtype), rows(t, k)
    H = general.build_hamiltonian(A, x)
    assert H.dtype == dtype and H.shape == (t, n, n)
    assert_close(H, reference_hamiltonian(A, x), dtype)


def test_build_hamiltonian_special_operators():
    identity = torch.eye(2, dtype=torch.complex64).repeat(3, 1, 1)
    assert torch.equal(general.build_hamiltonian(identity, torch.zeros(4, 3)),
                       1.5 * identity[:1].repeat(4, 1, 1))
    c = torch.tensor([1.0, -2.0, 0.5])
    x = rows(3, 3)
    H = general.build_hamiltonian(c[:, None, None] * torch.eye(2, dtype=torch.complex128), x)
    expected = 0.5 * ((c - x) ** 2).sum(1)
    assert_close(H, expected[:, None, None] * torch.eye(2))


def test_build_hamiltonian_nan_spoils_only_its_row():
    A, x = hermitian_stack(3, 2), rows(4, 3)
    H = general.build_hamiltonian(A, with_nan(x, [(2, 1)]))
    assert torch.isnan(H[2]).all()
    assert_close(H[[0, 1, 3]], reference_hamiltonian(A, x[[0, 1, 3]]))


@pytest.mark.parametrize("cells", [
    [(1, 0)],                                     # one incomplete row among complete ones
    [(0, 0), (1, 1), (1, 2), (2, 0), (3, 2)],     # every row incomplete
    [(0, 1), (2, 0), (4, 2)],                     # alternating complete and incomplete rows
    [(0, 0), (0, 1)],                             # all but one feature missing
])
def test_masked_builder_leaves_missing_features_out(monkeypatch, cells):
    A, x = hermitian_stack(3, 4), with_nan(rows(5, 3), cells)
    x_before = x.clone()
    calls = spy(monkeypatch, "build_hamiltonian")
    H = general.build_masked_hamiltonian(A, x)
    assert torch.allclose(x, x_before, equal_nan=True)
    assert H.dtype == A.dtype
    assert_close(H, reference_hamiltonian(A, x))
    (_, (passed_A, passed_rows), _), = calls
    complete = ~torch.isnan(x).any(1)
    assert passed_A is A and torch.equal(passed_rows, x[complete])


@pytest.mark.parametrize("x", [
    torch.tensor([[1.0, 2.0], [float("nan"), float("nan")], [0.5, 0.1]]),
    torch.tensor([[float("nan"), 1.0], [float("nan"), float("nan")]]),
    torch.empty(2, 0),
])
def test_masked_builder_rejects_rows_without_any_value(log, x):
    with pytest.raises(ValueError, match=r"^Input tensor contains all NaN rows$"):
        general.build_masked_hamiltonian(hermitian_stack(x.shape[1], 2), x)
    assert names(log) == ["isnan"]


def test_masked_builder_without_nan_equals_the_plain_builder_in_a_fresh_tensor(monkeypatch, log):
    A, x = hermitian_stack(3, 4), rows(5, 3)
    returned = []
    real = general.build_hamiltonian
    monkeypatch.setattr(general, "build_hamiltonian", lambda A, input: returned.append(real(A, input)) or returned[0])
    H = general.build_masked_hamiltonian(A, x)
    assert H is not returned[0] and torch.equal(H, returned[0])
    assert "ctype" not in names(log)


def test_infinite_values_count_as_complete(monkeypatch, log):
    A = hermitian_stack(2, 2)
    x = torch.tensor([[float("inf"), 1.0], [0.5, -float("inf")], [1.0, 2.0]])
    calls = spy(monkeypatch, "build_hamiltonian")
    general.build_masked_hamiltonian(A, x)
    assert torch.equal(calls[0][1][1], x)
    assert "ctype" not in names(log)


@pytest.mark.parametrize("builder", ["build_hamiltonian", "build_masked_hamiltonian"])
def test_empty_batch(monkeypatch, builder):
    A = hermitian_stack(3, 4, torch.complex64)
    calls = spy(monkeypatch, "build_hamiltonian")
    H = getattr(general, builder)(A, torch.empty(0, 3))
    assert H.shape == (0, 4, 4) and H.dtype == torch.complex64
    assert len(calls) == 1 and calls[0][1][1].shape == (0, 3)


def test_masked_builder_calls_ctype_once_only_for_incomplete_rows(log):
    A, x = hermitian_stack(3, 2), rows(4, 3)
    general.build_masked_hamiltonian(A, x)
    assert names(log).count("ctype") == 0
    general.build_masked_hamiltonian(A, with_nan(x, [(0, 1), (2, 2)]))
    assert names(log).count("ctype") == 1


@pytest.mark.parametrize("builder", ["build_hamiltonian", "build_masked_hamiltonian"])
def test_rows_are_converted_to_the_operators_type_and_left_unchanged(builder):
    A, x = hermitian_stack(3, 2, torch.complex64), rows(4, 3)
    A_before, x_before = A.clone(), x.clone()
    H = getattr(general, builder)(A, x)
    assert x.dtype == torch.float64 and H.dtype == torch.complex64
    assert_close(H, reference_hamiltonian(A, x), torch.complex64)
    assert torch.equal(A, A_before) and torch.equal(x, x_before)


def reference_gradient(A, x, build):
    A = A.clone().requires_grad_(True)
    weights = torch.arange(1.0, 1.0 + x.shape[0] * A.shape[1] ** 2).reshape(x.shape[0], A.shape[1], A.shape[1])
    (build(A, x).real * weights).sum().backward()
    return A.grad


@pytest.mark.parametrize("builder, cells", [("build_hamiltonian", []), ("build_masked_hamiltonian", [(0, 1), (2, 0)])])
def test_gradients_flow_to_the_operators(builder, cells):
    A, x = hermitian_stack(2, 3), with_nan(rows(3, 2), cells)
    native = reference_gradient(A, x, getattr(general, builder))
    expected = reference_gradient(A, x, lambda A, x: reference_hamiltonian_differentiable(A, x))
    assert_close(native, expected)


def reference_hamiltonian_differentiable(A, x):
    eye = torch.eye(A.shape[1], dtype=A.dtype)
    out = []
    for t in range(x.shape[0]):
        terms = [0.5 * (A[k] - float(x[t, k]) * eye) @ (A[k] - float(x[t, k]) * eye)
                 for k in range(x.shape[1]) if not math.isnan(float(x[t, k]))]
        out.append(sum(terms))
    return torch.stack(out)


# ---------------------------------------------------------------------------
# Wavelet builders


WAVELET_BUILDERS = ["build_hamiltonian_wavelet", "build_masked_hamiltonian_wavelet"]


def wavelet_case(count=5, features=4, n=3, t=6, dtype=torch.complex128):
    return hermitian_stack(count, n, dtype), rows(t, features, seed=2), rows(count, features, seed=3)


@pytest.mark.parametrize("builder", WAVELET_BUILDERS)
@pytest.mark.parametrize("dtype", [torch.complex128, torch.complex64])
def test_default_kernel_equals_the_formula_over_the_basis_operators(builder, dtype):
    A, x, W = wavelet_case(dtype=dtype)
    H = getattr(general, builder)(A, x, W)
    assert H.dtype == dtype
    assert_close(H, reference_hamiltonian(wavelet_operators(A, W), x), dtype)
    assert_close(H, general.build_hamiltonian(wavelet_operators(A, W), x), dtype)


def test_orthonormal_basis_takes_the_identity_shortcut(log):
    A = hermitian_stack(4, 3)
    W = torch.linalg.qr(rows(4, 4, seed=5))[0]
    x = rows(3, 4)
    H = general.build_hamiltonian_wavelet(A, x, W)
    assert_close(H, reference_hamiltonian(wavelet_operators(A, W), x))
    products = [args for name, args, _ in log if name == "einsum" and args[0].startswith("iab,")]
    assert [args[0] for args in products] == ["iab,ibc->ac", "iab,ti->tab"]


def kernel_case():
    A, x, W = wavelet_case(count=5)
    kernel = rows(5, 5, seed=4)
    return A, x, W, kernel + kernel.T


@pytest.mark.parametrize("chunk_size", [None, 1, 2, 3, 5, 9])
def test_given_kernel_in_one_contraction_or_in_blocks(log, chunk_size):
    A, x, W, kernel = kernel_case()
    H = general.build_hamiltonian_wavelet(A, x, W, kernel, chunk_size)
    assert_close(H, reference_wavelet(A, x, W, kernel))
    blocks = [args for name, args, _ in log if name == "einsum" and args[0] == "iab,jbc,ij->ac"]
    if chunk_size is None:
        assert len(blocks) == 1 and blocks[0][1] is A
        return
    starts = range(0, 5, chunk_size)
    assert len(blocks) == len(starts)
    for start, (_, block, everything, kernel_rows) in zip(starts, blocks):
        end = min(start + chunk_size, 5)
        assert torch.equal(block, A[start:end]) and everything is A
        assert torch.equal(kernel_rows, kernel[start:end])


@pytest.mark.parametrize("builder", WAVELET_BUILDERS)
def test_product_term_is_formed_once_whatever_the_number_of_rows(log, builder):
    A, _, W, kernel = kernel_case()
    counts = []
    for t in (1, 7):
        log.clear()
        getattr(general, builder)(A, rows(t, 4), W, kernel, 2)
        counts.append(names(log).count("einsum"))
    assert counts == [1 + 3 + 2] * 2  # projection, three blocks, linear and identity terms


@pytest.mark.parametrize("builder", WAVELET_BUILDERS)
@pytest.mark.parametrize("chunk_size, error, message", [
    (0, ValueError, r"^range\(\) arg 3 must not be zero$"),
    (1.5, TypeError, r"^'float' object cannot be interpreted as an integer$"),
    (-1, ValueError, r"^chunk_size must be a positive integer, got -1$"),
])
def test_chunk_size_that_gives_no_blocks_is_refused(log, builder, chunk_size, error, message):
    A, x, W, kernel = kernel_case()
    with pytest.raises(error, match=message):
        getattr(general, builder)(A, x, W, kernel, chunk_size)
    # raised after the zero matrix, before any block
    assert names(log)[-2:] == ["allclose", "zeros"]
    assert "iab,jbc,ij->ac" not in [args[0] for name, args, _ in log if name == "einsum"]


@pytest.mark.parametrize("chunk_size", [0, -3, 1.5, None, 2])
def test_identity_kernel_never_consults_chunk_size(chunk_size):
    A, x, W = wavelet_case(count=4)
    kernel = torch.eye(4, dtype=torch.float64) + 1e-9
    H = general.build_hamiltonian_wavelet(A, x, W, kernel, chunk_size)
    assert_close(H, reference_wavelet(A, x, W, torch.eye(4)))


def test_a_kernel_outside_the_tolerance_is_used():
    A, x, W = wavelet_case(count=4)
    kernel = torch.eye(4, dtype=torch.float64) * 1.01
    H = general.build_hamiltonian_wavelet(A, x, W, kernel)
    assert_close(H, reference_wavelet(A, x, W, kernel))


@pytest.mark.parametrize("kernel, chunk_size", [(None, None), ("given", 2), ("given", None)])
@pytest.mark.parametrize("cells", [
    [(1, 0), (3, 1), (3, 3)],
    [(t, t % 4) for t in range(6)],  # every row incomplete
])
def test_incomplete_rows_use_their_observed_features_only(monkeypatch, kernel, chunk_size, cells):
    A, x, W = wavelet_case()
    given = rows(5, 5, seed=9) if kernel == "given" else None
    x = with_nan(x, cells)
    calls = spy(monkeypatch, "build_hamiltonian_wavelet")
    H = general.build_masked_hamiltonian_wavelet(A, x, W, given, chunk_size)
    complete = ~torch.isnan(x).any(1)
    for t in range(x.shape[0]):
        observed = ~torch.isnan(x[t])
        if complete[t]:
            expected = (reference_wavelet(A, x[t:t + 1], W, given) if given is not None
                        else reference_hamiltonian(wavelet_operators(A, W), x[t:t + 1]))
        else:
            expected = reference_hamiltonian(wavelet_operators(A, W[:, observed]), x[t:t + 1, observed])
        assert_close(H[t:t + 1], expected)
    (_, args, kwargs), = calls
    assert args == () and list(kwargs) == ["A", "input", "wavelet_basis", "wavelet_kernel", "chunk_size"]
    assert kwargs["A"] is A and kwargs["wavelet_basis"] is W and kwargs["wavelet_kernel"] is given
    assert kwargs["chunk_size"] is chunk_size and torch.equal(kwargs["input"], x[complete])


def test_masked_wavelet_builder_calls_ctype_after_the_complete_rows(monkeypatch, log):
    A, x, W = wavelet_case()
    spy(monkeypatch, "build_hamiltonian_wavelet", log)
    general.build_masked_hamiltonian_wavelet(A, x, W)
    assert "ctype" not in names(log)
    log.clear()
    general.build_masked_hamiltonian_wavelet(A, with_nan(x, [(2, 1)]), W)
    order = names(log)
    assert order.count("ctype") == 1 and order.index("build_hamiltonian_wavelet") < order.index("ctype")


def test_masked_wavelet_builder_without_nan_returns_a_fresh_tensor(monkeypatch):
    A, x, W = wavelet_case()
    calls = []
    real = general.build_hamiltonian_wavelet
    monkeypatch.setattr(general, "build_hamiltonian_wavelet", lambda **kw: calls.append(real(**kw)) or calls[0])
    H = general.build_masked_hamiltonian_wavelet(A, x, W)
    assert H is not calls[0] and torch.equal(H, calls[0])


@pytest.mark.parametrize("x", [
    torch.tensor([[1.0, 2.0, 3.0, 4.0], [float("nan")] * 4]),
    torch.empty(3, 0),
])
def test_masked_wavelet_builder_rejects_rows_without_any_value(log, x):
    with pytest.raises(ValueError, match=r"^Input tensor contains all NaN rows$"):
        general.build_masked_hamiltonian_wavelet(hermitian_stack(5, 2), x, rows(5, x.shape[1]))
    assert names(log) == ["isnan"]


@pytest.mark.parametrize("builder", WAVELET_BUILDERS)
def test_wavelet_empty_batch(monkeypatch, log, builder):
    A, _, W, kernel = kernel_case()
    calls = spy(monkeypatch, "build_hamiltonian_wavelet")
    H = getattr(general, builder)(A, torch.empty(0, 4), W, kernel, 2)
    assert H.shape == (0, 3, 3) and H.dtype == A.dtype
    assert len(calls) == 1
    if builder == "build_masked_hamiltonian_wavelet":
        assert calls[0][2]["input"].shape == (0, 4)
    assert [args[0] for name, args, _ in log if name == "einsum"].count("iab,jbc,ij->ac") == 3


@pytest.mark.parametrize("builder", WAVELET_BUILDERS)
def test_wavelet_arguments_are_converted_and_left_unchanged(builder):
    torch.set_default_dtype(torch.float32)
    A, x, W, kernel = kernel_case()
    A = A.to(torch.complex64)
    x = with_nan(x, [(0, 2)]) if builder == "build_masked_hamiltonian_wavelet" else x
    before = [value.clone() for value in (A, x, W, kernel)]
    H = getattr(general, builder)(A, x, W, kernel)
    assert H.dtype == torch.complex64
    for value, copy in zip((A, x, W, kernel), before):
        assert value.dtype == copy.dtype and torch.allclose(value, copy, equal_nan=True)
    assert_close(H[1:], reference_wavelet(A, x[1:], W, kernel), torch.complex64)


def test_wavelet_gradients_flow_to_the_operators():
    A, x, W = wavelet_case()
    x = with_nan(x, [(1, 1)])
    native = reference_gradient(A, x, lambda A, x: general.build_masked_hamiltonian_wavelet(A, x, W))
    expected = reference_gradient(
        A, x, lambda A, x: reference_hamiltonian_differentiable(torch.einsum("ip,iab->pab", W.to(A.dtype), A), x))
    assert_close(native, expected)


# ---------------------------------------------------------------------------
# Hermitian packing


def shuffled_pairs(n, seed=0):
    pairs = torch.triu_indices(n, n, 1)
    return pairs[:, torch.randperm(pairs.shape[1], generator=torch.Generator().manual_seed(seed))]


@pytest.mark.parametrize("dtype", [torch.complex128, torch.complex64, torch.float64])
@pytest.mark.parametrize("pairs", [torch.triu_indices(4, 4, 1), shuffled_pairs(4)], ids=["ordered", "shuffled"])
def test_unpacking_the_packed_form_gives_the_stack_back(dtype, pairs):
    stack = hermitian_stack(3, 4, dtype)
    diag, triu = general.deconstruct_hermitian_matrix(stack, pairs)
    assert diag.shape == (3, 4) and not diag.is_complex() and triu.shape == (3, 6) and triu.dtype == dtype
    for k in range(3):
        for m in range(6):
            assert triu[k, m] == stack[k, pairs[0, m], pairs[1, m]]
    assert torch.equal(general.construct_hermitian_matrix(diag, triu, pairs), stack)


@pytest.mark.parametrize("triu_dtype", [torch.complex64, torch.float32, torch.complex128])
def test_packing_the_unpacked_stack_gives_the_entries_back(triu_dtype):
    pairs = shuffled_pairs(3, seed=2)
    diag = torch.tensor([[1.0, 2.0, 3.0], [-1.0, 0.5, 0.0]], dtype=torch.float64)
    triu = torch.randn(2, 3, dtype=triu_dtype)
    stack = general.construct_hermitian_matrix(diag, triu, pairs)
    assert stack.dtype == triu_dtype
    for k in range(2):
        for m in range(3):
            row, column = int(pairs[0, m]), int(pairs[1, m])
            assert stack[k, row, column] == triu[k, m]
            assert stack[k, column, row] == triu[k, m].conj()
        for i in range(3):
            assert stack[k, i, i] == diag[k, i].to(triu_dtype)
    unpacked_diag, unpacked_triu = general.deconstruct_hermitian_matrix(stack, pairs)
    assert torch.equal(unpacked_triu, triu)
    assert torch.equal(unpacked_diag, diag.to(triu_dtype).real)


def test_a_pair_on_the_diagonal_leaves_the_conjugate_there():
    pairs = torch.tensor([[0, 1], [1, 1]])
    triu = torch.tensor([[2 + 3j, 5 - 1j]], dtype=torch.complex64)
    stack = general.construct_hermitian_matrix(torch.tensor([[7.0, 9.0]]), triu, pairs)
    assert stack[0, 1, 1] == 5 + 1j and stack[0, 0, 0] == 7
    assert stack[0, 0, 1] == 2 + 3j and stack[0, 1, 0] == 2 - 3j


def test_unpacked_diagonal_is_a_view_and_the_entries_a_copy():
    stack = hermitian_stack(2, 3)
    diag, triu = general.deconstruct_hermitian_matrix(stack, torch.triu_indices(3, 3, 1))
    triu_before = triu.clone()
    stack[1, 2, 2] = 42.0
    stack[0, 0, 1] = 42.0
    assert diag[1, 2] == 42.0 and torch.equal(triu, triu_before)


def test_packing_leaves_its_arguments_unchanged():
    diag, triu, pairs = torch.ones(2, 3, dtype=torch.float64), torch.randn(2, 3, dtype=torch.complex64), shuffled_pairs(3)
    before = [value.clone() for value in (diag, triu, pairs)]
    general.construct_hermitian_matrix(diag, triu, pairs)
    assert all(torch.equal(value, copy) for value, copy in zip((diag, triu, pairs), before))


@pytest.mark.parametrize("call", [
    lambda: general.construct_hermitian_matrix(torch.ones(3), torch.ones(3), torch.triu_indices(3, 3, 1)),
    lambda: general.deconstruct_hermitian_matrix(torch.ones(3, 3), torch.triu_indices(3, 3, 1)),
    lambda: general.deconstruct_hermitian_matrix(torch.ones(1, 3, 3), torch.tensor([[0], [5]])),
    lambda: general.construct_hermitian_matrix(torch.ones(2, 3), torch.ones(2, 4), torch.triu_indices(3, 3, 1)),
])
def test_packing_errors_come_from_the_tensor_library(call):
    with pytest.raises((IndexError, RuntimeError)):
        call()


# ---------------------------------------------------------------------------
# Operator initialisation


def expected_operators(diagonals, seed, scale=1e-05, random_dtype=None):
    """Operator k = diag(column k) + R_k + R_k^H in the type of the diagonals, R_k the upper part of
    one normal block per column."""
    torch.manual_seed(seed)
    random_dtype = random_dtype or constants.ctype()
    result = []
    for k in range(diagonals.shape[1]):
        R = torch.triu(torch.randn((diagonals.shape[0],) * 2, dtype=random_dtype) * scale, diagonal=1)
        operator = torch.zeros(diagonals.shape[0], diagonals.shape[0], dtype=diagonals.dtype)
        for i in range(diagonals.shape[0]):
            operator[i, i] = diagonals[i, k]
        operator += R + R.conj().T
        result.append(operator)
    return torch.stack(result)


@pytest.mark.parametrize("default", [torch.float64, torch.float32])
@pytest.mark.parametrize("complex_", [True, False])
@pytest.mark.parametrize("shape", [(3, 4), (3, 1), (1, 2)])
def test_operators_from_numpy_diagonals(default, complex_, shape):
    torch.set_default_dtype(default)
    expected_dtype = constants.ctype() if complex_ else default
    diagonals = np.arange(1.0, 1.0 + shape[0] * shape[1]).reshape(shape)
    before = diagonals.copy()
    torch.manual_seed(11)
    operators = general.construct_operator_matrices_from_diagonals(diagonals, "cpu", 0.1, complex_)
    after_call = torch.randn(1)
    assert operators.shape == (shape[1], shape[0], shape[0]) and operators.dtype == expected_dtype
    expected = expected_operators(torch.from_numpy(diagonals).to(expected_dtype), 11, 0.1, expected_dtype)
    assert torch.equal(operators, expected)
    assert torch.equal(torch.randn(1), after_call)  # one block per column, nothing more drawn
    for k in range(shape[1]):
        assert torch.equal(operators[k].diagonal().real, torch.from_numpy(diagonals[:, k]).to(default))
        assert torch.equal(operators[k], operators[k].conj().T)
    assert np.array_equal(diagonals, before)


def test_same_seed_same_operators_and_zero_scale_gives_the_diagonals():
    diagonals = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    torch.manual_seed(3)
    first = general.construct_operator_matrices_from_diagonals(diagonals)
    torch.manual_seed(3)
    assert torch.equal(general.construct_operator_matrices_from_diagonals(diagonals), first)
    torch.manual_seed(3)
    plain = general.construct_operator_matrices_from_diagonals(diagonals, randomize_scale=0)
    advanced = torch.randn(1)
    assert torch.equal(plain, torch.diag_embed(torch.from_numpy(diagonals).T).to(constants.ctype()))
    torch.manual_seed(3)
    for _ in range(2):
        torch.randn((3, 3), dtype=constants.ctype())
    assert torch.equal(torch.randn(1), advanced)


@pytest.mark.parametrize("diagonals, complex_, expected", [
    (torch.tensor([[1.0 + 1j, 2.0], [3.0, 4.0]]), True, torch.complex64),
    (torch.tensor([[1.0 + 1j, 2.0], [3.0, 4.0]]), False, torch.complex64),
    (torch.tensor([[1.0, 2.0], [3.0, 4.0]], dtype=torch.float64), False, torch.float64),
    (torch.tensor([[1.0, 2.0], [3.0, 4.0]], dtype=torch.float64), True, RuntimeError),
    (torch.tensor([[1, 2], [3, 4]]), False, RuntimeError),
    (torch.tensor([[True], [False]]), True, RuntimeError),
])
def test_tensor_diagonals_keep_their_type(diagonals, complex_, expected):
    before = diagonals.clone()
    torch.manual_seed(5)
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            general.construct_operator_matrices_from_diagonals(diagonals, complex=complex_)
        return
    operators = general.construct_operator_matrices_from_diagonals(diagonals, complex=complex_)
    assert operators.dtype == expected
    random_dtype = constants.ctype() if complex_ else torch.get_default_dtype()
    assert torch.equal(operators, expected_operators(diagonals, 5, random_dtype=random_dtype))
    assert torch.equal(diagonals, before)


def test_tensor_diagonals_keep_gradient_tracking():
    diagonals = torch.tensor([[1.0 + 0j, 2.0], [3.0, 4.0]], requires_grad=True)
    operators = general.construct_operator_matrices_from_diagonals(diagonals)
    operators.real.sum().backward()
    assert torch.equal(diagonals.grad, torch.ones(2, 2, dtype=diagonals.dtype))


@pytest.mark.parametrize("diagonals, error, message", [
    (np.ones(3), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
    (np.ones((2, 2, 2)), ValueError, r"^too many values to unpack \(expected 2\)$"),
    ([[1.0]], TypeError, None),
    (np.ones((2, 0)), RuntimeError, None),
])
def test_initialisation_failures_come_before_any_draw(log, diagonals, error, message):
    with pytest.raises(error, match=message):
        general.construct_operator_matrices_from_diagonals(diagonals)
    assert "randn" not in names(log)
    assert "from_numpy" in names(log)


@pytest.mark.parametrize("diagonals", [np.ones((2, 3)), torch.ones(2, 3, dtype=torch.complex64)])
@pytest.mark.parametrize("complex_, expected_count", [(True, 4), (False, 0)])
def test_initialisation_calls_ctype_once_and_once_per_column(log, diagonals, complex_, expected_count):
    general.construct_operator_matrices_from_diagonals(diagonals, complex=complex_)
    assert names(log).count("ctype") == expected_count
    assert names(log).count("randn") == 3


def test_initialisation_tests_the_truth_of_complex_for_every_column():
    class Flag:
        tests = 0

        def __bool__(self):
            Flag.tests += 1
            return True

    general.construct_operator_matrices_from_diagonals(np.ones((2, 3)), complex=Flag())
    assert Flag.tests == 1 + 3


def test_initialisation_with_one_dimension_draws_one_value_per_column():
    torch.manual_seed(8)
    operators = general.construct_operator_matrices_from_diagonals(np.array([[2.0, -1.0, 0.5]]))
    advanced = torch.randn(1)
    assert torch.equal(operators, torch.tensor([[[2.0]], [[-1.0]], [[0.5]]], dtype=constants.ctype()))
    torch.manual_seed(8)
    torch.randn(3, dtype=constants.ctype())
    assert torch.equal(torch.randn(1), advanced)


def test_a_failing_builder_shows_in_the_traceback():
    A = hermitian_stack(3, 4)
    with pytest.raises(RuntimeError) as error:
        general.build_masked_hamiltonian(A, rows(2, 5))
    names = [entry.name for entry in traceback.extract_tb(error.value.__traceback__)]
    assert names[1:3] == ["build_masked_hamiltonian", "build_hamiltonian"]
    assert {entry.filename for entry in traceback.extract_tb(error.value.__traceback__)[1:3]} == {general.__file__}
