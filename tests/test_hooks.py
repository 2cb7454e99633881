import builtins
import errno
import fcntl
import importlib
import inspect
import json
import os
import pickle
import shutil
import stat
import subprocess
import sys
import threading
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
    previous = files_in(directory)
    planted = directory / f".weighted_layer.pkl.{bytes(8).hex()}.tmp"

    def predictable_urandom(size):  # and a link is planted at the name once it is known
        if planted.name.startswith(f".{Path(DEFAULT_NAMES[len(calls)]).name}."):
            planted.symlink_to(victim)
        calls.append(size)
        return bytes(size)

    calls = []
    with monkeypatch.context() as patch:
        patch.setattr(os, "urandom", predictable_urandom)
        with pytest.raises(FileExistsError):
            hooks.save_states_pickle(directory)(**NEW_STATE)
    assert victim.read_bytes() == b"precious"
    assert files_in(directory) == {**previous, planted.name: str(victim)}
    # The next save takes the link for what a killed save left, and removes it.
    save(hooks.save_states_pickle(directory), **NEW_STATE)
    assert victim.read_bytes() == b"precious"
    assert files_in(directory) == {name: pickle.dumps(value) for name, value in zip(DEFAULT_NAMES, NEW_STATE.values())}


def interrupt_renames(monkeypatch, renamed):
    """Makes the rename after the first `renamed` of a save's renames fail, so that
    the save stops between its commit and its end."""
    real_replace, calls = os.replace, []

    def replace(source, target):
        calls.append(target)
        if len(calls) == renamed + 2:  # the journal's rename comes first
            raise KeyboardInterrupt
        real_replace(source, target)

    monkeypatch.setattr(os, "replace", replace)


def load(directory):
    return hooks.load_states_pickle(directory)()


def assert_holds_one_whole_save(directory, state):
    assert load(directory) == tuple(state.values())
    assert sorted(files_in(directory)) == sorted(DEFAULT_NAMES)


def test_a_directory_in_the_way_of_a_rename_stops_every_later_save_until_it_goes(tmp_path):
    save(hooks.save_states_pickle(tmp_path))
    (tmp_path / "weighted_layer.pkl").unlink()
    (tmp_path / "weighted_layer.pkl").mkdir()  # only the rename over it fails
    (tmp_path / "weighted_layer.pkl" / "inside").write_text("")
    with pytest.raises(OSError):
        hooks.save_states_pickle(tmp_path)(**NEW_STATE)
    # The save was committed when its rename failed: it is the one that a load finds.
    assert load(tmp_path) == tuple(NEW_STATE.values())
    with pytest.raises(OSError, match=r"cannot finish the interrupted save in this directory \(.+\)") as raised:
        save(hooks.save_states_pickle(tmp_path))
    assert raised.value.filename == os.fspath(tmp_path)
    assert isinstance(raised.value.__cause__, OSError)
    assert load(tmp_path) == tuple(NEW_STATE.values())

    shutil.rmtree(tmp_path / "weighted_layer.pkl")
    save(hooks.save_states_pickle(tmp_path))
    assert_holds_one_whole_save(tmp_path, STATE)


@pytest.fixture
def unfinished_save(tmp_path, monkeypatch):
    """A directory that holds a save committed but stopped after its first rename, and
    the state that it saved."""
    save(hooks.save_states_pickle(tmp_path))
    with monkeypatch.context() as patch:
        interrupt_renames(patch, renamed=1)
        with pytest.raises(KeyboardInterrupt):
            hooks.save_states_pickle(tmp_path)(**NEW_STATE)
    return tmp_path, NEW_STATE


def test_the_next_save_finishes_an_interrupted_one_before_its_own(unfinished_save, monkeypatch):
    directory, saved = unfinished_save
    replaced, real_replace = [], os.replace

    def replace(source, target):
        real_replace(source, target)
        replaced.append(Path(target).name)

    monkeypatch.setattr(os, "replace", replace)
    save(hooks.save_states_pickle(directory))
    assert replaced == ["weighted_layer.pkl", "model_parameters.pkl",  # the interrupted save's
                        ".save-journal", *DEFAULT_NAMES]
    assert_holds_one_whole_save(directory, STATE)


