import builtins
import errno
import importlib
import inspect
import os
import pickle
import stat
import sys
import types
from pathlib import Path

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

from tesmer.integrations.sklearn import hooks, orvexsklearn

DEFAULT_NAMES = ["scaler.pkl", "weighted_layer.pkl", "model_parameters.pkl"]
STATE = {"scaler": {"mean": [1.0, 2.0]}, "weighted_layer_state_dict": {"weights": [0.5]}, "model_parameters": {"n": 8}}


def save(hook, **overrides):
    return hook(**{**STATE, **overrides})


def test_namespace_holds_its_names_in_order():
    names = [name for name in vars(hooks) if not name.startswith("__")]
    assert names == [
        "pickle",
        "Path",
        "LoadStatesFn",
        "SaveModelFn",
        "StandardScaler",
        "DEFAULT_SCALER_PKL_NAME",
        "DEFAULT_WEIGHTED_LAYER_PKL_NAME",
        "DEFAULT_MODEL_PARAMETERS_PKL_NAME",
        "save_states_pickle",
        "load_states_pickle",
    ]
    assert hooks.pickle is pickle and hooks.Path is Path and hooks.StandardScaler is StandardScaler
    assert hooks.LoadStatesFn is orvexsklearn.LoadStatesFn and hooks.SaveModelFn is orvexsklearn.SaveModelFn
    assert [hooks.DEFAULT_SCALER_PKL_NAME, hooks.DEFAULT_WEIGHTED_LAYER_PKL_NAME,
            hooks.DEFAULT_MODEL_PARAMETERS_PKL_NAME] == DEFAULT_NAMES
    assert hooks.__doc__ is None and not hasattr(hooks, "__all__")


def test_a_missing_import_leaves_no_module(monkeypatch):
    monkeypatch.delitem(sys.modules, hooks.__name__)
    monkeypatch.setitem(sys.modules, "tesmer.integrations.sklearn.orvexsklearn", None)
    with pytest.raises(ImportError):
        importlib.import_module(hooks.__name__)
    assert hooks.__name__ not in sys.modules


@pytest.mark.parametrize("factory, hook_type", [("save_states_pickle", "SaveModelFn"),
                                                ("load_states_pickle", "LoadStatesFn")])
def test_factory_signature(factory, hook_type):
    function = getattr(hooks, factory)
    assert function.__qualname__ == function.__name__ == factory
    assert function.__doc__ is None and function.__defaults__ is None
    assert function.__kwdefaults__ == dict(zip(["scaler_pkl_name", "weighted_layer_pkl_name",
                                                "model_parameters_pkl_name"], DEFAULT_NAMES))
    assert function.__annotations__ == {"path": Path, "scaler_pkl_name": str, "weighted_layer_pkl_name": str,
                                        "model_parameters_pkl_name": str, "return": getattr(orvexsklearn, hook_type)}
    parameters = inspect.signature(function).parameters
    assert [p.kind for p in parameters.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] + [
        inspect.Parameter.KEYWORD_ONLY] * 3


def test_hooks_are_new_closures_over_their_arguments(tmp_path):
    save_hook = hooks.save_states_pickle(tmp_path, scaler_pkl_name="a")
    load_hook = hooks.load_states_pickle(path=tmp_path)
    assert save_hook is not hooks.save_states_pickle(tmp_path, scaler_pkl_name="a")
    assert save_hook.__qualname__ == "save_states_pickle.<locals>.save_states_pkl"
    assert load_hook.__qualname__ == "load_states_pickle.<locals>.load_states_pkl"
    for hook, scaler_name in [(save_hook, "a"), (load_hook, "scaler.pkl")]:
        closure = dict(zip(hook.__code__.co_freevars, (cell.cell_contents for cell in hook.__closure__)))
        assert closure == {"path": tmp_path, "scaler_pkl_name": scaler_name,
                           "weighted_layer_pkl_name": "weighted_layer.pkl",
                           "model_parameters_pkl_name": "model_parameters.pkl"}
        assert hook.__doc__ is None and hook.__defaults__ is None and hook.__kwdefaults__ is None
    assert [p.kind for p in inspect.signature(save_hook).parameters.values()] == [inspect.Parameter.KEYWORD_ONLY] * 3
    assert list(inspect.signature(load_hook).parameters) == []


