import gc
import importlib
import inspect
import os
import re
import subprocess
import sys
import weakref
from collections.abc import Generator
from pathlib import Path

import pytest
import shutil
import sklearn.datasets
import sklearn.metrics
import sklearn.model_selection

from acceptance_stand_ins import StandInClassifier, StandInEstimator, StandInRegressor
from tesmer.integrations.sklearn import hooks, orvexsklearn
from tesmer.integrations.sklearn import test_orvexsklearn as acceptance

MODULE = acceptance.__name__
NAMES = [
    "shutil", "Generator", "Path", "pytest", "load_states_pickle", "save_states_pickle", "OrvexClassifier",
    "OrvexRegressor", "load_breast_cancer", "load_iris", "accuracy_score", "r2_score", "train_test_split",
    "test_regressor", "test_classifier", "save_model_path", "clean_up_artifacts",
    "test_serialization_deserialization_model", "test_serialization_deserialization_classification_model",
]
FIXTURES = ["save_model_path", "clean_up_artifacts"]
QUALITY_CHECKS = ["test_regressor", "test_classifier"]
SAVE_AND_RELOAD_CHECKS = ["test_serialization_deserialization_model",
                          "test_serialization_deserialization_classification_model"]
ARTIFACTS = Path(".tests/artifacts")
REPO = Path(__file__).resolve().parents[1]


def native(name):
    """The module's own function `name`, from under pytest's fixture wrapper."""
    function = getattr(acceptance, name)
    return function.__pytest_wrapped__.obj if name in FIXTURES else function


def test_namespace_holds_the_nineteen_names_in_order():
    assert [name for name in vars(acceptance) if not name.startswith("__")] == NAMES
    imported = {
        "shutil": shutil, "Generator": Generator, "Path": Path, "pytest": pytest,
        "load_states_pickle": hooks.load_states_pickle, "save_states_pickle": hooks.save_states_pickle,
        "OrvexClassifier": orvexsklearn.OrvexClassifier, "OrvexRegressor": orvexsklearn.OrvexRegressor,
        "load_breast_cancer": sklearn.datasets.load_breast_cancer, "load_iris": sklearn.datasets.load_iris,
        "accuracy_score": sklearn.metrics.accuracy_score, "r2_score": sklearn.metrics.r2_score,
        "train_test_split": sklearn.model_selection.train_test_split,
    }
    assert all(getattr(acceptance, name) is value for name, value in imported.items())
    assert acceptance.__doc__ is None and not hasattr(acceptance, "__all__")


def test_a_missing_import_leaves_no_module(monkeypatch):
    monkeypatch.delitem(sys.modules, MODULE)
    monkeypatch.setitem(sys.modules, "tesmer.integrations.sklearn.orvexsklearn", None)
    with pytest.raises(ImportError):
        importlib.import_module(MODULE)
    assert MODULE not in sys.modules


@pytest.mark.parametrize("name, annotations", [
    ("test_regressor", {"batch_size": int | None, "return": None}),
    ("test_classifier", {"batch_size": int | None, "return": None}),
    ("save_model_path", {"return": Path}),
    ("clean_up_artifacts", {"save_model_path": Path, "return": Generator[None, None, None]}),
    ("test_serialization_deserialization_model", {"save_model_path": Path, "clean_up_artifacts": None,
                                                  "return": None}),
    ("test_serialization_deserialization_classification_model", {"save_model_path": Path,
                                                                 "clean_up_artifacts": None, "return": None}),
])
def test_function_structure(name, annotations):
    function = native(name)
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == MODULE
    assert function.__doc__ is None and function.__defaults__ is None and function.__kwdefaults__ is None
    assert function.__annotations__ == annotations
    parameters = inspect.signature(function).parameters.values()
    assert [p.name for p in parameters] == [key for key in annotations if key != "return"]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert inspect.isgeneratorfunction(function) == (name == "clean_up_artifacts")


