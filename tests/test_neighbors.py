"""The neighbors module: exact k nearest neighbours against a NumPy brute force, argument errors,
the matkit routines it binds, and Ctrl-C."""

import importlib
import re
import signal
import subprocess
import sys
import textwrap

import interrupts
import numpy as np
import pytest

from conftest import RUNNABLE


@pytest.fixture
def neighbors(level):
    return importlib.import_module(f"quorix.{level}.neighbors")


def lane_sum(term, num_dimensions):
    """Sum of term(l) over dimensions in the modules' order: dimension l into lane l % 8, then
    ((0+1)+(2+3))+((4+5)+(6+7)), in double precision."""
    lanes = [0.0] * 8
    for l in range(num_dimensions):
        lanes[l % 8] = lanes[l % 8] + term(l)
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]))


def pair_distances(points, metric):
    p = points.astype(np.float64)
    d = p.shape[1]
    if metric == "euclidean":
        distances = np.sqrt(lane_sum(lambda l: (p[:, None, l] - p[None, :, l]) ** 2, d))
    else:
        lengths = np.sqrt(lane_sum(lambda l: p[:, l] * p[:, l], d))
        distances = 1.0 - lane_sum(lambda l: p[:, None, l] * p[None, :, l], d) / (lengths[:, None] * lengths[None, :])
    return distances.astype(np.float32)


def row_distances(points, indices, metric):
    """The reported distance of row i of points to each of indices[i], by the same formula."""
    p = points.astype(np.float64)
    a, b = p[:len(indices), None, :], p[indices.astype(np.intp)]
    d = p.shape[1]
    if metric == "euclidean":
        return np.sqrt(lane_sum(lambda l: (a[..., l] - b[..., l]) ** 2, d)).astype(np.float32)
    cosine = lane_sum(lambda l: a[..., l] * b[..., l], d) / (
        np.sqrt(lane_sum(lambda l: a[..., l] * a[..., l], d)) * np.sqrt(lane_sum(lambda l: b[..., l] * b[..., l], d)))
    return (1.0 - cosine).astype(np.float32)


def brute_force(points, k, metric):
    distances = pair_distances(points, metric)
    np.fill_diagonal(distances, np.inf)
    n = len(points)
    order = np.array([np.lexsort((np.arange(n), row))[:k] for row in distances])
    return order.astype(np.uint32), np.take_along_axis(distances, order, 1)


def search(module, points, k, metric="euclidean", num_threads=2, method="exact", seed=0):
    indices = np.full((len(points), k), 7, np.uint32)
    distances = np.full((len(points), k), -1, np.float32)
    if method == "exact":
        module.exact(points, indices, distances, metric, num_threads)
    else:
        module.approximate(points, indices, distances, metric, seed, num_threads)
    return indices, distances


def grid_points(n, d, seed):
    """Small integer coordinates: many pairs at equal distance."""
    points = np.random.default_rng(seed).integers(-3, 4, (n, d)).astype(np.float32)
    points[~points.any(axis=1)] = 1  # no zero vector (undefined cosine)
    return points


# ---- exact ----

@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
@pytest.mark.parametrize("n, d, k", [(300, 5, 6), (40, 2, 39), (257, 19, 1)])
def test_exact_equals_brute_force_with_ties(neighbors, metric, n, d, k):
    points = grid_points(n, d, seed=n)
    expected = brute_force(points, k, metric)
    for num_threads in [1, 3]:
        indices, distances = search(neighbors, points, k, metric, num_threads)
        np.testing.assert_array_equal(indices, expected[0])
        np.testing.assert_array_equal(distances, expected[1])


def test_exact_on_spread_points_with_duplicates(neighbors):
    # Offsets far from the origin and repeated rows: distance 0 to others, never to self.
    rng = np.random.default_rng(5)
    points = (rng.standard_normal((400, 12)) * 3 + 40).astype(np.float32)
    points[200:210] = points[0]
    for metric in ["euclidean", "cosine"]:
        indices, distances = search(neighbors, points, 12, metric, 2)
        expected = brute_force(points, 12, metric)
        np.testing.assert_array_equal(indices, expected[0])
        np.testing.assert_array_equal(distances, expected[1])
    assert indices[0, :10].tolist() == list(range(200, 210))


