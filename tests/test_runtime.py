"""The native runtime, held against the same things written in Python."""

import builtins
import collections
import contextlib
import gc
import importlib
import inspect
import pickle
import pydoc
import subprocess
import sys
import traceback
import types
import weakref

import pytest


def positional(a, b):
    return (a, b)


def defaults(a, b=1, c=2):
    return (a, b, c)


def keyword_only(a, b=1, *, k, m=5):
    return (a, b, k, m)


def nothing():
    return None


PYTHON = {f.__name__: f for f in (positional, defaults, keyword_only, nothing)}

CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4), {}),
    ((), {"a": 1}),
    ((), {"a": 1, "b": 2}),
    ((), {"b": 2}),
    ((), {"b": 2, "c": 3}),
    ((1,), {"a": 1}),
    ((1, 2), {"b": 2}),
    ((1,), {"k": 3}),
    ((1, 2), {"k": 3, "m": 4}),
    ((1, 2, 3), {"k": 3}),
    ((1, 2, 3), {"k": 3, "m": 4}),
    ((1, 2, 3, 4, 5), {}),
    ((), {"z": 1}),
    ((1,), {"a": 2, "z": 1}),
    ((1, 2, 3), {"z": 1}),
    ((), {"k": 1}),
    ((), {"m": 1}),
    ((1,), {"m": 1}),
]


def outcome(function, args, kwargs):
    try:
        return ("returned", function(*args, **kwargs))
    except TypeError as error:
        return ("TypeError", str(error))


@pytest.mark.parametrize("name", sorted(PYTHON))
@pytest.mark.parametrize("args, kwargs", CALLS)
def test_binding_matches_python(runtime_probe, name, args, kwargs):
    native = getattr(runtime_probe, name)
    python = PYTHON[name]
    if python is nothing:
        expected = outcome(python, args, kwargs)
        assert outcome(native, args, kwargs) == (expected if expected[0] == "TypeError" else ("returned", None))
    else:
        assert outcome(native, args, kwargs) == outcome(python, args, kwargs)


@pytest.mark.parametrize("name", sorted(PYTHON))
def test_non_string_keywords(runtime_probe, name):
    with pytest.raises(TypeError) as python:
        PYTHON[name](**{1: 2})
    with pytest.raises(TypeError) as native:
        getattr(runtime_probe, name)(**{1: 2})
    assert str(native.value) == str(python.value)


@pytest.mark.parametrize("name", sorted(PYTHON))
def test_introspection_matches_python(runtime_probe, name):
    native, python = getattr(runtime_probe, name), PYTHON[name]
    assert inspect.signature(native) == inspect.signature(python)
    assert native.__defaults__ == python.__defaults__
    assert native.__kwdefaults__ == python.__kwdefaults__
    assert native.__annotations__ == python.__annotations__ == {}
    assert (native.__name__, native.__qualname__, native.__module__) == (name, name, "runtime_probe")
    assert native.__doc__ is None and native.__closure__ is None
    for attribute in ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_varnames", "co_name",
                      "co_qualname"):
        assert getattr(native.__code__, attribute) == getattr(python.__code__, attribute), attribute
    assert native.__code__.co_filename == runtime_probe.__file__
    assert native.__globals__ is vars(runtime_probe)
    assert callable(native) and inspect.isroutine(native) and not inspect.isgeneratorfunction(native)


def test_attributes_are_settable_like_a_functions(runtime_probe):
    function = runtime_probe.defaults
    function.__defaults__ = (10, 20)
    try:
        assert function(0) == (0, 10, 20)
        assert str(inspect.signature(function)) == "(a, b=10, c=20)"
        function.__defaults__ = None
        with pytest.raises(TypeError, match=r"missing 2 required positional arguments: 'b' and 'c'"):
            function(0)
        with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
            function.__defaults__ = [1]
    finally:
        function.__defaults__ = (1, 2)
    function.mark = "stored"
    assert function.__dict__ == {"mark": "stored"}
    del function.mark
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        function.__name__ = 1


