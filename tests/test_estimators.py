"""Tests of the scikit-learn estimators OrvexRegressor and OrvexClassifier."""

import pickle

import joblib
import numpy as np
import pandas as pd
import pytest
import torch
from sklearn.base import clone
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import train_test_split
from sklearn.utils.estimator_checks import check_estimator

from tesmer.constants import ctype
from tesmer.functions.hamiltonian import ModelTypes
from tesmer.integrations.sklearn import orvexsklearn
from tesmer.integrations.sklearn.hooks import load_states_pickle, save_states_pickle
from tesmer.integrations.sklearn.orvexsklearn import GroundStateLayer, OrvexClassifier, OrvexRegressor
from tesmer.layers.weighted import WeightedLayer

QUICK = {"hilbert_space_dim": 4, "epochs": 5, "random_state": 0}


@pytest.fixture(scope="module")
def iris():
    data = load_iris()
    return train_test_split(data.data, data.target, test_size=0.2, random_state=42)


@pytest.fixture(scope="module")
def cancer():
    data = load_breast_cancer()
    return train_test_split(data.data, data.target, test_size=0.2, random_state=42)


@pytest.fixture(params=["regressor", "classifier"])
def case(request, iris, cancer):
    """(class, X_train, X_test, y_train): iris for the regressor, breast cancer for the classifier."""
    if request.param == "regressor":
        X_train, X_test, y_train, _ = iris
        return OrvexRegressor, X_train, X_test, y_train
    X_train, X_test, y_train, _ = cancer
    return OrvexClassifier, X_train, X_test, y_train


def memory_hooks():
    """A save hook and a load hook that keep the pickled state in a dict."""
    store = {}

    def save(*, scaler, weighted_layer_state_dict, model_parameters):
        store["state"] = pickle.dumps((scaler, weighted_layer_state_dict, model_parameters))

    def load():
        return pickle.loads(store["state"])

    return save, load, store


# -- scikit-learn conventions -------------------------------------------------------


@pytest.mark.parametrize(
    "cls, loss", [(OrvexRegressor, "L1"), (OrvexClassifier, "cross_entropy")]
)
def test_params_default_and_round_trip(cls, loss):
    estimator = cls()
    assert estimator.get_params() == {
        "hilbert_space_dim": 8,
        "epochs": 500,
        "random_state": None,
        "lr": 0.01,
        "loss": loss,
        "device": "cpu",
        "batch_size": None,
    }
    estimator.save_model_fn = lambda **kwargs: None
    assert estimator.set_params(epochs=3, batch_size=16) is estimator
    copy = clone(estimator)
    assert copy is not estimator
    assert copy.get_params() == estimator.get_params()
    assert copy.get_params()["epochs"] == 3 and copy.get_params()["batch_size"] == 16
    assert copy.save_model_fn is None and not copy._is_fitted


# Checks that expect a well-trained model, which five epochs do not give.
QUALITY_CHECKS = {"check_regressors_train", "check_classifiers_train", "check_classifiers_classes"}


@pytest.fixture
def pickling():
    """For tests that pickle estimators."""
    yield
    # pickling the estimators makes copyreg cache "__slotnames__" on the layer
    # classes; drop it so that other tests see WeightedLayer's namespace as loaded
    if "__slotnames__" in vars(WeightedLayer):
        del WeightedLayer.__slotnames__


@pytest.mark.parametrize("cls", [OrvexRegressor, OrvexClassifier])
def test_scikit_learn_estimator_checks(cls, pickling):
    checks = check_estimator(cls(hilbert_space_dim=3, epochs=5, random_state=0), generate_only=True)
    for estimator, check in checks:
        if getattr(check, "func", check).__name__ not in QUALITY_CHECKS:
            check(estimator)


def joblib_round_trip(estimator, directory):
    joblib.dump(estimator, directory / "estimator.joblib")
    return joblib.load(directory / "estimator.joblib")


@pytest.mark.parametrize("round_trip", [lambda estimator, _: pickle.loads(pickle.dumps(estimator)),
                                        joblib_round_trip], ids=["pickle", "joblib"])
