"""The parallel CSR transpose of matkit and the helpers of quorix._sparse, against SciPy."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

from quorix import _sparse

DTYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]


def reference(X):
    """SciPy's transpose, canonical: columns ascending, duplicates kept in row order."""
    T = sp.csr_matrix(X.T)
    T = T.tocsr() if T.format != "csr" else T
    order = np.concatenate([np.argsort(T.indices[a:b], kind="stable") + a
                            for a, b in zip(T.indptr[:-1], T.indptr[1:])] or [np.empty(0, np.int64)])
    return T.data[order], T.indices[order], T.indptr


def transpose(matkit, X, index_dtype, num_threads):
    nnz = X.indptr[-1]
    data = np.empty(nnz, X.dtype)
    indices = np.empty(nnz, index_dtype)
    indptr = np.full(X.shape[1] + 1, -7, index_dtype)  # stale contents must vanish
    matkit.transpose_csr(X.data, X.indices.astype(index_dtype), X.indptr.astype(index_dtype), data, indices,
                         indptr, num_threads)
    return data, indices, indptr


def csr(rows, shape, dtype=np.float64):
    """A CSR matrix from a list of rows, each a list of (column, value); duplicates kept."""
    indptr = np.cumsum([0] + [len(r) for r in rows])
    indices = np.array([c for r in rows for c, _ in r], dtype=np.int64)
    data = np.array([v for r in rows for _, v in r], dtype=dtype)
    return sp.csr_matrix((data, indices, indptr), shape=shape)


def random_csr(num_rows, num_cols, density, dtype, seed=0):
    X = sp.random(num_rows, num_cols, density=density, format="csr", random_state=seed, dtype=np.float64)
    X.data = (X.data * 100).astype(dtype)
    return X


