import collections.abc
import contextlib
import inspect
import pickle
import string
import subprocess
import sys
import textwrap
import typing
from collections.abc import Callable, Iterator
from typing import Protocol, runtime_checkable

import pytest
import torch

from tesmer.functions import general, hamiltonian
from tesmer.functions.hamiltonian import NOT_COMPLIANT_MODEL_ERROR, ModelTypes, build_hamiltonian_from_model

LINEAR = "LinearHamiltonianModel"
INPUT = "GeneralInputHamiltonianModel"
FULL = "GeneralFullHamiltonianModel"
MEMBERS = ("__model_type__", "input_operators", "central_operator", "get_input_operators", "get_output_operators")
# What the message shows as the model type of a model without a tag.
ANY_MODEL_TYPE = "one of 'LinearHamiltonianModel', 'GeneralInputHamiltonianModel' or 'GeneralFullHamiltonianModel'"
ABSENT = object()
nan = float("nan")


@runtime_checkable
class ReferenceModelTypes(Protocol):
    __model_type__: str
    input_operators: torch.Tensor | None
    central_operator: torch.Tensor | None
    get_input_operators: Callable[[], torch.Tensor] | None
    get_output_operators: Callable[[], torch.Tensor] | None


class Model:
    """A model whose members come from a dictionary, every read of one recorded in `log`.

    An absent member raises AttributeError, a member that is an exception is raised,
    an iterator gives its next value on every read, and a callable is wrapped so that
    its calls are recorded as "name()".
    """

    def __init__(self, tag=ABSENT, log=None, **members):
        if tag is not ABSENT:
            members["__model_type__"] = tag
        object.__setattr__(self, "members", members)
        object.__setattr__(self, "log", [] if log is None else log)

    def __getattribute__(self, name):
        if name not in MEMBERS:
            return object.__getattribute__(self, name)
        members, log = object.__getattribute__(self, "members"), object.__getattribute__(self, "log")
        log.append(name)
        if name not in members:
            raise AttributeError(name)
        value = members[name]
        if isinstance(value, BaseException):
            raise value
        if isinstance(value, Iterator):
            return next(value)
        if callable(value):

            def recorded():
                log.append(name + "()")
                return value()

            return recorded
        return value


def hermitian(count, size, generator):
    a = torch.randn(count, size, size, dtype=torch.complex64, generator=generator)
    return a + a.mH


_generator = torch.Generator().manual_seed(7)
A = hermitian(3, 2, _generator)  # input operators, K = 3
B = hermitian(2, 2, _generator)  # output operators, M = 2
C = hermitian(1, 2, _generator)[0]
X = torch.tensor([[0.5, -1.0, 2.0], [1.5, 0.0, -0.5], [-0.25, 2.0, 1.0]], dtype=torch.float32)
X_INTEGER = torch.tensor([[1, 0, -2], [3, 1, 0]])
X_NAN = torch.tensor([[0.5, nan, 2.0], [1.5, 0.0, -0.5], [nan, 1.0, nan]], dtype=torch.float32)
X_ALL_NAN = torch.tensor([[nan, nan, nan], [1.0, nan, 0.5], [0.0, 1.0, 2.0]], dtype=torch.float32)
Y = torch.tensor([[1.0, nan], [0.5, -1.0], [nan, 2.0]], dtype=torch.float32)


def linear_reference(A, C, x):
    """H_t = C + sum_k x_tk A_k, row by row."""
    rows = [C + sum(float(x[t, k]) * A[k] for k in range(A.shape[0])) for t in range(x.shape[0])]
    return torch.stack(rows) if rows else torch.zeros(0, *C.shape, dtype=C.dtype)


def masked_reference(A, x):
    """H_t = 1/2 sum over the observed k of (A_k - x_tk I)^2, row by row."""
    eye = torch.eye(A.shape[1], dtype=A.dtype)
    rows = []
    for t in range(x.shape[0]):
        shifted = [A[k] - float(x[t, k]) * eye for k in range(A.shape[0]) if not torch.isnan(x[t, k])]
        rows.append(0.5 * sum(s @ s for s in shifted))
    return torch.stack(rows)