def test_an_estimator_with_a_save_hook_pickles_without_it(case, tmp_path, pickling, round_trip):
    cls, X_train, X_test, y_train = case
    estimator = cls(**QUICK)
    hook = estimator.save_model_fn = save_states_pickle(tmp_path / "state")
    estimator.fit(X_train, y_train)
    copy = round_trip(estimator, tmp_path)
    assert copy.save_model_fn is None and estimator.save_model_fn is hook
    assert copy.get_params() == estimator.get_params() and copy._is_fitted
    np.testing.assert_array_equal(copy.predict(X_test), estimator.predict(X_test))
    copy.save_model_fn = hook  # set again, the hook works for the copy
    copy.save()
    rebuilt = cls.load(load_states_fn=load_states_pickle(tmp_path / "state"))
    np.testing.assert_array_equal(rebuilt.predict(X_test), estimator.predict(X_test))


def test_fit_returns_estimator_and_sets_fitted_state(case):
    cls, X_train, X_test, y_train = case
    estimator = cls(**QUICK)
    assert not estimator._is_fitted
    assert estimator.fit(X_train, y_train) is estimator
    assert estimator._is_fitted
    assert estimator.n_features_in_ == X_train.shape[1]
    assert isinstance(estimator.weighted_layer_, WeightedLayer)
    assert isinstance(estimator.weighted_layer_.hsm_layer, GroundStateLayer)
    assert estimator.predict(X_test).shape == (len(X_test),)
    assert estimator.score(X_test[:20], estimator.predict(X_test[:20])) == pytest.approx(1.0)
    # a fitted clone is a fresh, unfitted estimator
    with pytest.raises(NotFittedError):
        clone(estimator).predict(X_test)


def test_unfitted_estimator_refuses_predict_and_save(case):
    cls, _, X_test, _ = case
    estimator = cls(**QUICK)
    estimator.save_model_fn = memory_hooks()[0]
    with pytest.raises(NotFittedError):
        estimator.predict(X_test)
    with pytest.raises(NotFittedError):
        estimator.save()


def test_wrong_feature_count_is_rejected(case):
    cls, X_train, X_test, y_train = case
    estimator = cls(**QUICK).fit(X_train, y_train)
    with pytest.raises(ValueError, match="features"):
        estimator.predict(X_test[:, :-1])


@pytest.mark.parametrize(
    "cls, params, message",
    [
        (OrvexRegressor, {"loss": "cross_entropy"}, "unknown loss"),
        (OrvexRegressor, {"loss": "l1"}, "unknown loss"),
        (OrvexClassifier, {"loss": "L2"}, "unknown loss"),
        (OrvexRegressor, {"batch_size": 0}, "batch_size"),
        (OrvexClassifier, {"batch_size": -2}, "batch_size"),
        (OrvexRegressor, {"batch_size": 2.5}, "batch_size"),
        (OrvexRegressor, {"epochs": 0}, "epochs"),
        (OrvexClassifier, {"hilbert_space_dim": 1}, "hilbert_space_dim"),
        (OrvexRegressor, {"lr": 0.0}, "lr"),
    ],
)
def test_bad_parameters_raise_at_fit(iris, cls, params, message):
    X_train, _, y_train, _ = iris
    estimator = cls(**{**QUICK, **params})  # construction accepts anything
    with pytest.raises(ValueError, match=message):
        estimator.fit(X_train, y_train)
    assert not estimator._is_fitted


@pytest.mark.parametrize("cls, X_scale, y_scale, message", [
    (OrvexRegressor, 1.0, 1e160, "Input y contains values too large to standardise"),
    (OrvexRegressor, 1e200, 1.0, "Input X contains values too large to standardise"),
    (OrvexClassifier, 1e200, 1, "Input X contains values too large to standardise"),
    (OrvexClassifier, 1e160, 1, "Input X contains values too large to standardise"),
], ids=["regressor y 1e160", "regressor X 1e200", "classifier X 1e200", "classifier X 1e160"])
def test_values_too_large_to_standardise_raise_at_fit(iris, cls, X_scale, y_scale, message):
    X_train, _, y_train, _ = iris
    estimator = cls(**QUICK)
    with pytest.raises(ValueError, match=message):
        estimator.fit(X_train * X_scale, y_train * y_scale)
    assert not estimator._is_fitted


@pytest.mark.parametrize("dtype", [str, object])
def test_regressor_rejects_string_targets_at_fit(iris, dtype):
    X_train, _, y_train, _ = iris
    names = np.array(["setosa", "versicolor", "virginica"], dtype=dtype)[y_train]
    with pytest.raises(ValueError, match="could not convert string to float"):
        OrvexRegressor(**QUICK).fit(X_train, names)


def frame(X, prefix):
    return pd.DataFrame(X, columns=[f"{prefix}{i}" for i in range(X.shape[1])])


