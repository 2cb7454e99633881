"""Native module general against the same Algorithms written in plain Python.

Two measures, each a ratio native/plain taken in one run with the two interleaved:
  real cost  the functions on real tensors;
  glue       the same calls with the module's `torch` and `ctype` (and the plain
             functions' own) replaced by stand-ins that return at once, on stand-in
             tensors, so that only the code between the library calls is timed.

Run: .venv/bin/python benchmarks/bench_general.py [--quick]
"""

import argparse
import builtins
import importlib.util
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import time

import numpy as np
import torch

from tesmer import constants
from tesmer.functions import general

# The Algorithms as a Python module would hold them; their globals are PLAIN.
PLAIN_SOURCE = '''
def construct_hermitian_matrix(diag, triu, triu_indices):
    hermitian_matrices = torch.diag_embed(diag).to(dtype=triu.dtype, device=triu.device)
    hermitian_matrices[:, triu_indices[0], triu_indices[1]] = triu
    hermitian_matrices[:, triu_indices[1], triu_indices[0]] = triu.conj()
    return hermitian_matrices


def deconstruct_hermitian_matrix(hermitian_matrices, triu_indices):
    diag = hermitian_matrices.diagonal(dim1=-2, dim2=-1).real
    triu = hermitian_matrices[:, triu_indices[0], triu_indices[1]]
    return diag, triu


def build_hamiltonian(A, input):
    eye = torch.eye(A.shape[1], device=A.device, dtype=A.dtype)
    input = input.to(dtype=A.dtype)
    A2 = torch.einsum("kab,kbc->ac", A, A)
    xA = torch.einsum("kab,tk->tab", A, input)
    xsq = torch.einsum("ij,tk->tij", eye, input * input)
    hamiltonian = A2[None, ...] - 2 * xA + xsq
    return 0.5 * hamiltonian


def build_masked_hamiltonian(A, input):
    if torch.isnan(input).all(axis=1).any():
        raise ValueError("Input tensor contains all NaN rows")
    eye = torch.eye(A.shape[1], device=A.device, dtype=A.dtype)
    H = torch.zeros(input.size(0), A.size(-2), A.size(-1), device=A.device, dtype=A.dtype)
    any_nan_mask = torch.isnan(input).any(axis=1)
    H[~any_nan_mask] = build_hamiltonian(A, input[~any_nan_mask])
    if not any_nan_mask.any():
        return H
    input_with_nans = input[any_nan_mask]
    mask = torch.ones(input_with_nans.shape).to(dtype=ctype(), device=A.device)
    mask[torch.isnan(input_with_nans)] = 0
    input_with_nans[torch.isnan(input_with_nans)] = 0
    A2 = torch.einsum("kab,kbc,tk->tac", A, A, mask)
    xA = torch.einsum("kab,tk,tk->tab", A, input_with_nans, mask)
    xsq = torch.einsum("ij,tk,tk->tij", eye, input_with_nans * input_with_nans, mask)
    H[any_nan_mask] = 0.5 * A2 - xA + 0.5 * xsq
    return H


def build_hamiltonian_wavelet(A, input, wavelet_basis, wavelet_kernel=None, chunk_size=None):
    eye = torch.eye(A.shape[1], device=A.device, dtype=A.dtype)
    input = input.to(dtype=A.dtype)
    wavelet_basis = wavelet_basis.to(dtype=A.dtype)
    if wavelet_kernel is None:
        wavelet_kernel = torch.einsum("ip,jp->ij", wavelet_basis, wavelet_basis)
    wavelet_kernel = wavelet_kernel.to(dtype=A.dtype)
    input_transformed = torch.einsum("ip,tp->ti", wavelet_basis, input)
    if torch.allclose(wavelet_kernel, torch.eye(wavelet_kernel.shape[0], dtype=wavelet_kernel.dtype,
                                                device=wavelet_kernel.device)):
        A2 = torch.einsum("iab,ibc->ac", A, A)
    elif chunk_size is None:
        A2 = torch.einsum("iab,jbc,ij->ac", A, A, wavelet_kernel)
    else:
        A2 = torch.zeros((A.shape[1], A.shape[2]), device=A.device, dtype=A.dtype)
        num_wavelets = A.shape[0]
        starts = range(0, num_wavelets, chunk_size)
        if chunk_size < 0:
            raise ValueError(f"chunk_size must be a positive integer, got {chunk_size}")
        for i in starts:
            end_i = min(i + chunk_size, num_wavelets)
            A2 += torch.einsum("iab,jbc,ij->ac", A[i:end_i], A, wavelet_kernel[i:end_i, :])
    xA = torch.einsum("iab,ti->tab", A, input_transformed)
    xsq = torch.einsum("ab,tn->tab", eye, input * input)
    hamiltonian = A2[None, ...] - 2 * xA + xsq
    return 0.5 * hamiltonian


def build_masked_hamiltonian_wavelet(A, input, wavelet_basis, wavelet_kernel=None, chunk_size=None):
    if torch.isnan(input).all(axis=1).any():
        raise ValueError("Input tensor contains all NaN rows")
    eye = torch.eye(A.shape[1], device=A.device, dtype=A.dtype)
    H = torch.zeros(input.size(0), A.size(-2), A.size(-1), device=A.device, dtype=A.dtype)
    any_nan_mask = torch.isnan(input).any(axis=1)
    H[~any_nan_mask] = build_hamiltonian_wavelet(A=A, input=input[~any_nan_mask], wavelet_basis=wavelet_basis,
                                                 wavelet_kernel=wavelet_kernel, chunk_size=chunk_size)
    if not any_nan_mask.any():
        return H
    input_with_nans = input[any_nan_mask].to(dtype=A.dtype)
    mask = torch.ones(input_with_nans.shape).to(dtype=ctype(), device=A.device)
    mask[torch.isnan(input_with_nans)] = 0
    input_with_nans[torch.isnan(input_with_nans)] = 0
    wavelet_basis = wavelet_basis.to(dtype=A.dtype)
    input_transformed_with_nans = torch.einsum("ip,tp,tp->ti", wavelet_basis, input_with_nans, mask)
    wavelet_kernel_with_nans = torch.einsum("ip,jp,tp->tij", wavelet_basis, wavelet_basis, mask)
    A2 = torch.einsum("iab,jbc,tij->tac", A, A, wavelet_kernel_with_nans)
    xA = torch.einsum("iab,ti->tab", A, input_transformed_with_nans)
    xsq = torch.einsum("ij,tk,tk->tij", eye, input_with_nans * input_with_nans, mask)
    H[any_nan_mask] = 0.5 * A2 - xA + 0.5 * xsq
    return H


def construct_operator_matrices_from_diagonals(diagonals, device="cpu", randomize_scale=1e-05, complex=True):
    data_type = ctype() if complex else torch.get_default_dtype()
    real_type = torch.get_default_dtype()
    if not torch.is_tensor(diagonals):
        diagonals = torch.from_numpy(diagonals).to(dtype=data_type, device=device)
    dim, operator_count = diagonals.shape
    operator_matrices = []
    for i in range(operator_count):
        diag_elements = diagonals[:, i]
        operator_matrix = torch.diag(diag_elements)
        random_off_diagonal = torch.randn((dim, dim), dtype=ctype() if complex else real_type,
                                          device=device) * randomize_scale
        random_off_diagonal = torch.triu(random_off_diagonal, diagonal=1)
        operator_matrix += random_off_diagonal + random_off_diagonal.conj().T
        operator_matrices.append(operator_matrix)
    return torch.stack(operator_matrices)
'''
PLAIN = {"__name__": "plain_general", "__builtins__": builtins, "torch": torch, "ctype": constants.ctype}
exec(compile(PLAIN_SOURCE, "plain_general.py", "exec"), PLAIN)


