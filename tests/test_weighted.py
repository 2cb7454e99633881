import __future__
import collections.abc
import inspect
import math
import pydoc
import subprocess
import sys
import textwrap
import typing

import pandas as pd
import pytest
import structlog
import torch

from tesmer.functions import hamiltonian
from tesmer.layers import weighted
from tesmer.layers.weighted import WeightedLayer

NAN = math.nan
# Taken before any test rebinds a module attribute, which moves it to the end.
NAMESPACE_AT_IMPORT = list(vars(weighted))


class Wrapped(torch.nn.Module):
    """A wrapped model layer that records what it is called with."""

    def __init__(self, count=..., result=None):
        super().__init__()
        if count is not ...:
            self._input_operator_count = count
        self.calls = []
        self.result = result

    def forward(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def same_with_nan(actual, expected):
    return torch.equal(torch.isnan(actual), torch.isnan(expected)) and torch.equal(
        torch.nan_to_num(actual), torch.nan_to_num(expected))


# ---------------------------------------------------------------------------
# Module namespace and class structure

def test_namespace_in_binding_order():
    names = [name for name in NAMESPACE_AT_IMPORT if not (name.startswith("__") and name.endswith("__"))]
    assert names == ["annotations", "Iterable", "pd", "structlog", "torch", "ModelTypes", "logger", "WeightedLayer"]
    assert weighted.annotations is __future__.annotations
    assert weighted.Iterable is collections.abc.Iterable
    assert weighted.pd is pd and weighted.structlog is structlog and weighted.torch is torch
    assert weighted.ModelTypes is hamiltonian.ModelTypes
    assert type(weighted.logger) is type(structlog.get_logger())
    assert weighted.__doc__ is None and weighted.__cached__ is None
    assert weighted.__package__ == "tesmer.layers"
    assert weighted.__file__.endswith("/tesmer/layers/weighted.py")
    assert weighted.__spec__.origin == weighted.__file__ and weighted.__spec__.has_location


def test_class_structure():
    assert WeightedLayer.__bases__ == (torch.nn.Module,)
    assert type(WeightedLayer) is type
    assert WeightedLayer.__module__ == "tesmer.layers.weighted"
    assert WeightedLayer.__qualname__ == "WeightedLayer"
    assert WeightedLayer.__doc__ is None
    own = [name for name in vars(WeightedLayer) if name not in ("__doc__", "__annotations__")]
    assert own == ["__module__", "__init__", "forward", "get_weights_by_feature", "sort_features_by_relevance"]


METHODS = {
    "__init__": ("(self: 'WeightedLayer', hsm_layer: 'ModelTypes', input_operator_count: 'int | None' = None, "
                 "groups: 'list[list[int]] | None' = None, device: 'str' = 'cpu') -> 'None'",
                 [("self", "WeightedLayer"), ("hsm_layer", "ModelTypes"), ("input_operator_count", "int | None"),
                  ("groups", "list[list[int]] | None"), ("device", "str"), ("return", "None")],
                 (None, None, "cpu")),
    "forward": ("(self, x: 'torch.Tensor') -> 'torch.Tensor'",
                [("x", "torch.Tensor"), ("return", "torch.Tensor")], None),
    "get_weights_by_feature": ("(self) -> 'torch.Tensor'", [("return", "torch.Tensor")], None),
    "sort_features_by_relevance": ("(self: 'WeightedLayer', feature_names: 'Iterable[str]') -> 'pd.Series'",
                                   [("self", "WeightedLayer"), ("feature_names", "Iterable[str]"),
                                    ("return", "pd.Series")], None),
}


@pytest.mark.parametrize("name", METHODS)
def test_method_definitions(name):
    signature, annotations, defaults = METHODS[name]
    function = vars(WeightedLayer)[name]
    assert function.__name__ == name
    assert function.__qualname__ == "WeightedLayer." + name
    assert function.__module__ == "tesmer.layers.weighted"
    assert function.__doc__ is None
    assert function.__defaults__ == defaults and function.__kwdefaults__ is None
    assert list(function.__annotations__.items()) == annotations
    assert str(inspect.signature(function)) == signature
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in inspect.signature(function).parameters.values())
    # The postponed annotations resolve against the module namespace and the builtins.
    typing.get_type_hints(function)
    assert signature in pydoc.render_doc(WeightedLayer, renderer=pydoc.plaintext)


def test_init_closes_over_the_class_cell():
    init = WeightedLayer.__init__
    assert init.__code__.co_freevars == ("__class__",)
    (cell,) = init.__closure__
    assert cell.cell_contents is WeightedLayer
    for name in ("forward", "get_weights_by_feature", "sort_features_by_relevance"):
        assert getattr(WeightedLayer, name).__closure__ is None


