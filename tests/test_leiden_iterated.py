"""leiden_iterated and leiden_multiresolution_iterated: one iteration is leiden's run bit for bit;
more iterations never lose quality and end in a partition that another run leaves as it is; the
starting partition, caps, progress lines, errors, Ctrl-C and team sizes."""

import contextlib
import importlib
import io
import re
import signal
import sys

import numpy as np
import pytest

import interrupts
from conftest import RUNNABLE, SANITIZED
from test_leiden import TRIANGLES_AND_PAIR, graph, ring_lattice
from test_leiden_reference import knn_graph

U32 = np.uint32


@pytest.fixture
def module(level):
    return importlib.import_module(f"quorix.{level}.leiden")


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def modularity(data, indices, indptr, labels, resolution):
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    labels = labels.astype(np.int64)
    two_m = data.sum(dtype=np.float64)
    inside = labels[rows] == labels[indices]
    totals = np.bincount(labels[rows], weights=data)
    return float(data[inside].sum(dtype=np.float64) / two_m - resolution * ((totals / two_m) ** 2).sum())


def iterated(module, data, indices, indptr, neighbors=None, initial=None, resolution=1.0, min_cluster_size=1,
             seed=0, iterations=0, verbose=False):
    labels = np.full(len(indptr) - 1, 99, U32)
    result = module.leiden_iterated(data, indices, indptr, neighbors, initial, labels, resolution, min_cluster_size,
                                    seed, iterations, verbose)
    return labels, result


@pytest.fixture(scope="module")
def knn():
    return knn_graph(1000, 8, 8, np.random.default_rng(3), shuffle_rows=True)


# ---- one iteration is leiden's run ----

@pytest.mark.parametrize("case", range(4 if SANITIZED else 12))
def test_one_iteration_from_singletons_is_leidens_run(module, case):
    rng = np.random.default_rng(2000 + case)
    num_cells = int(rng.integers(8, 400))
    data, indices, indptr, neighbors = knn_graph(num_cells, int(rng.integers(2, 9)), int(rng.integers(1, 9)), rng,
                                                 shuffle_rows=bool(case % 2))
    resolution = float(rng.choice([0.05, 0.5, 1.0, 1.5, 4.0, 30.0]))
    min_cluster_size = int(rng.choice([1, 3, 12]))
    seed = int(rng.integers(0, 2**64, dtype=np.uint64))

    def outcome(call):
        labels = np.full(num_cells, 99, U32)
        try:
            return call(labels), labels.tolist()
        except ValueError as error:
            return str(error), labels.tolist()

    for index_dtype in (np.int32, np.int64):
        graph_arrays = (data, indices.astype(index_dtype), indptr.astype(index_dtype), neighbors)
        single = outcome(lambda labels: module.leiden(*graph_arrays, labels, resolution, min_cluster_size, seed,
                                                      False))
        one_iteration = outcome(lambda labels: module.leiden_iterated(
            *graph_arrays, None, labels, resolution, min_cluster_size, seed, 1, False))
        assert one_iteration == single


def test_one_iteration_per_resolution_is_leiden_multiresolution(module, knn):
    data, indices, indptr, neighbors = knn
    resolutions = np.array([0.25, 1.0, 2.0, 0.5], np.float32)
    shape = (len(resolutions), len(indptr) - 1)
    expected, expected_counts = np.zeros(shape, U32), np.zeros(len(resolutions), U32)
    flags = module.leiden_multiresolution(data, indices, indptr, neighbors, expected, expected_counts, resolutions,
                                          5, 7, 2)
    labels, counts = np.zeros(shape, U32), np.zeros(len(resolutions), U32)
    assert module.leiden_multiresolution_iterated(data, indices, indptr, neighbors, None, labels, counts,
                                                  resolutions, 5, 7, 1, 2) == flags
    np.testing.assert_array_equal(labels, expected)
    np.testing.assert_array_equal(counts, expected_counts)


# ---- more iterations ----