def test_a_read_only_directory_with_an_unfinished_save(unfinished_save, monkeypatch):
    directory, saved = unfinished_save
    previous = files_in(directory)
    if os.geteuid() == 0:  # permissions do not stop root: refuse as a read-only directory does
        def refuse(*args):
            raise PermissionError(errno.EACCES, "Permission denied")
        monkeypatch.setattr(os, "replace", refuse)
        monkeypatch.setattr(os, "remove", refuse)
    directory.chmod(0o555)
    try:
        assert load(directory) == tuple(saved.values())  # a load changes no file
        with pytest.raises(PermissionError) as raised:
            save(hooks.save_states_pickle(directory))
    finally:
        directory.chmod(0o755)
    assert str(raised.value) == (f"[Errno {errno.EACCES}] cannot finish the interrupted save in this directory "
                                 f"(Permission denied): {str(directory)!r}")
    assert files_in(directory) == previous


def count_calls(monkeypatch, name, failing, error):
    """Makes the `failing`-th call of os.`name` in what follows raise `error`."""
    real, calls = getattr(os, name), []

    def counted(*args):
        calls.append(args)
        if len(calls) == failing + 1:
            raise error
        return real(*args)

    monkeypatch.setattr(os, name, counted)


# A save into a directory with one target directory: the files' syncs, the directory's
# sync, the journal's sync, then the commit (the journal's rename); after it the
# directory's sync, the three renames, the directory's sync and the journal's removal.
BEFORE_THE_COMMIT = [("fsync", n) for n in range(5)] + [("replace", 0)]
AFTER_THE_COMMIT = [("fsync", 5), ("fsync", 6), ("replace", 1), ("replace", 2), ("replace", 3), ("remove", 0)]


@pytest.mark.parametrize("error", [OSError(errno.EIO, "Input/output error"), KeyboardInterrupt()],
                         ids=["OSError", "interrupt"])
@pytest.mark.parametrize("name, failing", BEFORE_THE_COMMIT + AFTER_THE_COMMIT,
                         ids=lambda step: str(step))
def test_a_save_that_fails_at_any_step_leaves_one_whole_save(tmp_path, monkeypatch, name, failing, error):
    save(hooks.save_states_pickle(tmp_path))
    with monkeypatch.context() as patch:
        count_calls(patch, name, failing, error)
        try:
            hooks.save_states_pickle(tmp_path)(**NEW_STATE)
            stood = NEW_STATE  # a directory's sync that fails is passed over
        except BaseException as raised:
            assert raised is error
            stood = STATE if (name, failing) in BEFORE_THE_COMMIT else NEW_STATE
    assert load(tmp_path) == tuple(stood.values())
    final = {key: {"final": index} for index, key in enumerate(STATE)}
    save(hooks.save_states_pickle(tmp_path), **final)
    assert_holds_one_whole_save(tmp_path, final)


def test_the_next_save_removes_what_killed_saves_left(tmp_path):
    (tmp_path / "state" / "sub").mkdir(parents=True)
    save(hooks.save_states_pickle(tmp_path / "state", weighted_layer_pkl_name="sub/w.pkl"))
    left = [".scaler.pkl.0123456789abcdef.tmp", "sub/.w.pkl.00000000000000ff.tmp", "..save-journal.a0a0a0a0a0a0a0a0.tmp"]
    kept = [".scaler.pkl.notes.tmp", ".scaler.pkl.0123456789ABCDEF.tmp", "sub/.scaler.pkl.0123456789abcdef.tmp",
            ".model_parameters.pkl.0123456789abcdef.tmp.bak"]
    for name in left + kept:
        (tmp_path / "state" / name).write_text("left")
    save(hooks.save_states_pickle(tmp_path / "state", weighted_layer_pkl_name="sub/w.pkl"))
    assert sorted(files_in(tmp_path / "state")) == sorted(["scaler.pkl", "sub", "sub/w.pkl", "model_parameters.pkl",
                                                           *kept])


def test_hooks_work_where_there_is_no_flock(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "fcntl", None)
    save(hooks.save_states_pickle(tmp_path), **NEW_STATE)
    assert_holds_one_whole_save(tmp_path, NEW_STATE)