CASES = {
    "0x0": csr([], (0, 0)),
    "0x3": csr([], (0, 3)),
    "3x0": csr([[], [], []], (3, 0)),
    "1xN": csr([[(4, 1.0), (0, 2.0), (9, 3.0)]], (1, 10)),
    "Nx1": csr([[(0, 1.0)], [], [(0, 2.0)], [(0, 3.0)]], (4, 1)),
    "empty rows and columns": csr([[], [(3, 1.0)], [], [(1, 2.0), (3, 4.0)], []], (5, 6)),
    # Duplicates and unsorted columns: each stays, in row order.
    "duplicates": csr([[(2, 1.0), (2, 5.0), (0, 3.0)], [(2, 7.0)], [(0, 1.0), (0, 2.0)]], (3, 3)),
    "random": random_csr(300, 70, 0.1, np.float64),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_transpose_matches_scipy(matkit, case, dtype, index_dtype):
    X = CASES[case].astype(dtype)
    data, indices, indptr = transpose(matkit, X, index_dtype, 3)
    want_data, want_indices, want_indptr = reference(X)
    np.testing.assert_array_equal(indptr, want_indptr)
    np.testing.assert_array_equal(indices, want_indices)
    np.testing.assert_array_equal(data, want_data)
    assert data.dtype == dtype and indices.dtype == indptr.dtype == index_dtype


def test_transpose_keeps_every_bit(matkit):
    X = csr([[(1, np.nan), (0, -0.0)], [(1, np.inf)]], (2, 2))
    data, _, _ = transpose(matkit, X, np.int32, 2)
    assert data.tobytes() == np.array([-0.0, np.nan, np.inf]).tobytes()


def test_transpose_same_for_every_team_and_level(level):
    import importlib
    # Skewed rows and columns, so that shares differ in what they hold.
    rng = np.random.default_rng(5)
    rows = [[(int(c), float(v)) for c, v in zip(rng.zipf(1.5, size=n) % 400, rng.random(n))]
            for n in rng.integers(0, 60, size=2000)]
    X = csr(rows, (2000, 400), np.float32)
    results = {}
    for lv in {"x86_64_v3", level}:
        mk = importlib.import_module(f"quorix.{lv}.matkit")
        for num_threads in (0, 1, 2, 7, 64):
            results[lv, num_threads] = transpose(mk, X, np.int64, num_threads)
    first = next(iter(results.values()))
    for got in results.values():
        for a, b in zip(got, first):
            assert a.tobytes() == b.tobytes()


# indices, indptr, the row named
BAD_STRUCTURES = {
    "indptr starts above 0": ([0, 1], [1, 2, 2], "row 0 must start at 0, but indptr[0] = 1"),
    "indptr starts below 0": ([0, 1], [-1, 1, 2], "row 0 must start at 0, but indptr[0] = -1"),
    "indptr falls": ([0, 1, 2], [0, 2, 1, 3], "row 1 ends before it starts: indptr[1] = 2 > indptr[2] = 1"),
    "indptr falls below 0": ([0, 1], [0, 1, -5, 2], "row 1 ends before it starts: indptr[1] = 1 > indptr[2] = -5"),
    "indptr runs past the entries": ([0, 1], [0, 9, 2], "row 0 ends at indptr[1] = 9, past the 2 stored values"),
    "last entry short of nnz": ([0, 1, 2], [0, 1, 2], "row 1, the last, ends at indptr[2] = 2, but indices holds 3"),
    "column too large": ([0, 1, 2, 4], [0, 2, 3, 4], "row 2 holds column 4 at indices[3], outside [0, 4)"),
    "negative column": ([0, -1], [0, 1, 2], "row 1 holds column -1 at indices[1], outside [0, 4)"),
    "no rows but entries": ([0], [0], "indptr holds no rows, but indices holds 1 stored values"),
    "no rows, indptr not 0": ([], [3], "row 0 must start at 0, but indptr[0] = 3"),
}


@pytest.mark.parametrize("case", BAD_STRUCTURES)
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_bad_structure_is_a_value_error(matkit, case, index_dtype, num_threads):
    indices, indptr, message = BAD_STRUCTURES[case]
    nnz = len(indices)
    with pytest.raises(ValueError, match=re.escape(message)):
        matkit.transpose_csr(np.ones(nnz), np.array(indices, index_dtype), np.array(indptr, index_dtype),
                             np.empty(nnz), np.empty(nnz, index_dtype), np.empty(5, index_dtype), num_threads)


def test_first_bad_row_is_named_whatever_the_team(matkit):
    # Bad columns in rows 700 and 1500 of 2000: row 700 is named for every team size.
    X = random_csr(2000, 50, 0.2, np.float64, seed=3)
    indices = X.indices.copy()
    indices[X.indptr[1500]] = 50
    indices[X.indptr[700]] = 99
    for num_threads in (1, 2, 7):
        with pytest.raises(ValueError, match=r"^row 700 holds column 99 "):
            matkit.transpose_csr(X.data, indices, X.indptr, np.empty_like(X.data), np.empty_like(indices),
                                 np.empty(51, np.int32), num_threads)


@pytest.mark.parametrize("sizes, message", [
    ((3, 2, 2, 2), "data must have 2 elements, not 3"),
    ((2, 2, 1, 2), "output_data must have 2 elements, not 1"),
    ((2, 2, 2, 3), "output_indices must have 2 elements, not 3"),
])
def test_sizes_are_checked(matkit, sizes, message):
    data, indices, output_data, output_indices = sizes
    with pytest.raises(ValueError, match=re.escape(message)):
        matkit.transpose_csr(np.ones(data), np.zeros(indices, np.int32), np.array([0, indices], np.int32),
                             np.empty(output_data), np.empty(output_indices, np.int32), np.empty(2, np.int32), 2)


def test_mixed_index_types_are_refused(matkit):
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        matkit.transpose_csr(np.ones(1), np.zeros(1, np.int32), np.array([0, 1], np.int64), np.empty(1),
                             np.empty(1, np.int32), np.empty(2, np.int32), 1)


# ---- quorix._sparse ----

def assert_same_csr(got, want):
    assert type(got) is sp.csr_matrix and got.shape == want.shape and got.dtype == want.dtype
    assert got.indices.dtype == got.indptr.dtype
    np.testing.assert_array_equal(got.toarray(), want.toarray())


@pytest.mark.parametrize("kind", [sp.csr_matrix, sp.csr_array])
def test_transpose_csr_helper(kind):
    X = kind(random_csr(40, 25, 0.2, np.float32))
    T = _sparse.transpose_csr(X, num_threads=2)
    assert_same_csr(T, sp.csr_matrix(X.T))
    assert T.has_sorted_indices and T.indices.dtype == np.int32
    with pytest.raises(TypeError):
        _sparse.transpose_csr(X.tocsc())


def test_transpose_csr_helper_ignores_spare_capacity():
    X = random_csr(10, 8, 0.3, np.float64)
    nnz = X.nnz
    X.data, X.indices = np.append(X.data, [5.0, 6.0]), np.append(X.indices, [99, -1]).astype(X.indices.dtype)
    assert_same_csr(_sparse.transpose_csr(X), sp.csr_matrix(X.toarray().T))
    assert X.indptr[-1] == nnz


DENSE = np.array([[0, 1, 0, 2], [0, 0, 0, 0], [3, 0, 4, 0]], dtype=np.float32)
FORMS = {
    "csr matrix": sp.csr_matrix(DENSE),
    "csr array": sp.csr_array(DENSE),
    "csc matrix": sp.csc_matrix(DENSE),
    "csc array": sp.csc_array(DENSE),
    "coo": sp.coo_matrix(DENSE),
    "csc int64": sp.csc_matrix((sp.csc_matrix(DENSE).data, sp.csc_matrix(DENSE).indices.astype(np.int64),
                                sp.csc_matrix(DENSE).indptr.astype(np.int64)), shape=DENSE.shape),
    "bool csc": sp.csc_matrix(DENSE != 0),
    "dense": DENSE,
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("index_dtype, want", [(None, np.int32), (np.int32, np.int32), (np.int64, np.int64)])
def test_to_csr(form, index_dtype, want):
    X = FORMS[form]
    got = _sparse.to_csr(X, index_dtype=index_dtype, num_threads=3)
    assert_same_csr(got, sp.csr_matrix(X))
    assert got.indices.dtype == want


def test_to_csr_refuses_what_it_cannot_hold():
    with pytest.raises(ValueError, match="index_dtype must be int32 or int64"):
        _sparse.to_csr(DENSE, index_dtype=np.int16)
    with pytest.raises(ValueError, match="expected a 2-D array"):
        _sparse.to_csr(np.zeros(3))
    wide = sp.csr_matrix((1, 2**31 + 5), dtype=np.float32)
    with pytest.raises(ValueError, match="cannot hold"):
        _sparse.to_csr(wide, index_dtype=np.int32)
    assert _sparse.to_csr(wide).indices.dtype == np.int64


def test_to_csr_shares_arrays_that_fit():
    X = sp.csr_matrix(DENSE)
    assert _sparse.to_csr(X) is X
