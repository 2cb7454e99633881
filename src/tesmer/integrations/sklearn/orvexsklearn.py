"""Scikit-learn estimators that learn Hamiltonian ground-state models.

`OrvexRegressor` and `OrvexClassifier` scale the features with a `StandardScaler`,
weight them with a learnable `WeightedLayer` and hand them to a
`GroundStateLayer`: every row t gets the Hamiltonian
H_t = 1/2 sum_k (A_k - x_tk I)^2 of learnable Hermitian operators A_k (built by
`build_hamiltonian_from_model`, which leaves missing features out), and the
predictions are the expectation values <psi_t|O_m|psi_t> of learnable Hermitian
output operators O_m in the ground state psi_t of H_t, plus a bias: one output per
target for the regressor, one logit per class for the classifier.

A fitted estimator hands its state to a save hook (`save_model_fn`, see
`SaveModelFn`) and is rebuilt by the classmethod `load` from what a load hook
(`LoadStatesFn`) returns. A pickled estimator leaves its save hook behind: set
`save_model_fn` again on the unpickled one.
"""

from __future__ import annotations

from numbers import Integral, Real
from typing import Any, Callable, Protocol

import numpy as np
import torch
import torch.nn.functional as F
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.preprocessing import StandardScaler
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from tesmer.constants import ctype
from tesmer.functions.hamiltonian import build_hamiltonian_from_model
from tesmer.layers.weighted import WeightedLayer


class SaveModelFn(Protocol):
    """A save hook: stores the three parts of a fitted estimator's state."""

    def __call__(
        self, *, scaler: StandardScaler, weighted_layer_state_dict: dict, model_parameters: dict
    ) -> None: ...


class LoadStatesFn(Protocol):
    """A load hook: returns (scaler, weighted_layer_state_dict, model_parameters)."""

    def __call__(self) -> tuple[StandardScaler, dict, dict]: ...


def _real_dtype(complex_dtype: torch.dtype) -> torch.dtype:
    return torch.empty(0, dtype=complex_dtype).real.dtype


def _check_standardisable(name: str, values: np.ndarray, mean: np.ndarray, spread: np.ndarray) -> None:
    """Raises ValueError for the columns of `values` whose mean or spread overflows float64.

    Standardising such a column gives NaN or infinities without any error. A column
    without a single observed value is not checked: it is missing in every row.
    """
    observed = ~np.isnan(values).all(axis=0)
    overflowing = np.flatnonzero(observed & ~(np.isfinite(mean) & np.isfinite(spread)))
    if overflowing.size:
        raise ValueError(
            f"Input {name} contains values too large to standardise: the mean or variance of "
            f"column(s) {', '.join(map(str, overflowing))} overflows float64. Scale {name} down first."
        )


def _check_finite_hamiltonians(hamiltonians: torch.Tensor) -> None:
    """Raises ValueError for the rows whose (T, N, N) Hamiltonians are not finite.

    A feature that is finite but huge, such as 1e20, overflows the operators'
    element type once it is squared in its row's Hamiltonian.
    """
    overflowing = torch.nonzero(~torch.isfinite(hamiltonians).flatten(1).all(dim=1)).flatten()
    if overflowing.numel():
        raise ValueError(
            f"Input row(s) {', '.join(map(str, overflowing.tolist()))} hold values too large for the "
            f"model: their Hamiltonians overflow {hamiltonians.dtype}. Scale those values down first."
        )


