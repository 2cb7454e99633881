"""Saves through the pickle hooks while processes are killed or race each other, and
counts what the loads find: one whole save, a mix of two, or an error.

Every save writes three objects that all carry the same label (who saved, and which
of its saves it was), so a load is whole exactly when its three labels agree.

    python tests/save_under_fire.py kill --trials 300 DIRECTORY
    python tests/save_under_fire.py race --seconds 3 DIRECTORY

`kill` forks a process that saves two alternating states in a loop and kills it with
SIGKILL at a random moment once it is saving, then loads; after the last trial it
saves once more and counts the files left beside the three. `race` runs two saving
processes while this one loads in a loop. Both print their counts as JSON.
"""

import argparse
import json
import os
import random
import signal
import sys
import time
import types
from pathlib import Path

# The hooks take nothing but annotations from these two modules: stand-ins keep this
# process small, so that it forks quickly.
for name, attributes in [("tesmer.integrations.sklearn.orvexsklearn", ["LoadStatesFn", "SaveModelFn"]),
                         ("sklearn.discriminant_analysis", ["StandardScaler"])]:
    sys.modules[name] = types.ModuleType(name)
    for attribute in attributes:
        setattr(sys.modules[name], attribute, type(attribute, (), {}))

from tesmer.integrations.sklearn.hooks import load_states_pickle, save_states_pickle  # noqa: E402

FILES = ["scaler.pkl", "weighted_layer.pkl", "model_parameters.pkl"]
PADDING = b"p" * 20_000  # large enough that writing a file takes a while


def state(saver, number):
    label = (saver, number)
    return {"scaler": {"label": label, "padding": PADDING},
            "weighted_layer_state_dict": {"label": label, "padding": PADDING},
            "model_parameters": {"label": label}}


def labels(loaded):
    return {part["label"] for part in loaded}


def keep_saving(directory, saver, ready, until=None):
    """The body of a saving process: saves new states until `until` (or forever), and
    writes one byte to the descriptor `ready` once the first save has begun."""
    hook = save_states_pickle(directory)
    os.write(ready, b".")
    number = 0
    while until is None or time.monotonic() < until:
        number += 1
        hook(**state(saver, number))


def fork_saver(directory, saver, until=None):
    """Starts a saving process and returns its pid once it is saving."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(read_end)
            keep_saving(directory, saver, write_end, until)
        except BaseException:
            status = 1
        os._exit(status)
    os.close(write_end)
    os.read(read_end, 1)
    os.close(read_end)
    return pid


def load_and_count(directory, counts, seen=None):
    try:
        found = labels(load_states_pickle(directory)())
    except Exception as error:
        counts["failed loads"] += 1
        counts.setdefault("errors", []).append(f"{type(error).__name__}: {error}")
        return
    counts["mixed loads" if len(found) > 1 else "whole loads"] += 1
    if seen is not None:
        seen.update(found)


def others_than_the_files(directory):
    return sorted(name for name in os.listdir(directory) if name not in FILES)


def kill(directory, trials, seed):
    rng = random.Random(seed)
    save_states_pickle(directory)(**state("first", 0))
    counts = {"trials": trials, "whole loads": 0, "mixed loads": 0, "failed loads": 0}
    for trial in range(trials):
        pid = fork_saver(directory, "AB"[trial % 2])
        time.sleep(rng.uniform(0, 0.02))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        load_and_count(directory, counts)
    counts["left before the next save"] = len(others_than_the_files(directory))
    save_states_pickle(directory)(**state("last", 0))
    counts["left after the next save"] = others_than_the_files(directory)
    counts["last load"] = sorted(labels(load_states_pickle(directory)()))
    return counts


def race(directory, seconds):
    save_states_pickle(directory)(**state("first", 0))
    until = time.monotonic() + seconds
    savers = [fork_saver(directory, saver, until) for saver in "AB"]
    counts = {"whole loads": 0, "mixed loads": 0, "failed loads": 0}
    seen = set()
    while time.monotonic() < until:
        load_and_count(directory, counts, seen)
    counts["saves seen"] = len(seen)
    counts["saver exit statuses"] = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in savers]
    counts["last load labels"] = len(labels(load_states_pickle(directory)()))
    counts["left"] = others_than_the_files(directory)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["kill", "race"])
    parser.add_argument("directory", type=Path)
    parser.add_argument("--trials", type=int, default=300)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    counts = kill(args.directory, args.trials, args.seed) if args.mode == "kill" else race(args.directory, args.seconds)
    json.dump(counts, sys.stdout)


if __name__ == "__main__":
    main()