def test_subclasses_initialise_through_the_mro():
    order = []

    class Mixin(torch.nn.Module):
        def __init__(self):
            order.append("mixin")
            super().__init__()

    class Sub(WeightedLayer, Mixin):
        def __init__(self, *args, **kwargs):
            order.append("sub")
            super().__init__(*args, **kwargs)

    layer = Sub(Wrapped(), 2)
    assert order == ["sub", "mixin"]
    assert layer.get_weights_by_feature().tolist() == [1.0, 1.0]

    class Failing(WeightedLayer):
        def __init__(self, hsm_layer):
            try:
                super().__init__(hsm_layer)
            except ValueError:
                # The base class is initialised and the first two attributes set.
                order.append((self.hsm_layer is hsm_layer, self._input_operator_count))
                raise

    with pytest.raises(ValueError):
        Failing(Wrapped())
    assert order[-1] == (True, None)


LOADER = """
import sys, torch
{setup}
try:
    import tesmer.layers.weighted
except BaseException as error:
    print(type(error).__name__, error)
print("loaded" if "tesmer.layers.weighted" in sys.modules else "absent")
{after}
"""


def run_loader(setup, after=""):
    """Imports the module in a fresh interpreter after `setup`, then runs `after`."""
    script = LOADER.format(setup=textwrap.dedent(setup), after=textwrap.dedent(after))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_import_fails_without_hamiltonian_and_leaves_no_entry():
    lines = run_loader(
        """
        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == "tesmer.functions.hamiltonian":
                    raise ImportError("hamiltonian unavailable")
        sys.meta_path.insert(0, Refuse())
        """,
        """
        sys.meta_path.pop(0)
        import tesmer.layers.weighted
        print(tesmer.layers.weighted.WeightedLayer.__name__)
        """)
    assert lines == ["ImportError hamiltonian unavailable", "absent", "WeightedLayer"]


def test_class_is_made_by_the_metaclass_of_torch_nn_module_read_at_load():
    lines = run_loader(
        """
        class Meta(type):
            @classmethod
            def __prepare__(cls, name, bases):
                if name == "WeightedLayer":
                    print("prepare", name, [b.__name__ for b in bases])
                return {}
            def __new__(cls, name, bases, namespace):
                if name == "WeightedLayer":
                    print("new", list(namespace))
                return super().__new__(cls, name, bases, namespace)
        class Base(torch.nn.Module, metaclass=Meta):
            pass
        torch.nn.Module = Base
        """,
        """
        cls = tesmer.layers.weighted.WeightedLayer
        print(type(cls).__name__, cls.__bases__ == (Base,), cls.__init__.__closure__[0].cell_contents is cls)
        """)
    assert lines == [
        "prepare WeightedLayer ['Base']",
        "new ['__module__', '__qualname__', '__init__', 'forward', 'get_weights_by_feature', "
        "'sort_features_by_relevance', '__classcell__']",
        "loaded",
        "Meta True True",
    ]


# ---------------------------------------------------------------------------
# Constructor

@pytest.mark.parametrize("count, attribute, expected", [
    (3, 5, 3),
    (3, ..., 3),
    (None, 5, 5),
    (0, 5, 5),
    (False, 5, 5),
    (None, 0, 0),
])
def test_count_resolution(count, attribute, expected):
    wrapped = Wrapped(attribute)
    layer = WeightedLayer(wrapped, count)
    assert layer._input_operator_count == expected
    assert layer.hsm_layer is wrapped
    assert isinstance(layer.weights, torch.nn.Parameter) and layer.weights.requires_grad
    assert layer.weights.tolist() == [1.0] * expected
    assert torch.equal(layer.groups_matrix, torch.eye(expected))
    assert layer.device == "cpu"


@pytest.mark.parametrize("count", [None, 0, False])
@pytest.mark.parametrize("attribute", [..., None])
def test_count_missing(count, attribute):
    with pytest.raises(ValueError) as raised:
        WeightedLayer(Wrapped(attribute), count)
    assert str(raised.value) == (
        "input_operator_count must be provided if hsm_layer does not have _input_operator_count attribute")


class Faulty:
    """A wrapped layer whose count attribute fails with something other than absence."""

    @property
    def _input_operator_count(self):
        raise RuntimeError("count unavailable")


def test_count_attribute_read_only_when_needed():
    assert WeightedLayer(Faulty(), 2)._input_operator_count == 2
    with pytest.raises(RuntimeError, match="count unavailable"):
        WeightedLayer(Faulty())