# ---------------------------------------------------------------------------
# Stand-ins for the glue measure


def load_stand_ins(directory):
    """Compiles standin.cpp: a `torch` and tensors in C, as the real library's entry
    points are, so that calling them costs the native and the plain caller alike."""
    source = pathlib.Path(__file__).with_name("standin.cpp")
    target = pathlib.Path(directory) / ("standin" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(["c++", "-O2", "-std=c++20", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
                    str(source), "-o", str(target)], check=True)
    spec = importlib.util.spec_from_file_location("standin", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def patch(torch_module, ctype):
    general.torch = PLAIN["torch"] = torch_module
    general.ctype = PLAIN["ctype"] = ctype


# ---------------------------------------------------------------------------
# Measuring


def per_call_seconds(function, args, kwargs, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function(*args, **kwargs)
    return (time.perf_counter() - start) / calls


def compare(name, args, kwargs, rounds, calls):
    """Seconds per call of the native and the plain function, interleaved by round: the
    best round of each, the least disturbed by whatever else the machine runs."""
    native, plain = getattr(general, name), PLAIN[name]
    native(*args, **kwargs)
    plain(*args, **kwargs)
    native_times, plain_times = [], []
    for round_ in range(rounds):
        order = [(native, native_times), (plain, plain_times)]
        for function, times in order if round_ % 2 == 0 else reversed(order):
            times.append(per_call_seconds(function, args, kwargs, calls))
    return min(native_times), min(plain_times)


def calls_for(seconds_per_call, budget=0.02):
    return max(1, int(budget / seconds_per_call))


def hermitian(count, n, dtype=torch.complex64):
    M = torch.randn(count, n, n, dtype=dtype)
    return (M + M.conj().transpose(-2, -1)) / 2


def with_nan_rows(x, every):
    x = x.clone()
    x[::every, 0] = float("nan")
    return x


def real_cases():
    cases = []
    for t, k, n in [(32, 4, 8), (4096, 16, 16)]:
        A, x = hermitian(k, n), torch.randn(t, k)
        size = f"T={t} K={k} N={n}"
        cases.append(("build_hamiltonian", size, (A, x), {}))
        cases.append(("build_masked_hamiltonian", size + " no NaN", (A, x), {}))
        cases.append(("build_masked_hamiltonian", size + " NaN rows", (A, with_nan_rows(x, 4)), {}))
    I, P, n, t = 64, 32, 16, 1024
    A, x, W = hermitian(I, n), torch.randn(t, P), torch.randn(I, P) / P**0.5
    size = f"I={I} P={P} N={n} T={t}"
    for chunk in (None, 16):
        for builder in ("build_hamiltonian_wavelet", "build_masked_hamiltonian_wavelet"):
            cases.append((builder, f"{size} chunk={chunk} no NaN", (A, x, W, None, chunk), {}))
        cases.append(("build_masked_hamiltonian_wavelet", f"{size} chunk={chunk} NaN rows",
                      (A, with_nan_rows(x, 16), W, None, chunk), {}))
    for k, n in [(4, 8), (64, 16)]:
        stack, pairs = hermitian(k, n), torch.triu_indices(n, n, 1)
        diag, triu = general.deconstruct_hermitian_matrix(stack, pairs)
        cases.append(("deconstruct_hermitian_matrix", f"K={k} N={n}", (stack, pairs), {}))
        cases.append(("construct_hermitian_matrix", f"K={k} N={n}", (diag, triu, pairs), {}))
    for dim, count in [(8, 4), (16, 64)]:
        cases.append(("construct_operator_matrices_from_diagonals", f"dim={dim} K={count}",
                      (np.random.randn(dim, count),), {}))
    return cases


def glue_cases(standin):
    StandIn = standin.StandIn
    cases = [("build_hamiltonian", "", (StandIn((4, 8, 8)), StandIn((32, 4))), {})]
    for nan_rows in (False, True):
        label = "NaN rows" if nan_rows else "no NaN"
        cases.append(("build_masked_hamiltonian", label, (StandIn((4, 8, 8), nan_rows), StandIn((32, 4))), {}))
    A, x, W = StandIn((64, 16, 16)), StandIn((1024, 32)), StandIn((64, 32))
    for chunk in (None, 16):
        cases.append(("build_hamiltonian_wavelet", f"chunk={chunk}", (A, x, W, None, chunk), {}))
        for nan_rows in (False, True):
            label = "NaN rows" if nan_rows else "no NaN"
            cases.append(("build_masked_hamiltonian_wavelet", f"chunk={chunk} {label}",
                          (StandIn((64, 16, 16), nan_rows), x, W, None, chunk), {}))
    stack, pairs = StandIn((4, 8, 8)), StandIn((2, 28))
    cases.append(("deconstruct_hermitian_matrix", "", (stack, pairs), {}))
    cases.append(("construct_hermitian_matrix", "", (stack, stack, pairs), {}))
    cases.append(("construct_operator_matrices_from_diagonals", "K=4", (StandIn((8, 4)),), {}))
    return cases


def run(cases, rounds, standin=None):
    """Every function of the stand-in torch returns a tensor like the case's first argument."""
    rows = []
    for name, label, args, kwargs in cases:
        if standin is not None:
            standin.set_result(args[0])
            patch(standin, standin.ctype)
        try:
            native, plain = compare(name, args, kwargs, 3, 1)
            calls = calls_for(max(native, plain), 0.005 if standin else 0.05)
            native, plain = compare(name, args, kwargs, rounds, calls)
        finally:
            patch(torch, constants.ctype)
        rows.append((name, label, native, plain))
        print(f"{name:44s} {label:40s} native {native * 1e6:10.2f} us  plain {plain * 1e6:10.2f} us"
              f"  ratio {native / plain:5.2f}", flush=True)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a smoke run")
    parser.add_argument("--only", choices=["real", "glue"], help="run one measure")
    options = parser.parse_args()
    rounds = 3 if options.quick else 15
    torch.set_num_threads(1)  # one core: steadier timings, and the same for both sides
    torch.manual_seed(0)
    measures = []
    if options.only != "glue":
        print("real cost (target: ratio <= 1)")
        measures.append(("real cost", run(real_cases(), rounds), 1.0))
    if options.only != "real":
        print("glue only, stand-in torch and tensors (target: ratio <= 0.5)")
        with tempfile.TemporaryDirectory(prefix="bench-general-") as directory:
            standin = load_stand_ins(directory)
            measures.append(("glue", run(glue_cases(standin), rounds * 4, standin), 0.5))
    for measure, rows, target in measures:
        ratios = [native / plain for _, _, native, plain in rows]
        missed = [f"{name} {label}".strip() for (name, label, native, plain) in rows if native / plain > target]
        print(f"{measure}: ratios {min(ratios):.2f} to {max(ratios):.2f}, target {target}; "
              + (f"missed by {len(missed)}: {', '.join(missed)}" if missed else "met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
