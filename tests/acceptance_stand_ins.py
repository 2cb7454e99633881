"""Stand-in estimators for the acceptance module's checks.

They record what a check does with them and predict as well or as badly as a test
asks. Loaded with ``-p acceptance_stand_ins``, this module is also a pytest plugin
that puts them into the acceptance module's namespace for a whole pytest run; the
environment variable ``STAND_IN_FITTED`` set to "0" makes them stay unfitted.
"""

import os

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.preprocessing import StandardScaler

_labels = {}


def true_labels(X):
    """The data sets' own labels of the rows of `X`."""
    if not _labels:
        for dataset in (load_iris(), load_breast_cancer()):
            _labels.update((row.tobytes(), label) for row, label in zip(dataset.data, dataset.target))
    return np.array([_labels[row.tobytes()] for row in np.asarray(X)])


class _LoggedClassMethod:
    """A classmethod whose lookup on the class is logged."""

    def __init__(self, function):
        self.function = function

    def __get__(self, instance, owner):
        owner.log.append(("look up load",))
        return self.function.__get__(owner)


def _load(cls, load_states_fn):
    cls.log.append(("load", load_states_fn))
    _, _, model_parameters = load_states_fn()
    estimator = cls.__new__(cls)
    estimator.origin = "loaded"
    estimator.saved_quality = model_parameters["quality"]
    estimator._is_fitted = cls.fitted_after_load
    return estimator


class StandInEstimator:
    """`quality` "perfect" predicts each row's true label, "poor" a constant label; an
    estimator that `load` rebuilds predicts with `reloaded_quality`, or as the saved
    one did when that is None."""

    log = []
    quality = "perfect"
    reloaded_quality = None
    fitted = True
    fitted_after_load = True

    def __init__(self, **keywords):
        self.log.append(("construct", list(keywords.items())))
        self.origin = "constructed"
        self._is_fitted = False

    def __setattr__(self, name, value):
        if name == "save_model_fn":
            self.log.append(("assign save_model_fn", value))
        super().__setattr__(name, value)

    def fit(self, X, y):
        self.log.append(("fit", np.shape(X), np.shape(y)))
        self._is_fitted = self.fitted
        return "whatever fit returns"

    def predict(self, X):
        self.log.append(("predict", self.origin))
        quality = self.quality if self.origin == "constructed" else self.reloaded_quality or self.saved_quality
        return true_labels(X) if quality == "perfect" else np.zeros(len(X), dtype=int)

    def save(self):
        self.log.append(("save",))
        self.save_model_fn(scaler=StandardScaler(), weighted_layer_state_dict={"weights": [1.0]},
                           model_parameters={"quality": self.quality})

    load = _LoggedClassMethod(_load)


class StandInRegressor(StandInEstimator):
    pass


class StandInClassifier(StandInEstimator):
    pass


@pytest.fixture(autouse=True)
def stand_in_estimators(monkeypatch):
    # Imported here, once pytest has collected it by its dotted name.
    from tesmer.integrations.sklearn import test_orvexsklearn

    monkeypatch.setattr(test_orvexsklearn, "OrvexRegressor", StandInRegressor)
    monkeypatch.setattr(test_orvexsklearn, "OrvexClassifier", StandInClassifier)
    monkeypatch.setattr(StandInEstimator, "fitted", os.environ.get("STAND_IN_FITTED") != "0")