def test_markers_and_fixtures():
    marks = [acceptance.test_regressor.pytestmark, acceptance.test_classifier.pytestmark]
    for mark in marks:
        assert mark == [pytest.mark.parametrize("batch_size", [None, 128, -1]).mark]
    assert marks[0][0].args[1] is not marks[1][0].args[1]
    for name in FIXTURES:
        marker = getattr(acceptance, name)._pytestfixturefunction
        assert (marker.scope, marker.params, marker.autouse, marker.ids, marker.name) == (
            "function", None, False, None, None)
        assert not hasattr(native(name), "pytestmark")
    for name in SAVE_AND_RELOAD_CHECKS:
        assert not hasattr(getattr(acceptance, name), "pytestmark")
        assert not hasattr(getattr(acceptance, name), "_pytestfixturefunction")


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_save_model_path_names_the_artifacts_and_touches_nothing(workdir):
    first = native("save_model_path")()
    assert first == ARTIFACTS and type(first) is type(ARTIFACTS)
    assert native("save_model_path")() is not first
    assert list(workdir.iterdir()) == []


def finish(generator, way):
    if way == "resume":
        with pytest.raises(StopIteration):
            next(generator)
    elif way == "throw":
        error = RuntimeError("the check failed")
        with pytest.raises(RuntimeError) as raised:
            generator.throw(error)
        assert raised.value is error
    else:
        assert generator.close() is None


@pytest.mark.parametrize("way", ["resume", "throw", "close"])
@pytest.mark.parametrize("artifacts", [None, [], ["scaler.pkl", "other/notes.txt"]],
                         ids=["absent", "empty", "with other files"])
def test_clean_up_artifacts_tears_down_on_every_way_out(workdir, way, artifacts):
    if artifacts is not None:
        for name in ["", *artifacts]:
            (ARTIFACTS / name).parent.mkdir(parents=True, exist_ok=True)
        for name in artifacts:
            (ARTIFACTS / name).write_text("left by an earlier run")
    before = sorted(workdir.rglob("*"))

    generator = native("clean_up_artifacts")(Path(".tests/artifacts"))
    assert next(generator) is None
    assert sorted(workdir.rglob("*")) == before  # nothing is prepared before the check
    finish(generator, way)

    assert not ARTIFACTS.exists()
    assert Path(".tests").exists() == (artifacts is not None)
    with pytest.raises(StopIteration):
        next(generator)


class ExistsStops:
    def exists(self):
        raise StopIteration("exists")


@pytest.mark.parametrize("artifacts, way", [
    (ExistsStops(), list),
    (ExistsStops(), lambda generator: (next(generator), generator.close())),
    (ARTIFACTS, lambda generator: (next(generator), generator.throw(StopIteration))),
], ids=["list", "close", "throw"])
def test_stop_iteration_in_the_teardown_is_not_taken_for_its_end(workdir, artifacts, way):
    generator = native("clean_up_artifacts")(artifacts)
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$") as raised:
        way(generator)
    assert type(raised.value.__cause__) is StopIteration


def test_clean_up_artifacts_left_in_a_reference_cycle_still_tears_down(workdir):
    class HeldPath(type(Path())):
        pass

    ARTIFACTS.mkdir(parents=True)
    artifacts = HeldPath(".tests/artifacts")
    artifacts.generator = native("clean_up_artifacts")(artifacts)
    next(artifacts.generator)
    generator = weakref.ref(artifacts.generator)
    del artifacts
    gc.collect()
    assert generator() is None
    assert not ARTIFACTS.exists()


def test_teardown_error_carries_the_thrown_exception_as_context(workdir, monkeypatch):
    ARTIFACTS.mkdir(parents=True)

    def rmtree(path):
        raise PermissionError(f"cannot remove {path}")

    monkeypatch.setattr(acceptance, "shutil", type("StandInShutil", (), {"rmtree": staticmethod(rmtree)}))
    generator = native("clean_up_artifacts")(ARTIFACTS)
    next(generator)
    thrown = RuntimeError("the check failed")
    with pytest.raises(PermissionError) as raised:
        generator.throw(thrown)
    assert raised.value.__context__ is thrown