def test_annotations_and_help(runtime_probe):
    assert runtime_probe.annotated.__annotations__ == {"a": int, "return": "text"}
    assert str(inspect.signature(runtime_probe.annotated)) == "(a: int, b) -> 'text'"
    text = pydoc.render_doc(runtime_probe.keyword_only, renderer=pydoc.plaintext)
    assert "keyword_only(a, b=1, *, k, m=5)" in text


def test_repr_pickle_weakref_and_gc(runtime_probe):
    function = runtime_probe.positional
    assert repr(function).startswith("<function positional at 0x")
    assert pickle.loads(pickle.dumps(function)) is function
    assert weakref.ref(function)() is function
    adder = runtime_probe.make_adder(1)
    with pytest.raises((AttributeError, pickle.PicklingError), match="local"):
        pickle.dumps(adder)
    adder.itself = adder  # a cycle through the function's own __dict__
    reference = weakref.ref(adder)
    del adder
    gc.collect()
    assert reference() is None


def described_type(obj):
    """How the interpreter names the type of `obj`: repr, name, module, and its messages."""
    kind = type(obj)
    with pytest.raises(AttributeError) as missing:
        obj.nope
    try:
        pickled = pickle.loads(pickle.dumps(obj)) is obj
    except TypeError as error:
        pickled = str(error)
    return repr(kind), kind.__name__, kind.__qualname__, kind.__module__, str(missing.value), pickled


@pytest.mark.parametrize("native, python", [
    (lambda probe: probe.nothing, lambda: nothing),
    (lambda probe: probe.guarded([]), lambda: python_guarded([])),
], ids=["function", "generator"])
def test_types_are_named_as_pythons(runtime_probe, native, python):
    assert described_type(native(runtime_probe)) == described_type(python())


def test_closure(runtime_probe):
    add = runtime_probe.make_adder(3)
    assert add(4) == 7
    assert add.__qualname__ == "make_adder.<locals>.add"
    assert add.__code__.co_freevars == ("x",)
    assert [cell.cell_contents for cell in add.__closure__] == [3]
    assert runtime_probe.make_adder(3) is not add


def test_method_binding_and_class_cell(runtime_probe):
    child = runtime_probe.Child(5)
    assert child.value == 10
    assert inspect.signature(runtime_probe.Child.__init__) == inspect.signature(lambda self, value: None)
    assert str(inspect.signature(child.__init__)) == "(value)"

    class Grandchild(runtime_probe.Child):
        pass

    assert Grandchild(1).value == 2
    (cell,) = runtime_probe.Child.__init__.__closure__
    assert cell.cell_contents is runtime_probe.Child
    assert "__classcell__" not in vars(runtime_probe.Child)


def test_globals_are_read_at_call_time(runtime_probe):
    with pytest.raises(NameError, match="^name 'target' is not defined$") as error:
        runtime_probe.call_global(None)
    assert error.value.name == "target"
    runtime_probe.target = lambda: "module"
    try:
        assert runtime_probe.call_global(None) == "module"
    finally:
        del runtime_probe.target
    assert runtime_probe.has([], "append") and not runtime_probe.has([], "missing")


def test_assertions_always_hold(runtime_probe):
    runtime_probe.always(1)
    with pytest.raises(AssertionError) as error:
        runtime_probe.always(0)
    assert error.value.args == ()


class Manager:
    def __init__(self, suppress=False):
        self.calls = []
        self.suppress = suppress

    def __enter__(self):
        self.calls.append("enter")
        return "value"

    def __exit__(self, *exception):
        self.calls.append(("exit", exception[0]))
        return self.suppress


def test_with_block(runtime_probe):
    manager = Manager()
    assert runtime_probe.with_block(manager, lambda value: value + "!") == "value!"
    assert manager.calls == ["enter", ("exit", None)]

    manager = Manager()
    with pytest.raises(ZeroDivisionError):
        runtime_probe.with_block(manager, lambda value: 1 / 0)
    assert manager.calls == ["enter", ("exit", ZeroDivisionError)]

    assert runtime_probe.with_block(Manager(suppress=True), lambda value: 1 / 0) is None
    with pytest.raises(TypeError, match="'int' object does not support the context manager protocol"):
        runtime_probe.with_block(1, print)


