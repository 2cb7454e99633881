import importlib
import inspect
import pickle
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


class Unpicklable:
    def __reduce__(self):
        raise pickle.PicklingError("not today")


@pytest.mark.parametrize("failing", range(3))
def test_a_failing_pickle_keeps_earlier_files_and_leaves_later_ones_alone(tmp_path, monkeypatch, failing):
    save(hooks.save_states_pickle(tmp_path))
    old = {name: (tmp_path / name).read_bytes() for name in DEFAULT_NAMES}
    opened = []
    monkeypatch.setattr(hooks, "open", lambda *args: opened.append(open(*args)) or opened[-1], raising=False)

    new_state = {key: {"new": [key, index]} for index, key in enumerate(STATE)}
    new_state[list(STATE)[failing]] = [1, 2, Unpicklable()]
    with pytest.raises(pickle.PicklingError, match="not today"):
        hooks.save_states_pickle(tmp_path)(**new_state)

    assert [Path(f.name).name for f in opened] == DEFAULT_NAMES[: failing + 1]
    assert all(f.closed for f in opened)
    for index, name in enumerate(DEFAULT_NAMES):
        content = (tmp_path / name).read_bytes()
        if index < failing:
            assert pickle.loads(content) == list(new_state.values())[index]
        elif index == failing:
            assert content != old[name]
            with pytest.raises(Exception):
                pickle.loads(content)
        else:
            assert content == old[name]


# The hooks against their reading as Python: the same stand-ins for `open`, `pickle`
# and the directory, observed through one log, must see the same calls in the same
# order, with the interpreter's with-statement semantics.
PYTHON_HOOKS = '''
def save_states_pickle(path, *, scaler_pkl_name="scaler.pkl", weighted_layer_pkl_name="weighted_layer.pkl",
                       model_parameters_pkl_name="model_parameters.pkl"):
    def save_states_pkl(*, scaler, weighted_layer_state_dict, model_parameters):
        path.mkdir(parents=True, exist_ok=True)
        with open(path / scaler_pkl_name, "wb") as f:
            pickle.dump(scaler, f)
        with open(path / weighted_layer_pkl_name, "wb") as f:
            pickle.dump(weighted_layer_state_dict, f)
        with open(path / model_parameters_pkl_name, "wb") as f:
            pickle.dump(model_parameters, f)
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


class Failure(Exception):
    pass


class Recorder:
    """Stand-ins for the directory, `open` and `pickle`, failing where a scenario says."""

    def __init__(self, fail_in=None, fail_at="body", exit_result=None):
        self.log, self.fail_in, self.fail_at, self.exit_result = [], fail_in, fail_at, exit_result
        recorder = self

        class Directory:
            def mkdir(self, *args, **kwargs):
                recorder.log.append(("mkdir", args, kwargs))

            def __truediv__(self, name):
                recorder.log.append(("join", name))
                return name

        class File:
            def __init__(self, name, *args, **kwargs):
                recorder.log.append(("open", name, args, kwargs))
                self.name = name

            def __enter__(self):
                recorder.log.append(("enter", self.name))
                recorder.fail("enter", self.name)
                return f"<file {self.name}>"

            def __exit__(self, *exc_info):
                recorder.log.append(("exit", self.name, [type(e).__name__ for e in exc_info],
                                     sys.exc_info()[1] is exc_info[1]))
                recorder.fail("exit", self.name)
                return recorder.exit_result

        class Pickle:
            @staticmethod
            def dump(*args, **kwargs):
                recorder.log.append(("dump", args, kwargs))
                recorder.fail("body", args[1])

            @staticmethod
            def load(*args, **kwargs):
                recorder.log.append(("load", args, kwargs))
                recorder.fail("body", args[0])
                return f"loaded from {args[0]}"

        self.directory, self.open, self.pickle = Directory(), File, Pickle

    def fail(self, stage, name):
        if stage == self.fail_at and self.fail_in is not None and self.fail_in in name:
            raise Failure(stage)


def run_hook(kind, globals_, recorder):
    globals_["open"], globals_["pickle"] = recorder.open, recorder.pickle
    hook = globals_[f"{kind}_states_pickle"](recorder.directory, weighted_layer_pkl_name="w.pkl")
    try:
        outcome = hook(**STATE) if kind == "save" else hook()
    except Exception as error:
        context = error.__context__
        outcome = (type(error).__name__, str(error), type(context).__name__ if context else None)
    return outcome, recorder.log


@pytest.mark.parametrize("kind", ["save", "load"])
@pytest.mark.parametrize("scenario", [
    {},
    {"fail_in": "w.pkl"},
    {"fail_in": "w.pkl", "exit_result": True},
    {"fail_in": "w.pkl", "exit_result": 0},
    {"fail_in": "w.pkl", "fail_at": "enter"},
    {"fail_in": "w.pkl", "fail_at": "exit"},
    {"fail_in": "model", "fail_at": "exit", "exit_result": True},
], ids=["success", "body fails", "exit swallows", "exit returns false", "enter fails", "exit fails",
        "exit fails after success"])
def test_hooks_behave_as_their_python_reading(monkeypatch, kind, scenario):
    python_globals = {}
    exec(PYTHON_HOOKS, python_globals)
    expected = run_hook(kind, python_globals, Recorder(**scenario))

    module_globals = vars(hooks)
    for name in ["open", "pickle"]:
        monkeypatch.setitem(module_globals, name, None)
    assert run_hook(kind, module_globals, Recorder(**scenario)) == expected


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
