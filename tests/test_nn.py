"""Nearest-neighbour building blocks through their exported routines: norm, the BLAS wrappers,
partial distances and the two heaps with their tie rules."""

import ctypes

import numpy as np
import pytest

from capi import ArrayView, pointer, routine

F32, U32, I32 = ctypes.c_float, ctypes.c_uint32, ctypes.c_int
PF32, PU32 = ctypes.POINTER(F32), ctypes.POINTER(U32)


def test_norm(matkit):
    norm = routine(matkit, "norm", F32, ArrayView)
    assert norm(ArrayView.of(np.array([3, 4], np.float32))) == 5.0
    assert norm(ArrayView.of(np.zeros(0, np.float32))) == 0.0
    x = np.random.default_rng(1).standard_normal(1001).astype(np.float32)
    # One fused multiply-add per element into a single accumulator, in order.
    s = np.float32(0)
    for v in x:
        s = np.float32(float(v) * float(v) + float(s))  # exact product, one rounding: a fused step
    assert norm(ArrayView.of(x)) == np.sqrt(s)


def test_blas_wrappers(matkit):
    sgemm = routine(matkit, "sgemm", None, ctypes.c_char, ctypes.c_char, I32, I32, I32, F32, PF32, I32, PF32, I32,
                    F32, PF32, I32)
    sgemv = routine(matkit, "sgemv", None, ctypes.c_char, I32, I32, F32, PF32, I32, PF32, I32, F32, PF32, I32)
    rng = np.random.default_rng(2)
    a = rng.standard_normal((4, 3)).astype(np.float32)  # column-major 3 x 4 is a.T
    b = rng.standard_normal((5, 3)).astype(np.float32)
    c = np.ones((5, 4), np.float32)                       # column-major 4 x 5
    sgemm(b"T", b"N", 4, 5, 3, 2.0, pointer(a, F32), 3, pointer(b, F32), 3, 0.5, pointer(c, F32), 4)
    np.testing.assert_allclose(c, 2.0 * b @ a.T + 0.5, rtol=1e-5)
    y = np.ones(4, np.float32)
    x = np.arange(3, dtype=np.float32)
    sgemv(b"T", 3, 4, 1.0, pointer(a, F32), 3, pointer(x, F32), 1, 2.0, pointer(y, F32), 1)
    np.testing.assert_allclose(y, a @ x + 2.0, rtol=1e-5)


@pytest.fixture
def partial_distances(matkit):
    function = routine(matkit, "partial_distances", None, PF32, PF32, PF32, PF32, U32, U32, U32, U32)

    def call(X, Y, norms, distances, num_X, num_Y, stride, num_dimensions):
        function(pointer(X, F32), pointer(Y, F32), pointer(norms, F32), pointer(distances, F32), num_X, num_Y,
                 stride, num_dimensions)
    return call


def test_partial_distances(partial_distances):
    X = np.array([[1, 0]], np.float32)
    Y = np.array([[1, 0], [0, 2]], np.float32)
    distances = np.full((1, 3), 9, np.float32)  # stride 3 > num_Y: the last entry stays
    partial_distances(X, Y, np.array([1, 4], np.float32), distances, 1, 2, 3, 2)
    assert distances.tolist() == [[-1, 4, 9]]

    rng = np.random.default_rng(3)
    X = rng.standard_normal((7, 5)).astype(np.float32)
    Y = rng.standard_normal((11, 5)).astype(np.float32)
    norms = (Y * Y).sum(axis=1).astype(np.float32)
    distances = np.empty((7, 11), np.float32)
    partial_distances(X, Y, norms, distances, 7, 11, 11, 5)
    true = ((X[:, None, :] - Y[None, :, :]) ** 2).sum(axis=2)
    np.testing.assert_allclose(distances + (X * X).sum(axis=1)[:, None], true, atol=1e-4)


def test_partial_distances_with_nothing_to_compute(partial_distances, capfd):
    # BLAS rejects a leading dimension of 0 before looking at the sizes (a message, or an exit),
    # so an empty block must not reach it.
    X = np.ones((2, 3), np.float32)
    distances = np.full((2, 2), 9, np.float32)
    norms = np.array([1, 4], np.float32)
    partial_distances(X, X, norms, distances, 0, 2, 0, 3)
    partial_distances(X, X, norms, distances, 2, 0, 0, 3)
    assert distances.tolist() == [[9, 9], [9, 9]]
    # No dimensions: every dot product is 0, the norms are the result.
    partial_distances(X, X, norms, distances, 2, 2, 2, 0)
    assert distances.tolist() == [[1, 4], [1, 4]]
    assert capfd.readouterr() == ("", "")