def test_hook_annotations_are_read_when_the_factory_runs(monkeypatch, tmp_path):
    earlier_save, earlier_load = hooks.save_states_pickle(tmp_path), hooks.load_states_pickle(tmp_path)
    stand_in = type("StandInScaler", (), {})
    monkeypatch.setattr(hooks, "StandardScaler", stand_in)
    save_hook, load_hook = hooks.save_states_pickle(tmp_path), hooks.load_states_pickle(tmp_path)
    assert save_hook.__annotations__ == {"scaler": stand_in, "weighted_layer_state_dict": dict,
                                         "model_parameters": dict, "return": None}
    assert load_hook.__annotations__ == {"return": tuple[stand_in, dict, dict]}
    assert earlier_save.__annotations__["scaler"] is StandardScaler
    assert earlier_load.__annotations__ == {"return": tuple[StandardScaler, dict, dict]}
    # The factories' own annotations were fixed when the module was loaded.
    assert hooks.save_states_pickle.__annotations__["path"] is Path


def test_defaults_are_fixed_at_load(monkeypatch, tmp_path):
    monkeypatch.setattr(hooks, "DEFAULT_SCALER_PKL_NAME", "other.pkl")
    monkeypatch.setattr(hooks, "DEFAULT_MODEL_PARAMETERS_PKL_NAME", "other2.pkl")
    assert save(hooks.save_states_pickle(tmp_path)) is None
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(DEFAULT_NAMES)


@pytest.mark.parametrize("names", [{}, {"scaler_pkl_name": "s.bin", "weighted_layer_pkl_name": "w.bin",
                                        "model_parameters_pkl_name": "m.bin"}])
def test_save_then_load_round_trip(tmp_path, names):
    directory = tmp_path / "missing" / "parents"
    save_hook = hooks.save_states_pickle(directory, **names)
    assert not (tmp_path / "missing").exists()  # making a hook touches nothing

    assert save(save_hook) is None
    file_names = list(names.values()) or DEFAULT_NAMES
    assert sorted(p.name for p in directory.iterdir()) == sorted(file_names)
    for name, value in zip(file_names, STATE.values()):
        with open(directory / name, "rb") as f:
            assert pickle.load(f) == value
            assert f.read() == b""  # one pickle and nothing after it

    (directory / "notes.txt").write_text("kept")
    assert save(save_hook, model_parameters={"n": 9}) is None
    loaded = hooks.load_states_pickle(directory, **names)()
    assert type(loaded) is tuple
    assert loaded == (STATE["scaler"], STATE["weighted_layer_state_dict"], {"n": 9})
    assert (directory / "notes.txt").read_text() == "kept"


def test_fitted_scaler_round_trip(tmp_path):
    scaler = StandardScaler().fit([[0.0, 1.0], [2.0, 5.0]])
    save(hooks.save_states_pickle(path=tmp_path), scaler=scaler)
    loaded_scaler, _, _ = hooks.load_states_pickle(path=tmp_path)()
    assert loaded_scaler is not scaler
    assert loaded_scaler.transform([[1.0, 3.0]]).tolist() == scaler.transform([[1.0, 3.0]]).tolist()


@pytest.mark.parametrize("estimator_class, load_data", [(orvexsklearn.OrvexRegressor, load_iris),
                                                       (orvexsklearn.OrvexClassifier, load_breast_cancer)])
def test_an_estimator_rebuilt_through_the_hooks_predicts_the_same(tmp_path, estimator_class, load_data):
    data = load_data()
    X_train, X_test, y_train, _ = train_test_split(data.data, data.target, test_size=0.2, random_state=42)
    estimator = estimator_class(hilbert_space_dim=4, epochs=5, random_state=0, batch_size=128)
    estimator.save_model_fn = hooks.save_states_pickle(tmp_path / "state")
    estimator.fit(X_train, y_train)
    estimator.save()
    rebuilt = estimator_class.load(load_states_fn=hooks.load_states_pickle(tmp_path / "state"))
    np.testing.assert_array_equal(rebuilt.predict(X_test), estimator.predict(X_test))


