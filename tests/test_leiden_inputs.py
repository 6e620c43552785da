"""leiden and leiden_multiresolution on graphs they cannot cluster: a table of malformed graphs with
their errors, a seeded fuzz round of mutated graphs against a plain checker, and outputs shared by
concurrent calls. Such inputs used to crash the interpreter or hang it, so they run in a child
process with a timeout: a regression fails a test instead of ending or stalling the whole run.
The file is also the child's script (`python test_leiden_inputs.py table|fuzz|race ...`)."""

import importlib
import json
import os
import subprocess
import sys
import threading
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

from conftest import RUNNABLE, SANITIZED
from test_leiden import TRIANGLES_AND_PAIR, graph

U32 = np.uint32
TIMEOUT = 600 if SANITIZED else 120

NOT_SYMMETRIC = ("the graph is not symmetric: some edge is stored in one direction only, or with a different "
                 "weight in each")
ALONE = "every cell ended up in a cluster by itself"


def call(module, function, data, indices, indptr, resolution=1.0):
    """One clustering call with no neighbour matrix; returns its labels."""
    num_cells = len(indptr) - 1 if len(indptr) else 0
    if function == "leiden":
        labels = np.full(num_cells, 7, U32)
        module.leiden(data, indices, indptr, None, labels, resolution, 1, 0, False)
        return labels
    labels = np.full((2, num_cells), 7, U32)
    module.leiden_multiresolution(data, indices, indptr, None, labels, np.zeros(2, U32),
                                  np.array([resolution, resolution / 2], np.float32), 1, 0, 2)
    return labels


# ---- the table ----
# Rows of the base graph (8 cells, 16 entries): 0:[1 2] 1:[0 2] 2:[0 1 3] 3:[2 4 5] 4:[3 5] 5:[3 4] 6:[7] 7:[6];
# indptr [0 2 4 7 10 12 14 15 16].

def base():
    return graph(8, TRIANGLES_AND_PAIR)


def changed(**changes):
    def build():
        data, indices, indptr = base()
        for name, (position, value) in changes.items():
            array = {"data": data, "indices": indices, "indptr": indptr}[name]
            array[position] = value
        return data, indices, indptr
    return build


def wide_index():
    data, indices, indptr = base()
    indices, indptr = indices.astype(np.int64), indptr.astype(np.int64)
    indices[3] = 2**32 + 1  # would wrap to cell 1 if narrowed to a node number
    return data, indices, indptr


def without_last_entry():
    data, indices, indptr = base()
    indptr[-1] -= 1
    return data[:-1], indices[:-1], indptr


BAD_GRAPHS = {
    "index equal to the cell count": (changed(indices=(3, 8)), "indices[3] is 8, outside the graph's 8 cells"),
    "negative index": (changed(indices=(3, -1)), "indices[3] is -1, outside the graph's 8 cells"),
    "64-bit index past 2**32": (wide_index, "indices[3] is 4294967297, outside the graph's 8 cells"),
    "indptr not starting at 0": (changed(indptr=(0, 1)), "indptr[0] is 1; row starts must begin at 0"),
    "decreasing indptr": (changed(indptr=(3, 1)), "indptr decreases at row 2 (1 after 4)"),
    "indptr ending before the entries": (changed(indptr=(8, 15)),
                                         "indptr[-1] is 15, but indices and data hold 16 entries"),
    "indptr ending past the entries": (changed(indptr=(8, 4000)),
                                       "indptr[-1] is 4000, but indices and data hold 16 entries"),
    "data shorter than indices": (lambda: (base()[0][:-1], *base()[1:]),
                                  "data has 15 entries and indices 16; every stored edge needs both"),
    "NaN weight": (changed(data=(5, np.nan)), "data[5] is nan; edge weights must be finite"),
    "infinite weight": (changed(data=(5, np.inf)), "data[5] is inf; edge weights must be finite"),
    "negative infinite weight": (changed(data=(5, -np.inf)), "data[5] is -inf; edge weights must be finite"),
    "mixed-sign weights": (lambda: graph(4, [(0, 1, 1), (1, 2, -0.5), (2, 3, 1), (0, 3, 1)]),
                           "data[3] is -0.5; modularity needs non-negative edge weights"),
    "self-loop": (lambda: graph(8, TRIANGLES_AND_PAIR + [(2, 2, 1)]),
                  "indices[6] links cell 2 to itself; the graph must have no self-loops"),
    "edge stored in one direction": (without_last_entry, NOT_SYMMETRIC),
    "different weights in the two directions": (changed(data=(0, 0.5)), NOT_SYMMETRIC),
}
FUNCTIONS = ["leiden", "leiden_multiresolution"]


