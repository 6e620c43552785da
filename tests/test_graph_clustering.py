"""The neighbour graph (qx.pp.neighbors), Leiden on an AnnData (qx.tl.leiden) as scanpy writes
and reads them, the embedding and the adjusted Rand index."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

anndata = pytest.importorskip("anndata")

from quorix import embedding, metrics, pp, tl  # noqa: E402
from quorix.pp._neighbors import fuzzy_union_graph, nearest_neighbors  # noqa: E402


def blobs(num_cells=600, num_groups=4, dims=8, seed=0):
    rng = np.random.default_rng(seed)
    truth = rng.integers(0, num_groups, num_cells)
    centres = rng.normal(scale=10, size=(num_groups, dims))
    return (centres[truth] + rng.normal(size=(num_cells, dims))).astype(np.float32), truth


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_nearest_neighbours_match_brute_force_ties_by_index(metric):
    # A lattice has many equal Euclidean distances: ties must go to the lower index. Cosine
    # distances on it are ties only up to rounding, so that metric gets random points.
    points = np.array([[x, y] for x in range(6) for y in range(5)], np.float32)
    if metric == "cosine":
        points = np.random.default_rng(4).normal(size=(30, 3)).astype(np.float32)
    indices, distances = nearest_neighbors(points, 4, metric=metric)
    if metric == "cosine":
        unit = points / np.linalg.norm(points, axis=1, keepdims=True)
        full = 1 - unit @ unit.T
    else:
        full = np.linalg.norm(points[:, None] - points[None], axis=2)
    np.fill_diagonal(full, np.inf)
    for i in range(len(points)):
        order = np.lexsort((np.arange(len(points)), np.round(full[i], 5)))[:4]
        assert indices[i].tolist() == order.tolist()
        np.testing.assert_allclose(distances[i], full[i, order], atol=1e-5)


def test_fuzzy_union_weights_follow_the_formulas():
    points, _ = blobs(40, 2, 3)
    indices, distances = nearest_neighbors(points, 5)
    g = fuzzy_union_graph(indices, distances)
    directed = np.zeros((40, 40))
    for i in range(40):
        d = distances[i].astype(np.float64)
        rho = d[0]
        low, high = 0.0, 1e3
        for _ in range(200):  # sum_j exp(-(d_ij - rho) / sigma) = log2(k + 1)
            sigma = (low + high) / 2
            low, high = (low, sigma) if np.exp(-(d - rho) / sigma).sum() > np.log2(6) else (sigma, high)
        directed[i, indices[i]] = np.exp(-(d - rho) / sigma)
    expected = directed + directed.T - directed * directed.T
    np.testing.assert_allclose(g.toarray(), expected, rtol=1e-4, atol=1e-6)
    assert g.indices.dtype == np.int32 and g.data.dtype == np.float32 and not g.diagonal().any()


def test_clusters_land_in_obs_as_scanpy_writes_them():
    points, truth = blobs()
    adata = anndata.AnnData(X=sp.csr_matrix((600, 3), dtype=np.float32), obsm={"X_pca": points})
    # With as few genes as here scanpy (and so quorix) would take X: X_pca is asked for.
    pp.neighbors(adata, n_neighbors=11, use_rep="X_pca", num_threads=2)  # the cell and 10 others
    assert adata.obsp["distances"].nnz == 6000 and adata.obsp["connectivities"].indices.dtype == np.int32
    assert adata.uns["neighbors"] == {"connectivities_key": "connectivities", "distances_key": "distances",
                                      "params": {"n_neighbors": 11, "method": "umap", "random_state": 0,
                                                 "metric": "euclidean", "use_rep": "X_pca"}}
    tl.leiden(adata, resolution=0.5, random_state=1)
    labels = adata.obs["leiden"]
    assert labels.dtype == "category" and list(labels.cat.categories) == ["0", "1", "2", "3"]
    sizes = labels.value_counts(sort=False).to_numpy()
    assert (np.diff(sizes) <= 0).all()  # numbered by size
    assert metrics.adjusted_rand_index(labels, truth) == 1.0
    assert adata.uns["leiden"] == {"params": {"resolution": 0.5, "random_state": 1, "n_iterations": -1}}
    tl.leiden(adata, resolution=[0.5, 2.0], key_added="c", random_state=1, num_threads=2)
    assert list(adata.obs["c_0.5"]) == list(labels) and "c_2" in adata.obs
    # The same clustering from the graph object and from a graph under another key.
    graph = pp.neighbors(points, n_neighbors=11)
    np.testing.assert_array_equal(tl.leiden(graph, resolution=0.5, random_state=1).labels[0], labels.cat.codes)
    pp.neighbors(adata, n_neighbors=11, use_rep="X_pca", key_added="other")
    assert set(adata.obsp) == {"distances", "connectivities", "other_distances", "other_connectivities"}
    tl.leiden(adata, resolution=0.5, random_state=1, neighbors_key="other", key_added="from_key")
    tl.leiden(adata, resolution=0.5, random_state=1, obsp="other_connectivities", key_added="from_obsp")
    assert list(adata.obs["from_key"]) == list(labels) == list(adata.obs["from_obsp"])
    picture = embedding.embed(adata, num_cells=300, epochs=50, method="quorix", seed=2)
    assert picture.coordinates.shape == (300, 2) and np.isnan(adata.obsm["X_embedding"]).sum() == 600
    assert np.isfinite(picture.coordinates).all()


def test_restrict_to_clusters_some_categories_only():
    points, truth = blobs()
    adata = anndata.AnnData(X=sp.csr_matrix((600, 3), dtype=np.float32), obsm={"X_pca": points})
    pp.neighbors(adata, n_neighbors=11, use_rep="X_pca")
    adata.obs["coarse"] = np.where(truth < 2, "low", "high")
    tl.leiden(adata, resolution=0.5, restrict_to=("coarse", ["low"]))
    refined = adata.obs["leiden_R"]
    assert set(refined[truth >= 2]) == {"high"}
    assert set(refined[truth < 2]) == {"low,0", "low,1"}
    assert metrics.adjusted_rand_index(refined, np.minimum(truth, 2)) == 1.0


def scanpy_like(adata):
    """The graph as sc.pp.neighbors leaves it: distances with each row's columns sorted (as
    after a round trip through some tools), no quorix extras."""
    distances = adata.obsp["distances"].copy()
    distances.sort_indices()
    return anndata.AnnData(X=adata.X, obsp={"distances": distances, "connectivities": adata.obsp["connectivities"]},
                           uns={"neighbors": {"connectivities_key": "connectivities", "distances_key": "distances"}})


def test_small_clusters_fold_as_the_compiled_call_folds():
    points, _ = blobs(num_cells=800, num_groups=6)
    adata = anndata.AnnData(X=sp.csr_matrix((800, 3), dtype=np.float32), obsm={"X_pca": points})
    graph = pp.neighbors(points, n_neighbors=9, num_threads=2)
    pp.neighbors(adata, n_neighbors=9, use_rep="X_pca", num_threads=2)
    resolutions = [0.5, 2.0, 3.0]  # the last leaves a cluster below 10 cells to fold
    folded = tl.leiden(graph, resolution=resolutions, min_cluster_size=10, random_state=3, num_threads=2)
    assert all((folded.sizes(row) >= 10).all() for row in range(3))
    from quorix import leiden

    c = graph.connectivities
    labels = np.empty((3, 800), np.uint32)
    counts = np.empty(3, np.uint32)
    leiden.leiden_multiresolution_iterated(c.data, c.indices, c.indptr, graph.indices, None, labels, counts,
                                           np.array(resolutions, np.float32), 10, 3, 0, 2)
    np.testing.assert_array_equal(folded.num_clusters, counts)
    for row in range(3):  # the same partition, numbered by size
        assert metrics.adjusted_rand_index(folded.labels[row], labels[row]) == 1.0
    # From the kNN distances of an AnnData, as scanpy stores them.
    other = scanpy_like(adata)
    tl.leiden(other, resolution=3.0, min_cluster_size=10, random_state=3, num_threads=2)
    np.testing.assert_array_equal(other.obs["leiden"].cat.codes, folded.labels[2])


def clique_and_outliers(last_row):
    """Cells 4-33 form a clique; cells 0-3 a small clique joined to it by one weak edge; cells 0-2
    list only small-cluster cells, later ones first for cell 0."""
    edges = [(a, b, 1.0) for a in range(4, 34) for b in range(a + 1, 34)]
    edges += [(a, b, 1.0) for a in range(4) for b in range(a + 1, 4)] + [(3, 4, 0.01)]
    rows, cols, weights = zip(*edges)
    g = sp.coo_matrix((weights + weights, (rows + cols, cols + rows)), shape=(34, 34)).tocsr()
    neighbors = np.array([[1, 2, 3], [0, 2, 3], [0, 1, 3], last_row] +
                         [[c + 1 if c + 1 < 34 else 4, c + 2 if c + 2 < 34 else 5, c + 3 if c + 3 < 34 else 6]
                          for c in range(4, 34)], np.uint32)
    return g.astype(np.float32), neighbors


@pytest.mark.parametrize("last_row, expected", [
    ([4, 0, 1], [0] * 34),            # cell 3 reaches the large clique, and the others reach it through 3
    ([0, 1, 2], [1] * 4 + [0] * 30),  # nothing reaches it: the small clique stays a cluster of its own
])
def test_cells_whose_neighbours_are_all_small_wait_for_a_label(last_row, expected):
    g, neighbors = clique_and_outliers(last_row)
    from quorix import leiden

    with pytest.raises(ValueError, match="cell 0 and all of its 3 nearest neighbors"):
        leiden.leiden_iterated(g.data, g.indices.astype(np.int32), g.indptr.astype(np.int32), neighbors, None,
                               np.empty(34, np.uint32), 1.0, 5, 0, 0, False)
    result = tl.leiden(g, resolution=1.0, min_cluster_size=5, neighbors=neighbors)
    assert result.labels[0].tolist() == expected and result.num_clusters[0] == max(expected) + 1


@pytest.mark.parametrize("call, error, message", [
    (lambda a: pp.neighbors(a, n_neighbors=601), ValueError, "n_neighbors must be a whole number between 2 and 600"),
    (lambda a: pp.neighbors(a, metric="manhattan"), ValueError, "metric must be one of euclidean, cosine"),
    (lambda a: pp.neighbors(a, method="gauss"), ValueError, "quorix builds the 'umap' connectivities"),
    (lambda a: pp.neighbors(a, search="fast"), ValueError, "search must be one of auto, exact, approximate"),
    (lambda a: pp.neighbors(a, use_rep="X_umap"), KeyError, "obsm['X_umap'] is missing"),
    (lambda a: pp.neighbors(a, use_rep="X_pca", n_pcs=9), ValueError, "n_pcs must be between 1 and 8"),
    (lambda a: tl.leiden(a), KeyError, "obsp['connectivities'] is missing"),
    (lambda a: tl.leiden(a, neighbors_key="nope"), KeyError, "uns['nope'] is missing"),
    (lambda a: tl.leiden(sp.identity(3, format="csr"), resolution=0), ValueError,
     "every resolution must be a finite number above 0"),
    (lambda a: tl.leiden(sp.identity(3, format="csr"), n_iterations=0), ValueError, "n_iterations must be -1"),
    (lambda a: tl.leiden(sp.identity(3, format="csr"), min_cluster_size=5), ValueError,
     "min_cluster_size above 1 needs the nearest neighbours"),
    (lambda a: tl.leiden(sp.identity(3, format="csr"), weights="x"), TypeError, "arguments quorix does not take"),
])
def test_user_input_is_checked(call, error, message):
    adata = anndata.AnnData(X=sp.csr_matrix((600, 3), dtype=np.float32), obsm={"X_pca": blobs()[0]})
    with pytest.raises(error, match=re.escape(message)):
        call(adata)


def test_points_with_nan_are_refused():
    with pytest.raises(ValueError, match="NaN or infinite"):
        pp.neighbors(np.array([[0, 1], [np.nan, 2], [3, 4]], np.float32), n_neighbors=2)


@pytest.mark.parametrize("a, b, expected", [
    ([0, 0, 1, 1], ["x", "x", "y", "y"], 1.0),
    ([0, 0, 1, 1], [0, 0, 1, 2], 0.5714285714285715),
    ([0, 0, 1, 1], [0, 1, 0, 1], -0.5),
    ([0, 0, 0, 1, 1, 1], [0, 1, 2, 0, 1, 2], -4 / 11),  # (0 - 6 * 3 / 15) / ((6 + 3) / 2 - 6 * 3 / 15)
    ([1, 1, 2, 2], [1, 1, 1, 1], 0.0),
    ([3], [4], 1.0),
])
def test_adjusted_rand_index(a, b, expected):
    assert metrics.adjusted_rand_index(a, b) == pytest.approx(expected)
    assert metrics.adjusted_rand_index(b, a) == pytest.approx(expected)


def test_adjusted_rand_index_checks_lengths():
    with pytest.raises(ValueError, match="cover 3 and 2 cells"):
        metrics.adjusted_rand_index([0, 1, 1], [0, 1])