class GroundStateLayer(torch.nn.Module):
    """Hamiltonian-model layer that maps feature rows to ground-state expectation values.

    A "GeneralInputHamiltonianModel": `get_input_operators` returns the K Hermitian
    input operators, one per feature, and `build_hamiltonian_from_model` builds each
    row's Hamiltonian from them. `forward` returns, for every row, the expectation
    values of the M Hermitian operators of `get_output_operators` in the lowest
    eigenvector of its Hamiltonian, plus a learnable bias: a (T, M) real tensor.
    The operators are complex matrices assembled from real parameters (diagonal,
    real and imaginary parts of the upper triangle), so they are Hermitian by
    construction. Their element type `dtype` defaults to `ctype()`; rows with
    missing values need it to be `ctype()` at the time of the call, since the
    Hamiltonian builder masks them in that type. Random initial values are drawn
    from `generator` (the global generator when None).
    """

    __model_type__ = "GeneralInputHamiltonianModel"
    input_operators = None
    central_operator = None

    def __init__(
        self,
        input_operator_count: int,
        output_count: int,
        dim: int,
        dtype: torch.dtype | None = None,
        device: str = "cpu",
        generator: torch.Generator | None = None,
    ) -> None:
        super().__init__()
        self._input_operator_count = input_operator_count
        self.register_buffer(
            "triu_indices", torch.triu_indices(dim, dim, offset=1, device=device), persistent=False
        )
        self._dtype = dtype or ctype()
        real = _real_dtype(self._dtype)
        pairs = self.triu_indices.shape[1]

        def draw(*shape: int, scale: float) -> torch.nn.Parameter:
            values = torch.randn(*shape, generator=generator, dtype=real) * scale
            return torch.nn.Parameter(values.to(device))

        k, m = input_operator_count, output_count
        self.input_diag = draw(k, dim, scale=1.0 / np.sqrt(k))
        self.input_triu_real = draw(k, pairs, scale=1.0 / np.sqrt(k))
        self.input_triu_imag = draw(k, pairs, scale=1.0 / np.sqrt(k))
        self.output_diag = draw(m, dim, scale=1.0)
        self.output_triu_real = draw(m, pairs, scale=1.0)
        self.output_triu_imag = draw(m, pairs, scale=1.0)
        self.bias = torch.nn.Parameter(torch.zeros(m, dtype=real, device=device))

    def _hermitian(self, diag: torch.Tensor, re: torch.Tensor, im: torch.Tensor) -> torch.Tensor:
        """Stack of Hermitian matrices: `diag` on the diagonals, re + i im above them."""
        count, dim = diag.shape
        upper = torch.zeros(count, dim, dim, dtype=self._dtype, device=diag.device)
        upper[:, self.triu_indices[0], self.triu_indices[1]] = torch.complex(re, im)
        return torch.diag_embed(diag).to(self._dtype) + upper + upper.mH

    def get_input_operators(self) -> torch.Tensor:
        """The (K, N, N) Hermitian input operators."""
        return self._hermitian(self.input_diag, self.input_triu_real, self.input_triu_imag)

    def get_output_operators(self) -> torch.Tensor:
        """The (M, N, N) Hermitian output operators."""
        return self._hermitian(self.output_diag, self.output_triu_real, self.output_triu_imag)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """Raises ValueError for the rows of `x` whose Hamiltonians are not finite, on
        which the eigensolver fails, naming them by their index in `x`."""
        hamiltonians = build_hamiltonian_from_model(self, x)
        _check_finite_hamiltonians(hamiltonians)
        _, vectors = torch.linalg.eigh(hamiltonians)
        ground = vectors[..., 0]
        outputs = self.get_output_operators()
        expectation = torch.einsum("ta,mab,tb->tm", ground.conj(), outputs, ground).real
        return expectation + self.bias