def test_iterations_never_lose_quality_and_end_where_another_run_stays(module, knn):
    data, indices, indptr, neighbors = knn
    single, until_stable = [], []
    for seed in range(4):
        history = [iterated(module, data, indices, indptr, seed=seed, iterations=k)[0] for k in range(1, 9)]
        quality = [modularity(data, indices, indptr, labels, 1.0) for labels in history]
        assert all(later >= earlier - 1e-12 for earlier, later in zip(quality, quality[1:]))
        # The first iteration that changes nothing is where iterations=0 stops.
        stable = next(k for k in range(len(history) - 1) if np.array_equal(history[k], history[k + 1]))
        labels, (count, _, _) = iterated(module, data, indices, indptr, seed=seed)
        np.testing.assert_array_equal(labels, history[stable])
        assert count == labels.max() + 1
        # A settled partition is a fixed point, whatever the seed of the next call.
        again, _ = iterated(module, data, indices, indptr, initial=labels, seed=seed + 100)
        np.testing.assert_array_equal(again, labels)
        single.append(quality[0])
        until_stable.append(modularity(data, indices, indptr, labels, 1.0))
    # Single passes differ by seed; iterated ones end within a hair of each other, above them all.
    assert min(until_stable) >= max(single)
    assert max(until_stable) - min(until_stable) < 0.25 * (max(single) - min(single))


@pytest.mark.parametrize("initial, resolution, expected", [
    # Cell 2 starts with the other triangle; it moves back. Labels follow the identifiers' order.
    ([5, 5, 1, 1, 1, 1, 6, 6], 1.0, [1, 1, 1, 0, 0, 0, 2, 2]),
    # No node move splits one community; cuts along its leading eigenvector do, each part cut
    # again while a cut gains. The part with the first cell keeps the identifier, the other takes
    # the lowest free one.
    ([0] * 8, 1.0, [0, 0, 0, 1, 1, 1, 2, 2]),
    # The triangles, joined by 0.1, gain apart at resolution 0.05 (the second one cut off as 0) and
    # together at 0.01, where the split is undone and the starting identifiers stay.
    ([3] * 6 + [1] * 2, 0.05, [2, 2, 2, 0, 0, 0, 1, 1]),
    ([3] * 6 + [1] * 2, 0.01, [1] * 6 + [0] * 2),
])
def test_starting_partition_is_improved_and_split_where_parts_gain(module, initial, resolution, expected):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    for iterations in (0, 1, 3):
        labels, result = iterated(module, data, indices, indptr, initial=np.array(initial, U32),
                                  resolution=resolution, iterations=iterations)
        assert (labels.tolist(), result) == (expected, (max(expected) + 1, False, False))


def test_a_ring_given_whole_is_cut_into_arcs_alike_for_every_seed(module):
    # Moving any single cell out of the ring loses, so only cuts can divide it; they follow the
    # ring's leading eigenvector from a fixed start, so no seed changes where they fall.
    data, indices, indptr = ring_lattice(120, 3)
    whole = np.zeros(120, U32)
    results = [iterated(module, data, indices, indptr, initial=whole, seed=seed) for seed in range(4)]
    results.append(iterated(module, data, indices.astype(np.int64), indptr.astype(np.int64), initial=whole))
    labels, (count, _, _) = results[0]
    for other, _ in results[1:]:
        np.testing.assert_array_equal(other, labels)
    assert count > 2
    assert modularity(data, indices, indptr, labels, 1.0) > modularity(data, indices, indptr, whole, 1.0) + 0.5
    # Each part is one arc: the labels change count times around the ring.
    assert np.count_nonzero(labels != np.roll(labels, 1)) == count


@pytest.mark.parametrize("weight", [3e38, 1e-45])
def test_weights_at_the_ends_of_the_float_range_leave_a_valid_partition(module, weight):
    # Near the top the sums overflow, and the eigenvector is not finite: no cut is made.
    data, indices, indptr = ring_lattice(120, 3)
    data[:] = weight
    labels, (count, _, _) = iterated(module, data, indices, indptr, initial=np.zeros(120, U32))
    assert count == labels.max() + 1 and set(labels.tolist()) == set(range(count))


def test_starting_singletons_that_nothing_improves_fail(module):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    # A starting partition of singletons that nothing improves is every cell alone.
    with raises(ValueError, "every cell ended up in a cluster by itself; consider decreasing resolution"):
        iterated(module, data, indices, indptr, initial=np.arange(8, dtype=U32), resolution=40.0)