@pytest.fixture
def heap(matkit):
    def get(name, *extra):
        return routine(matkit, name, None, PU32, PF32, *extra, U32)

    class Heap:
        def __init__(self, keys):
            self.keys = np.array(keys, np.float32)
            self.indices = np.arange(len(keys), dtype=np.uint32)

        def call(self, name, *args):
            extra = (U32, F32) if name.endswith("replace_top") else ()
            get(name, *extra)(pointer(self.indices, U32), pointer(self.keys, F32), *args)
            return self

    return Heap


@pytest.mark.parametrize("name, keys, args, expected_keys, expected_indices", [
    # The last key 4 meets its own position as the larger child; 4 > 4 fails, so it moves up.
    ("max_heap_pop", [5, 3, 4], (3,), [4, 3, 4], [2, 1, 2]),
    ("min_heap_pop", [1, 3, 2], (3,), [2, 3, 2], [2, 1, 2]),
    ("max_heap_pop", [7], (1,), [7], [0]),
    # Equal children: the right one moves up, and an equal moving key sinks below.
    ("max_heap_replace_top", [9, 5, 5], (7, 5.0, 3), [5, 5, 5], [2, 1, 7]),
    ("min_heap_replace_top", [1, 5, 5], (7, 5.0, 3), [5, 5, 5], [2, 1, 7]),
    ("max_heap_replace_top", [9], (4, 1.0, 1), [1], [4]),
    ("max_heap_sort", [9, 7, 8, 1, 2], (5,), [1, 2, 7, 8, 9], [3, 4, 1, 2, 0]),
    ("min_heap_sort", [1, 3, 2], (3,), [3, 2, 1], [1, 2, 0]),
    ("max_heap_sort", [], (0,), [], []),
])
def test_heap_cases(heap, name, keys, args, expected_keys, expected_indices):
    h = heap(keys).call(name, *args)
    assert h.keys.tolist() == expected_keys
    assert h.indices.tolist() == expected_indices


def sift_down(keys, indices, key, index, last, is_max):
    """The tie and NaN rules of the heaps, on 0-based lists."""
    pos, child = 1, 2
    while last >= 2 and child <= last:
        c = child
        if child < last:
            left, right = keys[child - 1], keys[child]
            if (not left > right) if is_max else (left >= right):
                c = child + 1
        if (key > keys[c - 1]) if is_max else (not key >= keys[c - 1]):
            break
        keys[pos - 1], indices[pos - 1] = keys[c - 1], indices[c - 1]
        pos, child = c, 2 * c
    keys[pos - 1], indices[pos - 1] = key, index


@pytest.mark.parametrize("is_max", [True, False])
def test_heaps_match_model_with_ties_and_nans(heap, is_max):
    rng = np.random.default_rng(4)
    kind = "max" if is_max else "min"
    for _ in range(30):
        keys = rng.integers(0, 6, rng.integers(1, 40)).astype(np.float32)
        keys[rng.random(len(keys)) < 0.1] = np.nan
        h = heap(keys)
        model_keys, model_indices = [np.float32(k) for k in keys], list(range(len(keys)))
        size = len(keys)
        for _ in range(size + 5):
            if rng.random() < 0.5 and size > 1:
                h.call(f"{kind}_heap_pop", size)
                sift_down(model_keys, model_indices, model_keys[size - 1], model_indices[size - 1], size, is_max)
                size -= 1
            else:
                new_key, new_index = np.float32(rng.integers(0, 6)), int(rng.integers(100, 200))
                h.call(f"{kind}_heap_replace_top", new_index, new_key, size)
                sift_down(model_keys, model_indices, new_key, new_index, size, is_max)
            np.testing.assert_array_equal(h.keys, np.array(model_keys, np.float32))
            assert h.indices.tolist() == model_indices


@pytest.mark.parametrize("is_max", [True, False])
def test_heap_sort_orders_valid_heaps(heap, is_max):
    rng = np.random.default_rng(5)
    kind = "max" if is_max else "min"
    for size in [1, 2, 3, 10, 64]:
        keys = rng.integers(0, 20, size).astype(np.float32)
        # A valid heap: sorted descending is a max-heap, ascending a min-heap.
        ordered = np.sort(keys)[::-1].copy() if is_max else np.sort(keys)
        h = heap(ordered).call(f"{kind}_heap_sort", size)
        np.testing.assert_array_equal(h.keys, np.sort(keys) if is_max else np.sort(keys)[::-1])
        np.testing.assert_array_equal(ordered[h.indices], h.keys)  # indices travel with their keys