def test_levels_and_teams_give_identical_results():
    if len(RUNNABLE) < 2:
        pytest.skip("this CPU runs one level only")
    points = np.random.default_rng(3).standard_normal((700, 50)).astype(np.float32)
    results = set()
    for level in RUNNABLE:
        module = importlib.import_module(f"quorix.{level}.neighbors")
        for num_threads in [1, 2, 0]:
            results.add(tuple(a.tobytes() for a in search(module, points, 10, "cosine", num_threads)))
    assert len(results) == 1


# ---- approximate ----

def clustered_points(n, d, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((8, d)) * 4
    scales = 1 / np.arange(1, d + 1) ** 0.5  # falling variance, as principal components have
    return (centres[rng.integers(0, 8, n)] + rng.standard_normal((n, d)) * scales).astype(np.float32)


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_approximate_finds_nearly_all_neighbours(neighbors, metric):
    # Enough points that each meets only some of the buckets.
    n = 12000
    points = clustered_points(n, 20, seed=1)
    exact = search(neighbors, points, 15, metric)
    indices, distances = search(neighbors, points, 15, metric, method="approximate", seed=7)
    recall = np.mean([len(np.intersect1d(a, b)) for a, b in zip(indices, exact[0])]) / 15
    assert recall >= 0.99
    # Every reported distance is the pair's own, rows are sorted and never hold the point itself.
    np.testing.assert_array_equal(distances[:500], row_distances(points, indices[:500], metric))
    assert (np.diff(distances, axis=1) >= 0).all()
    assert not (indices == np.arange(n)[:, None]).any()


@pytest.mark.parametrize("metric, kind", [("euclidean", "clustered"), ("cosine", "clustered"), ("euclidean", "grid")])
def test_approximate_is_the_same_for_a_seed_on_any_team(metric, kind):
    # Grid points repeat, and their keys to centres and to each other tie exactly.
    points = clustered_points(10000, 12, seed=2) if kind == "clustered" else grid_points(10000, 4, seed=2)
    results = set()
    for level in RUNNABLE:
        module = importlib.import_module(f"quorix.{level}.neighbors")
        for num_threads in [1, 2, 3]:
            results.add(tuple(a.tobytes() for a in search(module, points, 10, metric, method="approximate", seed=11,
                                                           num_threads=num_threads)))
    assert len(results) == 1


@pytest.mark.parametrize("k", [1, 15, 16, 17])
def test_approximate_meeting_every_bucket_is_exact(neighbors, k):
    # Fewer buckets than a point probes: every pair is a candidate, so only the bounds that skip
    # pairs and centres stand between the search and the exact result. Euclidean only: a cosine
    # key in float32 may order a near tie at the k-th place unlike the reported distance.
    points = clustered_points(4000, 10, seed=5)
    expected = search(neighbors, points, k, "euclidean")
    result = search(neighbors, points, k, "euclidean", method="approximate", seed=2)
    np.testing.assert_array_equal(result[0], expected[0])
    np.testing.assert_array_equal(result[1], expected[1])


def test_approximate_on_tiny_inputs_is_exact(neighbors):
    # Fewer points than one bucket holds: every pair is measured.
    points = grid_points(12, 3, seed=4)
    for metric in ["euclidean", "cosine"]:
        expected = brute_force(points, 6, metric)
        result = search(neighbors, points, 6, metric, method="approximate")
        np.testing.assert_array_equal(result[0], expected[0])
        np.testing.assert_array_equal(result[1], expected[1])


# ---- argument errors ----

def arguments(**overrides):
    points = grid_points(20, 3, seed=1)
    args = dict(points=points, indices=np.zeros((20, 4), np.uint32), distances=np.zeros((20, 4), np.float32),
                metric="euclidean", num_threads=2)
    args.update(overrides)
    return args


def with_row(row, value, metric="euclidean"):
    points = grid_points(20, 3, seed=1)
    points[row] = value
    return dict(points=points, metric=metric)


@pytest.mark.parametrize("overrides, exc, message", [
    (dict(metric="manhattan"), ValueError, "metric must be 'euclidean' or 'cosine', not 'manhattan'"),
    (dict(metric=None), ValueError, "metric must be 'euclidean' or 'cosine', not None"),
    (dict(indices=np.zeros((19, 4), np.uint32)), ValueError, "indices has 19 rows for 20 points"),
    (dict(distances=np.zeros((20, 3), np.float32)), ValueError,
     "distances has shape (20, 3), not the shape of indices (20, 4)"),
    (dict(indices=np.zeros((20, 0), np.uint32), distances=np.zeros((20, 0), np.float32)), ValueError,
     "k = indices.shape[1] must be at least 1"),
    (dict(indices=np.zeros((20, 20), np.uint32), distances=np.zeros((20, 20), np.float32)), ValueError,
     "k = 20 needs more than k points, but points has 20 rows"),
    (with_row(7, [0, np.nan, 1]), ValueError, "points row 7 holds a value that is not finite"),
    (with_row(3, [np.inf, 0, 1]), ValueError, "points row 3 holds a value that is not finite"),
    (with_row(5, [3e19, 0, 0]), ValueError, "points row 5 is too large: its squared length overflows float32"),
    (with_row(9, [0, 0, 0], "cosine"), ValueError, "points row 9 has length 0, so its cosine distances are undefined"),
    (dict(points=np.zeros((20, 3))), ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'"),
    (dict(points=np.zeros((20, 6), np.float32)[:, ::2]), ValueError, "Buffer and memoryview are not contiguous in the same dimension."),
    (dict(indices=np.zeros((20, 4), np.int32)), ValueError, "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    (dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
])
@pytest.mark.parametrize("method", ["exact", "approximate"])
def test_argument_errors(neighbors, overrides, exc, message, method):
    with pytest.raises(exc, match=re.escape(message)):
        if method == "exact":
            neighbors.exact(**arguments(**overrides))
        else:
            neighbors.approximate(**arguments(seed=3, **overrides))


# ---- binding ----

BIND_SCRIPT = """
    import ctypes
    import numpy as np
    import quorix.{level}.matkit as matkit
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    name = ctypes.pythonapi.PyCapsule_GetName
    name.restype, name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    original = dict(matkit.__quorix_capi__)
    address = {key: get(capsule, name(capsule)) for key, capsule in original.items()}
    tags = [b"void (int)", name(original["max_heap_sort"])]
    cases = {
        "missing": {"max_heap_sort": None},
        "wrong tag": {"partial_distances": new(address["partial_distances"], tags[0], None)},
        # min_heap_sort under max_heap_sort's tag: a module that sorts through its binding now
        # lists rows out of order.
        "substituted": {"max_heap_sort": new(address["min_heap_sort"], tags[1], None)},
    }
    for case, changes in cases.items():
        table = matkit.__quorix_capi__
        table.clear()
        table.update(original)
        for key, capsule in changes.items():
            if capsule is None:
                del table[key]
            else:
                table[key] = capsule
        try:
            import quorix.{level}.neighbors as neighbors
        except Exception as error:
            print(case, "|", type(error).__name__, error)
        else:
            points = np.arange(10, dtype=np.float32).reshape(10, 1) ** 2
            indices = np.zeros((10, 3), np.uint32)
            neighbors.exact(points, indices, np.zeros((10, 3), np.float32), "euclidean", 1)
            print(case, "|", indices[0].tolist())
"""


def test_binds_the_matkit_routines_of_its_level(level):
    script = textwrap.dedent(BIND_SCRIPT.replace("{level}", level))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    lines = dict(line.split(" | ") for line in result.stdout.splitlines())
    matkit = f"quorix.{level}.matkit"
    assert lines["missing"] == f"ImportError {matkit} does not export expected C function max_heap_sort", result.stderr
    assert lines["wrong tag"] == (f"TypeError C function {matkit}.partial_distances has wrong signature (expected "
                                  "void (const float *, const float *, const float *, float *, unsigned int, "
                                  "unsigned int, unsigned int, unsigned int), got void (int))")
    # Bound properly, row 0 reads [1, 2, 3].
    assert lines["substituted"] != "[1, 2, 3]" and sorted(eval(lines["substituted"])) == [1, 2, 3]


# ---- Ctrl-C ----

@pytest.mark.parametrize("method", ["exact", "approximate"])
def test_interrupt_stops_the_search(neighbors, method):
    points = clustered_points(5000, 10, seed=3)
    indices = np.empty((len(points), 15), np.uint32)
    distances = np.empty((len(points), 15), np.float32)
    args = (points, indices, distances, "euclidean") + ((2,) if method == "exact" else (0, 2))
    with interrupts.recorded() as handled, interrupts.at_install(neighbors) as sent:
        with pytest.raises(KeyboardInterrupt):
            getattr(neighbors, method)(*args)
    assert sent == [signal.SIGINT] and handled == [signal.SIGINT]
    assert signal.set_wakeup_fd(-1) == -1


# ---- the cell graph ----

def fuzzy_union_reference(neighbors, distances):
    """The graph's formulas transcribed: rho, sigma by bisection, directed weights, a + b - ab."""
    import math
    n, k = neighbors.shape
    directed = {}
    for i in range(n):
        d = distances[i].astype(np.float64)
        rho, target = d[0], math.log2(k + 1)  # k others and the cell itself
        low, high, middle = 0.0, math.inf, 1.0
        for _ in range(64):
            total = sum(math.exp(-((x - rho) / middle)) for x in d)
            if abs(total - target) < 1e-5:
                break
            if total > target:
                high, middle = middle, (low + middle) / 2
            else:
                low = middle
                middle = middle * 2 if high == math.inf else (low + high) / 2
        for j, x in zip(neighbors[i], d):
            directed.setdefault((i, int(j)), float(np.float32(math.exp(-((x - rho) / middle)))))
    graph = np.zeros((n, n))
    for (i, j), a in directed.items():
        b = directed.get((j, i), 0.0)
        graph[i, j] = graph[j, i] = np.float32(a + b - a * b)
    np.fill_diagonal(graph, 0)
    return graph


def build_graph(module, neighbors, distances, index_dtype=np.int32, num_threads=2, capacity=None):
    n, k = neighbors.shape
    capacity = 2 * n * k if capacity is None else capacity
    data = np.full(capacity, -1, np.float32)
    indices = np.full(capacity, -1, index_dtype)
    indptr = np.full(n + 1, -1, index_dtype)
    count = module.cell_graph(neighbors, distances, data, indices, indptr, num_threads)
    return data[:count], indices[:count], indptr


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_graph_weights_follow_the_formulas(neighbors, index_dtype):
    points = grid_points(120, 4, seed=2) + np.random.default_rng(2).uniform(0, 0.3, (120, 4)).astype(np.float32)
    knn, distances = search(neighbors, points, 8)
    data, indices, indptr = build_graph(neighbors, knn, distances, index_dtype)
    import scipy.sparse as sp
    graph = sp.csr_matrix((data, indices, indptr), shape=(120, 120))
    assert graph.has_sorted_indices and (data > 0).all() and (graph != graph.T).nnz == 0
    assert graph.diagonal().sum() == 0
    np.testing.assert_allclose(graph.toarray(), fuzzy_union_reference(knn, distances), rtol=1e-6, atol=0)
    for num_threads in [1, 5]:
        again = build_graph(neighbors, knn, distances, index_dtype, num_threads)
        assert all(np.array_equal(a, b) for a, b in zip(again, (data, indices, indptr)))


def test_graph_leaves_out_weights_that_underflow(neighbors):
    # Three neighbours at distance rho already sum past log2(5): sigma shrinks towards 0 and the
    # weight of 0 -> 5 underflows; 5 does not list 0, so the edge is left out.
    knn = np.array([[1, 2, 3, 5], [0, 2, 3, 4], [0, 1, 3, 4], [0, 1, 2, 4], [1, 2, 3, 5], [1, 2, 3, 4]], np.uint32)
    distances = np.ones((6, 4), np.float32)
    distances[0, 3] = 1000
    data, indices, indptr = build_graph(neighbors, knn, distances)
    assert indptr.tolist() == [0, 3, 8, 13, 18, 22, 26]
    assert indices.tolist() == [1, 2, 3, 0, 2, 3, 4, 5, 0, 1, 3, 4, 5, 0, 1, 2, 4, 5, 1, 2, 3, 5, 1, 2, 3, 4]
    assert data.tolist() == [1.0] * 26


@pytest.mark.parametrize("change, message", [
    (dict(distances=np.zeros((4, 3), np.float32)), "neighbors has shape (4, 2) but distances has shape (4, 3)"),
    (dict(knn=np.array([[1, 2], [0, 2], [1, 9], [0, 1]], np.uint32)),
     "neighbors row 2 holds 9, which is not a cell (there are 4)"),
    (dict(distances=np.array([[1, 2], [2, 1], [1, 1], [1, 1]], np.float32)),
     "distances row 1 is not finite, non-negative and ascending"),
    (dict(distances=np.array([[1, 2], [1, 2], [1, 1], [1, np.nan]], np.float32)),
     "distances row 3 is not finite, non-negative and ascending"),
    (dict(indptr=np.zeros(4, np.int32)), "indptr has 4 entries; the graph of 4 cells needs 5"),
    (dict(capacity=5), "data and indices have 5 and 5 entries; the graph needs 10"),
])
def test_graph_argument_errors(neighbors, change, message):
    knn = change.get("knn", np.array([[1, 2], [0, 2], [1, 0], [0, 1]], np.uint32))
    distances = change.get("distances", np.ones((4, 2), np.float32))
    capacity = change.get("capacity", 16)
    indptr = change.get("indptr", np.zeros(5, np.int32))
    with pytest.raises(ValueError, match=re.escape(message)):
        neighbors.cell_graph(knn, distances, np.zeros(capacity, np.float32), np.zeros(capacity, np.int32), indptr, 2)


def test_cell_graph_feeds_leiden(level):
    from quorix.pp._neighbors import fuzzy_union_graph, nearest_neighbors
    leiden = importlib.import_module(f"quorix.{level}.leiden")
    rng = np.random.default_rng(4)
    centres = rng.standard_normal((3, 10)) * 8
    points = (centres[np.arange(300) % 3] + rng.standard_normal((300, 10))).astype(np.float32)
    knn, distances = nearest_neighbors(points, 10, search="approximate", num_threads=2)
    graph = fuzzy_union_graph(knn, distances, num_threads=2)
    data, indices, indptr = graph.data, graph.indices, graph.indptr
    labels = np.empty(300, np.uint32)
    num_clusters, too_large, self_neighbors = leiden.leiden(data, indices, indptr, knn, labels, 0.2, 5, 0, False)
    assert (num_clusters, too_large, self_neighbors) == (3, False, False)
    assert len(set(zip(labels, np.arange(300) % 3))) == 3


@pytest.mark.parametrize("layout", ["nearest first", "shuffled", "ties shuffled"])
def test_neighbour_lists_from_distances_are_nearest_first(layout):
    """Rows already nearest first (as quorix and scanpy write them) skip the sort; any other order
    takes it, with ties by cell index and the cell itself left out."""
    import scipy.sparse as sp

    from quorix.pp._neighbors import neighbors_from_distances

    rng = np.random.default_rng(4)
    n, k = 50, 6
    rows = []
    for i in range(n):
        others = rng.choice(np.delete(np.arange(n), i), k - 1, replace=False)
        values = np.round(rng.random(k - 1), 1 if layout == "ties shuffled" else 6)
        order = np.lexsort((others, values))
        rows.append((np.r_[i, others[order]], np.r_[0.0, values[order]]))
    expected = np.concatenate([cells[1:] for cells, _ in rows])
    if layout != "nearest first":
        rows = [(cells[p], values[p]) for cells, values in rows for p in [rng.permutation(k)]]
    D = sp.csr_matrix((np.concatenate([v for _, v in rows]), np.concatenate([c for c, _ in rows]),
                       np.arange(0, n * k + 1, k)), shape=(n, n))
    indptr, neighbours = neighbors_from_distances(D)
    np.testing.assert_array_equal(indptr, np.arange(0, n * (k - 1) + 1, k - 1))
    np.testing.assert_array_equal(neighbours, expected)