@pytest.fixture
def log(monkeypatch):
    """The stand-in estimators in the module's namespace, and the log of what the checks did."""
    calls = []
    monkeypatch.setattr(StandInEstimator, "log", calls)
    monkeypatch.setattr(acceptance, "OrvexRegressor", StandInRegressor)
    monkeypatch.setattr(acceptance, "OrvexClassifier", StandInClassifier)
    for name in ["r2_score", "accuracy_score", "save_states_pickle", "load_states_pickle"]:
        original = getattr(acceptance, name)

        def logged(*args, _name=name, _original=original, **kwargs):
            result = _original(*args, **kwargs)
            calls.append((_name, args, kwargs, result))
            return result

        monkeypatch.setattr(acceptance, name, logged)
    return calls


def construction(kind, epochs, batch_size):
    loss = "L1" if kind == "regressor" else "cross_entropy"
    return ("construct", [("hilbert_space_dim", 8), ("epochs", epochs), ("random_state", 1), ("lr", 0.01),
                          ("loss", loss), ("device", "cpu"), ("batch_size", batch_size)])


def scored(entry, metric):
    name, args, kwargs, score = entry
    assert (name, args, list(kwargs)) == (metric, (), ["y_pred", "y_true"])
    return score


SPLIT_SHAPES = {"regressor": ((120, 4), (120,)), "classifier": ((455, 30), (455,))}


@pytest.mark.parametrize("batch_size", [None, 128, -1])
@pytest.mark.parametrize("kind, metric", [("regressor", "r2_score"), ("classifier", "accuracy_score")])
def test_quality_check_steps(workdir, log, kind, metric, batch_size):
    assert getattr(acceptance, f"test_{kind}")(batch_size) is None
    assert log[:3] == [construction(kind, 500, batch_size), ("fit", *SPLIT_SHAPES[kind]),
                       ("predict", "constructed")]
    assert scored(log[3], metric) == 1.0
    assert len(log) == 4
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("check, kind, metric", [
    ("test_serialization_deserialization_model", "regressor", "r2_score"),
    ("test_serialization_deserialization_classification_model", "classifier", "accuracy_score"),
])
def test_save_and_reload_check_steps(workdir, log, check, kind, metric):
    path = Path(".tests/artifacts")
    assert getattr(acceptance, check)(path, None) is None

    saved_hook, loaded_hook = log[1][3], log[8][3]
    assert log[0] == construction(kind, 10, 128)
    assert log[1][:3] == ("save_states_pickle", (), {"path": path})
    assert log[2:5] == [("assign save_model_fn", saved_hook), ("fit", *SPLIT_SHAPES[kind]),
                        ("predict", "constructed")]
    assert scored(log[5], metric) == 1.0
    assert log[6:8] == [("save",), ("look up load",)]
    assert log[8][:3] == ("load_states_pickle", (), {"path": path})
    assert log[9:11] == [("load", loaded_hook), ("predict", "loaded")]
    assert scored(log[11], metric) == 1.0
    assert len(log) == 12
    # The check saved through the hooks into the working directory, relative to the
    # current one; removing it is the fixture's job.
    assert sorted(p.name for p in (workdir / ".tests/artifacts").iterdir()) == [
        "model_parameters.pkl", "scaler.pkl", "weighted_layer.pkl"]


def run_failing(check, *, predict_called):
    with pytest.raises(AssertionError) as raised:
        if check in QUALITY_CHECKS:
            getattr(acceptance, check)(None)
        else:
            getattr(acceptance, check)(Path(".tests/artifacts"), None)
    assert raised.value.args == ()
    assert (("predict", "constructed") in StandInEstimator.log) == predict_called


ALL_CHECKS = QUALITY_CHECKS + SAVE_AND_RELOAD_CHECKS