@pytest.mark.parametrize("kind", ["save", "load"])
def test_hooks_wait_while_a_save_holds_the_directory(tmp_path, kind):
    import fcntl

    save(hooks.save_states_pickle(tmp_path))
    hook = (lambda: save(hooks.save_states_pickle(tmp_path), **NEW_STATE)) if kind == "save" else (
        lambda: load(tmp_path))
    descriptor = os.open(tmp_path, os.O_RDONLY)
    fcntl.flock(descriptor, fcntl.LOCK_EX)
    worker = threading.Thread(target=hook)
    try:
        worker.start()
        worker.join(0.3)
        assert worker.is_alive()
        assert files_in(tmp_path) == {name: pickle.dumps(value)
                                                         for name, value in zip(DEFAULT_NAMES, STATE.values())}
    finally:
        os.close(descriptor)
        worker.join()


@pytest.mark.parametrize("name, damage, error, message", [
    ("scaler.pkl", lambda data: b"", EOFError, "Ran out of input"),
    ("weighted_layer.pkl", lambda data: data[:-3], pickle.UnpicklingError, "pickle data was truncated"),
    ("model_parameters.pkl", lambda data: data[:-3], pickle.UnpicklingError, "pickle data was truncated"),
], ids=["empty", "truncated", "last truncated"])
def test_a_damaged_file_is_named(tmp_path, name, damage, error, message):
    save(hooks.save_states_pickle(tmp_path))
    damaged = tmp_path / name
    damaged.write_bytes(damage(damaged.read_bytes()))
    with pytest.raises(error) as raised:
        load(tmp_path)
    assert type(raised.value) is error and str(raised.value) == message
    assert raised.value.__notes__ == [f"while loading {str(damaged)!r}"]


HARNESS = Path(__file__).with_name("save_under_fire.py")


def under_fire(*args):
    run = subprocess.run([sys.executable, str(HARNESS), *map(str, args)], capture_output=True, text=True,
                         check=True)
    return json.loads(run.stdout)


def test_saves_killed_at_random_moments_never_leave_a_mix(tmp_path):
    counts = under_fire("kill", "--trials", 300, tmp_path)
    assert counts["mixed loads"] == counts["failed loads"] == 0, counts
    assert counts["whole loads"] == 300
    assert counts["left after the next save"] == [] and counts["last load"] == [["last", 0]], counts


def test_a_load_beside_two_saving_processes_never_sees_a_mix(tmp_path):
    counts = under_fire("race", "--seconds", 3, tmp_path)
    assert counts["mixed loads"] == counts["failed loads"] == 0, counts
    assert counts["saver exit statuses"] == [0, 0] and counts["last load labels"] == 1
    assert counts["saves seen"] > 2 and counts["left"] == []