class _OrvexEstimator(BaseEstimator):
    """Shared fitting, prediction and persistence of the two estimators."""

    _losses: dict[str, Callable[[torch.Tensor, torch.Tensor], torch.Tensor]] = {}
    #: Standard deviation of the Gaussian noise added to the scaled training rows at
    #: every step (drawn from the estimator's own generator); 0 for none.
    _input_noise: float = 0.0

    #: Save hook used by `save`; assign one to an instance before calling `save`. A
    #: pickled or copied estimator does not carry it: set it again after unpickling.
    save_model_fn: SaveModelFn | None = None
    _is_fitted: bool = False

    def __init__(
        self,
        hilbert_space_dim: int = 8,
        epochs: int = 500,
        random_state: int | np.random.RandomState | None = None,
        lr: float = 0.01,
        loss: str = "",
        device: str = "cpu",
        batch_size: int | None = None,
    ) -> None:
        self.hilbert_space_dim = hilbert_space_dim
        self.epochs = epochs
        self.random_state = random_state
        self.lr = lr
        self.loss = loss
        self.device = device
        self.batch_size = batch_size

    def __sklearn_is_fitted__(self) -> bool:
        return bool(self._is_fitted)

    def __getstate__(self) -> dict[str, Any]:
        # A save hook is often a closure, which pickle cannot store, and it names a place
        # to write to rather than a part of the model.
        state = dict(super().__getstate__())
        state.pop("save_model_fn", None)
        return state

    def _more_tags(self) -> dict[str, Any]:
        return {"allow_nan": True}

    # -- subclass hooks -------------------------------------------------------------

    def _encode_targets(self, y: np.ndarray) -> np.ndarray:
        """Checks y, sets `_output_count` and what decoding needs; returns the training targets."""
        raise NotImplementedError

    def _target_tensor(self, y: np.ndarray) -> torch.Tensor:
        raise NotImplementedError

    def _decode_outputs(self, outputs: np.ndarray) -> np.ndarray:
        raise NotImplementedError

    def _target_parameters(self) -> dict[str, Any]:
        raise NotImplementedError

    def _restore_targets(self, model_parameters: dict) -> None:
        raise NotImplementedError

    # -- checks ---------------------------------------------------------------------

    def _check_parameters(self) -> None:
        def positive_int(name: str, minimum: int) -> None:
            value = getattr(self, name)
            if not isinstance(value, Integral) or isinstance(value, bool) or value < minimum:
                raise ValueError(f"{name} must be an integer >= {minimum}, got {value!r}")

        positive_int("hilbert_space_dim", 2)
        positive_int("epochs", 1)
        if not isinstance(self.lr, Real) or isinstance(self.lr, bool) or not self.lr > 0:
            raise ValueError(f"lr must be a positive number, got {self.lr!r}")
        if self.loss not in self._losses:
            raise ValueError(
                f"unknown loss {self.loss!r} for {type(self).__name__}; "
                f"supported: {', '.join(map(repr, self._losses))}"
            )
        size = self.batch_size
        if size is not None and (
            not isinstance(size, Integral) or isinstance(size, bool) or (size < 1 and size != -1)
        ):
            raise ValueError(
                f"batch_size must be None or -1 (one full batch) or a positive integer, got {size!r}"
            )
        torch.device(self.device)  # raises for a device that torch does not know

    # -- training and prediction ----------------------------------------------------

    def _check_default_dtype(self) -> None:
        # The weighting layer takes torch's default type, and the Hamiltonian builder
        # masks missing values in ctype(): both must match the operators' type.
        if ctype() != self._complex_dtype:
            raise RuntimeError(
                f"{type(self).__name__} was fitted with {self._complex_dtype} operators, but torch's "
                f"default dtype is now {torch.get_default_dtype()}; set it back to "
                f"{_real_dtype(self._complex_dtype)} to use this model"
            )

    def _build_layer(self, generator: torch.Generator | None) -> WeightedLayer:
        model = GroundStateLayer(
            self.n_features_in_,
            self._output_count,
            self.hilbert_space_dim,
            dtype=self._complex_dtype,
            device=self.device,
            generator=generator,
        )
        return WeightedLayer(model, device=self.device)

    def _rows(self, X: np.ndarray) -> torch.Tensor:
        with np.errstate(over="ignore"):  # the rows that overflow are refused by the model
            scaled = self.scaler_.transform(X)
        return torch.as_tensor(scaled, dtype=_real_dtype(self._complex_dtype), device=self.device)

    def fit(self, X: Any, y: Any) -> _OrvexEstimator:
        """Fits the scaler and trains the model with Adam; returns the estimator.

        X may hold NaN for missing values, but no row may be missing entirely.
        `batch_size` None or -1 trains on the whole set at every step, a positive
        value on shuffled mini-batches of that size. The same `random_state` gives
        the same model; the caller's random generators are left untouched. A fit that
        raises, or is interrupted, leaves the estimator as it was: the previous model
        whole, or unfitted.
        """
        # Fitting only ever binds new objects to the attributes, so the old ones,
        # put back, are the previous model as it was.
        attributes = dict(vars(self))
        try:
            return self._fit(X, y)
        except BaseException:
            vars(self).clear()
            vars(self).update(attributes)
            raise

    def _fit(self, X: Any, y: Any) -> _OrvexEstimator:
        self._check_parameters()
        X, y = self._validate_data(
            X, y, dtype=np.float64, force_all_finite="allow-nan", **self._target_checks
        )
        self._is_fitted = False
        targets = self._encode_targets(y)
        seed = check_random_state(self.random_state).randint(np.iinfo(np.int32).max)
        generator = torch.Generator().manual_seed(int(seed))

        self._complex_dtype = ctype()
        with np.errstate(over="ignore", invalid="ignore"):  # an overflow is reported below
            scaler = StandardScaler().fit(X)
        _check_standardisable("X", X, scaler.mean_, scaler.var_)
        self.scaler_ = scaler
        rows = self._rows(X)
        target_rows = self._target_tensor(targets)
        self.weighted_layer_ = self._build_layer(generator)
        loss_fn = self._losses[self.loss]
        optimizer = torch.optim.Adam(self.weighted_layer_.parameters(), lr=self.lr)

        count = rows.shape[0]
        size = count if self.batch_size in (None, -1) else min(self.batch_size, count)
        self.weighted_layer_.train()
        for _ in range(self.epochs):
            order = torch.randperm(count, generator=generator) if size < count else None
            for start in range(0, count, size):
                index = slice(start, start + size) if order is None else order[start : start + size]
                optimizer.zero_grad()
                batch = rows[index]
                if self._input_noise > 0:
                    noise = torch.randn(batch.shape, generator=generator, dtype=batch.dtype)
                    batch = batch + self._input_noise * noise.to(batch.device)
                loss = loss_fn(self.weighted_layer_(batch), target_rows[index])
                loss.backward()
                optimizer.step()
        self.weighted_layer_.eval()
        self._is_fitted = True
        return self

    def _outputs(self, X: Any) -> np.ndarray:
        check_is_fitted(self)
        self._check_default_dtype()
        X = self._validate_data(X, dtype=np.float64, force_all_finite="allow-nan", reset=False)
        # All rows in one batch, so that the rows that the layer refuses are named by their index in X.
        with torch.no_grad():
            return self.weighted_layer_(self._rows(X)).cpu().numpy()

    def predict(self, X: Any) -> np.ndarray:
        """Predicts targets (regressor) or class labels (classifier) for the rows of X."""
        return self._decode_outputs(self._outputs(X))

    # -- persistence ----------------------------------------------------------------

    def save(self) -> None:
        """Hands the fitted state to the hook in `save_model_fn`.

        The hook receives, by keyword, `scaler` (the fitted `StandardScaler`),
        `weighted_layer_state_dict` (CPU copies of the weighting layer's tensors,
        the Hamiltonian layer's under the prefix "hsm_layer.") and `model_parameters`
        (a plain dict: constructor parameters, fitted sizes, target encoding).
        Pickling or copying an estimator leaves the hook out: set it again on the copy.
        """
        check_is_fitted(self)
        if self.save_model_fn is None:
            raise RuntimeError(
                f"{type(self).__name__}.save needs a save hook: assign one to save_model_fn first"
            )
        state = {k: v.detach().cpu().clone() for k, v in self.weighted_layer_.state_dict().items()}
        model_parameters = {
            "estimator": type(self).__name__,
            "params": self.get_params(),
            "n_features_in": self.n_features_in_,
            "feature_names_in": getattr(self, "feature_names_in_", None),
            "output_count": self._output_count,
            "complex_dtype": str(self._complex_dtype).removeprefix("torch."),
            **self._target_parameters(),
        }
        self.save_model_fn(
            scaler=self.scaler_, weighted_layer_state_dict=state, model_parameters=model_parameters
        )

    @classmethod
    def load(cls, load_states_fn: LoadStatesFn) -> _OrvexEstimator:
        """Rebuilds a fitted estimator of this class from what `load_states_fn()` returns."""
        scaler, state, model_parameters = load_states_fn()
        if model_parameters.get("estimator") != cls.__name__:
            raise ValueError(
                f"the saved state belongs to {model_parameters.get('estimator')!r}, not {cls.__name__}"
            )
        estimator = cls(**model_parameters["params"])
        estimator.scaler_ = scaler
        estimator.n_features_in_ = model_parameters["n_features_in"]
        if model_parameters["feature_names_in"] is not None:
            estimator.feature_names_in_ = model_parameters["feature_names_in"]
        estimator._output_count = model_parameters["output_count"]
        estimator._complex_dtype = getattr(torch, model_parameters["complex_dtype"])
        estimator._check_default_dtype()
        estimator._restore_targets(model_parameters)
        # The saved state overwrites the layer's initial values: drawing them from a
        # generator of its own leaves torch's global one as the caller had it.
        estimator.weighted_layer_ = estimator._build_layer(torch.Generator())
        estimator.weighted_layer_.load_state_dict(state)
        estimator.weighted_layer_.eval()
        estimator._is_fitted = True
        return estimator