def getters(**operators):
    return {f"get_{name}_operators": (lambda value=value: value) for name, value in operators.items()}


# ---------------------------------------------------------------------------
# Module namespace and the protocol


def test_namespace_holds_the_imports_then_the_definitions_in_binding_order():
    names = [name for name in vars(hamiltonian) if not name.startswith("__")]
    assert names == ["Callable", "Protocol", "runtime_checkable", "torch", "build_masked_hamiltonian",
                     "ModelTypes", "NOT_COMPLIANT_MODEL_ERROR", "build_hamiltonian_from_model"]
    assert hamiltonian.Callable is collections.abc.Callable
    assert hamiltonian.Protocol is typing.Protocol
    assert hamiltonian.runtime_checkable is typing.runtime_checkable
    assert hamiltonian.torch is torch
    assert hamiltonian.build_masked_hamiltonian is general.build_masked_hamiltonian
    assert hamiltonian.__package__ == "tesmer.functions"
    assert hamiltonian.__file__.endswith("/tesmer/functions/hamiltonian.py")
    assert hamiltonian.__doc__ is None and hamiltonian.__cached__ is None


def test_protocol_is_made_like_the_class_statement():
    assert type(ModelTypes) is type(Protocol)
    assert ModelTypes.__bases__ == (Protocol,)
    assert (ModelTypes.__module__, ModelTypes.__qualname__, ModelTypes.__name__) == (
        "tesmer.functions.hamiltonian", "ModelTypes", "ModelTypes")
    assert ModelTypes.__doc__ is None
    # The class body contributes nothing more than the Python one: the protocol
    # machinery adds the rest, in the same order.
    assert list(vars(ModelTypes)) == list(vars(ReferenceModelTypes))
    assert ModelTypes._is_protocol and ModelTypes._is_runtime_protocol
    assert pickle.loads(pickle.dumps(ModelTypes)) is ModelTypes


def test_protocol_annotations_are_evaluated_objects_in_member_order():
    annotations = ModelTypes.__annotations__
    assert list(annotations) == list(MEMBERS)
    assert annotations["__model_type__"] is str
    for name in ("input_operators", "central_operator"):
        assert annotations[name] == (torch.Tensor | None)
    for name in ("get_input_operators", "get_output_operators"):
        assert annotations[name] == (collections.abc.Callable[[], torch.Tensor] | None)
    # Each annotation is evaluated afresh, as a class body does.
    assert annotations["input_operators"] is not annotations["central_operator"]
    assert annotations["get_input_operators"] is not annotations["get_output_operators"]


@pytest.mark.parametrize("member", MEMBERS)
def test_protocol_members_are_not_class_attributes(member):
    with pytest.raises(AttributeError):
        getattr(ModelTypes, member)


class Derived(ModelTypes):
    pass


@pytest.mark.parametrize(
    "instance, expected",
    [
        pytest.param(Model(**dict.fromkeys(MEMBERS)), True, id="all-five-none"),
        pytest.param(Model(**{**dict.fromkeys(MEMBERS), "__model_type__": LINEAR, "input_operators": A}), True,
                     id="values-not-examined"),
        *[pytest.param(Model(**{m: None for m in MEMBERS if m != missing}), False, id=f"without-{missing}")
          for missing in MEMBERS],
        pytest.param(object(), False, id="plain-object"),
        pytest.param(Derived(), True, id="derived-class"),
    ],
)
def test_protocol_instance_test(instance, expected):
    assert isinstance(instance, ModelTypes) is expected
    if not isinstance(instance, Derived):
        assert isinstance(instance, ReferenceModelTypes) is expected