@pytest.mark.parametrize("call", [
    lambda hook: hook(*STATE.values()),
    lambda hook: hook(scaler=1, weighted_layer_state_dict=2),
    lambda hook: hook(**STATE, extra=3),
], ids=["positional", "missing keyword", "unknown keyword"])
def test_save_hook_rejects_wrong_arguments_before_touching_anything(tmp_path, call):
    directory = tmp_path / "state"
    with pytest.raises(TypeError):
        call(hooks.save_states_pickle(directory))
    assert not directory.exists()


@pytest.mark.parametrize("factory", [hooks.save_states_pickle, hooks.load_states_pickle])
def test_factories_reject_wrong_arguments(tmp_path, factory):
    with pytest.raises(TypeError):
        factory(tmp_path, "scaler.pkl")
    with pytest.raises(TypeError):
        factory(tmp_path, scaler_name="scaler.pkl")
    with pytest.raises(TypeError):
        factory()


def test_string_path_fails_only_when_the_hook_is_called(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    save_hook, load_hook = hooks.save_states_pickle("state"), hooks.load_states_pickle("state")
    with pytest.raises(AttributeError, match="'str' object has no attribute 'mkdir'"):
        save(save_hook)
    with pytest.raises(TypeError, match="unsupported operand type"):
        load_hook()
    assert list(tmp_path.iterdir()) == []


def test_load_from_a_missing_directory_fails_and_creates_nothing(tmp_path):
    with pytest.raises(FileNotFoundError):
        hooks.load_states_pickle(tmp_path / "state")()
    assert list(tmp_path.iterdir()) == []


def test_load_with_other_names_fails_on_the_first_missing_file(tmp_path):
    save(hooks.save_states_pickle(tmp_path))
    with pytest.raises(FileNotFoundError, match="w.bin"):
        hooks.load_states_pickle(tmp_path, weighted_layer_pkl_name="w.bin")()


def test_save_into_a_file_in_the_way_fails_before_opening(tmp_path):
    (tmp_path / "state").write_text("")
    with pytest.raises(FileExistsError):
        save(hooks.save_states_pickle(tmp_path / "state"))


# -- a save replaces the three files together ---------------------------------------

NEW_STATE = {key: {"new": index} for index, key in enumerate(STATE)}


def files_in(directory):
    """Every entry below `directory`: relative name to contents (None for a directory, the
    target for a link)."""
    return {str(p.relative_to(directory)): os.readlink(p) if p.is_symlink() else p.read_bytes() if p.is_file()
            else None for p in directory.rglob("*")}


class Unpicklable:
    def __init__(self, error):
        self.error = error

    def __reduce__(self):
        raise self.error


def fail_pickling(monkeypatch, state, failing, error):
    state[list(state)[failing]] = [1, 2, Unpicklable(error)]


def fail_syncing(monkeypatch, state, failing, error):
    """Makes the sync of the `failing`-th file fail, as a full disk does when the data reaches it."""
    real_fsync, calls = os.fsync, []

    def fsync(descriptor):
        calls.append(descriptor)
        if len(calls) == failing + 1:
            raise error
        real_fsync(descriptor)

    monkeypatch.setattr(os, "fsync", fsync)


@pytest.mark.parametrize("failing", range(3))
@pytest.mark.parametrize("make_it_fail, error", [
    (fail_pickling, pickle.PicklingError("not today")),
    (fail_pickling, KeyboardInterrupt()),
    (fail_syncing, OSError(errno.ENOSPC, "No space left on device")),
], ids=["pickling error", "interrupt", "disk full"])
def test_a_failed_save_leaves_the_previous_save_as_it_was(tmp_path, monkeypatch, failing, make_it_fail, error):
    save(hooks.save_states_pickle(tmp_path))
    previous = files_in(tmp_path)
    state = dict(NEW_STATE)
    make_it_fail(monkeypatch, state, failing, error)
    with pytest.raises(type(error)) as raised:
        hooks.save_states_pickle(tmp_path)(**state)
    assert raised.value is error
    assert files_in(tmp_path) == previous  # nothing rewritten, no temporary file left


def test_saved_files_are_created_under_the_callers_umask(tmp_path):
    umask = os.umask(0o027)
    try:
        save(hooks.save_states_pickle(tmp_path))
        save(hooks.save_states_pickle(tmp_path), **NEW_STATE)
    finally:
        os.umask(umask)
    assert {stat.S_IMODE(p.stat().st_mode) for p in tmp_path.iterdir()} == {0o640}


def test_a_link_at_a_target_name_is_replaced_not_written_through(tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    directory = tmp_path / "state"
    directory.mkdir()
    (directory / "weighted_layer.pkl").symlink_to(victim)
    save(hooks.save_states_pickle(directory))
    assert victim.read_bytes() == b"precious"
    assert files_in(directory) == {name: pickle.dumps(value) for name, value in zip(DEFAULT_NAMES, STATE.values())}


def test_a_link_planted_at_a_temporary_name_makes_the_save_fail(tmp_path, monkeypatch):
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    directory = tmp_path / "state"
    save(hooks.save_states_pickle(directory))
    monkeypatch.setattr(os, "urandom", bytes)  # the temporary names become predictable
    planted = directory / f".weighted_layer.pkl.{bytes(8).hex()}.tmp"
    planted.symlink_to(victim)
    previous = files_in(directory)
    with pytest.raises(FileExistsError):
        hooks.save_states_pickle(directory)(**NEW_STATE)
    assert victim.read_bytes() == b"precious"
    assert files_in(directory) == previous


def test_a_failure_while_replacing_removes_the_temporary_files(tmp_path):
    save(hooks.save_states_pickle(tmp_path))
    (tmp_path / "weighted_layer.pkl").unlink()
    (tmp_path / "weighted_layer.pkl").mkdir()  # a directory in the way: only the rename fails
    (tmp_path / "weighted_layer.pkl" / "inside").write_text("")
    previous = files_in(tmp_path)
    with pytest.raises(OSError):
        hooks.save_states_pickle(tmp_path)(**NEW_STATE)
    after = files_in(tmp_path)
    assert sorted(after) == sorted([*DEFAULT_NAMES, "weighted_layer.pkl/inside"])
    # The renames cannot happen at once: the one before the failing rename stands.
    assert after["scaler.pkl"] == pickle.dumps(NEW_STATE["scaler"])
    assert after["weighted_layer.pkl"] is None and after["model_parameters.pkl"] == previous["model_parameters.pkl"]


# The hooks against their reading as Python: the same stand-ins for `open` and `pickle`,
# and the same wrappers of the `os` functions, observed through one log, must see the
# same calls in the same order, with the interpreter's with- and try-statement
# semantics, and leave the same files behind.
PYTHON_HOOKS = '''
def save_states_pickle(path, *, scaler_pkl_name="scaler.pkl", weighted_layer_pkl_name="weighted_layer.pkl",
                       model_parameters_pkl_name="model_parameters.pkl"):
    def save_states_pkl(*, scaler, weighted_layer_state_dict, model_parameters):
        import os
        path.mkdir(parents=True, exist_ok=True)
        written = []      # (temporary, target) of each file, in the order of the files
        placed = 0        # how many of them are renamed over their targets
        directories = {}  # the targets' directories, each once
        try:
            for state, file_name in [(scaler, scaler_pkl_name),
                                     (weighted_layer_state_dict, weighted_layer_pkl_name),
                                     (model_parameters, model_parameters_pkl_name)]:
                target = path / file_name
                directory = target.parent
                name = f".{target.name}.{os.urandom(8).hex()}.tmp"
                temporary = os.path.join(directory, name)
                stream = open(temporary, "xb")
                written.append((temporary, target))
                directories[directory] = None
                with stream as f:
                    pickle.dump(state, f)
                    f.flush()
                    os.fsync(f.fileno())
            while placed < len(written):
                os.replace(*written[placed])
                placed += 1
        finally:
            for temporary, _ in written[placed:]:
                try:
                    os.remove(temporary)
                except OSError:
                    pass
        for directory in directories:
            try:
                descriptor = os.open(directory, os.O_RDONLY)
                try:
                    os.fsync(descriptor)
                finally:
                    os.close(descriptor)
            except OSError:
                pass
    return save_states_pkl


def load_states_pickle(path, *, scaler_pkl_name="scaler.pkl", weighted_layer_pkl_name="weighted_layer.pkl",
                       model_parameters_pkl_name="model_parameters.pkl"):
    def load_states_pkl():
        with open(path / scaler_pkl_name, "rb") as f:
            scaler = pickle.load(f)
        with open(path / weighted_layer_pkl_name, "rb") as f:
            weighted_layer_state_dict = pickle.load(f)
        with open(path / model_parameters_pkl_name, "rb") as f:
            model_parameters = pickle.load(f)
        return scaler, weighted_layer_state_dict, model_parameters
    return load_states_pkl
'''

OS_FUNCTIONS = ["urandom", "fsync", "replace", "remove", "open", "close"]


class Failure(Exception):
    pass


class Recorder:
    """Stand-ins for `open` and `pickle`, and wrappers of the `os` functions that the hooks
    call: each logs its call, fails where the scenario's `fail` ({step: part of a file
    name}) says, with `error`, and otherwise does the real work in `directory`."""

    def __init__(self, directory, fail=(), error=Failure, exit_result=None):
        self.directory, self.fail, self.error, self.exit_result = directory, dict(fail), error, exit_result
        self.log, self.names, self.tokens = [], {}, 0  # names: file descriptor -> file name
        self.real = {name: getattr(os, name) for name in OS_FUNCTIONS}
        recorder = self

        class File:
            def __init__(self, name, mode):
                recorder.step("open", name, mode)
                self.name, self.file = name, open(name, mode)

            def __enter__(self):
                recorder.step("enter", self.name)
                return self

            def __exit__(self, *exc_info):
                self.file.close()
                recorder.step("exit", self.name, [type(e).__name__ for e in exc_info],
                              sys.exc_info()[1] is exc_info[1])
                return recorder.exit_result

            def write(self, data):
                return self.file.write(data)

            def flush(self):
                recorder.step("flush", self.name)
                self.file.flush()

            def fileno(self):
                recorder.step("fileno", self.name)
                descriptor = self.file.fileno()
                recorder.names[descriptor] = self.name
                return descriptor

        class Pickle:
            @staticmethod
            def dump(*args, **kwargs):
                recorder.step("dump", args[1].name, args[0], args[2:], kwargs)
                pickle.dump(*args, **kwargs)

            @staticmethod
            def load(*args, **kwargs):
                recorder.step("load", args[0].name, args[1:], kwargs)
                return pickle.load(args[0].file)

        self.open, self.pickle = File, Pickle

    def step(self, step, name, *details):
        name = "<directory>" if Path(name) == self.directory else os.path.relpath(name, self.directory)
        self.log.append((step, name, *details))
        if step in self.fail and self.fail[step] in name:
            raise self.error(step)

    def urandom(self, size):
        self.tokens += 1
        return self.tokens.to_bytes(size, "big")

    def fsync(self, descriptor):
        self.step("fsync", self.names[descriptor])
        self.real["fsync"](descriptor)

    def replace(self, source, target):
        self.step("replace", source, os.path.relpath(target, self.directory))
        self.real["replace"](source, target)

    def remove(self, name):
        self.step("remove", name)
        self.real["remove"](name)

    def open_directory(self, name, flags):
        self.step("os.open", name, flags)
        descriptor = self.real["open"](name, flags)
        self.names[descriptor] = name
        return descriptor

    def close(self, descriptor):
        self.step("close", self.names[descriptor])
        self.real["close"](descriptor)


def run_hook(kind, globals_, directory, scenario, monkeypatch):
    (directory / "sub").mkdir(parents=True)
    for name, value in zip(["scaler.pkl", "sub/w.pkl", "model_parameters.pkl"], STATE.values()):
        (directory / name).write_bytes(pickle.dumps(value))
    recorder = Recorder(directory, **scenario)
    globals_["open"], globals_["pickle"] = recorder.open, recorder.pickle
    hook = globals_[f"{kind}_states_pickle"](directory, weighted_layer_pkl_name="sub/w.pkl")
    with monkeypatch.context() as patch:
        for name in OS_FUNCTIONS:
            patch.setattr(os, name, recorder.open_directory if name == "open" else getattr(recorder, name))
        try:
            outcome = hook(**NEW_STATE) if kind == "save" else hook()
        except Exception as error:
            context = error.__context__
            outcome = (type(error).__name__, str(error), type(context).__name__ if context else None)
    return outcome, recorder.log, files_in(directory)


BOTH_SCENARIOS = {
    "success": {},
    "open fails": {"fail": {"open": "w.pkl"}},
    "body fails": {"fail": {"dump": "w.pkl"}},
    "exit swallows": {"fail": {"dump": "w.pkl"}, "exit_result": True},
    "exit returns false": {"fail": {"dump": "w.pkl"}, "exit_result": 0},
    "enter fails": {"fail": {"enter": "w.pkl"}},
    "exit fails": {"fail": {"exit": "w.pkl"}},
    "exit fails after success": {"fail": {"exit": "model"}, "exit_result": True},
}
SAVE_SCENARIOS = {
    "flush fails": {"fail": {"flush": "w.pkl"}},
    "sync fails": {"fail": {"fsync": "w.pkl"}, "error": OSError},
    "replace fails": {"fail": {"replace": "w.pkl"}, "error": OSError},
    "removal fails": {"fail": {"dump": "model", "remove": "scaler"}, "error": OSError},
    "removal interrupted": {"fail": {"dump": "model", "remove": "scaler"}},
    "directory cannot be opened": {"fail": {"os.open": "<directory>"}, "error": OSError},
    "directory sync fails": {"fail": {"fsync": "<directory>"}, "error": OSError},
    "directory sync interrupted": {"fail": {"fsync": "<directory>"}},
}


@pytest.mark.parametrize("kind, scenario", [
    *[pytest.param(kind, scenario, id=f"{kind}: {name}") for kind in ["save", "load"]
      for name, scenario in BOTH_SCENARIOS.items()],
    *[pytest.param("save", scenario, id=f"save: {name}") for name, scenario in SAVE_SCENARIOS.items()],
])
def test_hooks_behave_as_their_python_reading(tmp_path, monkeypatch, kind, scenario):
    python_globals = {}
    exec(PYTHON_HOOKS, python_globals)
    expected = run_hook(kind, python_globals, tmp_path / "python", scenario, monkeypatch)

    module_globals = vars(hooks)
    for name in ["open", "pickle"]:
        monkeypatch.setitem(module_globals, name, None)
    assert run_hook(kind, module_globals, tmp_path / "native", scenario, monkeypatch) == expected


def test_the_save_hooks_import_of_os_goes_through_the_builtins___import__(tmp_path, monkeypatch):
    def imports_made_by(globals_, directory):
        seen = []
        real = builtins.__import__

        def recording(name, globals=None, locals=None, fromlist=None, level=0):
            if globals is globals_:
                seen.append((name, locals, fromlist, level))
            return real(name, globals, locals, fromlist, level)

        hook = globals_["save_states_pickle"](directory)
        with monkeypatch.context() as patch:
            patch.setattr(builtins, "__import__", recording)
            hook(**NEW_STATE)
        return seen

    python_globals = {"pickle": pickle}
    exec(PYTHON_HOOKS, python_globals)
    assert (imports_made_by(vars(hooks), tmp_path / "native") == imports_made_by(python_globals, tmp_path / "python")
            == [("os", None, None, 0)])


def test_a_from_import_of_a_name_missing_from_a_module_without_a_file(monkeypatch):
    stub = types.ModuleType("tesmer.integrations.sklearn.orvexsklearn")
    monkeypatch.setitem(sys.modules, stub.__name__, stub)
    with pytest.raises(ImportError) as python:
        exec("from tesmer.integrations.sklearn.orvexsklearn import LoadStatesFn, SaveModelFn", {})
    monkeypatch.delitem(sys.modules, hooks.__name__)
    with pytest.raises(ImportError) as native:
        importlib.import_module(hooks.__name__)
    assert type(native.value) is type(python.value)
    assert str(native.value) == str(python.value)
    assert (native.value.name, native.value.path) == (python.value.name, python.value.path)
    assert hooks.__name__ not in sys.modules