class OrvexRegressor(RegressorMixin, _OrvexEstimator):
    """Regressor on the ground states of learned Hamiltonians.

    Parameters
    ----------
    hilbert_space_dim : int, default 8
        Size N of the operators and Hamiltonians.
    epochs : int, default 500
        Passes over the training set.
    random_state : int, RandomState or None, default None
        Seed of the operators' initialisation and of the mini-batch order.
    lr : float, default 0.01
        Learning rate of Adam.
    loss : {"L1", "L2"}, default "L1"
        Training loss on the standardised targets.
    device : str, default "cpu"
        Torch device of the model.
    batch_size : int or None, default None
        None or -1: one full batch per epoch; a positive value: mini-batches of that size.

    The targets, one column or several, are standardised for training; `predict`
    returns them in their original scale and shape.
    """

    _losses = {"L1": F.l1_loss, "L2": F.mse_loss}
    _target_checks = {"multi_output": True, "y_numeric": True}

    def __init__(
        self,
        hilbert_space_dim: int = 8,
        epochs: int = 500,
        random_state: int | np.random.RandomState | None = None,
        lr: float = 0.01,
        loss: str = "L1",
        device: str = "cpu",
        batch_size: int | None = None,
    ) -> None:
        super().__init__(hilbert_space_dim, epochs, random_state, lr, loss, device, batch_size)

    def _more_tags(self) -> dict[str, Any]:
        return {"allow_nan": True, "multioutput": True}

    def _encode_targets(self, y: np.ndarray) -> np.ndarray:
        # check_X_y's y_numeric converts only arrays of objects to numbers; arrays of
        # strings get the same conversion here, and its error for a string that is not one.
        y = y.astype(np.float64)
        self._single_target = y.ndim == 1
        y = y.reshape(len(y), -1)
        with np.errstate(over="ignore", invalid="ignore"):  # an overflow is reported below
            mean, scale = y.mean(axis=0), y.std(axis=0)
        _check_standardisable("y", y, mean, scale)
        self._target_mean = mean
        self._target_scale = np.where(scale > 0, scale, 1.0)
        self._output_count = y.shape[1]
        return (y - self._target_mean) / self._target_scale

    def _target_tensor(self, y: np.ndarray) -> torch.Tensor:
        return torch.as_tensor(y, dtype=_real_dtype(self._complex_dtype), device=self.device)

    def _decode_outputs(self, outputs: np.ndarray) -> np.ndarray:
        y = outputs.astype(np.float64) * self._target_scale + self._target_mean
        return y[:, 0] if self._single_target else y

    def _target_parameters(self) -> dict[str, Any]:
        return {
            "single_target": self._single_target,
            "target_mean": self._target_mean,
            "target_scale": self._target_scale,
        }

    def _restore_targets(self, model_parameters: dict) -> None:
        self._single_target = model_parameters["single_target"]
        self._target_mean = model_parameters["target_mean"]
        self._target_scale = model_parameters["target_scale"]


