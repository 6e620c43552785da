"""leiden: hand-checked clusterings, messages and flags, progress lines, Ctrl-C, arguments, and
identical results across index widths and micro-architecture levels."""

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
from test_leiden_reference import Generator, csr_from_dense, knn_graph

U32 = np.uint32


@pytest.fixture
def leiden(level):
    return importlib.import_module(f"quorix.{level}.leiden").leiden


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def graph(num_cells, edges, index_dtype=np.int32):
    weights = np.zeros((num_cells, num_cells))
    for a, b, w in edges:
        weights[a, b] = weights[b, a] = w
    data, indices, indptr = csr_from_dense(weights)
    return data, indices.astype(index_dtype), indptr.astype(index_dtype)


def cluster(leiden, data, indices, indptr, neighbors=None, resolution=1.0, min_cluster_size=1, seed=0,
            verbose=False):
    labels = np.full(len(indptr) - 1, 99, U32)
    result = leiden(data, indices, indptr, neighbors, labels, resolution, min_cluster_size, seed, verbose)
    return labels.tolist(), result


# Two triangles joined by a weak edge, and a separate pair.
TRIANGLES_AND_PAIR = [(0, 1, 1), (0, 2, 1), (1, 2, 1), (3, 4, 1), (3, 5, 1), (4, 5, 1), (2, 3, 0.1), (6, 7, 1)]


# ---- clusterings checked by hand ----

@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_joined_root_with_negligible_weight_stays_and_is_numbered(leiden, index_dtype):
    # Cell 0 joins cell 1's singleton in refinement, but its degree (1e-17) does not change the
    # singleton's weight (1 + 1e-17 == 1). Cell 1 must still count as joined: if it moved on to
    # cell 2, cell 0 would be left in a refined community that is never numbered.
    data, indices, indptr = graph(3, [(0, 1, 1e-17), (1, 2, 1.0)], index_dtype)
    for seed in range(8):
        assert cluster(leiden, data, indices, indptr, resolution=0.5, seed=seed) == ([0, 0, 0], (1, False, False))


def first_visited(num_nodes, seed):
    """The node the first local-moving pass of level 0 evaluates first."""
    generator, order = Generator(seed), list(range(num_nodes))
    for i in range(num_nodes):
        j = generator.randint(i + 1)
        order[i], order[j] = (i, i) if j == i else (order[j], i)
    return order[0]


@pytest.mark.parametrize("row_of_middle", [[0, 2], [2, 0]])
def test_path_of_three_follows_visiting_order_and_row_order(leiden, row_of_middle):
    # Path 0 - 1 - 2, weights 1, resolution 1.5: the first node visited decides. Cell 0 (or 2)
    # joins 1; cell 1 joins the neighbour first in its row (equal gains); afterwards the gain of
    # the remaining move exactly equals the gain of staying (0.25), which is not a move.
    data = np.ones(4, np.float32)
    indices = np.array([1, *row_of_middle, 1], np.int32)
    indptr = np.array([0, 1, 3, 4], np.int32)
    seen = set()
    for seed in range(16):
        first = first_visited(3, seed)
        seen.add(first)
        joins_cell_0 = first == 0 or (first == 1 and row_of_middle[0] == 0)
        expected = [0, 0, 1] if joins_cell_0 else [0, 1, 1]
        assert cluster(leiden, data, indices, indptr, resolution=1.5, seed=seed) == (expected, (2, False, False))
    assert seen == {0, 1, 2}


def test_small_clusters_borrow_labels_from_neighbors(leiden):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    # Rows of cells in large clusters are never read: they hold out-of-range numbers.
    neighbors = np.full((8, 2), 1000, U32)
    neighbors[6] = [7, 2]  # 7 is later and small, 2 is earlier: label of 2
    neighbors[7] = [6, 4]  # 6 is earlier, already relabelled: its label
    assert cluster(leiden, data, indices, indptr, neighbors) == ([0, 0, 0, 1, 1, 1, 2, 2], (3, False, False))
    assert cluster(leiden, data, indices, indptr, neighbors, min_cluster_size=3) == (
        [0, 0, 0, 1, 1, 1, 0, 0], (2, False, False))
    neighbors[6] = [7, 4]
    neighbors[7] = [2, 6]
    assert cluster(leiden, data, indices, indptr, neighbors, min_cluster_size=3) == (
        [0, 0, 0, 1, 1, 1, 1, 0], (2, False, False))


@pytest.mark.parametrize(
    "row, flags",
    [([1000, 2], (True, False)), ([8, 2], (True, False)), ([6, 2], (False, True)), ([7, 6], (False, True)),
     ([2, 6], (False, False)), ([2, 1000], (False, False))],
)
def test_defective_neighbor_rows_end_labelling_with_a_flag(leiden, row, flags):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    neighbors = np.full((8, 2), 1000, U32)
    neighbors[6], neighbors[7] = row, [6, 6]
    labels, result = cluster(leiden, data, indices, indptr, neighbors, min_cluster_size=3)
    assert result == (2, *flags)
    assert labels[:6] == [0, 0, 0, 1, 1, 1]
    if any(flags):  # stopped at cell 6: it and cell 7 still hold their community identifier
        assert labels[6] == labels[7] and labels[6] in (6, 7)
    else:
        assert labels[6:] == [0, 0]