def test_protocol_refuses_subclass_tests():
    # A class of its own: the instance tests above may have left `object` in the
    # host's negative cache, which answers before the protocol could refuse.
    with pytest.raises(TypeError, match="non-method members"):
        issubclass(type("Unrelated", (), {}), ModelTypes)


# ---------------------------------------------------------------------------
# The message template


def test_template_text():
    assert NOT_COMPLIANT_MODEL_ERROR == (
        "\n"
        "Model {model} is missing one or more of the following attributes: {required_attributes}\n"
        "that are required for the Hamiltonian to be built and expected to be present\n"
        "when the __model_type__ attribute is set to {model_type}.\n"
    )
    fields = [field for _, field, _, _ in string.Formatter().parse(NOT_COMPLIANT_MODEL_ERROR) if field is not None]
    assert fields == ["model", "required_attributes", "model_type"]
    text = NOT_COMPLIANT_MODEL_ERROR.format(model=Model, required_attributes=["x"], model_type="T")
    assert text.startswith("\n") and text.endswith("\n")
    assert len(text[1:-1].split("\n")) == 3


@pytest.mark.parametrize("left_out", ["model", "required_attributes", "model_type"])
def test_template_needs_every_field(left_out):
    fields = {"model": Model, "required_attributes": ["x"], "model_type": "T"}
    del fields[left_out]
    with pytest.raises(KeyError):
        NOT_COMPLIANT_MODEL_ERROR.format(**fields)


# ---------------------------------------------------------------------------
# The signature of build_hamiltonian_from_model


def reference(model: ModelTypes, data: torch.Tensor, targets: torch.Tensor | None = None) -> torch.Tensor:
    pass


reference.__qualname__ = reference.__name__ = "build_hamiltonian_from_model"


def test_signature_matches_the_python_definition():
    f = build_hamiltonian_from_model
    assert inspect.signature(f) == inspect.signature(reference)
    assert f.__annotations__ == reference.__annotations__
    assert list(f.__annotations__) == ["model", "data", "targets", "return"]
    assert f.__annotations__["model"] is ModelTypes
    assert f.__defaults__ == (None,) and f.__kwdefaults__ is None
    assert (f.__name__, f.__qualname__, f.__module__) == (
        "build_hamiltonian_from_model", "build_hamiltonian_from_model", "tesmer.functions.hamiltonian")
    assert f.__doc__ is None
    assert pickle.loads(pickle.dumps(f)) is f


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1,), {}), ((1, 2, 3, 4), {}), ((1, 2), {"model": 1}), ((1, 2), {"target": 1}), ((), {"data": 1})],
)
def test_binding_errors_match_the_python_definition(args, kwargs):
    with pytest.raises(TypeError) as expected:
        reference(*args, **kwargs)
    with pytest.raises(TypeError) as actual:
        build_hamiltonian_from_model(*args, **kwargs)
    assert str(actual.value) == str(expected.value)


# ---------------------------------------------------------------------------
# Dispatch


class Tag(str):
    pass


LINEAR_MEMBERS = {"input_operators": A, "central_operator": C}
FULL_NAN = masked_reference(torch.cat([A, B]), torch.cat([X_ALL_NAN[1:], Y[1:]], dim=1))


