"""UMAP of a cell graph: the compiled layout against a plain reference of its update rule, its
independence from the team and the level, its errors, and tl.umap's outputs as scanpy's."""

import importlib
import re
import signal

import numpy as np
import pytest
import scipy.sparse as sp

import interrupts
from conftest import RUNNABLE

from quorix import tl

MASK = 2**64 - 1
F = np.float32


def layout_of(level):
    return importlib.import_module(f"quorix.{level}.layout")


def knn_graph(points, k=5):
    """A symmetric weighted graph of the k nearest points (weights in (0, 1])."""
    n = points.shape[0]
    d = ((points[:, None, :] - points[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    rows = np.repeat(np.arange(n), k)
    cols = np.argsort(d, axis=1)[:, :k].ravel()
    weights = np.exp(-d[rows, cols] / np.median(d[rows, cols]))
    g = sp.csr_matrix((weights, (rows, cols)), shape=(n, n))
    return g.maximum(g.T).tocsr().astype(np.float32)


@pytest.fixture(scope="module")
def blobs():
    rng = np.random.default_rng(3)
    centres = rng.normal(scale=6.0, size=(4, 8))
    points = np.vstack([c + rng.normal(size=(60, 8)) for c in centres])
    return knn_graph(points), np.repeat(np.arange(4), 60)


def arrays(graph, index=np.int32):
    return graph.data.astype(np.float32), graph.indices.astype(index), graph.indptr.astype(index)


def start_of(n, dim=2, seed=0):
    return np.random.default_rng(seed).uniform(0, 10, (n, dim)).astype(np.float32)


# ---- a plain reference of the update rule, with the same random streams ----


def mix32(x):
    x ^= x >> 16
    x = (x * 0x7FEB352D) & 0xFFFFFFFF
    x ^= x >> 15
    x = (x * 0x846CA68B) & 0xFFFFFFFF
    return x ^ (x >> 16)


def word(key, k):
    return mix32((key + k * 0x9E3779B9) & 0xFFFFFFFF)


POOL_BITS, CHUNK_ENTRIES = 11, 8192


def row_chunks(indptr):
    starts, following = [0], CHUNK_ENTRIES
    for row in range(len(indptr) - 1):
        if indptr[row + 1] >= following or row + 1 - starts[-1] >= CHUNK_ENTRIES:
            starts.append(row + 1)
            following = indptr[row + 1] + CHUNK_ENTRIES
    if starts[-1] != len(indptr) - 1:
        starts.append(len(indptr) - 1)
    return starts


def stream_seed(seed, epoch, cell):
    z = seed ^ (epoch << 40) ^ ((cell * 0x9E3779B97F4A7C15) & MASK)
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def log2_positive(x):
    x = max(x, F(1.17549435e-38))
    bits = int(np.array(x, np.float32).view(np.uint32))
    exponent = (bits >> 23) - 127
    m = np.array((bits & 0x007FFFFF) | 0x3F800000, np.uint32).view(np.float32)[()]
    high = m > F(1.41421356)
    m = m * (F(1) - F(0.5) * (F(1) if high else F(0)))
    t = (m - F(1)) / (m + F(1))
    t2 = t * t
    series = F(2.88539052) + t2 * (F(0.961588264) + t2 * F(0.595783412))
    return (F(exponent) + (F(1) if high else F(0))) + t * series


def exp2_clamped(y):
    y = min(max(y, F(-126)), F(126))
    whole = int(y + F(127.5)) - 127
    f = y - F(whole)
    series = F(1.00000012) + f * (F(0.693147182) + f * (F(0.240221068) + f * (F(0.0555032715) + f * (
        F(0.00967604667) + f * F(0.00134004420)))))
    return series * np.array((whole + 127) << 23, np.uint32).view(np.float32)[()]


def clip(v):
    return min(max(v, F(-4)), F(4))


def reference_layout(data, indices, indptr, start, epochs, a, b, gamma, alpha0, rate, seed):
    """The update rule written out: every cell moves itself from where the last epoch left the
    others, pulled by each sampled entry of its row (twice: it stands for both directions of the
    edge) by the pull between both cells' places in the last epoch, then pushed from where it
    stands by its negative samples, drawn in batches of 8 from its chunk's pool of random cells and
    applied together."""
    a, b, gamma = F(a), F(b), F(gamma)
    n, dim = start.shape
    source = start.copy()
    inverse_max = F(1) / F(data.max())
    chunks = row_chunks(indptr)
    for epoch in range(1, epochs):
        alpha = F(float(F(alpha0)) * (1.0 - epoch / epochs))
        pull = F(2) * alpha
        target = source.copy()
        for chunk in range(len(chunks) - 1):
            pool_key = stream_seed(seed, epoch, (1 << 40) + chunk) & 0xFFFFFFFF
            pool = [(word(pool_key, k) * n) >> 32 for k in range(1 << POOL_BITS)]
            for cell in range(chunks[chunk], chunks[chunk + 1]):
                key, counter = stream_seed(seed, epoch, cell) & 0xFFFFFFFF, 0
                cur = [F(v) for v in source[cell]]
                for e in range(indptr[cell], indptr[cell + 1]):
                    r = F(data[e]) * inverse_max
                    now, before = np.floor(F(epoch) * r), np.floor(F(epoch - 1) * r)
                    if not now > before:
                        continue
                    sample = int(now)
                    other, home = source[indices[e]], source[cell]
                    d2 = F(0)
                    for d in range(dim):
                        diff = home[d] - other[d]
                        d2 = d2 + diff * diff
                    if d2 > 0:
                        p = exp2_clamped(b * log2_positive(d2))
                        g = (F(-2) * a * b * (p / d2)) / (a * p + F(1))
                        for d in range(dim):
                            cur[d] = cur[d] + clip(g * (home[d] - other[d])) * pull
                    left = int(np.floor(sample * rate) - np.floor((sample - 1) * rate))
                    while left > 0:
                        count = min(left, 8)
                        drawn = [pool[word(key, counter + p) >> (32 - POOL_BITS)] for p in range(count)]
                        counter += count
                        diffs = [[cur[d] - source[k][d] for k in drawn] for d in range(dim)]
                        d2s = [F(0)] * count
                        for d in range(dim):
                            d2s = [d2s[p] + diffs[d][p] * diffs[d][p] for p in range(count)]
                        coefficients = []
                        for p in range(count):
                            if d2s[p] > 0 and drawn[p] != cell:
                                q = exp2_clamped(b * log2_positive(d2s[p]))
                                coefficients.append((F(2) * gamma * b) / ((F(0.001) + d2s[p]) * (a * q + F(1))))
                            else:
                                coefficients.append(F(0))
                        for d in range(dim):
                            moved = cur[d]
                            for p in range(count):
                                moved = moved + clip(coefficients[p] * diffs[d][p]) * alpha
                            cur[d] = moved
                        left -= count
                target[cell] = cur
        source = target
    return source


@pytest.mark.parametrize("rate", [5.0, 2.5])
def test_layout_follows_the_reference_rule(level, rate):
    rng = np.random.default_rng(1)
    graph = knn_graph(rng.normal(size=(24, 3)), k=4)
    data, indices, indptr = arrays(graph)
    start = start_of(24)
    got = start.copy()
    layout_of(level).optimize(data, indices, indptr, got, 12, 0.58, 1.33, 1.0, 1.0, rate, 7, None, 2)
    want = reference_layout(data, indices, indptr, start, 12, 0.58, 1.33, 1.0, 1.0, rate, 7)
    np.testing.assert_array_equal(got, want)


# ---- the layout ----


def ring_graph(n, k, seed=0):
    """A symmetric graph of n cells, each tied to its k successors on a ring with random weights: rows
    enough for many chunks, whose cells take their negative samples from different pools."""
    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), k)
    cols = (rows + np.tile(np.arange(1, k + 1), n)) % n
    g = sp.csr_matrix((rng.uniform(0.05, 1.0, rows.size), (rows, cols)), shape=(n, n))
    return (g + g.T).tocsr().astype(np.float32)


@pytest.mark.parametrize("case", ["blobs in 3-D", "a ring of many chunks in 2-D"])
def test_same_coordinates_on_every_team_level_and_index_width(blobs, case):
    graph, dim, epochs = (blobs[0], 3, 60) if case == "blobs in 3-D" else (ring_graph(6000, 8), 2, 12)
    assert case == "blobs in 3-D" or graph.nnz > 8 * 8192
    results = []
    for level in RUNNABLE:
        for index in (np.int32, np.int64):
            for threads in (1, 2, 15):
                coords = start_of(graph.shape[0], dim)
                layout_of(level).optimize(*arrays(graph, index), coords, epochs, 0.58, 1.33, 1.0, 1.0, 5.0, 11, None,
                                          threads)
                results.append(coords)
    for coords in results[1:]:
        np.testing.assert_array_equal(coords, results[0])
    assert not np.array_equal(results[0], start_of(graph.shape[0], dim))


@pytest.mark.parametrize("update", ["ordered", "unordered"])
def test_two_disconnected_cliques_land_apart(update):
    clique = np.ones((30, 30), np.float32) - np.eye(30, dtype=np.float32)
    graph = sp.block_diag([clique, clique], format="csr").astype(np.float32)
    if update == "ordered":
        coords = tl.umap(graph, random_state=2, num_threads=2)
    else:
        import quorix

        # From a random start that mixes the cliques: the forces alone must pull them apart.
        coords = start_of(60)
        quorix.layout.optimize_unordered(*arrays(graph), coords, 200, 0.58, 1.33, 1.0, 1.0, 5.0, 2, None, 2)
    first, second = coords[:30], coords[30:]
    gap = np.sqrt(((first[:, None] - second[None]) ** 2).sum(-1)).min()
    spread = max(np.ptp(first, axis=0).max(), np.ptp(second, axis=0).max())
    assert gap > spread


def test_isolated_cells_and_many_components_stay_finite():
    rng = np.random.default_rng(5)
    pieces = [knn_graph(rng.normal(size=(size, 4)), k=min(3, size - 1)) for size in (40, 12, 5, 3, 2, 2)]
    graph = sp.block_diag(pieces + [sp.csr_matrix((7, 7), dtype=np.float32)], format="csr").astype(np.float32)
    for n_components in (2, 3):
        coords = tl.umap(graph, n_components=n_components, num_threads=2)
        assert coords.shape == (graph.shape[0], n_components) and np.isfinite(coords).all()


def test_progress_is_called_after_every_epoch(blobs):
    graph, _ = blobs
    seen = []
    tl.umap(graph, maxiter=7, progress=lambda done, total: seen.append((done, total)))
    assert seen == [(i, 7) for i in range(1, 8)]


def test_a_failing_progress_callback_stops_the_layout(level, blobs):
    graph, _ = blobs
    seen = []

    def progress(done):
        seen.append(done)
        if done == 3:
            raise RuntimeError("stopped")

    with pytest.raises(RuntimeError, match="stopped"):
        layout_of(level).optimize(*arrays(graph), start_of(graph.shape[0]), 10, 0.58, 1.33, 1.0, 1.0, 5.0, 0,
                                  progress, 2)
    assert seen == [1, 2, 3]


def test_ctrl_c_stops_the_layout(level, blobs):
    graph, _ = blobs
    layout = layout_of(level)
    seen = []
    with interrupts.recorded() as handled, interrupts.at_install(layout) as sent:
        with pytest.raises(KeyboardInterrupt):
            layout.optimize(*arrays(graph), start_of(graph.shape[0]), 10**6, 0.58, 1.33, 1.0, 1.0, 5.0, 0,
                            seen.append, 2)
    assert sent == [signal.SIGINT] and handled == [signal.SIGINT]
    assert len(seen) < 3 and signal.set_wakeup_fd(-1) == -1


def bad(data=None, indices=None, indptr=None, shape=(3, 3)):
    good = sp.csr_matrix(np.array([[0, 1, 0], [1, 0, 2], [0, 2, 0]], np.float32))
    return sp.csr_matrix((good.data if data is None else np.asarray(data, np.float32),
                          good.indices if indices is None else indices,
                          good.indptr if indptr is None else indptr), shape=shape)


@pytest.mark.parametrize("graph, error, message", [
    (sp.csr_matrix(np.ones((3, 4), np.float32)), ValueError, "the graph must be square, not 3 x 4"),
    (sp.csr_matrix((1, 1), dtype=np.float32), ValueError, "a layout needs at least 2 cells, not 1"),
    (bad(data=[1, 1, -2, 2]), ValueError, "the graph holds a negative weight in row 1"),
    (bad(data=[1, 1, 2, np.nan]), ValueError, "the graph holds a weight that is not finite in row 2"),
    (bad(data=[np.inf, 1, 2, 2]), ValueError, "the graph holds a weight that is not finite in row 0"),
])
def test_bad_graphs_give_one_line_errors(graph, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        tl.umap(graph)


def test_the_kernel_refuses_columns_outside_the_square(level):
    data, indices, indptr = arrays(bad())
    indices = indices.copy()
    indices[2] = 3
    with pytest.raises(ValueError, match=re.escape("the graph is not square: row 1 holds column 3, but there are 3 cells")):
        layout_of(level).optimize(data, indices, indptr, start_of(3), 5, 0.58, 1.33, 1.0, 1.0, 5.0, 0, None, 1)
    with pytest.raises(ValueError, match=re.escape("embedding row 1 holds a value that is not finite")):
        start = start_of(3)
        start[1, 0] = np.nan
        layout_of(level).optimize(*arrays(bad()), start, 5, 0.58, 1.33, 1.0, 1.0, 5.0, 0, None, 1)


# ---- tl.umap on an AnnData ----


@pytest.fixture
def adata(blobs):
    anndata = pytest.importorskip("anndata")
    import pandas as pd

    graph, types = blobs
    a = anndata.AnnData(obs=pd.DataFrame({"cell_type": pd.Categorical(types.astype(str))},
                                         index=[f"c{i}" for i in range(graph.shape[0])]))
    a.obsp["connectivities"] = graph
    a.uns["neighbors"] = {"connectivities_key": "connectivities", "params": {}}
    return a


def test_umap_writes_where_scanpy_does(adata):
    from quorix.tl._umap import _fit_ab, find_ab_params

    tl.umap(adata, num_threads=2)
    coords = adata.obsm["X_umap"]
    assert coords.shape == (adata.n_obs, 2) and coords.dtype == np.float32 and np.isfinite(coords).all()
    a, b = find_ab_params(1.0, 0.5)
    assert adata.uns["umap"]["params"] == {"a": a, "b": b}
    assert abs(a - 0.583) < 0.01 and abs(b - 1.334) < 0.01
    # The defaults are kept, not fitted: they must be the fit's own result.
    assert np.allclose(_fit_ab(1.0, 0.5), (a, b), rtol=1e-12, atol=0) and find_ab_params(1.0, 0.75) == _fit_ab(1.0, 0.75)
    assert adata.uns["umap"]["init"] == "spectral"
    # Known types stay together: each cell's nearest laid-out cell is of its type.
    d = ((coords[:, None] - coords[None]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    types = adata.obs["cell_type"].to_numpy()
    assert (types[d.argmin(axis=1)] == types).mean() > 0.95

    copied = tl.umap(adata, n_components=3, key_added="umap3", random_state=4, copy=True)
    assert "umap3" not in adata.obsm and copied.obsm["umap3"].shape == (adata.n_obs, 3)
    assert copied.uns["umap3"]["params"]["random_state"] == 4


def test_umap_needs_a_neighbour_graph(adata):
    with pytest.raises(ValueError, match=re.escape("Did not find .uns['knn']. Run `sc.pp.neighbors` first.")):
        tl.umap(adata, neighbors_key="knn")


def test_starts_other_than_spectral(adata):
    tl.umap(adata, init_pos="random", maxiter=20)
    assert adata.uns["umap"]["init"] == "random"
    adata.obsm["X_start"] = start_of(adata.n_obs)
    tl.umap(adata, init_pos="X_start", maxiter=20)
    assert adata.uns["umap"]["init"] == "obsm['X_start']"
    with pytest.raises(ValueError, match="init_pos must be"):
        tl.umap(adata, init_pos="nowhere")


def test_scanpy_draws_the_result(adata, tmp_path):
    sc = pytest.importorskip("scanpy")
    import matplotlib

    matplotlib.use("Agg")
    tl.umap(adata, maxiter=30)
    sc.pl.umap(adata, color="cell_type", show=False)
    matplotlib.pyplot.savefig(tmp_path / "umap.png")
    assert (tmp_path / "umap.png").stat().st_size > 0