def test_attributes_and_state():
    wrapped = torch.nn.Linear(3, 1)
    device = torch.device("cpu")
    layer = WeightedLayer(wrapped, 3, [[0], [1, 2]], device)
    assert layer.device is device
    assert dict(layer.named_children()) == {"hsm_layer": wrapped}
    assert [name for name, _ in layer.named_parameters()] == ["weights", "hsm_layer.weight", "hsm_layer.bias"]
    assert list(layer.state_dict()) == ["weights", "hsm_layer.weight", "hsm_layer.bias"]
    assert list(layer.named_buffers()) == []
    # Module-wide casts leave the plain groups matrix as it was made.
    layer.to(torch.float64)
    assert layer.weights.dtype == torch.float64 and layer.groups_matrix.dtype == torch.float32


def test_plain_wrapped_object_and_device():
    class Plain:
        _input_operator_count = 2

        def __call__(self, x):
            return ("called", x)

    layer = WeightedLayer(Plain(), groups=[[0]], device="meta")
    assert list(layer.named_children()) == []
    assert layer.weights.device.type == "meta" and layer.groups_matrix.device.type == "meta"
    assert layer.device == "meta"
    cpu_layer = WeightedLayer(Plain())
    assert cpu_layer(torch.ones(1, 2))[0] == "called"


def test_default_element_type_at_construction():
    previous = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    try:
        plain, grouped = WeightedLayer(Wrapped(2)), WeightedLayer(Wrapped(2), groups=[[1]])
    finally:
        torch.set_default_dtype(previous)
    for layer in (plain, grouped):
        assert layer.weights.dtype == torch.float64 and layer.groups_matrix.dtype == torch.float64


@pytest.mark.parametrize("groups, count, matrix, per_feature", [
    ([[0, 1], [1, 2]], 4, [[1, 1, 0, 0], [0, 1, 1, 0]], [1, 2, 1, 0]),
    ([], 3, torch.zeros(0, 3), [0, 0, 0]),
    ([[0, 0]], 2, [[1, 0]], [1, 0]),
    ([[-1], [0, -1]], 3, [[0, 0, 1], [1, 0, 1]], [1, 0, 2]),
])
def test_groups(groups, count, matrix, per_feature):
    layer = WeightedLayer(Wrapped(), count, groups)
    assert layer.weights.tolist() == [1.0] * len(groups)
    assert torch.equal(layer.groups_matrix, torch.as_tensor(matrix, dtype=torch.float32).reshape(len(groups), count))
    assert layer.get_weights_by_feature().tolist() == per_feature


def test_group_member_out_of_range_passes_through():
    with pytest.raises(IndexError):
        WeightedLayer(Wrapped(), 2, [[2]])


# ---------------------------------------------------------------------------
# forward

ROWS = torch.tensor([[1.0, NAN, 3.0, 4.0], [NAN, NAN, NAN, NAN], [-1.0, 2.0, NAN, 0.5]])


@pytest.mark.parametrize("groups, weights, per_feature", [
    (None, None, [1.0, 1.0, 1.0, 1.0]),
    (None, [2.0, -1.0, 0.5, 3.0], [2.0, -1.0, 0.5, 3.0]),
    ([[0, 1], [1, 2]], None, [1.0, 2.0, 1.0, 0.0]),
    ([[0, 1], [1, 2]], [2.0, -3.0], [2.0, -1.0, -3.0, 0.0]),
    ([], None, [0.0, 0.0, 0.0, 0.0]),
])
def test_forward(groups, weights, per_feature):
    sentinel = object()
    wrapped = Wrapped(4, result=sentinel)
    layer = WeightedLayer(wrapped, groups=groups)
    if weights is not None:
        with torch.no_grad():
            layer.weights.copy_(torch.tensor(weights))
    x = ROWS.clone()
    assert layer(x) is sentinel
    (args, kwargs), = wrapped.calls
    assert kwargs == {} and len(args) == 1
    (seen,) = args
    assert seen is not x
    assert same_with_nan(x, ROWS)  # the caller's rows are not written
    expected = torch.nan_to_num(ROWS) * torch.tensor(per_feature)
    expected[torch.isnan(ROWS)] = NAN
    assert same_with_nan(seen, expected)


def test_forward_keeps_double_precision():
    wrapped = Wrapped(2)
    WeightedLayer(wrapped)(torch.tensor([[1.0, NAN]], dtype=torch.float64))
    assert wrapped.calls[0][0][0].dtype == torch.float64