def test_small_clusters_are_folded_as_in_leiden(module):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    neighbors = np.full((8, 2), 1000, U32)
    neighbors[6], neighbors[7] = [7, 2], [6, 4]
    labels, result = iterated(module, data, indices, indptr, neighbors, min_cluster_size=3)
    assert (labels.tolist(), result) == ([0, 0, 0, 1, 1, 1, 0, 0], (2, False, False))
    neighbors[6] = [6, 2]
    assert iterated(module, data, indices, indptr, neighbors, min_cluster_size=3)[1] == (2, False, True)
    neighbors[6] = [1000, 2]
    assert iterated(module, data, indices, indptr, neighbors, min_cluster_size=3)[1] == (2, True, False)


def test_progress_lines_name_each_iteration(module, knn):
    data, indices, indptr, neighbors = knn
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        iterated(module, data, indices, indptr, seed=1, iterations=3, verbose=True)
    lines = output.getvalue().splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("Iteration ")]
    assert [lines[i] for i in starts] == ["Iteration 2, from the previous partition",
                                          "Iteration 3, from the previous partition"]
    for i in starts:
        assert lines[i + 1] == f"Leiden iteration 0, move phase: {len(indptr) - 1:,} nodes"
    # Runs after the first go on until every community is one node: they end on a move phase.
    assert all(re.fullmatch(r"Leiden iteration \d+, (move phase: [0-9,]+ nodes|refinement|aggregation)", line)
               for i, line in enumerate(lines) if i not in starts)

    single, one_iteration = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(single):
        module.leiden(data, indices, indptr, neighbors, np.zeros(len(indptr) - 1, U32), 1.0, 1, 1, True)
    with contextlib.redirect_stdout(one_iteration):
        iterated(module, data, indices, indptr, seed=1, iterations=1, verbose=True)
    assert one_iteration.getvalue() == single.getvalue()


# ---- many resolutions ----

@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_rows_equal_single_calls_for_every_team_size(module, knn, index_dtype):
    data, indices, indptr, neighbors = knn
    indices, indptr = indices.astype(index_dtype), indptr.astype(index_dtype)
    resolutions = np.array([0.25, 1.0, 2.0, 1.0, 0.5], np.float32)
    initial = np.arange(len(indptr) - 1, dtype=U32) // 3  # triples, a partition the runs can improve
    expected = [iterated(module, data, indices, indptr, neighbors, initial, float(r), 4, 9, 0) for r in resolutions]
    for num_threads in (1, 2, 0, 9):
        labels = np.full((len(resolutions), len(indptr) - 1), 99, U32)
        counts = np.full(len(resolutions), 99, U32)
        flags = module.leiden_multiresolution_iterated(data, indices, indptr, neighbors, initial, labels, counts,
                                                       resolutions, 4, 9, 0, num_threads)
        assert flags == (False, False)
        np.testing.assert_array_equal(labels, [labels for labels, _ in expected])
        assert counts.tolist() == [result[0] for _, result in expected]


def test_failure_names_its_resolution_and_no_clustering_starts_after_it(module):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    labels, counts = np.full((3, 8), 99, U32), np.full(3, 99, U32)
    message = "every cell ended up in a cluster by itself; consider decreasing resolution (resolution = 40.0)"
    with raises(ValueError, message):  # the highest resolution starts first, and fails
        module.leiden_multiresolution_iterated(data, indices, indptr, None, None, labels, counts,
                                               np.array([1.0, 40.0, 0.5], np.float32), 1, 0, 0, 1)
    assert (labels == 99).all() and counts.tolist() == [99, 99, 99]


# ---- arguments ----

def single_arguments(**overrides):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    args = dict(data=data, indices=indices, indptr=indptr, neighbors=None, initial_communities=None,
                final_communities=np.zeros(8, U32), resolution=1.0, min_cluster_size=1, seed=0, iterations=0,
                verbose=False)
    args.update(overrides)
    return args


def multi_arguments(**overrides):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    args = dict(data=data, indices=indices, indptr=indptr, neighbors=None, initial_communities=None,
                final_communities=np.zeros((2, 8), U32), num_final_communities=np.zeros(2, U32),
                resolutions=np.ones(2, np.float32), min_cluster_size=1, seed=0, iterations=0, num_threads=1)
    args.update(overrides)
    return args