@pytest.mark.parametrize(
    "tag, members, data, targets, expected",
    [
        pytest.param(LINEAR, LINEAR_MEMBERS, X, None, linear_reference(A, C, X), id="linear"),
        pytest.param(LINEAR, LINEAR_MEMBERS, X, Y, linear_reference(A, C, X), id="linear-targets-ignored"),
        pytest.param(LINEAR, LINEAR_MEMBERS, X_INTEGER, None, linear_reference(A, C, X_INTEGER), id="linear-int-rows"),
        pytest.param(LINEAR, LINEAR_MEMBERS, X[:0], None, linear_reference(A, C, X[:0]), id="linear-no-rows"),
        pytest.param(LINEAR, LINEAR_MEMBERS, X_NAN, None, linear_reference(A, C, X_NAN), id="linear-nan-spoils-row"),
        pytest.param(LINEAR, LINEAR_MEMBERS, X_ALL_NAN, None, linear_reference(A, C, X_ALL_NAN), id="linear-all-nan"),
        pytest.param(Tag(LINEAR), LINEAR_MEMBERS, X, None, linear_reference(A, C, X), id="linear-str-subclass"),
        pytest.param(INPUT, getters(input=A), X_NAN, None, masked_reference(A, X_NAN), id="input"),
        pytest.param(INPUT, getters(input=A), X_NAN, Y, masked_reference(A, X_NAN), id="input-targets-ignored"),
        pytest.param(FULL, getters(input=A), X_NAN, None, masked_reference(A, X_NAN), id="full-without-targets"),
        pytest.param(FULL, getters(input=A, output=B), X_NAN, Y,
                     masked_reference(torch.cat([A, B]), torch.cat([X_NAN, Y], dim=1)), id="full"),
        pytest.param(FULL, getters(input=A, output=B), X_ALL_NAN[1:], Y[1:], FULL_NAN, id="full-features-all-nan"),
    ],
)
def test_dispatch_builds_the_hamiltonian_of_the_model_type(tag, members, data, targets, expected):
    data_before, targets_before = data.clone(), None if targets is None else targets.clone()
    H = build_hamiltonian_from_model(Model(tag, **members), data, targets)
    assert H.dtype == A.dtype and H.shape == (data.shape[0], 2, 2)
    torch.testing.assert_close(H, expected, equal_nan=True)
    torch.testing.assert_close(data, data_before, equal_nan=True)
    if targets is not None:
        torch.testing.assert_close(targets, targets_before, equal_nan=True)


@pytest.mark.parametrize(
    "tag, members, targets, operators, inputs",
    [
        pytest.param(INPUT, getters(input=A), Y, A, X, id="input"),
        pytest.param(FULL, getters(input=A), None, A, X, id="full-without-targets"),
        pytest.param(FULL, getters(input=A, output=B), Y, torch.cat([A, B]), torch.cat([X, Y], dim=1), id="full"),
    ],
)
def test_general_paths_hand_over_to_build_masked_hamiltonian_of_the_namespace(
        monkeypatch, tag, members, targets, operators, inputs):
    calls, result = [], object()

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return result

    monkeypatch.setattr(hamiltonian, "build_masked_hamiltonian", recording)
    assert build_hamiltonian_from_model(Model(tag, **members), X, targets) is result
    [(args, kwargs)] = calls
    assert kwargs == {} and len(args) == 2
    torch.testing.assert_close(args[0], operators)
    torch.testing.assert_close(args[1], inputs, equal_nan=True)
    if targets is None or tag == INPUT:
        # Handed over as they are, without a copy.
        assert args[0] is A and args[1] is X


@pytest.mark.parametrize(
    "tag, members, targets, uses_torch",
    [
        pytest.param(LINEAR, LINEAR_MEMBERS, None, True, id="linear"),
        pytest.param(FULL, getters(input=A, output=B), Y, True, id="full"),
        pytest.param(INPUT, getters(input=A), None, False, id="input"),
    ],
)
def test_torch_is_looked_up_when_used(monkeypatch, tag, members, targets, uses_torch):
    monkeypatch.delattr(hamiltonian, "torch")
    model = Model(tag, **members)
    if uses_torch:
        with pytest.raises(NameError, match="^name 'torch' is not defined$"):
            build_hamiltonian_from_model(model, X, targets)
    else:
        torch.testing.assert_close(build_hamiltonian_from_model(model, X, targets), masked_reference(A, X))


class TupleTemplate:
    def format(self, **fields):
        return fields["model_type"], fields["required_attributes"], fields["model"]


