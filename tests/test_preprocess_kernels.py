"""matkit's preprocessing kernels (row sums, row scaling, column moments, CSR subsetting, products
with dense blocks) against SciPy and NumPy, for both index types and several team sizes."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

INDEX_TYPES = [np.int32, np.int64]
THREADS = [1, 3, 64]  # 64: more threads than rows


def random_csr(dtype, index_type, num_rows=300, num_cols=40, seed=0):
    # Some empty rows and columns, and values that are not all 1, so that every kernel has work.
    rng = np.random.default_rng(seed)
    dense = rng.poisson(0.6, (num_rows, num_cols)) * (rng.random((num_rows, num_cols)) < 0.5)
    dense[::7] = 0
    dense[:, ::9] = 0
    X = sp.csr_matrix(dense.astype(dtype))
    X.indices, X.indptr = X.indices.astype(index_type), X.indptr.astype(index_type)
    return X


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("dtype", [np.uint32, np.int64, np.float32, np.float64])
@pytest.mark.parametrize("num_threads", THREADS)
def test_sums_and_moments_match_scipy(matkit, index_type, dtype, num_threads):
    X = random_csr(dtype, index_type)
    dense = X.toarray().astype(np.float64)
    sums = np.full(X.shape[0], np.nan)
    matkit.row_sums_csr(X.data, X.indices, X.indptr, None, sums, num_threads)
    np.testing.assert_array_equal(sums, dense.sum(axis=1))
    mask = np.arange(X.shape[1]) % 3 == 0
    matkit.row_sums_csr(X.data, X.indices, X.indptr, mask, sums, num_threads)
    np.testing.assert_array_equal(sums, dense[:, mask].sum(axis=1))
    for expm1 in (False, True):
        values = np.expm1(dense) if expm1 else dense
        column_sums, squares = np.empty(X.shape[1]), np.empty(X.shape[1])
        matkit.column_moments_csr(X.data, X.indices, X.indptr, expm1, column_sums, squares, num_threads)
        np.testing.assert_allclose(column_sums, values.sum(axis=0), rtol=1e-12)
        np.testing.assert_allclose(squares, (values**2).sum(axis=0), rtol=1e-12)


def qc_metrics(matkit, X, masks, num_threads):
    n_genes, totals = np.full(X.shape[0], 7, np.uint32), np.full(X.shape[0], np.nan)
    in_sets = np.full((len(masks), X.shape[0]), np.nan)
    n_cells, gene_totals = np.full(X.shape[1], 7, np.uint32), np.full(X.shape[1], np.nan)
    flags = np.array(masks, np.uint8).reshape(len(masks), X.shape[1])
    matkit.qc_metrics_csr(X.data, X.indices, X.indptr, flags, n_genes, totals, in_sets, n_cells, gene_totals,
                          num_threads)
    return n_genes, totals, in_sets, n_cells, gene_totals


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("dtype", [np.uint32, np.int64, np.float32, np.float64])
@pytest.mark.parametrize("shape", [(300, 40), (5, 40), (2000, 13)])  # fewer rows than the 16 blocks, and more
def test_qc_metrics_in_one_pass_equal_the_separate_kernels(matkit, index_type, dtype, shape):
    X = random_csr(dtype, index_type, *shape)
    if dtype in (np.float32, np.float64):  # values whose sums round, so that the order of addition shows
        X.data = X.data * np.random.default_rng(1).random(X.nnz).astype(dtype) * 1e3
    X.data[::11] = 0  # explicit zeros are stored but not counted
    dense = X.toarray()
    masks = [np.arange(X.shape[1]) % 3 == 0, np.arange(X.shape[1]) < 5]
    row_sums, masked, sums, squares = (np.empty(X.shape[0]), np.empty(X.shape[0]), np.empty(X.shape[1]),
                                       np.empty(X.shape[1]))
    matkit.row_sums_csr(X.data, X.indices, X.indptr, None, row_sums, 1)
    matkit.column_moments_csr(X.data, X.indices, X.indptr, False, sums, squares, 1)
    for num_threads in THREADS:
        for sets in ([], masks):
            n_genes, totals, in_sets, n_cells, gene_totals = qc_metrics(matkit, X, sets, num_threads)
            np.testing.assert_array_equal(n_genes, (dense != 0).sum(axis=1))
            np.testing.assert_array_equal(n_cells, (dense != 0).sum(axis=0))
            # Bit for bit the sums of the kernels the one pass replaces, on any team.
            np.testing.assert_array_equal(totals, row_sums)
            np.testing.assert_array_equal(gene_totals, sums)
            for mask, got in zip(sets, in_sets):
                matkit.row_sums_csr(X.data, X.indices, X.indptr, mask.astype(np.uint8), masked, 1)
                np.testing.assert_array_equal(got, masked)


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shape", [(300, 40), (5, 40)])
def test_clip_with_moments_equals_numpy_clip_then_moments(matkit, index_type, dtype, shape):
    X = random_csr(dtype, index_type, *shape)
    rng = np.random.default_rng(3)
    X.data = (X.data * rng.random(X.nnz) * 7).astype(dtype)
    X.data[::13] = np.nan  # NaN stays NaN, as NumPy clips
    low, high = rng.uniform(0, 1, X.shape[1]), rng.uniform(1, 4, X.shape[1])
    low[3], high[3] = -np.inf, np.inf  # a gene without variance is not clipped
    high[5] = np.nan                   # NumPy passes a NaN cap on
    with np.errstate(invalid="ignore"):
        clipped = np.clip(X.data, low.astype(dtype)[X.indices], high.astype(dtype)[X.indices])
    sums, squares = np.empty(X.shape[1]), np.empty(X.shape[1])
    matkit.column_moments_csr(clipped, X.indices, X.indptr, False, sums, squares, 1)
    for num_threads in THREADS:
        Y = X.copy()
        got_sums, got_squares = np.full(X.shape[1], 7.0), np.full(X.shape[1], 7.0)
        matkit.clip_moments_csr(Y.data, Y.indices, Y.indptr, low, high, got_sums, got_squares, num_threads)
        np.testing.assert_array_equal(Y.data, clipped)
        # Bit for bit column_moments_csr's sums of the clipped values, on any team.
        np.testing.assert_array_equal(got_sums, sums)
        np.testing.assert_array_equal(got_squares, squares)
    with pytest.raises(ValueError, match=re.escape(f"low must have {X.shape[1]} elements, not 3")):
        matkit.clip_moments_csr(Y.data, Y.indices, Y.indptr, low[:3], high, got_sums, got_squares, 1)


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("log1p", [False, True])
def test_normalizing_in_one_pass_equals_sums_then_scaling(matkit, index_type, dtype, log1p):
    X = random_csr(dtype, index_type)
    X.data[:4] = -X.data[:4] - 50  # a row whose total is negative is zeroed, as one without counts
    totals = np.empty(X.shape[0])
    matkit.row_sums_csr(X.data, X.indices, X.indptr, None, totals, 1)
    factors = np.divide(1e4, totals, out=np.zeros_like(totals), where=totals > 0)
    expected = X.copy()
    matkit.scale_rows_csr(expected.data, expected.indptr, factors, log1p, 1)
    for num_threads in THREADS:
        Y, got = X.copy(), np.full(X.shape[0], np.nan)
        matkit.normalize_rows_csr(Y.data, Y.indptr, 1e4, log1p, got, num_threads)
        np.testing.assert_array_equal(got, totals)
        np.testing.assert_array_equal(Y.data, expected.data)
    with pytest.raises(ValueError, match=re.escape(f"indptr must have {X.shape[0]} elements, not {X.shape[0] + 1}")):
        matkit.normalize_rows_csr(Y.data, Y.indptr, 1e4, log1p, got[1:], 1)


def test_qc_metrics_sizes_and_empty_matrices(matkit):
    X = random_csr(np.float32, np.int32, num_rows=10, num_cols=5)
    with pytest.raises(ValueError, match=re.escape("indptr must have 10 elements, not 11")):
        matkit.qc_metrics_csr(X.data, X.indices, X.indptr, np.zeros((0, 5), np.uint8), np.empty(9, np.uint32),
                              np.empty(9), np.empty((0, 9)), np.empty(5, np.uint32), np.empty(5), 1)
    with pytest.raises(ValueError, match=re.escape("masks columns must have 5 elements, not 4")):
        matkit.qc_metrics_csr(X.data, X.indices, X.indptr, np.zeros((1, 4), np.uint8), np.empty(10, np.uint32),
                              np.empty(10), np.empty((1, 10)), np.empty(5, np.uint32), np.empty(5), 1)
    with pytest.raises(ValueError, match=re.escape("set_totals rows must have 2 elements, not 1")):
        matkit.qc_metrics_csr(X.data, X.indices, X.indptr, np.zeros((2, 5), np.uint8), np.empty(10, np.uint32),
                              np.empty(10), np.empty((1, 10)), np.empty(5, np.uint32), np.empty(5), 1)
    # No rows: every column holds nothing.
    empty = sp.csr_matrix((0, 5), dtype=np.float32)
    *_, n_cells, gene_totals = qc_metrics(matkit, empty, [np.ones(5, bool)], 3)
    assert not n_cells.any() and not gene_totals.any()


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_scaling_in_place(matkit, index_type, dtype):
    X = random_csr(dtype, index_type)
    factors = np.random.default_rng(2).random(X.shape[0]) * 10
    expected = X.toarray() * factors[:, None]
    for log1p, reference in ((False, expected), (True, np.log1p(expected))):
        Y = X.copy()
        matkit.scale_rows_csr(Y.data, Y.indptr, factors, log1p, 3)
        np.testing.assert_allclose(Y.toarray(), reference, rtol=1e-6)


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("rows, columns", [
    ([5, 3, 299, 3, 0], [2, 7, 20, 39]),   # repeated and unordered rows, some columns
    (range(300), None),                    # every row, every column (no map)
    ([], [1, 2]),                          # no rows
    ([4, 8], []),                          # no columns
])
def test_subset_matches_fancy_indexing(matkit, index_type, num_threads, rows, columns):
    X = random_csr(np.float32, index_type)
    rows = np.asarray(list(rows), index_type)
    column_map = None
    expected = X[rows]
    if columns is not None:
        column_map = np.full(X.shape[1], -1, index_type)
        column_map[columns] = np.arange(len(columns))
        expected = expected[:, columns]
    indptr = np.empty(rows.size + 1, index_type)
    matkit.subset_csr_indptr(X.indices, X.indptr, rows, column_map, indptr, num_threads)
    data, indices = np.empty(indptr[-1], np.float32), np.empty(indptr[-1], index_type)
    matkit.subset_csr(X.data, X.indices, X.indptr, rows, column_map, indptr, data, indices, num_threads)
    got = sp.csr_matrix((data, indices, indptr), shape=expected.shape)
    np.testing.assert_array_equal(got.toarray(), expected.toarray())


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_products_with_dense_blocks(matkit, index_type, dtype):
    X = random_csr(dtype, index_type)
    rng = np.random.default_rng(3)
    right = rng.standard_normal((X.shape[1], 13)).astype(dtype)
    left = rng.standard_normal((X.shape[0], 13)).astype(dtype)
    results = []
    for num_threads in THREADS:
        product = np.full((X.shape[0], 13), np.nan, dtype)
        matkit.csr_matmul_dense(X.data, X.indices, X.indptr, right, product, num_threads)
        transposed = np.full((X.shape[1], 13), np.nan, dtype)
        matkit.csr_transpose_matmul_dense(X.data, X.indices, X.indptr, left, transposed, num_threads)
        np.testing.assert_allclose(product, X.toarray() @ right, rtol=1e-4, atol=1e-4)
        np.testing.assert_allclose(transposed, X.toarray().T @ left, rtol=1e-4, atol=1e-4)
        results.append((product, transposed))
    for product, transposed in results[1:]:  # the same bits whatever the team
        np.testing.assert_array_equal(product, results[0][0])
        np.testing.assert_array_equal(transposed, results[0][1])


@pytest.mark.parametrize("width", [1, 7, 8, 16, 17, 60, 64, 65, 130])
def test_products_exact_at_every_width(matkit, width):
    # Small whole numbers keep every sum exact, so any width's tail lanes must match to the bit.
    X = random_csr(np.float32, np.int32)
    rng = np.random.default_rng(width)
    right = rng.integers(-4, 5, (X.shape[1], width)).astype(np.float32)
    left = rng.integers(-4, 5, (X.shape[0], width)).astype(np.float32)
    product = np.full((X.shape[0], width), np.nan, np.float32)
    matkit.csr_matmul_dense(X.data, X.indices, X.indptr, right, product, 2)
    np.testing.assert_array_equal(product, X.toarray() @ right)
    transposed = np.full((X.shape[1], width), np.nan, np.float32)
    matkit.csr_transpose_matmul_dense(X.data, X.indices, X.indptr, left, transposed, 2)
    np.testing.assert_array_equal(transposed, X.toarray().T @ left)


def test_sizes_are_checked_before_any_write(matkit):
    X = random_csr(np.float32, np.int32, num_rows=10, num_cols=5)
    with pytest.raises(ValueError, match=re.escape("indptr must have 10 elements, not 11")):
        matkit.row_sums_csr(X.data, X.indices, X.indptr, None, np.empty(9), 1)
    with pytest.raises(ValueError, match=re.escape("output columns must have 3 elements, not 2")):
        matkit.csr_matmul_dense(X.data, X.indices, X.indptr, np.ones((5, 3), np.float32), np.empty((10, 2), np.float32), 1)
    with pytest.raises(ValueError, match=re.escape(f"data must have {X.nnz} elements, not {X.nnz - 1}")):
        matkit.column_moments_csr(X.data[1:], X.indices, X.indptr, False, np.empty(5), np.empty(5), 1)


@pytest.mark.parametrize("num_threads", [1, 3])
def test_scaling_stops_before_a_bad_row(matkit, num_threads):
    # Rows before the bad one may be scaled; the bad row and every value beyond data stay as they were.
    indptr = random_csr(np.float64, np.int64, num_rows=10, num_cols=5).indptr
    nnz = int(indptr[-1])
    indptr[-1] += 1
    data = np.ones(nnz + 1)
    values = data[:-1]
    with pytest.raises(ValueError, match=re.escape(f"row 9 ends at indptr[10] = {nnz + 1}, past the {nnz} stored values of data")):
        matkit.scale_rows_csr(values, indptr, np.full(10, 2.0), False, num_threads)
    assert data[-1] == 1 and (values[indptr[9]:] == 1).all()


def test_column_moments_are_the_same_bits_on_any_team(matkit):
    # Enough stored values per column for many row blocks, and values whose sums round.
    rng = np.random.default_rng(5)
    X = sp.random(3000, 20, density=0.5, format="csr", random_state=rng, dtype=np.float32)
    X.data = np.log1p(X.data * 7).astype(np.float32)
    results = set()
    for num_threads in [1, 2, 3, 7, 16]:
        for expm1 in (False, True):
            sums, squares = np.empty(20), np.empty(20)
            matkit.column_moments_csr(X.data, X.indices, X.indptr, expm1, sums, squares, num_threads)
            results.add((expm1, sums.tobytes(), squares.tobytes()))
    assert len(results) == 2
    dense = X.toarray().astype(np.float64)
    np.testing.assert_allclose(sums, np.expm1(dense).sum(axis=0), rtol=1e-12)
