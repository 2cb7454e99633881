"""Times the estimators' six 500-epoch training runs and prints their scores.

The runs are those of the acceptance checks: the regressor on the iris split and
the classifier on the breast-cancer split, each with batch_size None, 128 and -1.

    .venv/bin/python benchmarks/bench_estimators.py [--epochs N] [--random-state S]
"""

import argparse
import time

import torch
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import train_test_split

from tesmer.integrations.sklearn.orvexsklearn import OrvexClassifier, OrvexRegressor

RUNS = [
    ("regressor", load_iris, OrvexRegressor, "L1", r2_score, "R2"),
    ("classifier", load_breast_cancer, OrvexClassifier, "cross_entropy", accuracy_score, "accuracy"),
]
BATCH_SIZES = [None, 128, -1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=500)
    parser.add_argument("--random-state", type=int, default=1)
    args = parser.parse_args()

    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, epochs {args.epochs}")
    total = 0.0
    lowest = 1.0
    for name, loader, cls, loss, metric, metric_name in RUNS:
        dataset = loader()
        X_train, X_test, Y_train, Y_test = train_test_split(
            dataset.data, dataset.target, test_size=0.2, random_state=42
        )
        for batch_size in BATCH_SIZES:
            estimator = cls(
                hilbert_space_dim=8,
                epochs=args.epochs,
                random_state=args.random_state,
                lr=0.01,
                loss=loss,
                device="cpu",
                batch_size=batch_size,
            )
            start = time.perf_counter()
            estimator.fit(X_train, Y_train)
            elapsed = time.perf_counter() - start
            score = metric(y_pred=estimator.predict(X_test), y_true=Y_test)
            total += elapsed
            lowest = min(lowest, score)
            print(
                f"{name:10s} batch_size={str(batch_size):>4s}  fit {elapsed:6.2f} s  "
                f"{metric_name} {score:.4f}",
                flush=True,
            )
    print(f"total fit time {total:.2f} s, lowest score {lowest:.4f}")


if __name__ == "__main__":
    main()