@pytest.mark.parametrize(
    "template, message",
    [
        pytest.param("{model_type}|{required_attributes}|{model}", f"{INPUT}|['get_input_operators method']|{Model}",
                     id="str"),
        pytest.param(TupleTemplate(), (INPUT, ["get_input_operators method"], Model), id="message-is-one-argument"),
    ],
)
def test_template_is_looked_up_when_raising(monkeypatch, template, message):
    monkeypatch.setattr(hamiltonian, "NOT_COMPLIANT_MODEL_ERROR", template)
    with pytest.raises(RuntimeError) as raised:
        build_hamiltonian_from_model(Model(INPUT), X)
    assert raised.value.args == (message,)


# ---------------------------------------------------------------------------
# Failures


def not_compliant(required, model_type):
    return (NOT_COMPLIANT_MODEL_ERROR.format(model=Model, required_attributes=required, model_type=model_type),)


def unsupported(shown):
    return (f"Model {shown} does not belong to any of the supported Hamiltonian model types",)


LINEAR_REQUIRED = ["input_operators", "central_operator"]


@pytest.mark.parametrize(
    "tag, members, data, targets, error, args",
    [
        pytest.param(ABSENT, LINEAR_MEMBERS, X, None, RuntimeError,
                     not_compliant(["__model_type__ attribute"], ANY_MODEL_TYPE), id="no-tag"),
        pytest.param(AttributeError("tag"), {}, X, None, RuntimeError,
                     not_compliant(["__model_type__ attribute"], ANY_MODEL_TYPE), id="tag-raises-attribute-error"),
        pytest.param(LINEAR, {"input_operators": A, "central_operator": None}, X, None, RuntimeError,
                     not_compliant(LINEAR_REQUIRED, LINEAR), id="linear-central-none"),
        pytest.param(LINEAR, {"central_operator": C}, X, None, RuntimeError,
                     not_compliant(LINEAR_REQUIRED, LINEAR), id="linear-input-absent"),
        pytest.param(LINEAR, {"input_operators": AttributeError("x"), "central_operator": C}, X, None, RuntimeError,
                     not_compliant(LINEAR_REQUIRED, LINEAR), id="linear-input-raises-attribute-error"),
        pytest.param(LINEAR, {}, X, None, RuntimeError, not_compliant(LINEAR_REQUIRED, LINEAR), id="linear-both"),
        pytest.param(INPUT, {}, X, None, RuntimeError,
                     not_compliant(["get_input_operators method"], INPUT), id="input-getter-absent"),
        pytest.param(FULL, getters(output=B), X, Y, RuntimeError,
                     not_compliant(["get_input_operators method"], FULL), id="full-input-getter-absent"),
        pytest.param(INPUT, {"get_input_operators": None}, X, None, AssertionError, (), id="input-getter-none"),
        pytest.param(FULL, {"get_input_operators": None}, X, Y, AssertionError, (), id="full-input-getter-none"),
        pytest.param(FULL, getters(input=A), X, Y, RuntimeError,
                     not_compliant(["get_output_operators method"], FULL), id="full-output-getter-absent"),
        pytest.param(FULL, {**getters(input=A), "get_output_operators": None}, X, Y, AssertionError, (),
                     id="full-output-getter-none"),
        pytest.param("Other", LINEAR_MEMBERS, X, None, ValueError, unsupported("Other"), id="unknown-tag"),
        pytest.param(LINEAR.lower(), LINEAR_MEMBERS, X, None, ValueError, unsupported(LINEAR.lower()),
                     id="tag-in-other-case"),
        pytest.param(f" {LINEAR}", LINEAR_MEMBERS, X, None, ValueError, unsupported(f" {LINEAR}"), id="tag-untrimmed"),
        pytest.param(None, LINEAR_MEMBERS, X, None, ValueError, unsupported("None"), id="tag-none"),
        pytest.param(3, LINEAR_MEMBERS, X, None, ValueError, unsupported("3"), id="tag-int"),
        pytest.param(INPUT, getters(input=A), X_ALL_NAN, None, ValueError, ("Input tensor contains all NaN rows",),
                     id="all-nan-row-from-builder"),
    ],
)
def test_failures(tag, members, data, targets, error, args):
    model = Model(tag, **members)
    with pytest.raises(error) as raised:
        build_hamiltonian_from_model(model, data, targets)
    assert type(raised.value) is error and raised.value.args == args
    # Nothing that the presence tests caught leaks into the exception.
    assert raised.value.__context__ is None and raised.value.__cause__ is None

    handled = KeyError("being handled")
    try:
        raise handled
    except KeyError:
        with pytest.raises(error) as raised:
            build_hamiltonian_from_model(model, data, targets)
    assert raised.value.__context__ is handled
    assert raised.value.__cause__ is None and not raised.value.__suppress_context__