def table_outcomes(level):
    """Child: one JSON line [case, function, outcome] per call, written as soon as it returns."""
    module = importlib.import_module(f"quorix.{level}.leiden")
    for name, (build, _) in BAD_GRAPHS.items():
        for function in FUNCTIONS:
            try:
                call(module, function, *build())
                outcome = "no error"
            except Exception as error:  # noqa: BLE001 - the outcome is compared, whatever it is
                outcome = f"{type(error).__name__}: {error}"
            print(json.dumps([name, function, outcome]), flush=True)


def run_child(*arguments):
    """The child's (status, stdout lines, stderr); a child past its time counts as killed."""
    try:
        child = subprocess.run([sys.executable, __file__, *arguments], capture_output=True, text=True,
                               timeout=TIMEOUT, cwd=Path(__file__).parent)
        return child.returncode, child.stdout.splitlines(), child.stderr
    except subprocess.TimeoutExpired as expired:
        output = expired.stdout.decode() if isinstance(expired.stdout, bytes) else (expired.stdout or "")
        return f"killed after {TIMEOUT} s", output.splitlines(), str(expired.stderr)


@pytest.fixture(scope="module")
def table_results():
    results = {}
    for level in RUNNABLE:
        status, lines, stderr = run_child("table", level)
        outcomes = {tuple(entry[:2]): entry[2] for entry in map(json.loads, lines)}
        results[level] = (status, outcomes, stderr[-3000:])
    return results


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("case", BAD_GRAPHS)
def test_malformed_graph_is_refused_before_any_work(level, table_results, case, function):
    status, outcomes, stderr = table_results[level]
    assert (case, function) in outcomes, f"the child ended before this case (status {status}): {stderr}"
    assert outcomes[case, function] == "ValueError: " + BAD_GRAPHS[case][1]


# ---- the fuzz round ----

def plain_check(data, indices, indptr):
    """The message for the first defect of a graph, found the slow and obvious way; None if valid."""
    num_cells = len(indptr) - 1
    if len(data) != len(indices):
        return f"data has {len(data)} entries and indices {len(indices)}; every stored edge needs both"
    if indptr[0] != 0:
        return f"indptr[0] is {indptr[0]}; row starts must begin at 0"
    for v in range(num_cells):
        if indptr[v + 1] < indptr[v]:
            return f"indptr decreases at row {v} ({indptr[v + 1]} after {indptr[v]})"
    if indptr[-1] != len(indices):
        return f"indptr[-1] is {indptr[-1]}, but indices and data hold {len(indices)} entries"
    entries = Counter()
    for v in range(num_cells):
        for j in range(indptr[v], indptr[v + 1]):
            u, w = int(indices[j]), float(data[j])
            if not 0 <= u < num_cells:
                return f"indices[{j}] is {u}, outside the graph's {num_cells} cells"
            if u == v:
                return f"indices[{j}] links cell {v} to itself; the graph must have no self-loops"
            if not np.isfinite(w):
                return f"data[{j}] is {w!r}; edge weights must be finite"
            if w < 0:
                return f"data[{j}] is {w!r}; modularity needs non-negative edge weights"
            entries[v, u, w + 0.0] += 1  # -0.0 and 0.0 are one weight
    if any(entries[u, v, w] != count for (v, u, w), count in entries.items()):
        return NOT_SYMMETRIC
    return None


WEIGHTS = [np.nan, np.inf, -np.inf, -1.0, -0.0, 0.0, 1e-45, 3e38, 0.5, 2.0]


def random_graph(rng):
    """A random symmetric graph, or (one case in eight) random entries with no symmetry at all,
    the kind on which local moving used to cycle for ever."""
    num_cells = int(rng.integers(3, 40))
    if rng.random() < 0.125:
        degrees = rng.integers(0, 6, num_cells)
        indptr = np.r_[0, np.cumsum(degrees)]
        indices = np.concatenate([rng.choice(np.delete(np.arange(num_cells), v), d) for v, d in enumerate(degrees)])
        return rng.random(len(indices)).astype(np.float32), indices, indptr
    weights = np.triu(rng.random((num_cells, num_cells)) < rng.uniform(0.05, 0.5), 1)
    weights = weights * rng.choice([1.0, 0.25, 1e-30, 3e38], size=weights.shape) * rng.random(weights.shape)
    weights += weights.T
    rows, cols = np.nonzero(weights)
    indptr = np.r_[0, np.cumsum(np.bincount(rows, minlength=num_cells))]
    return weights[rows, cols].astype(np.float32), cols, indptr