def test_exit_errors_chain_to_the_body_error(runtime_probe):
    @contextlib.contextmanager
    def failing_exit():
        try:
            yield None
        finally:
            raise KeyError("exit")

    with pytest.raises(KeyError) as error:
        runtime_probe.with_block(failing_exit(), lambda value: 1 / 0)
    assert isinstance(error.value.__context__, ZeroDivisionError)


def python_guarded(log):
    log.append("start")
    try:
        log.append((yield 1))
    finally:
        log.append("cleanup")


class StopIterationSubclass(StopIteration):
    pass


class StopAt(list):
    """A log whose append raises `error` for one item."""

    def __init__(self, item, error=StopIteration):
        super().__init__()
        self.item, self.error = item, error

    def append(self, item):
        if item == self.item:
            raise self.error(item)
        super().append(item)


def chain_of(error):
    """An escaping exception as its handler would see it, with its cause and context."""
    cause, context = error.__cause__, error.__context__
    return (type(error), error.args, type(cause), cause is context, error.__suppress_context__,
            type(cause.__context__) if cause is not None else None)


def run_steps(generator, steps):
    """The outcome of each step up to the first that raises, then of one more next()."""
    outcomes = []
    for step in steps:
        try:
            outcomes.append(("returned", step(generator)))
        except BaseException as error:
            outcomes.append(chain_of(error))
            break
    try:
        outcomes.append(("afterwards", next(generator)))
    except StopIteration as error:
        outcomes.append(("finished", error.args))
    return outcomes


def send(generator):
    return generator.send("sent")


def close(generator):
    return generator.close()


def throw_key_error(generator):
    return generator.throw(KeyError("thrown"))


def throw_stop_iteration(generator):
    return generator.throw(StopIteration)


def run_out(generator):
    return next(generator, "ran out")


@pytest.mark.parametrize("stop_at, error, steps", [
    ("start", StopIteration, [next]),
    ("sent", StopIteration, [next, send]),
    ("sent", StopIterationSubclass, [next, send]),
    ("cleanup", StopIteration, [next, close]),
    ("cleanup", StopIteration, [close]),
    ("cleanup", StopIteration, [next, throw_key_error]),
    ("cleanup", StopIteration, [list]),
    ("never", StopIteration, [next, throw_stop_iteration]),
    ("never", StopIteration, [throw_stop_iteration]),
    ("never", StopIteration, [next, run_out, throw_stop_iteration]),
], ids=["next", "send", "subclass", "close", "close unstarted", "throw", "list", "thrown in", "thrown in first",
        "thrown in after the end"])
def test_stop_iteration_leaving_the_body_is_a_runtime_error(runtime_probe, stop_at, error, steps):
    def run(guarded):
        log = StopAt(stop_at, error)
        return run_steps(guarded(log), steps), list(log)

    assert run(runtime_probe.guarded) == run(python_guarded)