@pytest.mark.parametrize("check", ALL_CHECKS)
@pytest.mark.parametrize("fitted", [False, None, 0])
def test_an_unfitted_estimator_fails_before_predicting(workdir, log, monkeypatch, check, fitted):
    monkeypatch.setattr(StandInEstimator, "fitted", fitted)
    run_failing(check, predict_called=False)
    assert not Path(".tests").exists()


@pytest.mark.parametrize("check", ALL_CHECKS)
def test_a_poor_estimator_fails(workdir, log, monkeypatch, check):
    if check in QUALITY_CHECKS:
        monkeypatch.setattr(StandInEstimator, "quality", "poor")
    else:
        monkeypatch.setattr(StandInEstimator, "reloaded_quality", "poor")
    run_failing(check, predict_called=True)


@pytest.mark.parametrize("check", SAVE_AND_RELOAD_CHECKS)
def test_a_rebuilt_estimator_that_is_not_fitted_fails(workdir, log, monkeypatch, check):
    monkeypatch.setattr(StandInEstimator, "fitted_after_load", False)
    run_failing(check, predict_called=True)
    assert ("predict", "loaded") not in StandInEstimator.log


def script_scores(monkeypatch, scores):
    remaining = iter(scores)
    for name in ["r2_score", "accuracy_score"]:
        monkeypatch.setattr(acceptance, name, lambda **kwargs: next(remaining))


@pytest.mark.parametrize("check", QUALITY_CHECKS)
@pytest.mark.parametrize("score, passes", [(0.95, False), (float("nan"), False), (0.9500001, True)])
def test_quality_pass_mark_is_strict(workdir, log, monkeypatch, check, score, passes):
    script_scores(monkeypatch, [score])
    if passes:
        assert getattr(acceptance, check)(128) is None
    else:
        run_failing(check, predict_called=True)


@pytest.mark.parametrize("check", SAVE_AND_RELOAD_CHECKS)
@pytest.mark.parametrize("scores, passes", [((0.01, 0.0), False), ((0.5, 0.495), True), ((0.5, 0.9), True)],
                         ids=["fall of exactly 0.01", "smaller fall", "rise"])
def test_reload_bound_is_strict_and_one_sided(workdir, log, monkeypatch, check, scores, passes):
    script_scores(monkeypatch, scores)
    if passes:
        assert getattr(acceptance, check)(Path(".tests/artifacts"), None) is None
    else:
        run_failing(check, predict_called=True)


def test_module_names_are_looked_up_at_use(monkeypatch):
    monkeypatch.delattr(acceptance, "load_iris")
    with pytest.raises(NameError, match="name 'load_iris' is not defined"):
        acceptance.test_regressor(None)


def run_python(cwd, *args, **environment):
    """This interpreter with `args`, in a process of its own that also finds the tests' helpers."""
    tests = Path(__file__).parent
    python_path = os.pathsep.join([str(tests), os.environ.get("PYTHONPATH", "")])
    # Wide enough that pytest's summary lines are not cut.
    env = {**os.environ, "PYTHONPATH": python_path, "COLUMNS": "200", **environment}
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True)


def run_pytest(cwd, *args, target=MODULE, **environment):
    """pytest on the acceptance module (or `target`) by its dotted name, in a process of its own."""
    return run_python(cwd, "-m", "pytest", "-p", "no:cacheprovider", *args, "--pyargs", target, **environment)


RUNS = [f"test_regressor[{b}]" for b in ("None", "128", "-1")] + [
    f"test_classifier[{b}]" for b in ("None", "128", "-1")] + SAVE_AND_RELOAD_CHECKS


def test_pytest_collects_the_eight_runs_by_dotted_name(tmp_path):
    result = run_pytest(tmp_path, "--collect-only", "-q")
    assert result.returncode == 0, result.stdout + result.stderr
    assert [line for line in result.stdout.splitlines() if "::" in line] == [f"{MODULE}::{run}" for run in RUNS]
    assert "PytestCollectionWarning" not in result.stdout


