"""Calls every native function many times, erroring calls included, and checks that the
process's resident memory stays flat.

    .venv/bin/python scripts/leak_check.py [--calls N]

A reference that a native function forgets to release on some path shows up here as
memory that grows with the number of calls.
"""

import argparse
import gc
import json
import pickle
import resource
import sys
import tempfile
from pathlib import Path

import torch

PAGE = resource.getpagesize()
TOLERANCE = 2 * 1024 * 1024  # allocator noise; a leak of one object per call is far above


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def expect(error, call):
    def run():
        try:
            call()
        except error:
            return
        raise SystemExit(f"expected {error.__name__}")

    return run


def general_cases():
    from tesmer.functions import general

    A = torch.randn(3, 4, 4, dtype=torch.complex64)
    A = A + A.transpose(1, 2).conj()
    rows = torch.randn(6, 3)
    holes = rows.clone()
    holes[1, 0] = holes[4, 2] = float("nan")
    nan_row = rows.clone()
    nan_row[2] = float("nan")
    yield "build_hamiltonian", lambda: general.build_hamiltonian(A, rows)
    yield "build_hamiltonian (bad arguments)", expect(TypeError, lambda: general.build_hamiltonian(A, z=rows))
    yield "build_masked_hamiltonian", lambda: general.build_masked_hamiltonian(A, holes)
    yield "build_masked_hamiltonian (all-NaN row)", expect(
        ValueError, lambda: general.build_masked_hamiltonian(A, nan_row))
    basis = torch.randn(3, 5)
    raw = torch.randn(6, 5)
    raw_holes = raw.clone()
    raw_holes[0, 1] = float("nan")
    yield "build_hamiltonian_wavelet", lambda: general.build_hamiltonian_wavelet(A, raw, basis, None, 2)
    yield "build_hamiltonian_wavelet (chunk 0)", expect(
        ValueError, lambda: general.build_hamiltonian_wavelet(A, raw, basis, None, 0))
    yield "build_hamiltonian_wavelet (negative chunk)", expect(
        ValueError, lambda: general.build_hamiltonian_wavelet(A, raw, basis, None, -1))
    yield "build_masked_hamiltonian_wavelet", lambda: general.build_masked_hamiltonian_wavelet(
        A, raw_holes, basis)
    pairs = torch.triu_indices(4, 4, 1)
    diag, triu = general.deconstruct_hermitian_matrix(A, pairs)
    yield "deconstruct_hermitian_matrix", lambda: general.deconstruct_hermitian_matrix(A, pairs)
    yield "construct_hermitian_matrix", lambda: general.construct_hermitian_matrix(diag, triu, pairs)
    diagonals = torch.randn(4, 3).numpy()
    yield "construct_operator_matrices_from_diagonals", lambda: (
        general.construct_operator_matrices_from_diagonals(diagonals))
    yield "construct_operator_matrices_from_diagonals (1-D)", expect(
        ValueError, lambda: general.construct_operator_matrices_from_diagonals(diagonals[0]))


def hamiltonian_cases():
    from tesmer.functions import hamiltonian

    A = torch.randn(3, 4, 4, dtype=torch.complex64)
    rows = torch.randn(6, 3)

    class Linear:
        __model_type__ = "LinearHamiltonianModel"
        input_operators = A
        central_operator = A[0]

    class General:
        __model_type__ = "GeneralFullHamiltonianModel"

        def get_input_operators(self):
            return A

        def get_output_operators(self):
            return A[:1]

    class Unknown:
        __model_type__ = "Other"

    yield "build_hamiltonian_from_model (linear)", lambda: hamiltonian.build_hamiltonian_from_model(Linear(), rows)
    yield "build_hamiltonian_from_model (general)", lambda: hamiltonian.build_hamiltonian_from_model(
        General(), rows, rows[:, :1])
    yield "build_hamiltonian_from_model (no tag)", expect(
        RuntimeError, lambda: hamiltonian.build_hamiltonian_from_model(object(), rows))
    yield "build_hamiltonian_from_model (unknown tag)", expect(
        ValueError, lambda: hamiltonian.build_hamiltonian_from_model(Unknown(), rows))


def weighted_cases():
    from tesmer.layers.weighted import WeightedLayer

    class Wrapped(torch.nn.Module):
        _input_operator_count = 3

        def forward(self, x):
            return x

    layer = WeightedLayer(Wrapped(), groups=[[0, 1], [2]])
    rows = torch.randn(6, 3)
    rows[0, 0] = float("nan")
    yield "WeightedLayer()", lambda: WeightedLayer(Wrapped())
    yield "WeightedLayer() (no count)", expect(ValueError, lambda: WeightedLayer(object()))
    yield "WeightedLayer.forward", lambda: layer(rows)
    yield "WeightedLayer.get_weights_by_feature", layer.get_weights_by_feature
    yield "WeightedLayer.sort_features_by_relevance", lambda: layer.sort_features_by_relevance(["a", "b", "c"])