class FailingEquality:
    def __init__(self, error):
        self.error = error

    def __eq__(self, other):
        raise self.error


class FailingTruth:
    def __init__(self, error):
        self.error = error

    def __eq__(self, other):
        return self

    def __bool__(self):
        raise self.error


def raising(error):
    def getter():
        raise error

    return getter


PASSED_THROUGH = LookupError("from the model")


@pytest.mark.parametrize(
    "tag, members, targets",
    [
        pytest.param(PASSED_THROUGH, {}, None, id="tag-presence"),
        pytest.param(FailingEquality(PASSED_THROUGH), {}, None, id="tag-equality"),
        pytest.param(FailingTruth(PASSED_THROUGH), {}, None, id="tag-truth"),
        pytest.param(LINEAR, {"input_operators": PASSED_THROUGH, "central_operator": C}, None, id="linear-input"),
        pytest.param(LINEAR, {"input_operators": A, "central_operator": PASSED_THROUGH}, None, id="linear-central"),
        pytest.param(INPUT, {"get_input_operators": PASSED_THROUGH}, None, id="input-getter-presence"),
        pytest.param(INPUT, {"get_input_operators": raising(PASSED_THROUGH)}, None, id="input-getter-call"),
        pytest.param(FULL, {**getters(input=A), "get_output_operators": PASSED_THROUGH}, Y, id="output-getter"),
        pytest.param(FULL, {**getters(input=A), "get_output_operators": raising(PASSED_THROUGH)}, Y,
                     id="output-getter-call"),
    ],
)
def test_exceptions_of_the_model_pass_through(tag, members, targets):
    with pytest.raises(LookupError) as raised:
        build_hamiltonian_from_model(Model(tag, **members), X, targets)
    assert raised.value is PASSED_THROUGH


def test_tensor_library_errors_pass_through():
    with pytest.raises(RuntimeError, match="einsum"):
        build_hamiltonian_from_model(Model(LINEAR, **LINEAR_MEMBERS), X[:, :2])


# ---------------------------------------------------------------------------
# What is read, how often and in which order

TAG = "__model_type__"
GET_IN, GET_OUT = "get_input_operators", "get_output_operators"
BOTH_GETTERS = getters(input=A, output=B)