# The hooks against their reading as Python: the same stand-ins for `open` and `pickle`,
# and the same wrappers of the `os` functions and of `fcntl.flock`, observed through one
# log, must see the same calls in the same order, with the interpreter's with- and
# try-statement semantics, and leave the same files behind.
PYTHON_HOOKS = '''
def temporary_beside(os, target):
    directory = target.parent
    target_name = target.name
    token = os.urandom(8).hex()
    name = f".{target_name}.{token}.tmp"
    return name, os.path.join(directory, name)


def is_temporary_name(entry, prefix):
    token = entry[len(prefix):-len(".tmp")]
    return (isinstance(entry, str) and len(entry) == len(prefix) + 16 + 4 and entry.startswith(prefix)
            and entry.endswith(".tmp") and all(digit in "0123456789abcdef" for digit in token))


def lock_directory(os, path, operation):
    try:
        import fcntl
    except ImportError:
        return None
    try:
        descriptor = os.open(path, os.O_RDONLY)
    except (OSError, TypeError):
        return None
    try:
        fcntl.flock(descriptor, getattr(fcntl, operation))
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def sync_directory(os, directory):
    try:
        descriptor = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
    except OSError:
        pass


def write_temporary(os, target, written, write):
    name, temporary = temporary_beside(os, target)
    stream = open(temporary, "xb")
    written.append(temporary)
    with stream as f:
        write(f)
        f.flush()
        os.fsync(f.fileno())
    return name, temporary


def read_journal(os, path, journal):
    try:
        stream = open(journal, "rb")
    except (FileNotFoundError, NotADirectoryError):
        return None
    with stream as f:
        import json
        entries = json.loads(f.read())
    files = []
    for file_name, temporary_name in entries:
        target = path / file_name
        files.append((target, os.path.join(target.parent, temporary_name)))
    return files


def finish_interrupted_save(os, path, journal):
    files = read_journal(os, path, journal)
    if files is None:
        return
    try:
        directories = {}
        for target, temporary in files:
            directories[target.parent] = None
            try:
                os.replace(temporary, target)
            except FileNotFoundError:
                pass
        for directory in directories:
            sync_directory(os, directory)
        os.remove(journal)
    except OSError as error:
        reason = error.strerror if error.strerror is not None else error
        raise OSError(error.errno, f"cannot finish the interrupted save in this directory ({reason})",
                      os.fspath(path)) from error


def remove_abandoned_temporaries(os, targets):
    prefixes = {}
    for target in targets:
        prefixes.setdefault(target.parent, []).append(f".{target.name}.")
    for directory, directory_prefixes in prefixes.items():
        try:
            entries = os.listdir(directory)
        except FileNotFoundError:
            continue
        for entry in entries:
            for prefix in directory_prefixes:
                if is_temporary_name(entry, prefix):
                    os.remove(os.path.join(directory, entry))
                    break


def save_states_pickle(path, *, scaler_pkl_name="scaler.pkl", weighted_layer_pkl_name="weighted_layer.pkl",
                       model_parameters_pkl_name="model_parameters.pkl"):
    def save_states_pkl(*, scaler, weighted_layer_state_dict, model_parameters):
        import os
        path.mkdir(parents=True, exist_ok=True)
        lock = lock_directory(os, path, "LOCK_EX")
        try:
            journal = path / ".save-journal"
            finish_interrupted_save(os, path, journal)
            names = [scaler_pkl_name, weighted_layer_pkl_name, model_parameters_pkl_name]
            targets = [path / name for name in names]
            remove_abandoned_temporaries(os, [*targets, journal])
            directories = {target.parent: None for target in targets}
            written = []
            entries = []
            committed = False
            try:
                for file_name, target, state in zip(names, targets,
                                                    [scaler, weighted_layer_state_dict, model_parameters]):
                    name, _ = write_temporary(os, target, written, lambda f: pickle.dump(state, f))
                    entries.append([os.fspath(file_name), name])
                for directory in directories:
                    sync_directory(os, directory)
                import json
                record = json.dumps(entries).encode()
                _, temporary = write_temporary(os, journal, written, lambda f: f.write(record))
                os.replace(temporary, journal)
                committed = True
            finally:
                if not committed:
                    for temporary in written:
                        try:
                            os.remove(temporary)
                        except OSError:
                            pass
            sync_directory(os, path)
            for temporary, target in zip(written, targets):
                os.replace(temporary, target)
            for directory in directories:
                sync_directory(os, directory)
            os.remove(journal)
        finally:
            if lock is not None:
                os.close(lock)
    return save_states_pkl


def open_saved(moved, target):
    temporary = moved.get(target)
    if temporary is not None:
        try:
            return temporary, open(temporary, "rb")
        except FileNotFoundError:
            pass
    return target, open(target, "rb")


def load_states_pickle(path, *, scaler_pkl_name="scaler.pkl", weighted_layer_pkl_name="weighted_layer.pkl",
                       model_parameters_pkl_name="model_parameters.pkl"):
    def load_states_pkl():
        import os
        lock = lock_directory(os, path, "LOCK_SH")
        try:
            files = read_journal(os, path, path / ".save-journal")
            moved = dict(files) if files is not None else {}
            file, stream = open_saved(moved, path / scaler_pkl_name)
            with stream as f:
                try:
                    scaler = pickle.load(f)
                except BaseException as error:
                    error.add_note(f"while loading {os.fspath(file)!r}")
                    raise
            file, stream = open_saved(moved, path / weighted_layer_pkl_name)
            with stream as f:
                try:
                    weighted_layer_state_dict = pickle.load(f)
                except BaseException as error:
                    error.add_note(f"while loading {os.fspath(file)!r}")
                    raise
            file, stream = open_saved(moved, path / model_parameters_pkl_name)
            with stream as f:
                try:
                    model_parameters = pickle.load(f)
                except BaseException as error:
                    error.add_note(f"while loading {os.fspath(file)!r}")
                    raise
        finally:
            if lock is not None:
                os.close(lock)
        return scaler, weighted_layer_state_dict, model_parameters
    return load_states_pkl
'''