def assert_attributes_are(estimator, attributes):
    assert vars(estimator).keys() == attributes.keys()
    assert all(vars(estimator)[name] is value for name, value in attributes.items())


def test_a_refit_that_fails_validation_keeps_the_previous_model_whole(case):
    cls, X_train, X_test, y_train = case
    estimator = cls(**QUICK).fit(frame(X_train, "a"), y_train)
    predicted = estimator.predict(frame(X_test, "a"))
    before = dict(vars(estimator))
    y_with_nan = y_train.astype(float)
    y_with_nan[3] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        estimator.fit(frame(X_train, "w"), y_with_nan)
    assert_attributes_are(estimator, before)
    np.testing.assert_array_equal(estimator.predict(frame(X_test, "a")), predicted)


@pytest.mark.parametrize("fitted_before", [True, False], ids=["refit", "first fit"])
def test_a_fit_interrupted_while_training_leaves_the_estimator_as_it_was(case, monkeypatch, fitted_before):
    cls, X_train, X_test, y_train = case
    estimator = cls(**QUICK)
    if fitted_before:
        estimator.fit(X_train[:, ::-1], y_train)
    before = dict(vars(estimator))
    step = torch.optim.Adam.step
    steps = []

    def interrupted_step(self, *args, **kwargs):
        steps.append(None)
        if len(steps) == 3:
            raise KeyboardInterrupt
        return step(self, *args, **kwargs)

    monkeypatch.setattr(torch.optim.Adam, "step", interrupted_step)
    with pytest.raises(KeyboardInterrupt):
        estimator.fit(X_train, y_train)
    assert_attributes_are(estimator, before)
    if not fitted_before:
        with pytest.raises(NotFittedError):
            estimator.predict(X_test)


def test_batch_size_none_and_minus_one_both_mean_one_full_batch(cancer):
    X_train, X_test, y_train, _ = cancer
    outputs = {}
    for size in (None, -1, len(X_train), 100):
        estimator = OrvexClassifier(**QUICK, batch_size=size).fit(X_train, y_train)
        outputs[size] = estimator.predict_proba(X_test)
    np.testing.assert_array_equal(outputs[None], outputs[-1])
    np.testing.assert_array_equal(outputs[None], outputs[len(X_train)])
    assert not np.array_equal(outputs[None], outputs[100])


# -- targets ------------------------------------------------------------------------