@pytest.mark.parametrize(
    "tag, members, targets, reads",
    [
        pytest.param(ABSENT, BOTH_GETTERS, Y, [TAG], id="no-tag"),
        pytest.param(LINEAR, LINEAR_MEMBERS, Y, [TAG, TAG, "input_operators", "central_operator"], id="linear"),
        pytest.param(LINEAR, {"input_operators": None}, None,
                     [TAG, TAG, "input_operators", "central_operator", TAG], id="linear-not-compliant"),
        pytest.param(INPUT, BOTH_GETTERS, Y, [TAG] * 3 + [GET_IN] * 3 + [GET_IN + "()"], id="input"),
        pytest.param(INPUT, {}, None, [TAG] * 3 + [GET_IN, TAG], id="input-not-compliant"),
        pytest.param(INPUT, {GET_IN: None}, None, [TAG] * 3 + [GET_IN] * 2, id="input-getter-none"),
        pytest.param(FULL, BOTH_GETTERS, None, [TAG] * 4 + [GET_IN] * 3 + [GET_IN + "()"], id="full-without-targets"),
        pytest.param(FULL, BOTH_GETTERS, Y,
                     [TAG] * 4 + [GET_IN, GET_IN, GET_OUT, GET_OUT, GET_IN, GET_IN + "()", GET_OUT, GET_OUT + "()"],
                     id="full"),
        pytest.param(FULL, getters(input=A), Y, [TAG] * 4 + [GET_IN, GET_IN, GET_OUT, TAG], id="full-not-compliant"),
        pytest.param("Other", {**LINEAR_MEMBERS, **BOTH_GETTERS}, Y, [TAG] * 5, id="unknown-tag"),
    ],
)
def test_members_are_read_as_often_and_in_the_order_stated(tag, members, targets, reads):
    log = []
    with contextlib.suppress(RuntimeError, AssertionError, ValueError):
        build_hamiltonian_from_model(Model(tag, log, **members), X, targets)
    assert log == reads


@pytest.mark.parametrize(
    "tags, members, outcome",
    [
        pytest.param(["presence", "a", "b", FULL], BOTH_GETTERS,
                     masked_reference(torch.cat([A, B]), torch.cat([X, Y], dim=1)), id="third-read-selects-full"),
        pytest.param([FULL, LINEAR], {**LINEAR_MEMBERS, **BOTH_GETTERS}, linear_reference(A, C, X),
                     id="first-comparison-selects-linear"),
        pytest.param(["presence", LINEAR, "shown"], {}, (RuntimeError, not_compliant(LINEAR_REQUIRED, "shown")),
                     id="message-reads-again"),
        pytest.param(["presence", "a", "b", "c", "shown"], {}, (ValueError, unsupported("shown")),
                     id="unsupported-reads-again"),
    ],
)
def test_tag_computed_on_each_read_dispatches_by_the_values_read(tags, members, outcome):
    model = Model(iter(tags), **members)
    if isinstance(outcome, tuple):
        error, args = outcome
        with pytest.raises(error) as raised:
            build_hamiltonian_from_model(model, X, Y)
        assert raised.value.args == args
    else:
        torch.testing.assert_close(build_hamiltonian_from_model(model, X, Y), outcome)


# ---------------------------------------------------------------------------
# Import failures

IMPORT_SCRIPT = """
import sys
{break_general}
errors = []
for name in ("tesmer.functions.general", "tesmer.functions.hamiltonian"):
    try:
        __import__(name)
    except ImportError as error:
        errors.append((type(error), str(error)))
    else:
        raise SystemExit(name + " imported")
assert errors[0] == errors[1], errors
assert "tesmer.functions.hamiltonian" not in sys.modules
{repair}
from tesmer.functions import hamiltonian
assert hamiltonian.build_hamiltonian_from_model.__annotations__["model"] is hamiltonian.ModelTypes
print(errors[1][0].__name__, errors[1][1])
"""


@pytest.mark.parametrize(
    "break_general, repair, message",
    [
        pytest.param("import tesmer.constants\nctype = tesmer.constants.__dict__.pop('ctype')",
                     "tesmer.constants.ctype = ctype", "ImportError cannot import name 'ctype' from 'tesmer.constants'",
                     id="constants-without-ctype"),
        pytest.param("sys.modules['tesmer.functions.general'] = None", "del sys.modules['tesmer.functions.general']",
                     "ModuleNotFoundError import of tesmer.functions.general halted; None in sys.modules",
                     id="general-blocked"),
    ],
)
def test_import_fails_with_the_error_of_general_and_can_be_retried(tmp_path, break_general, repair, message):
    script = IMPORT_SCRIPT.format(break_general=break_general, repair=repair)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], cwd=tmp_path, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(message)