OS_FUNCTIONS = ["urandom", "fsync", "replace", "remove", "open", "close", "listdir"]


class Failure(Exception):
    pass


class Recorder:
    """Stand-ins for `open` and `pickle`, and wrappers of the `os` functions and of
    `fcntl.flock` that the hooks call: each logs its call, fails where the scenario's
    `fail` ({step: part of a file name}) says, with `error`, and otherwise does the real
    work in `directory`."""

    def __init__(self, directory, fail=(), error=Failure, exit_result=None):
        self.directory, self.fail, self.error, self.exit_result = directory, dict(fail), error, exit_result
        self.log, self.names, self.tokens = [], {}, 0  # names: file descriptor -> file name
        self.real = {name: getattr(os, name) for name in OS_FUNCTIONS}
        self.real_flock = fcntl.flock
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

            def read(self):
                recorder.step("read", self.name)
                return self.file.read()

            def write(self, data):
                recorder.step("write", self.name)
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

    def relative(self, name):
        return "<directory>" if Path(name) == self.directory else os.path.relpath(name, self.directory)

    def step(self, step, name, *details):
        name = self.relative(name)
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
        self.step("replace", source, self.relative(target))
        self.real["replace"](source, target)

    def remove(self, name):
        self.step("remove", name)
        self.real["remove"](name)

    def listdir(self, name):
        self.step("listdir", name)
        return sorted(self.real["listdir"](name))

    def open_directory(self, name, flags):
        self.step("os.open", name, flags)
        descriptor = self.real["open"](name, flags)
        self.names[descriptor] = name
        return descriptor

    def close(self, descriptor):
        self.step("close", self.names[descriptor])
        self.real["close"](descriptor)

    def flock(self, descriptor, operation):
        self.step("flock", self.names[descriptor], operation)
        self.real_flock(descriptor, operation)


RUN_NAMES = ["scaler.pkl", "sub/w.pkl", "model_parameters.pkl"]
INTERRUPTED_STATE = {key: {"interrupted": index} for index, key in enumerate(STATE)}


def prepare(directory, interrupted=None, abandoned=False, damaged=None):
    """The directory that a scenario starts from: a whole save, and where asked a save
    committed but stopped after its first `interrupted` renames, what killed saves
    left, or a damaged file."""
    (directory / "sub").mkdir(parents=True)
    for name, value in zip(RUN_NAMES, STATE.values()):
        (directory / name).write_bytes(pickle.dumps(value))
    if interrupted is not None:
        entries = []
        for index, (name, value) in enumerate(zip(RUN_NAMES, INTERRUPTED_STATE.values())):
            target = directory / name
            temporary_name = f".{target.name}.{0xf0 + index:016x}.tmp"
            (target if index < interrupted else target.parent / temporary_name).write_bytes(pickle.dumps(value))
            entries.append([name, temporary_name])
        (directory / ".save-journal").write_text(json.dumps(entries))
    if abandoned:
        for name in [".scaler.pkl.00000000000000aa.tmp", "sub/.w.pkl.00000000000000ab.tmp",
                     "..save-journal.00000000000000ac.tmp", ".scaler.pkl.notes.tmp",
                     "sub/.scaler.pkl.00000000000000ad.tmp"]:
            (directory / name).write_bytes(b"left")
    if damaged is not None:
        (directory / damaged).write_bytes((directory / damaged).read_bytes()[:-3])


def run_hook(kind, globals_, directory, scenario, monkeypatch):
    scenario = dict(scenario)
    prepare(directory, **{key: scenario.pop(key) for key in ["interrupted", "abandoned", "damaged"]
                          if key in scenario})
    recorder = Recorder(directory, **scenario)
    globals_["open"], globals_["pickle"] = recorder.open, recorder.pickle
    hook = globals_[f"{kind}_states_pickle"](directory, weighted_layer_pkl_name="sub/w.pkl")
    with monkeypatch.context() as patch:
        for name in OS_FUNCTIONS:
            patch.setattr(os, name, recorder.open_directory if name == "open" else getattr(recorder, name))
        patch.setattr(fcntl, "flock", recorder.flock)
        try:
            outcome = hook(**NEW_STATE) if kind == "save" else hook()
        except Exception as error:
            shown = [str(error), *getattr(error, "__notes__", [])]
            outcome = (type(error).__name__, [text.replace(str(directory), "<directory>") for text in shown],
                       *(type(linked).__name__ if linked else None for linked in [error.__cause__, error.__context__]))
    return outcome, recorder.log, files_in(directory)