def mutate(rng, data, indices, indptr):
    data, indices, indptr = data.copy(), indices.astype(np.int64), indptr.astype(np.int64)
    what = rng.integers(0, 6)
    if what == 0 and len(indices):
        indices[rng.integers(len(indices))] = rng.integers(-3, len(indptr) + 2)
    elif what == 1 and len(data):
        data[rng.integers(len(data))] = rng.choice(WEIGHTS)
    elif what == 2:
        indptr[rng.integers(len(indptr))] += rng.integers(-3, 4)
    elif what == 3 and len(data):
        j = rng.integers(len(data))
        data, indices = np.delete(data, j), np.delete(indices, j)
        indptr[np.searchsorted(indptr, j, side="right"):] -= 1
    elif what == 4:
        data, indices = (data[:-1], indices) if rng.random() < 0.5 else (data, indices[:-1])
    return data, indices, indptr


def fuzz_round(level, seed, num_cases):
    """Child: clusters num_cases mutated graphs; prints each disagreement with the plain checker,
    then the number of cases. Exits 1 on any disagreement."""
    module = importlib.import_module(f"quorix.{level}.leiden")
    rng = np.random.default_rng(seed)
    disagreements = 0
    for case in range(num_cases):
        data, indices, indptr = random_graph(rng)
        for _ in range(rng.integers(0, 3)):
            data, indices, indptr = mutate(rng, data, indices, indptr)
        index_dtype = rng.choice([np.int32, np.int64])
        indices, indptr = indices.astype(index_dtype), indptr.astype(index_dtype)
        function = FUNCTIONS[case % 2]
        resolution = float(rng.choice([0.1, 1.0, 3.0]))
        expected = plain_check(data, indices, indptr)
        try:
            labels = call(module, function, data, indices, indptr, resolution)
            outcome = None if labels.max() < len(indptr) - 1 else f"label {labels.max()} out of range"
        except ValueError as error:
            outcome = str(error)
            if expected is None and outcome.startswith(ALONE):
                outcome = None
        if outcome != expected:
            disagreements += 1
            print(f"case {case} ({function}): expected {expected!r}, got {outcome!r}", flush=True)
    print(f"{num_cases} cases")
    sys.exit(1 if disagreements else 0)


@pytest.mark.parametrize("seed", [1, 2])
def test_fuzzed_graphs_are_refused_or_clustered(level, seed):
    num_cases = 100 if SANITIZED else 300
    status, lines, stderr = run_child("fuzz", level, str(seed), str(num_cases))
    assert status == 0, "\n".join(lines[-20:]) + stderr[-3000:]
    assert lines[-1] == f"{num_cases} cases"


# ---- outputs shared by concurrent calls ----

def race(level):
    """Child: four threads run leiden_multiresolution into the same output arrays at once."""
    from test_leiden_reference import knn_graph
    module = importlib.import_module(f"quorix.{level}.leiden")
    data, indices, indptr, neighbors = knn_graph(600, 8, 6, np.random.default_rng(4))
    num_cells = len(indptr) - 1
    resolutions = np.array([0.3, 1.0, 2.0, 0.6], np.float32)
    labels = np.zeros((len(resolutions), num_cells), U32)
    counts = np.zeros(len(resolutions), U32)

    def runs():
        for _ in range(2):
            module.leiden_multiresolution(data, indices, indptr, neighbors, labels, counts, resolutions, 1, 0, 2)

    threads = [threading.Thread(target=runs) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(int(labels.max()), num_cells)


def test_concurrent_calls_sharing_outputs_stay_in_their_buffers(level):
    # Racing on outputs is the caller's bug: the labels may be any mix, but the child must live.
    status, lines, stderr = run_child("race", level)
    assert status == 0, stderr[-3000:]
    largest, num_cells = map(int, lines[-1].split())
    assert largest < num_cells


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).parent))
    mode, level, *rest = sys.argv[1:]
    {"table": table_outcomes, "fuzz": fuzz_round, "race": race}[mode](level, *map(int, rest))
    sys.stdout.flush()
    os._exit(0)