def hooks_cases(directory):
    from tesmer.integrations.sklearn import hooks

    save = hooks.save_states_pickle(directory)
    load = hooks.load_states_pickle(directory)
    save(scaler=1, weighted_layer_state_dict={}, model_parameters={})
    yield "save_states_pickle", lambda: hooks.save_states_pickle(directory, scaler_pkl_name="s.pkl")
    yield "load_states_pickle", lambda: hooks.load_states_pickle(directory)
    yield "save hook", lambda: save(scaler=1, weighted_layer_state_dict={}, model_parameters={})
    yield "save hook (positional)", expect(TypeError, lambda: save(1, {}, {}))
    yield "save hook (unpicklable)", expect(
        TypeError, lambda: save(scaler=(n for n in ()), weighted_layer_state_dict={}, model_parameters={}))
    yield "load hook", load
    yield "load hook (missing files)", expect(FileNotFoundError, hooks.load_states_pickle(directory / "absent"))

    # A committed save stopped after its first rename: loads read the rest from its
    # temporaries, and a directory in the way of a rename stops every save.
    unfinished = directory / "unfinished"
    (unfinished / "weighted_layer.pkl").mkdir(parents=True)
    (unfinished / "weighted_layer.pkl" / "inside").touch()
    entries = [[name, f".{name}.{index:016x}.tmp"] for index, name in
               enumerate(["scaler.pkl", "weighted_layer.pkl", "model_parameters.pkl"])]
    for (name, temporary), value in zip(entries, [1, {}, {}]):
        (unfinished / (name if name == "scaler.pkl" else temporary)).write_bytes(pickle.dumps(value))
    (unfinished / ".save-journal").write_text(json.dumps(entries))
    yield "load hook (unfinished save)", hooks.load_states_pickle(unfinished)
    yield "save hook (unfinished save in the way)", expect(OSError, lambda: hooks.save_states_pickle(unfinished)(
        scaler=1, weighted_layer_state_dict={}, model_parameters={}))
    damaged = directory / "damaged"
    hooks.save_states_pickle(damaged)(scaler=1, weighted_layer_state_dict={}, model_parameters={})
    (damaged / "model_parameters.pkl").write_bytes(b"")
    yield "load hook (damaged file)", expect(EOFError, hooks.load_states_pickle(damaged))


def acceptance_cases(directory):
    from tesmer.integrations.sklearn import test_orvexsklearn

    save_model_path = test_orvexsklearn.save_model_path.__pytest_wrapped__.obj
    clean_up_artifacts = test_orvexsklearn.clean_up_artifacts.__pytest_wrapped__.obj
    artifacts = directory / "artifacts"

    def finished(way):
        def run():
            artifacts.mkdir()
            generator = clean_up_artifacts(artifacts)
            next(generator)
            way(generator)

        return run

    def thrown(generator):
        try:
            generator.throw(RuntimeError("the check failed"))
        except RuntimeError:
            return
        raise SystemExit("expected RuntimeError")

    yield "save_model_path", save_model_path
    yield "clean_up_artifacts (resumed)", finished(lambda generator: next(generator, None))
    yield "clean_up_artifacts (thrown into)", finished(thrown)
    yield "clean_up_artifacts (closed)", finished(lambda generator: generator.close())
    yield "clean_up_artifacts (never started)", lambda: clean_up_artifacts(artifacts)

    class Holder:
        """Holds the generator that holds it: a cycle that only the collector frees."""

        def exists(self):
            return False

    def in_a_cycle():
        holder = Holder()
        holder.generator = clean_up_artifacts(holder)
        next(holder.generator)

    yield "clean_up_artifacts (in a reference cycle)", in_a_cycle

    class Stopping:
        """A path whose test for existence raises StopIteration in the teardown."""

        def exists(self):
            raise StopIteration

    def teardown_stops():
        generator = clean_up_artifacts(Stopping())
        next(generator)
        next(generator)

    yield "clean_up_artifacts (StopIteration in the teardown)", expect(RuntimeError, teardown_stops)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=100_000)
    calls = parser.parse_args().calls
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        cases = [*general_cases(), *hamiltonian_cases(), *weighted_cases(), *hooks_cases(Path(directory)),
                 *acceptance_cases(Path(directory))]
        for name, call in cases:
            for _ in range(max(calls // 50, 100)):
                call()
            gc.collect()
            before = resident_bytes()
            for _ in range(calls):
                call()
            gc.collect()
            growth = resident_bytes() - before
            verdict = "ok" if growth <= TOLERANCE else "GROWS"
            failures += verdict != "ok"
            print(f"{verdict:5} {name:55} {calls} calls, {growth / 1024:+9.0f} KiB", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    torch.set_num_threads(1)
    sys.exit(main())