BOTH_SCENARIOS = {
    "success": {},
    "open fails": {"fail": {"open": "w.pkl"}},
    "body fails": {"fail": {"dump": "w.pkl", "load": "w.pkl"}},
    "exit swallows": {"fail": {"dump": "w.pkl", "load": "w.pkl"}, "exit_result": True},
    "exit returns false": {"fail": {"dump": "w.pkl", "load": "w.pkl"}, "exit_result": 0},
    "enter fails": {"fail": {"enter": "w.pkl"}},
    "exit fails": {"fail": {"exit": "w.pkl"}},
    "exit fails after success": {"fail": {"exit": "model"}, "exit_result": True},
    "directory cannot be opened": {"fail": {"os.open": "<directory>"}, "error": OSError},
    "lock fails": {"fail": {"flock": "<directory>"}, "error": OSError},
    "interrupted save": {"interrupted": 1},
    "interrupted save renamed": {"interrupted": 3},
    "journal cannot be read": {"interrupted": 1, "fail": {"read": "save-journal"}, "error": OSError},
    "damaged file": {"damaged": "sub/w.pkl"},
    "damaged file of an interrupted save": {"interrupted": 1, "damaged": "model_parameters.pkl"},
}
SAVE_SCENARIOS = {
    "flush fails": {"fail": {"flush": "w.pkl"}},
    "sync fails": {"fail": {"fsync": "w.pkl"}, "error": OSError},
    "journal write fails": {"fail": {"write": "save-journal"}},
    "journal sync fails": {"fail": {"fsync": "save-journal"}, "error": OSError},
    "commit fails": {"fail": {"replace": "save-journal"}, "error": OSError},
    "replace fails": {"fail": {"replace": "w.pkl"}, "error": OSError},
    "replace interrupted": {"fail": {"replace": "model"}},
    "journal removal fails": {"fail": {"remove": ".save-journal"}, "error": OSError},
    "removal fails": {"fail": {"dump": "model", "remove": "scaler"}, "error": OSError},
    "removal interrupted": {"fail": {"dump": "model", "remove": "scaler"}},
    "directory sync fails": {"fail": {"fsync": "<directory>"}, "error": OSError},
    "directory sync interrupted": {"fail": {"fsync": "<directory>"}},
    "listing fails": {"fail": {"listdir": "sub"}, "error": OSError},
    "abandoned temporaries": {"abandoned": True},
    "abandoned temporary cannot be removed": {"abandoned": True, "fail": {"remove": "w.pkl"}, "error": OSError},
    "interrupted save cannot be finished": {"interrupted": 1, "fail": {"replace": "w.pkl"}, "error": OSError},
    "interrupted save's journal stays": {"interrupted": 3, "fail": {"remove": ".save-journal"},
                                         "error": PermissionError},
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


@pytest.mark.parametrize("kind, imports", [("save", ["os", "fcntl", "json"]), ("load", ["os", "fcntl"])])
def test_the_hooks_imports_go_through_the_builtins___import__(tmp_path, monkeypatch, kind, imports):
    def imports_made_by(globals_, directory):
        seen = []
        real = builtins.__import__

        def recording(name, globals=None, locals=None, fromlist=None, level=0):
            if globals is globals_:
                seen.append((name, locals, fromlist, level))
            return real(name, globals, locals, fromlist, level)

        save(globals_["save_states_pickle"](directory))
        hook = globals_[f"{kind}_states_pickle"](directory)
        with monkeypatch.context() as patch:
            patch.setattr(builtins, "__import__", recording)
            hook(**NEW_STATE) if kind == "save" else hook()
        return seen

    python_globals = {"pickle": pickle}
    exec(PYTHON_HOOKS, python_globals)
    assert (imports_made_by(vars(hooks), tmp_path / "native") == imports_made_by(python_globals, tmp_path / "python")
            == [(name, None, None, 0) for name in imports])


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