COMMON_ERRORS = [
    (dict(data=None), TypeError, "Argument 'data' must not be None"),
    (dict(initial_communities=np.zeros(7, U32)), ValueError,
     "initial_communities has 7 entries, fewer than the graph's 8 cells"),
    (dict(initial_communities=np.array([0, 0, 0, 1, 1, 1, 8, 8], U32)), ValueError,
     "initial_communities[6] is 8; community numbers must be below the graph's 8 cells"),
    (dict(initial_communities=np.zeros(8, np.int32)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    (dict(iterations=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(indptr=np.zeros(0, np.int32)), ValueError, "indptr is empty; it must hold num_cells + 1 row starts"),
    (dict(neighbors=np.zeros((7, 2), U32)), ValueError, "neighbors has 7 rows, fewer than the graph's 8 cells"),
]


@pytest.mark.parametrize("overrides, exc, message", COMMON_ERRORS + [
    (dict(final_communities=np.zeros(7, U32)), ValueError,
     "final_communities has 7 entries, fewer than the graph's 8 cells"),
    (dict(indptr=np.zeros(1, np.int32)), ValueError, "the graph has no cells (indptr holds a single row start)"),
])
def test_argument_errors(module, overrides, exc, message):
    args = single_arguments(**overrides)
    with raises(exc, message):
        module.leiden_iterated(**args)
    assert not args["final_communities"].any()


@pytest.mark.parametrize("overrides, exc, message", COMMON_ERRORS + [
    (dict(num_final_communities=np.zeros(1, U32)), ValueError,
     "num_final_communities has 1 entries, fewer than the 2 resolutions"),
    (dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
])
def test_multiresolution_argument_errors(module, overrides, exc, message):
    args = multi_arguments(**overrides)
    with raises(exc, message):
        module.leiden_multiresolution_iterated(**args)
    assert not args["final_communities"].any()


def test_signatures_and_read_only_inputs(module):
    for name in ("leiden_iterated", "leiden_multiresolution_iterated"):
        function = getattr(module, name)
        assert {str(v) for v in function.__signatures__.values()} == {
            f"<function {name}[int[::1],int[::1]]>", f"<function {name}[long long[::1],long long[::1]]>"}
    initial = np.array([0, 0, 0, 3, 3, 3, 6, 6], U32)
    initial.flags.writeable = False
    args = single_arguments(initial_communities=initial)
    assert module.leiden_iterated(**args) == (3, False, False)
    args["data"].flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        module.leiden_iterated(**args)


def test_repeated_calls_leak_no_references(module):
    args = single_arguments(initial_communities=np.array([0, 0, 0, 3, 3, 3, 6, 6], U32))
    failing = single_arguments(initial_communities=np.full(8, 9, U32))
    arrays = [args[name] for name in ("data", "indices", "indptr", "initial_communities", "final_communities")]
    before = [sys.getrefcount(a) for a in arrays] + [sys.getrefcount(failing["initial_communities"])]
    for _ in range(200):
        module.leiden_iterated(**args)
        with pytest.raises(ValueError):
            module.leiden_iterated(**failing)
    assert [sys.getrefcount(a) for a in arrays] + [sys.getrefcount(failing["initial_communities"])] == before


def test_identical_across_index_widths_and_levels(knn):
    data, indices, indptr, neighbors = knn
    outcomes = set()
    for level in RUNNABLE:
        function = importlib.import_module(f"quorix.{level}.leiden").leiden_iterated
        for index_dtype in (np.int32, np.int64):
            labels = np.zeros(len(indptr) - 1, U32)
            result = function(data, indices.astype(index_dtype), indptr.astype(index_dtype), neighbors, None, labels,
                              1.5, 10, 2**64 - 1, 0, False)
            outcomes.add((labels.tobytes(), result))
    assert len(outcomes) == 1


# ---- Ctrl-C ----

def test_interrupt_stops_the_run_at_a_poll_point(module):
    # The first progress line raises SIGINT from C; the run's next poll, 131,072 evaluations into
    # the first move phase, runs the handler inside the call and abandons the run.
    data, indices, indptr = ring_lattice(140_000, 4)
    labels = np.full(140_000, 7, U32)
    inside = []

    def on_sigint(number, frame):
        inside.append(interrupts.in_module(module))
        raise KeyboardInterrupt

    with interrupts.handler(signal.SIGINT, on_sigint), interrupts.on_output(), pytest.raises(KeyboardInterrupt):
        module.leiden_iterated(data, indices, indptr, None, None, labels, 1.0, 1, 0, 0, True)
    assert inside == [True]
    assert (labels == 7).all()