class OrvexClassifier(ClassifierMixin, _OrvexEstimator):
    """Classifier on the ground states of learned Hamiltonians.

    Takes the same parameters as `OrvexRegressor`, except that `loss` is
    "cross_entropy" (the default) on one logit per class. `classes_` holds the
    sorted labels of the training set, and `predict` returns labels of that type.
    Training adds Gaussian noise (standard deviation 0.6) to the standardised
    rows at every step, which keeps the learned boundary smooth.
    """

    _losses = {"cross_entropy": F.cross_entropy}
    _target_checks = {"multi_output": False}
    # Cross-entropy keeps sharpening the decision boundary around the training rows
    # once they are separated; jittering the scaled rows keeps it smooth.
    _input_noise = 0.6

    def __init__(
        self,
        hilbert_space_dim: int = 8,
        epochs: int = 500,
        random_state: int | np.random.RandomState | None = None,
        lr: float = 0.01,
        loss: str = "cross_entropy",
        device: str = "cpu",
        batch_size: int | None = None,
    ) -> None:
        super().__init__(hilbert_space_dim, epochs, random_state, lr, loss, device, batch_size)

    def _encode_targets(self, y: np.ndarray) -> np.ndarray:
        check_classification_targets(y)
        self.classes_, labels = np.unique(y, return_inverse=True)
        if len(self.classes_) < 2:
            raise ValueError(
                f"{type(self).__name__} needs at least two classes, got {len(self.classes_)} class(es)"
            )
        self._output_count = len(self.classes_)
        return labels

    def _target_tensor(self, y: np.ndarray) -> torch.Tensor:
        return torch.as_tensor(y, dtype=torch.long, device=self.device)

    def _decode_outputs(self, outputs: np.ndarray) -> np.ndarray:
        return self.classes_[np.argmax(outputs, axis=1)]

    def predict_proba(self, X: Any) -> np.ndarray:
        """Class probabilities (softmax of the logits), columns in the order of `classes_`."""
        logits = torch.from_numpy(self._outputs(X)).double()
        return torch.softmax(logits, dim=1).numpy()

    def _target_parameters(self) -> dict[str, Any]:
        return {"classes": self.classes_}

    def _restore_targets(self, model_parameters: dict) -> None:
        self.classes_ = model_parameters["classes"]