@pytest.mark.parametrize("groups, expected", [
    (None, [0.0, 2.0, 3.0, 4.5]),
    ([[0, 1], [1, 3]], [2.0, 6.5]),
])
def test_gradients_are_finite_with_missing_values(groups, expected):
    class NanToNum(torch.nn.Module):
        def forward(self, x):
            return torch.nan_to_num(x).sum()

    layer = WeightedLayer(NanToNum(), 4, groups)
    layer(ROWS).backward()
    assert torch.isfinite(layer.weights.grad).all()
    assert layer.weights.grad.tolist() == expected


# ---------------------------------------------------------------------------
# Weights by feature and ranking

def test_weights_by_feature_is_new_and_differentiable():
    layer = WeightedLayer(Wrapped(), 3)
    first = layer.get_weights_by_feature()
    assert first is not layer.weights and first is not layer.get_weights_by_feature()
    assert first.requires_grad and first.grad_fn is not None


@pytest.mark.parametrize("groups, weights, index, values", [
    (None, [-3.0, 1.0, 2.0], ["a", "c", "b"], [3.0, 2.0, 1.0]),
    ([[0], [0, 2]], [-0.5, 2.0], ["c", "a", "b"], [2.0, 1.5, 0.0]),
])
def test_sort_features_by_relevance(groups, weights, index, values):
    layer = WeightedLayer(Wrapped(), 3, groups)
    with torch.no_grad():
        layer.weights.copy_(torch.tensor(weights))
    ranking = layer.sort_features_by_relevance(["a", "b", "c"])
    assert isinstance(ranking, pd.Series)
    assert list(ranking.index) == index and ranking.tolist() == values


def test_sort_features_with_wrong_name_count_passes_through():
    with pytest.raises(ValueError):
        WeightedLayer(Wrapped(), 3).sort_features_by_relevance(["a", "b"])


def test_state_dict_round_trip():
    groups = [[0, 1], [2]]
    source = WeightedLayer(torch.nn.Linear(3, 2), 3, groups)
    with torch.no_grad():
        source.weights.copy_(torch.tensor([0.25, -4.0]))
    target = WeightedLayer(torch.nn.Linear(3, 2), 3, groups)
    target.load_state_dict(source.state_dict())
    assert torch.equal(target.get_weights_by_feature(), source.get_weights_by_feature())
    x = torch.tensor([[1.0, -2.0, 2.0]])
    assert torch.equal(target(x), source(x))


# ---------------------------------------------------------------------------
# Module globals read at the moment of use

def test_removing_torch_breaks_construction_only(monkeypatch):
    layer = WeightedLayer(Wrapped(), 2)
    monkeypatch.delattr(weighted, "torch")
    with pytest.raises(NameError, match=r"^name 'torch' is not defined$") as raised:
        WeightedLayer(Wrapped(), 2)
    assert raised.value.name == "torch"
    assert layer.get_weights_by_feature().tolist() == [1.0, 1.0]


class Recording:
    """Stands in for a module and records which of its attributes are read."""

    def __init__(self, name, module, log):
        self._name, self._module, self._log = name, module, log

    def __getattr__(self, attribute):
        self._log.append(f"{self._name}.{attribute}")
        return getattr(self._module, attribute)


def test_module_names_are_read_at_use_in_order(monkeypatch):
    log = []
    monkeypatch.setattr(weighted, "torch", Recording("torch", torch, log))
    monkeypatch.setattr(weighted, "pd", Recording("pd", pd, log))
    layer = WeightedLayer(Wrapped(), 2)
    grouped = WeightedLayer(Wrapped(), 2, [[0], [1]])
    layer(torch.ones(1, 2))
    layer.sort_features_by_relevance(["a", "b"])
    assert log == ["torch.nn", "torch.ones", "torch.eye",
                   "torch.nn", "torch.ones", "torch.zeros",
                   "torch.isnan", "torch.nan",
                   "pd.Series", "torch.abs"]
    assert grouped.get_weights_by_feature().tolist() == [1.0, 1.0]


def test_builtins_are_looked_up_as_globals(monkeypatch):
    seen = []

    def counting_len(value):
        seen.append("len")
        return len(value)

    def counting_enumerate(value):
        seen.append("enumerate")
        return enumerate(value)

    monkeypatch.setattr(weighted, "len", counting_len, raising=False)
    monkeypatch.setattr(weighted, "enumerate", counting_enumerate, raising=False)
    WeightedLayer(Wrapped(), 3, [[0], [1]])
    assert seen == ["len", "len", "enumerate"]