def test_min_cluster_size_0_counts_and_numbers_as_1(leiden):
    data, indices, indptr, neighbors = knn_graph(400, 6, 5, np.random.default_rng(5))
    outcome = cluster(leiden, data, indices, indptr, neighbors, min_cluster_size=0)
    assert outcome == cluster(leiden, data, indices, indptr, neighbors, min_cluster_size=1)
    labels, (count, _, _) = outcome
    assert sorted(set(labels)) == list(range(count)) and 2 <= count < 50


def test_neighbors_none(leiden):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    assert cluster(leiden, data, indices, indptr, None)[1] == (3, False, False)
    with raises(TypeError, "'NoneType' is not iterable"):
        cluster(leiden, data, indices, indptr, None, min_cluster_size=3)


# ---- failures ----

@pytest.mark.parametrize(
    "resolution, message",
    [(1.0, "every cell ended up in a cluster by itself"),
     (1.5, "every cell ended up in a cluster by itself; consider decreasing resolution")],
)
def test_graph_whose_first_pass_moves_nothing(leiden, resolution, message):
    data, indices, indptr = np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(4, np.int32)
    labels = np.full(3, 7, U32)
    with raises(ValueError, message):
        leiden(data, indices, indptr, None, labels, resolution, 1, 0, False)
    assert labels.tolist() == [7, 7, 7]


@pytest.mark.parametrize(
    "k, min_cluster_size, resolution, message",
    [(1, 3, 1.0, "cell 6 and all of its 1 nearest neighbors are in clusters smaller than min_cluster_size (3), "
                 "so it cannot be assigned a cluster label; consider decreasing min_cluster_size"),
     (1500, 1000, 1.5, "cell 0 and all of its 1,500 nearest neighbors are in clusters smaller than "
                       "min_cluster_size (1,000), so it cannot be assigned a cluster label; consider decreasing "
                       "min_cluster_size and/or resolution")],
)
def test_cell_that_cannot_be_labelled(leiden, k, min_cluster_size, resolution, message):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    neighbors = np.full((8, k), 7, U32)
    labels = np.zeros(8, U32)
    with raises(ValueError, message):
        leiden(data, indices, indptr, neighbors, labels, resolution, min_cluster_size, 0, False)
    if min_cluster_size == 3:
        assert labels[:6].tolist() == [0, 0, 0, 1, 1, 1]


# ---- progress lines ----

def test_progress_lines(leiden):
    rng = np.random.default_rng(7)
    data, indices, indptr, neighbors = knn_graph(1200, 6, 5, rng)
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        cluster(leiden, data, indices, indptr, neighbors, resolution=0.3, verbose=True)
    lines = output.getvalue().splitlines()
    assert lines[0] == "Leiden iteration 0, move phase: 1,200 nodes"
    num_levels = (len(lines) + 2) // 3
    assert len(lines) == 3 * num_levels - 2 and num_levels >= 3
    for level in range(num_levels):
        assert re.fullmatch(f"Leiden iteration {level}, move phase: [0-9,]+ nodes", lines[3 * level])
        if level < num_levels - 1:
            assert lines[3 * level + 1 : 3 * level + 3] == [f"Leiden iteration {level}, refinement",
                                                            f"Leiden iteration {level}, aggregation"]

    quiet = io.StringIO()
    with contextlib.redirect_stdout(quiet):
        cluster(leiden, data, indices, indptr, neighbors, resolution=0.3)
    assert quiet.getvalue() == ""


def test_failing_print_fails_the_call(leiden):
    class Broken:
        def write(self, text):
            raise OSError("stdout is gone")

    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    with contextlib.redirect_stdout(Broken()), raises(OSError, "stdout is gone"):
        leiden(data, indices, indptr, None, np.zeros(8, U32), 1.0, 1, 0, True)


# ---- Ctrl-C ----

def ring_lattice(num_cells, half_width):
    offsets = np.r_[-half_width:0, 1 : half_width + 1]
    indices = np.sort((np.arange(num_cells)[:, None] + offsets) % num_cells, axis=1).astype(np.int32).ravel()
    indptr = np.arange(0, len(indices) + 1, 2 * half_width, dtype=np.int32)
    return np.ones(len(indices), np.float32), indices, indptr