class TestGenerator:
    def test_is_a_generator_function(self, runtime_probe):
        assert inspect.isgeneratorfunction(runtime_probe.guarded)
        generator = runtime_probe.guarded([])
        assert iter(generator) is generator
        assert generator.__name__ == "guarded" and repr(generator).startswith("<generator object guarded at")

    def test_resumed(self, runtime_probe):
        log = []
        generator = runtime_probe.guarded(log)
        assert log == []
        assert next(generator) == 1
        with pytest.raises(StopIteration):
            generator.send("sent")
        assert log == ["start", "sent", "cleanup"]
        with pytest.raises(StopIteration):
            next(generator)

    @pytest.mark.parametrize("thrown", [KeyError("thrown"), KeyError])
    def test_thrown_in(self, runtime_probe, thrown):
        log = []
        generator = runtime_probe.guarded(log)
        next(generator)
        with pytest.raises(KeyError):
            generator.throw(thrown)
        assert log == ["start", "cleanup"]

    def test_closed_or_dropped(self, runtime_probe):
        log = []
        generator = runtime_probe.guarded(log)
        next(generator)
        generator.close()
        assert log == ["start", "cleanup"]
        generator.close()
        log.clear()
        generator = runtime_probe.guarded(log)
        next(generator)
        del generator
        assert log == ["start", "cleanup"]

    def test_not_started(self, runtime_probe):
        log = []
        generator = runtime_probe.guarded(log)
        with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
            generator.send(1)
        with pytest.raises(KeyError):
            generator.throw(KeyError("early"))
        with pytest.raises(StopIteration):
            next(generator)
        assert log == []

    def test_cleanup_error_has_the_thrown_error_as_context(self, runtime_probe):
        class Log(list):
            def append(self, item):
                if item == "cleanup":
                    raise ValueError("cleanup failed")
                super().append(item)

        generator = runtime_probe.guarded(Log())
        next(generator)
        with pytest.raises(ValueError) as error:
            generator.throw(KeyError("thrown"))
        assert isinstance(error.value.__context__, KeyError)


@pytest.mark.parametrize("file", [None, 3])
def test_functions_made_after_the_module_lost_its_file_name(runtime_probe, monkeypatch, file):
    monkeypatch.setattr(runtime_probe, "__file__", file)
    adder = runtime_probe.make_adder(1)
    assert adder(1) == 2
    assert adder.__code__.co_filename == "<unknown>"


@pytest.mark.parametrize("args", [(), (KeyError, None, None, None)])
def test_throw_takes_one_to_three_arguments(runtime_probe, args):
    def python_generator():
        yield

    with pytest.raises(TypeError) as python:
        python_generator().throw(*args)
    with pytest.raises(TypeError) as native:
        runtime_probe.guarded([]).throw(*args)
    assert str(native.value) == str(python.value)


class TestCollection:
    def test_generator_in_a_cycle_is_finalised_and_freed(self, runtime_probe):
        for guarded in (python_guarded, runtime_probe.guarded):
            events = []

            class Log:
                def append(self, item):
                    events.append(item)

            log = Log()
            log.generator = guarded(log)
            next(log.generator)
            reference = weakref.ref(log.generator)
            del log
            gc.collect()
            assert reference() is None, guarded
            assert events == ["start", "cleanup"], guarded

    def test_cleared_function_keeps_its_names_and_code(self, runtime_probe):
        adder = runtime_probe.make_adder(1)
        runtime_probe.clear(adder)
        assert (adder.__name__, adder.__qualname__) == ("add", "make_adder.<locals>.add")
        assert adder.__code__.co_name == "add"
        assert repr(adder).startswith("<function make_adder.<locals>.add at 0x")

    def test_cleared_generator_is_finished(self, runtime_probe):
        generator = runtime_probe.guarded([])
        runtime_probe.clear(generator)
        assert generator.__qualname__ == "guarded"
        with pytest.raises(StopIteration):
            next(generator)


FIRST_GENERATOR_UNDER_COLLECTION = """
import gc, importlib.util, sys, threading, time
spec = importlib.util.spec_from_file_location("runtime_probe", sys.argv[1])
probe = importlib.util.module_from_spec(spec)
spec.loader.exec_module(probe)

first = None
armed = False
ready = threading.Event()

def on_collection(phase, info):
    # A collection that starts in the first thread once it is making its generator
    # gives the GIL away for a while, as a finaliser that sleeps or does I/O would.
    global armed
    if phase == "start" and armed and threading.current_thread() is first:
        armed = False
        time.sleep(0.5)

def make_first_generator():
    global armed
    ready.set()
    armed = True
    next(probe.guarded([]))

def make_second_generator():
    ready.wait()
    next(probe.guarded([]))

gc.callbacks.append(on_collection)
gc.set_threshold(1)
first = threading.Thread(target=make_first_generator)
second = threading.Thread(target=make_second_generator)
second.start()
first.start()
first.join()
second.join()
print("done")
"""


