"""Times saving and loading a fitted iris regressor through the pickle hooks.

Each save writes the three files into one state directory, as `OrvexRegressor.save`
does; each load reads them back through `OrvexRegressor.load`. The timings include
the syncs that make a save durable, so they depend on the file system of the
directory (a temporary directory by default).

    .venv/bin/python benchmarks/bench_save.py [--repeat N] [--directory DIR]
"""

import argparse
import statistics
import tempfile
import time
from pathlib import Path

from sklearn.datasets import load_iris
from sklearn.model_selection import train_test_split

from tesmer.integrations.sklearn.hooks import load_states_pickle, save_states_pickle
from tesmer.integrations.sklearn.orvexsklearn import OrvexRegressor


def timings(action, repeat):
    seconds = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        seconds.append(time.perf_counter() - start)
    return seconds


def shown(name, seconds):
    quartiles = statistics.quantiles(seconds, n=4)
    print(f"{name}: median {statistics.median(seconds) * 1e3:.2f} ms "
          f"(quartiles {quartiles[0] * 1e3:.2f} to {quartiles[2] * 1e3:.2f} ms, {len(seconds)} runs)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=300)
    parser.add_argument("--directory", type=Path, default=None,
                        help="where to make the state directory (default: a temporary directory)")
    args = parser.parse_args()

    X, y = load_iris(return_X_y=True)
    X_train, _, y_train, _ = train_test_split(X, y, test_size=0.2, random_state=42)
    model = OrvexRegressor(hilbert_space_dim=8, epochs=10, random_state=1, batch_size=128)
    model.fit(X_train, y_train)

    with tempfile.TemporaryDirectory(dir=args.directory) as directory:
        state = Path(directory) / "state"
        model.save_model_fn = save_states_pickle(path=state)
        model.save()  # the directory exists from here on, as for every later save
        shown("save", timings(model.save, args.repeat))
        load_hook = load_states_pickle(path=state)
        shown("load", timings(lambda: OrvexRegressor.load(load_states_fn=load_hook), args.repeat))


if __name__ == "__main__":
    main()