def test_interrupt_stops_the_run_at_a_poll_point(leiden):
    # The first progress line raises SIGINT from C; the run's next poll, 131,072 evaluations into
    # the first move phase, runs the handler inside the call and abandons the run.
    data, indices, indptr = ring_lattice(140_000, 4)
    labels = np.full(140_000, 7, U32)
    inside = []

    def on_sigint(number, frame):
        inside.append(interrupts.in_module(leiden))
        raise KeyboardInterrupt

    with interrupts.handler(signal.SIGINT, on_sigint), interrupts.on_output(), pytest.raises(KeyboardInterrupt):
        leiden(data, indices, indptr, None, labels, 1.0, 1, 0, True)
    assert inside == [True]
    assert (labels == 7).all()


# ---- arguments ----

def arguments(**overrides):
    data, indices, indptr = graph(8, TRIANGLES_AND_PAIR)
    args = dict(data=data, indices=indices, indptr=indptr, neighbors=None, final_communities=np.zeros(8, U32),
                resolution=1.0, min_cluster_size=1, seed=0, verbose=False)
    args.update(overrides)
    return args


@pytest.mark.parametrize(
    "overrides, exc, message",
    [
        (dict(data=None), TypeError, "Argument 'data' must not be None"),
        (dict(final_communities=None), TypeError, "Argument 'final_communities' must not be None"),
        (dict(indptr=np.zeros(0, np.int32)), ValueError, "indptr is empty; it must hold num_cells + 1 row starts"),
        (dict(indptr=np.zeros(1, np.int32)), ValueError, "the graph has no cells (indptr holds a single row start)"),
        (dict(final_communities=np.zeros(7, U32)), ValueError,
         "final_communities has 7 entries, fewer than the graph's 8 cells"),
        (dict(neighbors=np.zeros((7, 2), U32)), ValueError, "neighbors has 7 rows, fewer than the graph's 8 cells"),
        (dict(indptr=np.zeros(9, np.int64)), ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
        (dict(indices=np.zeros(9, np.uint32)), TypeError, "No matching signature found"),
        (dict(min_cluster_size=-1), OverflowError, "can't convert negative value to unsigned int"),
        (dict(seed=-1), OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    ],
)
def test_argument_errors(leiden, overrides, exc, message):
    args = arguments(**overrides)
    final_communities = args["final_communities"]
    before = None if final_communities is None else final_communities.copy()
    with raises(exc, message):
        leiden(**args)
    if before is not None:
        np.testing.assert_array_equal(final_communities, before)


def test_read_only_graph_is_refused_and_read_only_neighbors_accepted(leiden):
    args = arguments()
    args["data"].flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        leiden(**args)
    args = arguments(neighbors=np.zeros((8, 1), U32))
    args["neighbors"].flags.writeable = False
    assert leiden(**args) == (3, False, False)


def test_signatures_and_longer_output(leiden):
    assert list(leiden.__signatures__) == ["int", "long long"]
    assert {str(v) for v in leiden.__signatures__.values()} == {
        "<function leiden[int[::1],int[::1]]>", "<function leiden[long long[::1],long long[::1]]>"}
    labels = np.full(11, 42, U32)
    assert leiden(**arguments(final_communities=labels)) == (3, False, False)
    assert labels.tolist() == [0, 0, 0, 1, 1, 1, 2, 2, 42, 42, 42]


def test_repeated_calls_leak_no_references(leiden):
    args = arguments(neighbors=np.zeros((8, 1), U32))
    failing = arguments(data=np.zeros(0, np.float32), indices=np.zeros(0, np.int32), indptr=np.zeros(4, np.int32),
                        final_communities=np.zeros(3, U32))
    arrays = [args[name] for name in ("data", "indices", "indptr", "neighbors", "final_communities")]
    before = [sys.getrefcount(a) for a in arrays] + [sys.getrefcount(failing["data"])]
    for _ in range(200):
        leiden(**args)
        with pytest.raises(ValueError):
            leiden(**failing)
    assert [sys.getrefcount(a) for a in arrays] + [sys.getrefcount(failing["data"])] == before


# ---- the same labels everywhere ----

def test_identical_across_index_widths_levels_and_calls():
    rng = np.random.default_rng(11)
    data, indices, indptr, neighbors = knn_graph(600 if SANITIZED else 2500, 10, 12, rng, shuffle_rows=True)
    outcomes = set()
    for level in RUNNABLE:
        function = importlib.import_module(f"quorix.{level}.leiden").leiden
        for index_dtype in (np.int32, np.int64, np.int32):
            labels, result = cluster(function, data, indices.astype(index_dtype), indptr.astype(index_dtype),
                                     neighbors, resolution=0.8, min_cluster_size=15, seed=2**64 - 1)
            outcomes.add((tuple(labels), result))
    assert len(outcomes) == 1
    (labels, result), = outcomes
    assert result[0] >= 5 and len(set(labels)) == result[0]
    other_seed = cluster(function, data, indices, indptr, neighbors, resolution=0.8, min_cluster_size=15, seed=1)
    assert other_seed != (list(labels), result)