def test_first_generators_made_in_two_threads_during_collection(runtime_probe):
    run = subprocess.run([sys.executable, "-c", FIRST_GENERATOR_UNDER_COLLECTION, runtime_probe.__spec__.loader.path],
                         capture_output=True, text=True, timeout=30)
    assert run.stdout == "done\n", run.stderr


SUB_INTERPRETER = """
import importlib.util
try:
    spec = importlib.util.spec_from_file_location("runtime_probe", {library!r})
    spec.loader.exec_module(importlib.util.module_from_spec(spec))
    outcome = "loaded"
except ImportError as error:
    outcome = "ImportError: " + str(error)
with open({result!r}, "w") as result:
    result.write(outcome)
"""

RUN_IN_SUB_INTERPRETER = """
import sys
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
interpreter = interpreters.create()
interpreters.run_string(interpreter, sys.argv[1])
"""


def test_refuses_to_load_in_a_sub_interpreter(runtime_probe, tmp_path):
    pytest.importorskip("_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters")
    result = tmp_path / "outcome"
    code = SUB_INTERPRETER.format(library=runtime_probe.__spec__.loader.path, result=str(result))
    subprocess.run([sys.executable, "-c", RUN_IN_SUB_INTERPRETER, code], check=True, timeout=60)
    assert result.read_text() == "ImportError: module runtime_probe does not support loading in subinterpreters"


@pytest.mark.parametrize("builtins", [
    3,
    types.MappingProxyType({"target": lambda: "from the builtins"}),
    types.MappingProxyType({}),
    collections.UserDict({"target": lambda: "from the builtins"}),
], ids=["int", "mapping", "empty mapping", "user dict"])
def test_builtins_of_any_kind_are_read_as_python_reads_them(runtime_probe, monkeypatch, builtins):
    namespace = {"__builtins__": builtins}
    exec("def make_global_caller():\n    def call():\n        return target()\n    return call", namespace)
    monkeypatch.setattr(runtime_probe, "__builtins__", builtins)

    def outcome_of(call):
        try:
            return ("returned", call())
        except Exception as error:
            return (type(error), str(error))

    assert outcome_of(runtime_probe.make_global_caller()) == outcome_of(namespace["make_global_caller"]())


def test_tracebacks_show_native_functions_and_generators(runtime_probe, monkeypatch):
    def target():
        raise KeyError("deep")

    monkeypatch.setattr(runtime_probe, "target", target, raising=False)
    with pytest.raises(KeyError) as error:
        runtime_probe.call_global(None)
    entries = traceback.extract_tb(error.value.__traceback__)
    assert [entry.name for entry in entries][1:] == ["call_global", "target"]
    assert entries[1].filename == runtime_probe.__file__

    class Log(list):
        def append(self, item):
            raise ValueError("cannot log")

    with pytest.raises(ValueError) as error:
        next(runtime_probe.guarded(Log()))
    assert [entry.name for entry in traceback.extract_tb(error.value.__traceback__)][1:] == ["guarded", "append"]

    # A binding error is raised before the function runs: no entry for it, as in Python.
    with pytest.raises(TypeError) as error:
        runtime_probe.call_global()
    assert [entry.name for entry in traceback.extract_tb(error.value.__traceback__)][1:] == []


# ---------------------------------------------------------------------------
# Imports: the module import_probe against a Python module of the same statements

IMPORT_TWIN = """\
import os
from import_probe_source import value
def load_os():
    import os
    return os
"""
IMPORTERS = ["import_probe", "import_twin"]


def outcome_of(call):
    try:
        return ("returned", call())
    except Exception as error:
        return (type(error), str(error))