@pytest.fixture(scope="module")
def listed_ids(tmp_path_factory):
    """The ids that pytest lists for the acceptance module collected by its dotted name."""
    listed = run_pytest(tmp_path_factory.mktemp("listing"), "--collect-only", "-q").stdout.splitlines()
    return [line for line in listed if "::" in line]


@pytest.mark.parametrize("run", ["test_regressor[None]", "test_classifier[-1]",
                                 "test_serialization_deserialization_model"])
def test_a_listed_id_given_back_runs_that_check_alone(tmp_path, listed_ids, run):
    check_id = next(line for line in listed_ids if line.endswith(f"::{run}"))
    result = run_pytest(tmp_path, "-q", "-rA", "-p", "acceptance_stand_ins", target=check_id)
    assert result.returncode == 0, result.stdout + result.stderr
    assert [line for line in result.stdout.splitlines() if line.startswith("PASSED")] == [f"PASSED {check_id}"]


def test_the_acceptance_command_reruns_only_the_last_failures_with_lf(tmp_path):
    # A checkout of the two scripts, set up already with this environment, running the stand-ins.
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    for script in ("setup.sh", "acceptance.sh"):
        shutil.copy(REPO / "scripts" / script, checkout / "scripts")
    environment = {"TESMER_VENV": sys.prefix, "TESMER_SET_UP": sys.prefix, "COLUMNS": "200",
                   "PYTHONPATH": os.pathsep.join([str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")])}

    def acceptance(*args, **variables):
        return subprocess.run(["bash", str(checkout / "scripts" / "acceptance.sh"), "-p", "acceptance_stand_ins",
                               *args], env={**os.environ, **environment, **variables}, capture_output=True,
                              text=True)

    failing = acceptance("-k", "test_classifier", STAND_IN_FITTED="0")
    assert failing.returncode == 1, failing.stdout + failing.stderr
    rerun = acceptance("--lf")
    assert rerun.returncode == 0, rerun.stdout + rerun.stderr
    assert [line.rpartition("::")[2] for line in rerun.stdout.splitlines() if line.startswith("PASSED")] == RUNS[3:6]
    assert "5 deselected" in rerun.stdout


def test_pytest_runs_the_checks_with_their_fixtures(tmp_path):
    other = tmp_path / ".tests/artifacts/left/by-an-earlier-run.txt"
    other.parent.mkdir(parents=True)
    other.write_text("")
    result = run_pytest(tmp_path, "-p", "acceptance_stand_ins", "-rA")
    assert result.returncode == 0, result.stdout + result.stderr
    assert [line.rpartition("::")[2] for line in result.stdout.splitlines() if line.startswith("PASSED")] == RUNS
    assert sorted(p.name for p in tmp_path.iterdir()) == [".tests"]
    assert list((tmp_path / ".tests").iterdir()) == []


def test_pytest_reports_failed_checks_and_tears_down_nothing_when_nothing_was_saved(tmp_path):
    result = run_pytest(tmp_path, "-p", "acceptance_stand_ins", "-rA", STAND_IN_FITTED="0")
    assert result.returncode == 1
    failed = [line for line in result.stdout.splitlines() if line.startswith("FAILED")]
    assert [line.partition(" - ")[0].rpartition("::")[2] for line in failed] == RUNS
    assert all(line.endswith(" - AssertionError") for line in failed)
    assert "ERROR" not in result.stdout
    assert list(tmp_path.iterdir()) == []


# The acceptance module's checks and fixtures as a plain Python module would hold them.
PYTHON_TWIN = '''
from pathlib import Path

import pytest


@pytest.mark.parametrize("batch_size", [None, 128, -1])
def test_regressor(batch_size):
    pass


@pytest.mark.parametrize("batch_size", [None, 128, -1])
def test_classifier(batch_size):
    pass


@pytest.fixture
def save_model_path():
    return Path(".tests/artifacts")


@pytest.fixture
def clean_up_artifacts(save_model_path):
    yield


def test_serialization_deserialization_model(save_model_path, clean_up_artifacts):
    pass


def test_serialization_deserialization_classification_model(save_model_path, clean_up_artifacts):
    pass
'''


def fixture_listing(output):
    """The entries of a fixture listing from the first module's section on, each one's
    location reduced to its file name, so that the native module and its Python twin
    compare alike."""
    output = output.replace(MODULE, "test_orvexsklearn")
    output = re.sub(r"[^\s(]*?(test_orvexsklearn\.py):\d+", r"\1:N", output)
    lines = [line.strip("- ") for line in output.splitlines() if line and not line.startswith("=")]
    first = next(i for i, line in enumerate(lines)
                 if re.match("fixtures (defined from test_orvexsklearn|used by )", line))
    return lines[first:]


@pytest.mark.parametrize("option", ["--fixtures", "--fixtures-per-test"])
def test_fixture_listings_show_where_the_fixtures_are_as_for_a_python_module(tmp_path, option):
    twin = tmp_path / "twin" / "test_orvexsklearn.py"
    twin.parent.mkdir()
    twin.write_text(PYTHON_TWIN)
    python_listing = run_python(twin.parent, "-m", "pytest", "-p", "no:cacheprovider", option, twin.name)
    native_listing = run_pytest(tmp_path, option)
    assert native_listing.returncode == python_listing.returncode == 0, native_listing.stdout
    source = os.path.relpath(acceptance.__file__, tmp_path)
    for name in FIXTURES:
        assert re.search(rf"^{name} -- {re.escape(source)}:\d+$", native_listing.stdout, re.MULTILINE), (
            native_listing.stdout)
    expected, listed = fixture_listing(python_listing.stdout), fixture_listing(native_listing.stdout)
    if option == "--fixtures":
        # Sorted by location, and the native functions share one line number.
        expected, listed = sorted(zip(expected[1::2], expected[2::2])), sorted(zip(listed[1::2], listed[2::2]))
    assert listed == expected
    assert "no docstring available" in native_listing.stdout


# torch wraps inspect.getfile in turn when it is first imported, which the acceptance
# module does; the plugin's wrapper then stays in torch's chain, passing calls on.
@pytest.mark.parametrize("prelude, restored", [("import torch", True), ("", False)],
                         ids=["torch imported before", "torch imported during the session"])
def test_getfile_answers_for_the_package_functions_only_while_pytest_runs(tmp_path, runtime_probe, prelude,
                                                                         restored):
    # This test runs in a pytest session, which the plugin has configured.
    assert inspect.getfile(native("clean_up_artifacts")) == acceptance.__file__
    with pytest.raises(TypeError):
        inspect.getfile(runtime_probe.has)
    result = run_python(tmp_path, "-c", f"""if True:
        import inspect
        import pytest
        {prelude}
        getfile = inspect.getfile
        assert pytest.main(["-p", "no:cacheprovider", "--fixtures", "--pyargs", "{MODULE}"]) == 0
        print("restored:", inspect.getfile is getfile)
        import {MODULE} as acceptance
        try:
            inspect.getfile(acceptance.test_regressor)
        except TypeError:
            print("refused after the session")
    """)
    assert result.stdout.endswith(f"restored: {restored}\nrefused after the session\n"), (
        result.stdout + result.stderr)


def collect_after_import(cwd, importer, target):
    """pytest's collection of `target` in a process that imported the acceptance module
    first: through a conftest, or in a script that then calls pytest.main."""
    if importer == "conftest":
        (cwd / "conftest.py").write_text(f"import {MODULE}\n")
        return run_pytest(cwd, "--collect-only", "-q", target=target)
    return run_python(cwd, "-c", f"""if True:
        import sys
        import pytest
        import {MODULE} as acceptance
        status = pytest.main(["-p", "no:cacheprovider", "--collect-only", "-q", "--pyargs", {target!r}])
        assert acceptance.__spec__.origin == acceptance.__file__ and acceptance.__file__.endswith(".py")
        sys.exit(status)
    """)


@pytest.mark.parametrize("selection, runs", [("", RUNS), ("::test_classifier", RUNS[3:6])])
@pytest.mark.parametrize("importer", ["conftest", "script"])
def test_pytest_collects_the_module_by_dotted_name_once_it_is_imported(tmp_path, importer, selection, runs):
    result = collect_after_import(tmp_path, importer, MODULE + selection)
    assert result.returncode == 0, result.stdout + result.stderr
    assert [line.rpartition("::")[2] for line in result.stdout.splitlines() if "::" in line] == runs


# A plugin that has the checks' scoring functions return scores that note what the
# checks do with them, and finds out after each check whether the check used just
# what they returned and whether the module's namespace holds them again.
SCORE_PROBE = '''
import os

import pytest


class Score(float):
    used = []

    def __gt__(self, other):
        Score.used.append(self)
        return float(self) > other

    def __sub__(self, other):
        Score.used += [self, other]
        return float(self) - float(other)


@pytest.fixture(autouse=True)
def scripted_scores(monkeypatch):
    from tesmer.integrations.sklearn import test_orvexsklearn as acceptance

    returned = []

    def score(**keywords):
        returned.append(Score(os.environ["SCRIPTED_SCORE"]))
        return returned[-1]

    monkeypatch.setattr(acceptance, "r2_score", score)
    monkeypatch.setattr(acceptance, "accuracy_score", score)
    Score.used = []
    yield
    assert acceptance.r2_score is score and acceptance.accuracy_score is score
    assert len(Score.used) == len(returned) and all(used is got for used, got in zip(Score.used, returned))
'''

METRICS = ["r2_score"] * 3 + ["accuracy_score"] * 3 + ["r2_score", "accuracy_score"]


def summary_section(output, title):
    """The lines of the terminal summary's section `title`, or None."""
    lines = output.splitlines()
    starts = [i for i, line in enumerate(lines) if re.fullmatch(rf"=+ {title} =+", line)]
    if not starts:
        return None
    section = lines[starts[0] + 1:]
    return section[:next(i for i, line in enumerate(section) if line.startswith("="))]


@pytest.mark.parametrize("score, passes", [("0.97", [True] * 8), ("0.95", [False] * 6 + [True] * 2)],
                         ids=["passing", "failing quality runs"])
def test_scores_option_shows_every_runs_scores_and_changes_no_outcome(tmp_path, score, passes):
    (tmp_path / "score_probe.py").write_text(SCORE_PROBE)
    plain, scored = (run_pytest(tmp_path, "-p", "acceptance_stand_ins", "-p", "score_probe", "-rA", *option,
                                SCRIPTED_SCORE=score) for option in ([], ["--tesmer-scores"]))
    outcomes = ["PASSED" if run_passes else "FAILED" for run_passes in passes]
    for result in plain, scored:
        assert result.returncode == (0 if all(passes) else 1), result.stdout + result.stderr
        assert "ERROR" not in result.stdout
        reported = [line.partition(" - ")[0] for line in result.stdout.splitlines()
                    if line.startswith(("PASSED", "FAILED"))]
        assert {line.rpartition("::")[2]: line.split()[0] for line in reported} == dict(zip(RUNS, outcomes))
    assert summary_section(plain.stdout, "scores") is None
    lines = summary_section(scored.stdout, "scores")
    assert len(lines) == len(RUNS)
    for line, outcome, run, metric in zip(lines, outcomes, RUNS, METRICS):
        shown = rf"{metric} {score}00 after \d+\.\d\d s"
        scores = rf"{shown}, {shown}" if run in SAVE_AND_RELOAD_CHECKS else shown
        assert re.fullmatch(rf"{re.escape(run)} +{outcome.lower()}  {scores}", line), line
