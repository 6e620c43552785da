"""csr_hstack against scipy.sparse.hstack, for every variant and team size, and its refusals."""

import re
import sys

import numpy as np
import pytest
import scipy.sparse as sp

VARIANTS = [(np.int32, np.uint32), (np.int32, np.uint64), (np.int64, np.uint32), (np.int64, np.uint64)]
THREADS = [0, 1, 2, 3, 64]  # 64: more threads than rows


def csr(index_type, data, indices, indptr, num_columns):
    matrix = sp.csr_matrix((np.asarray(data), np.asarray(indices), np.asarray(indptr)),
                           shape=(len(indptr) - 1, num_columns))
    # SciPy may pick narrower index types for small matrices; set the variant's own.
    matrix.indices, matrix.indptr = matrix.indices.astype(index_type), matrix.indptr.astype(index_type)
    return matrix


def stack(matkit, matrices, index_type, data_type, num_threads, num_major=None):
    num_major = matrices[0].shape[0] if num_major is None else num_major
    total = sum(m.nnz for m in matrices)
    offsets = np.concatenate([[0], np.cumsum([m.shape[1] for m in matrices])[:-1]]).astype(index_type)
    data, indices = np.full(total, 7, data_type), np.full(total, 7, index_type)
    indptr = np.full(num_major + 1, 7, index_type)
    assert matkit.csr_hstack(matrices, offsets, data, indices, indptr, num_major, num_threads) is None
    return data, indices, indptr


@pytest.mark.parametrize("index_type, data_type", VARIANTS)
@pytest.mark.parametrize("num_threads", THREADS)
def test_matches_scipy(matkit, index_type, data_type, num_threads):
    rng = np.random.default_rng(1)
    value_type = np.float32 if data_type == np.uint32 else np.float64  # values move as raw words
    for num_rows, widths in [(1, [3]), (5, [4, 1, 6]), (300, [50, 20, 80, 1])]:
        matrices = []
        for width in widths:
            dense = rng.standard_normal((num_rows, width)) * (rng.random((num_rows, width)) < 0.3)
            dense[rng.random(num_rows) < 0.2] = 0  # some empty rows
            m = sp.csr_matrix(dense.astype(value_type))
            matrices.append(csr(index_type, m.data, m.indices, m.indptr, width))
        expected = sp.hstack(matrices, format="csr")
        data, indices, indptr = stack(matkit, matrices, index_type, data_type, num_threads)
        np.testing.assert_array_equal(indptr, expected.indptr)
        np.testing.assert_array_equal(indices, expected.indices)
        np.testing.assert_array_equal(data.view(value_type), expected.data)


@pytest.mark.parametrize("num_threads", [0, 1, 2, 5])
def test_small_cases(matkit, num_threads):
    a = csr(np.int32, np.array([5, 6], np.uint32), [0, 1], [0, 1, 2], 2)
    b = csr(np.int32, np.array([7, 8], np.uint32), [0, 2], [0, 2, 2], 3)
    data, indices, indptr = stack(matkit, [a, b], np.int32, np.uint32, num_threads)
    assert (indptr.tolist(), indices.tolist(), data.tolist()) == ([0, 3, 4], [0, 2, 4, 1], [5, 7, 8, 6])

    # offsets[0] is never read; a single matrix reproduces itself; no rows writes indptr[0] only.
    out = (np.zeros(4, np.uint32), np.zeros(4, np.int32), np.zeros(3, np.int32))
    matkit.csr_hstack([a, b], np.array([99, 2], np.int32), *out, 2, num_threads)
    assert out[1].tolist() == [0, 2, 4, 1]
    data, indices, indptr = stack(matkit, [b], np.int32, np.uint32, num_threads)
    assert (indptr.tolist(), indices.tolist(), data.tolist()) == ([0, 2, 2], [0, 2], [7, 8])
    data, indices, indptr = stack(matkit, [a, b], np.int32, np.uint32, num_threads, num_major=0)
    assert indptr.tolist() == [0]


class Matrix:
    def __init__(self, data, indices, indptr):
        self.data, self.indices, self.indptr = data, indices, indptr


def good():
    return Matrix(np.array([1, 2], np.float32), np.array([0, 1], np.int64), np.array([0, 1, 2], np.int64))


def outputs():
    return (np.array([0, 1], np.int64), np.full(4, 9, np.uint32), np.full(4, 9, np.int64), np.full(3, 9, np.int64))


@pytest.mark.parametrize("member, value, message", [
    # SciPy gives small matrices int32 indices: read as int64 they would run past their end.
    ("indices", np.array([0, 1], np.int32), "arrays[1].indices must be a C-contiguous 1-D array of long long"),
    ("indptr", np.array([0, 1, 2], np.uint64), "arrays[1].indptr must be a C-contiguous 1-D array of long long"),
    ("indptr", np.array([0, 0, 1, 1, 2, 2], np.int64)[::2], "arrays[1].indptr must be a C-contiguous"),
    ("indices", np.zeros((2, 1), np.int64), "arrays[1].indices must be a C-contiguous"),
    ("data", np.array([1, 2], np.float64), "arrays[1].data must be a C-contiguous 1-D array of 4-byte items"),
    ("data", [1, 2], "Cannot convert list to numpy.ndarray"),
])
def test_refuses_mismatched_inputs_before_writing(matkit, member, value, message):
    bad = good()
    setattr(bad, member, value)
    out = outputs()
    with pytest.raises(TypeError, match=re.escape(message)):
        matkit.csr_hstack([good(), bad], *out, 2, 2)
    assert out[1].tolist() == [9] * 4 and out[3].tolist() == [9] * 3


def test_argument_errors(matkit):
    out = outputs()
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'arrays' has incorrect type (expected list, got tuple)")):
        matkit.csr_hstack((good(),), *out, 2, 2)
    with pytest.raises(TypeError, match=re.escape("object of type 'NoneType' has no len()")):
        matkit.csr_hstack(None, *out, 2, 2)
    with pytest.raises(AttributeError):
        matkit.csr_hstack([object()], *out, 2, 2)
    assert sorted(matkit.csr_hstack.__signatures__) == [
        "int|unsigned int", "int|unsigned long long", "long long|unsigned int", "long long|unsigned long long"]
    # An empty list leaves every row empty.
    matkit.csr_hstack([], *out, 2, 2)
    assert out[3].tolist() == [0, 0, 0]


def test_no_reference_leaks(matkit):
    matrices = [good(), good()]
    out = outputs()
    before = [sys.getrefcount(m.data) for m in matrices] + [sys.getrefcount(o) for o in out]
    for _ in range(50):
        matkit.csr_hstack(matrices, *out, 2, 2)
        with pytest.raises(TypeError):
            matkit.csr_hstack([good(), Matrix(None, None, None)], *out, 2, 2)
    assert [sys.getrefcount(m.data) for m in matrices] + [sys.getrefcount(o) for o in out] == before