@pytest.fixture
def load_fresh(import_probe_directory, tmp_path, monkeypatch):
    """Imports import_probe or its Python twin anew, through the import system."""
    (tmp_path / "import_twin.py").write_text(IMPORT_TWIN)
    monkeypatch.syspath_prepend(str(import_probe_directory))
    monkeypatch.syspath_prepend(str(tmp_path))
    source = types.ModuleType("import_probe_source")
    source.value = "the value"
    monkeypatch.setitem(sys.modules, "import_probe_source", source)

    def load(name):
        sys.modules.pop(name, None)
        monkeypatch.delitem(sys.modules, name, raising=False)
        return importlib.import_module(name)

    yield load
    for name in IMPORTERS:
        sys.modules.pop(name, None)


def test_imports_call_the_builtins___import___with_the_arguments_python_passes(load_fresh, monkeypatch):
    def imports_seen(name):
        calls = []
        real = builtins.__import__

        def recording(*args):
            calls.append(args)
            return real(*args)

        with monkeypatch.context() as patch:
            patch.setattr(builtins, "__import__", recording)
            module = load_fresh(name)
            assert module.load_os() is module.os is sys.modules["os"] and module.value == "the value"
        # The module's own imports; the import system's, made while loading it, are not its statements.
        namespace = vars(module)
        return [(name, "namespace", "namespace" if locals is namespace else locals, fromlist, level)
                for name, globals, locals, fromlist, level in calls if globals is namespace]

    assert imports_seen("import_probe") == imports_seen("import_twin") == [
        ("os", "namespace", "namespace", None, 0),
        ("import_probe_source", "namespace", "namespace", ("value",), 0),
        ("os", "namespace", None, None, 0),
    ]


def test_without___import___among_the_builtins_imports_fail_as_in_python(load_fresh, monkeypatch):
    functions = [load_fresh(name).load_os for name in IMPORTERS]
    with monkeypatch.context() as patch:
        patch.delattr(builtins, "__import__")
        # The import system itself needs __import__ to load a Python module, so the
        # twin's statements run in a namespace of their own.
        in_python = outcome_of(lambda: exec(IMPORT_TWIN, {"__builtins__": vars(builtins)}))
        loading = outcome_of(lambda: load_fresh("import_probe"))
        calls = [outcome_of(function) for function in functions]
    assert loading == in_python == (ImportError, "__import__ not found")
    assert calls == [in_python] * 2


class SpecRaises(types.ModuleType):
    @property
    def __spec__(self):
        raise RuntimeError("spec")


class FlagRaises:
    @property
    def _initializing(self):
        raise RuntimeError("flag")


class Untruthful:
    def __bool__(self):
        raise RuntimeError("truth")


def source_module(spec=None, file="/elsewhere/import_probe_source.py", module_type=types.ModuleType):
    """A module import_probe_source without the name `value`."""
    module = module_type("import_probe_source")
    if file is not None:
        module.__file__ = file
    if spec is not None:
        module.__spec__ = spec
    return module


SOURCES = {
    "plain": source_module,
    "no file": lambda: source_module(file=None),
    "initializing": lambda: source_module(types.SimpleNamespace(_initializing=True)),
    "spec raises": lambda: source_module(module_type=SpecRaises),
    "flag raises": lambda: source_module(FlagRaises()),
    "flag is not a truth": lambda: source_module(types.SimpleNamespace(_initializing=Untruthful())),
}


@pytest.mark.parametrize("source", SOURCES.values(), ids=SOURCES.keys())
def test_from_import_of_a_missing_name_fails_as_in_python(load_fresh, monkeypatch, source):
    monkeypatch.setitem(sys.modules, "import_probe_source", source())
    native, python = (outcome_of(lambda: load_fresh(name).value) for name in IMPORTERS)
    assert native == python and native[0] in (ImportError, RuntimeError)


def test_from_import_finds_a_submodule_not_yet_bound_to_its_package(load_fresh, monkeypatch):
    monkeypatch.setitem(sys.modules, "import_probe_source", SOURCES["initializing"]())
    monkeypatch.setitem(sys.modules, "import_probe_source.value", "the submodule")
    assert [load_fresh(name).value for name in IMPORTERS] == ["the submodule"] * 2