def test_classifier_keeps_label_type_and_order(iris):
    X_train, X_test, y_train, _ = iris
    names = np.array(["virginica", "setosa", "versicolor"])[y_train]
    estimator = OrvexClassifier(**QUICK).fit(X_train, names)
    assert list(estimator.classes_) == ["setosa", "versicolor", "virginica"]
    predicted = estimator.predict(X_test)
    assert predicted.dtype == names.dtype and set(predicted) <= set(names)
    proba = estimator.predict_proba(X_test)
    assert proba.shape == (len(X_test), 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(estimator.classes_[proba.argmax(axis=1)], predicted)


def test_classifier_needs_two_classes(iris):
    X_train, _, y_train, _ = iris
    with pytest.raises(ValueError, match="two classes"):
        OrvexClassifier(**QUICK).fit(X_train, np.zeros_like(y_train))


def test_regressor_predicts_in_target_scale_and_shape(iris):
    X_train, X_test, y_train, _ = iris
    targets = np.c_[1000.0 + 10.0 * y_train, -y_train]
    estimator = OrvexRegressor(**{**QUICK, "epochs": 60}).fit(X_train, targets)
    predicted = estimator.predict(X_test)
    assert predicted.shape == (len(X_test), 2)
    assert 990.0 < predicted[:, 0].mean() < 1030.0  # standardised for training, then scaled back


def test_regressor_quality_smoke(iris):
    X_train, X_test, y_train, y_test = iris
    estimator = OrvexRegressor(epochs=60, random_state=1).fit(X_train, y_train)
    assert estimator.score(X_test, y_test) > 0.9


# -- missing values -----------------------------------------------------------------


def test_missing_values_are_accepted(case):
    cls, X_train, X_test, y_train = case
    rng = np.random.default_rng(0)
    X_train = np.where(rng.random(X_train.shape) < 0.2, np.nan, X_train)
    X_test = np.where(rng.random(X_test.shape) < 0.2, np.nan, X_test)
    X_train[0, 1:] = np.nan  # one observed feature is enough
    X_train[:, -1] = np.nan  # and a feature may be missing in every row
    estimator = cls(**QUICK).fit(X_train, y_train)
    predicted = estimator.predict(X_test)
    assert predicted.shape == (len(X_test),)
    if cls is OrvexRegressor:
        assert np.isfinite(predicted).all()
    else:
        assert np.isfinite(estimator.predict_proba(X_test)).all()


def test_rows_without_any_observed_feature_are_rejected(case):
    cls, X_train, X_test, y_train = case
    empty_row = X_train.copy()
    empty_row[3] = np.nan
    with pytest.raises(ValueError, match="Input tensor contains all NaN rows"):
        cls(**QUICK).fit(empty_row, y_train)
    estimator = cls(**QUICK).fit(X_train, y_train)
    X_test = X_test.copy()
    X_test[-1] = np.nan
    with pytest.raises(ValueError, match="Input tensor contains all NaN rows"):
        estimator.predict(X_test)


@pytest.fixture
def default_dtype(request):
    """Sets torch's default dtype to the test's parameter for the test's duration."""
    previous = torch.get_default_dtype()
    torch.set_default_dtype(request.param)
    yield request.param
    torch.set_default_dtype(previous)


@pytest.mark.parametrize("value, default_dtype", [(1e20, torch.float32), (-1e300, torch.float32),
                                                  (1e300, torch.float64)],
                         ids=["1e20 float32", "-1e300 float32", "1e300 float64"], indirect=["default_dtype"])
def test_rows_whose_hamiltonians_overflow_are_refused_by_index(case, value, default_dtype):
    cls, X_train, X_test, y_train = case
    estimator = cls(**QUICK).fit(X_train, y_train)
    X = X_test[:6].copy()
    X[[1, 4], [0, -1]] = value
    calls = [estimator.predict, lambda X: estimator.score(X, estimator.predict(X_test[:6]))]
    if cls is OrvexClassifier:
        calls.append(estimator.predict_proba)
    for call in calls:
        with pytest.raises(ValueError, match=r"^Input row\(s\) 1, 4 hold values too large for the model: "
                                             r"their Hamiltonians overflow"):
            call(X)


# Just below the overflow: the Hamiltonians are finite, and the eigensolver copes.
@pytest.mark.parametrize("value, default_dtype", [(-1e19, torch.float32), (1e150, torch.float64)],
                         ids=["-1e19 float32", "1e150 float64"], indirect=["default_dtype"])
def test_large_rows_that_do_not_overflow_predict_as_without_the_check(case, monkeypatch, value, default_dtype):
    cls, X_train, X_test, y_train = case
    estimator = cls(**QUICK).fit(X_train, y_train)
    X = X_test[:6].copy()
    X[[1, 4], 0] = value
    predict = estimator.predict_proba if cls is OrvexClassifier else estimator.predict
    checked = predict(X)
    monkeypatch.setattr(orvexsklearn, "_check_finite_hamiltonians", lambda hamiltonians: None)
    np.testing.assert_array_equal(checked, predict(X))
    assert np.isfinite(checked).all()


def test_infinite_values_are_rejected(case):
    cls, X_train, _, y_train = case
    X_train = X_train.copy()
    X_train[0, 0] = np.inf
    with pytest.raises(ValueError, match="infinity"):
        cls(**QUICK).fit(X_train, y_train)


# -- reproducibility ----------------------------------------------------------------


def test_same_random_state_same_model_and_caller_generator_untouched(case):
    cls, X_train, X_test, y_train = case
    torch.manual_seed(123)
    state = torch.get_rng_state()
    first = cls(**QUICK, batch_size=50).fit(X_train, y_train)
    assert torch.equal(torch.get_rng_state(), state)
    second = cls(**QUICK, batch_size=50).fit(X_train, y_train)
    other = cls(**{**QUICK, "random_state": 1}, batch_size=50).fit(X_train, y_train)
    for a, b in zip(first.weighted_layer_.parameters(), second.weighted_layer_.parameters()):
        assert torch.equal(a, b)
    np.testing.assert_array_equal(first.predict(X_test), second.predict(X_test))
    assert not torch.equal(
        first.weighted_layer_.hsm_layer.input_diag, other.weighted_layer_.hsm_layer.input_diag
    )


# -- the model ----------------------------------------------------------------------


def test_ground_state_layer_is_a_hermitian_hamiltonian_model():
    generator = torch.Generator().manual_seed(0)
    layer = GroundStateLayer(3, 2, 5, generator=generator)
    assert isinstance(layer, ModelTypes)
    assert layer.__model_type__ == "GeneralInputHamiltonianModel"
    assert layer._input_operator_count == 3
    for operators, count in ((layer.get_input_operators(), 3), (layer.get_output_operators(), 2)):
        assert operators.shape == (count, 5, 5) and operators.dtype == ctype()
        assert torch.allclose(operators, operators.mH)
    rows = torch.tensor([[0.5, -1.0, 2.0], [float("nan"), 1.0, 0.0]])
    outputs = layer(rows)
    assert outputs.shape == (2, 2) and outputs.dtype == rows.dtype
    # the outputs are ground-state expectation values of the output operators, plus the bias
    hamiltonian = 0.5 * sum(
        (a - x * torch.eye(5, dtype=a.dtype)) @ (a - x * torch.eye(5, dtype=a.dtype))
        for a, x in zip(layer.get_input_operators(), rows[0])
    )
    ground = torch.linalg.eigh(hamiltonian)[1][:, 0]
    # (elementwise: complex vector dot products are unreliable with some BLAS builds)
    expected = torch.stack([(ground.conj() * (o @ ground)).sum().real for o in layer.get_output_operators()])
    torch.testing.assert_close(outputs[0], expected + layer.bias)


# -- save and load ------------------------------------------------------------------


def test_save_and_load_predict_exactly_the_same(case):
    cls, X_train, X_test, y_train = case
    save, load, store = memory_hooks()
    estimator = cls(**QUICK, batch_size=128)
    estimator.save_model_fn = save
    estimator.fit(X_train, y_train)
    estimator.save()
    scaler, state, parameters = pickle.loads(store["state"])
    assert type(parameters) is dict and parameters["params"] == estimator.get_params()
    assert "weights" in state and all(v.device.type == "cpu" for v in state.values())

    restored = cls.load(load_states_fn=load)
    assert type(restored) is cls and restored._is_fitted
    assert restored.get_params() == estimator.get_params()
    np.testing.assert_array_equal(restored.predict(X_test), estimator.predict(X_test))
    if cls is OrvexClassifier:
        np.testing.assert_array_equal(restored.classes_, estimator.classes_)
        np.testing.assert_array_equal(restored.predict_proba(X_test), estimator.predict_proba(X_test))
    # the saved state does not follow later changes of the estimator
    with torch.no_grad():
        for p in estimator.weighted_layer_.parameters():
            p.add_(1.0)
    np.testing.assert_array_equal(cls.load(load_states_fn=load).predict(X_test), restored.predict(X_test))


def test_load_leaves_the_global_random_generator_alone(case):
    cls, X_train, _, y_train = case
    save, load, _ = memory_hooks()
    estimator = cls(**QUICK)
    estimator.save_model_fn = save
    estimator.fit(X_train, y_train).save()
    torch.manual_seed(0)
    expected = torch.rand(4)
    torch.manual_seed(0)
    cls.load(load_states_fn=load)
    assert torch.equal(torch.rand(4), expected)


@pytest.mark.parametrize("default_dtype", [torch.float64], indirect=True)
def test_float64_default_type_gives_a_double_precision_model(iris, default_dtype):
    X_train, X_test, y_train, _ = iris
    X_test = X_test.copy()
    X_test[0, 0] = np.nan
    save, load, _ = memory_hooks()
    estimator = OrvexRegressor(**QUICK).fit(X_train, y_train)
    assert estimator.weighted_layer_.hsm_layer.get_input_operators().dtype == torch.complex128
    estimator.save_model_fn = save
    estimator.save()
    restored = OrvexRegressor.load(load_states_fn=load)
    np.testing.assert_array_equal(restored.predict(X_test), estimator.predict(X_test))
    # the model only works under the default type it was fitted with
    torch.set_default_dtype(torch.float32)
    with pytest.raises(RuntimeError, match="default dtype"):
        estimator.predict(X_test)
    with pytest.raises(RuntimeError, match="default dtype"):
        OrvexRegressor.load(load_states_fn=load)


def test_save_needs_a_hook_and_load_needs_a_matching_class(iris):
    X_train, _, y_train, _ = iris
    estimator = OrvexRegressor(**QUICK).fit(X_train, y_train)
    with pytest.raises(RuntimeError, match="save_model_fn"):
        estimator.save()
    save, load, _ = memory_hooks()
    estimator.save_model_fn = save
    estimator.save()
    with pytest.raises(ValueError, match="OrvexRegressor"):
        OrvexClassifier.load(load_states_fn=load)
