"""The neighbour graph, Leiden on an AnnData, the embedding and the adjusted Rand index."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

anndata = pytest.importorskip("anndata")

from quorix import clustering, embedding, graph, metrics  # noqa: E402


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
    indices, distances = graph.nearest_neighbors(points, 4, metric=metric)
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
    indices, distances = graph.nearest_neighbors(points, 5)
    g = graph.fuzzy_union_graph(indices, distances)
    directed = np.zeros((40, 40))
    for i in range(40):
        d = distances[i].astype(np.float64)
        rho = d[0]
        low, high = 0.0, 1e3
        for _ in range(200):  # sum_j exp(-(d_ij - rho) / sigma) = log2(k)
            sigma = (low + high) / 2
            low, high = (low, sigma) if np.exp(-(d - rho) / sigma).sum() > np.log2(5) else (sigma, high)
        directed[i, indices[i]] = np.exp(-(d - rho) / sigma)
    expected = directed + directed.T - directed * directed.T
    np.testing.assert_allclose(g.toarray(), expected, rtol=1e-4, atol=1e-6)
    assert g.indices.dtype == np.int32 and g.data.dtype == np.float32 and not g.diagonal().any()


def test_clusters_land_in_obs_as_categoricals():
    points, truth = blobs()
    adata = anndata.AnnData(X=sp.csr_matrix((600, 3), dtype=np.float32), obsm={"X_pca": points})
    g = graph.neighbors(adata, num_neighbors=10, num_threads=2)
    assert adata.obsp["connectivities"] is g.connectivities and adata.obsm["knn_indices"].shape == (600, 10)
    assert adata.obsp["distances"].nnz == 6000
    one = clustering.leiden(adata, resolution=0.5, seed=1)
    assert adata.obs["leiden"].dtype == "category" and one.num_clusters[0] == 4
    assert metrics.adjusted_rand_index(adata.obs["leiden"], truth) == 1.0
    many = clustering.leiden(adata, resolution=[0.5, 2.0], key_added="c", seed=1, num_threads=2)
    assert list(adata.obs["c_0.5"]) == list(adata.obs["leiden"]) and "c_2" in adata.obs
    assert adata.uns["c"]["num_clusters"] == many.num_clusters.tolist()
    # The same clustering from the graph object, without an AnnData.
    np.testing.assert_array_equal(clustering.leiden(g, resolution=0.5, seed=1).labels, one.labels)
    picture = embedding.embed(adata, num_cells=300, epochs=50, method="quorix", seed=2)
    assert picture.coordinates.shape == (300, 2) and np.isnan(adata.obsm["X_embedding"]).sum() == 600
    assert np.isfinite(picture.coordinates).all()


def test_small_clusters_fold_as_the_compiled_call_folds():
    points, _ = blobs(num_cells=800, num_groups=6)
    g = graph.neighbors(points, num_neighbors=8, num_threads=2)
    resolutions = [0.5, 2.0, 3.0]  # the last leaves a cluster below 10 cells to fold
    folded = clustering.leiden(g, resolution=resolutions, min_cluster_size=10, seed=3, num_threads=2)
    assert (folded.sizes(2) >= 10).all()
    from quorix import leiden

    c = g.connectivities
    labels = np.empty((3, 800), np.uint32)
    counts = np.empty(3, np.uint32)
    leiden.leiden_multiresolution_iterated(c.data, c.indices, c.indptr, g.indices, None, labels, counts,
                                           np.array(resolutions, np.float32), 10, 3, 0, 2)
    np.testing.assert_array_equal(folded.labels, labels)
    np.testing.assert_array_equal(folded.num_clusters, counts)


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
    result = clustering.leiden(g, resolution=1.0, min_cluster_size=5, neighbors=neighbors)
    assert result.labels[0].tolist() == expected and result.num_clusters[0] == max(expected) + 1


@pytest.mark.parametrize("call, error, message", [
    (lambda a: graph.neighbors(a, num_neighbors=600), ValueError, "num_neighbors must be a whole number between 1 and 599"),
    (lambda a: graph.neighbors(a, metric="manhattan"), ValueError, "metric must be one of euclidean, cosine"),
    (lambda a: graph.neighbors(a, method="fast"), ValueError, "method must be one of auto, exact, approximate"),
    (lambda a: graph.neighbors(a, use_rep="X_umap"), KeyError, "obsm['X_umap'] is missing"),
    (lambda a: clustering.leiden(a), KeyError, "obsp['connectivities'] is missing"),
    (lambda a: clustering.leiden(sp.identity(3, format="csr"), resolution=0), ValueError,
     "every resolution must be a finite number above 0"),
    (lambda a: clustering.leiden(sp.identity(3, format="csr")), ValueError,
     "min_cluster_size above 1 needs the nearest-neighbour array"),
])
def test_user_input_is_checked(call, error, message):
    adata = anndata.AnnData(X=sp.csr_matrix((600, 3), dtype=np.float32), obsm={"X_pca": blobs()[0]})
    with pytest.raises(error, match=re.escape(message)):
        call(adata)


def test_points_with_nan_are_refused():
    with pytest.raises(ValueError, match="NaN or infinite"):
        graph.neighbors(np.array([[0, 1], [np.nan, 2], [3, 4]], np.float32), num_neighbors=1)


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
