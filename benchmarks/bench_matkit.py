"""Histograms, CSR statistics and CSR stacking (bin_count, weighted_bin_count, getnnz_csr,
getnnz_at_least_threshold_csr, get_count_at_least_threshold_csr, csr_hstack) against the NumPy/SciPy
calls a user would otherwise make, on inputs of a few hundred MB, with 1 and 2 threads.

Rounds interleave all contenders of a case, so that a burst of load elsewhere on the machine hits
them alike; figures are medians. matkit's outputs are allocated once and reused; the peers allocate
their results on every call, from pages kept in the process (see common.keep_freed_memory), so
first-touch faults stay out of both. "copy x" is a kernel's time divided by the time of a
single-threaded copy between reused buffers that reads and writes the same number of bytes in all,
timed in the same rounds: 1.0 is that copy's speed.
"""

import time

import numpy as np
import scipy.sparse as sp

import quorix
from common import interleaved_medians, keep_freed_memory, save

REPEATS = 7
HEADERS = ["case", "threads", "peer", "peer s", "quorix s", "speed-up", "copy x"]



class CopyReference:
    """A plain single-threaded copy between reused buffers, timed beside each kernel."""

    def __init__(self, max_bytes):
        self.source = np.ones(max_bytes // 2 + 64, dtype=np.uint8)
        self.target = np.ones_like(self.source)

    def copy_moving(self, bytes_moved):
        """A copy that reads and writes bytes_moved bytes in all."""
        half = bytes_moved // 2
        source, target = self.source[:half], self.target[:half]
        return lambda: np.copyto(target, source)


COPY = None


def first_touch_rate():
    """Bytes per second at which memory new to the process faults in (reported, never in a figure)."""
    start = time.perf_counter()
    fresh = np.empty(256 << 20, dtype=np.uint8)
    fresh.fill(0)
    return fresh.nbytes / (time.perf_counter() - start)


def random_csr(rng, num_rows, num_columns, mean_row_length, data_dtype, index_dtype):
    lengths = rng.poisson(mean_row_length, num_rows).astype(index_dtype)
    indptr = np.zeros(num_rows + 1, dtype=index_dtype)
    np.cumsum(lengths, out=indptr[1:])
    nnz = int(indptr[-1])
    indices = rng.integers(0, num_columns, nnz, dtype=index_dtype)
    data = rng.integers(1, 10, nnz).astype(data_dtype)
    matrix = sp.csr_matrix((data, indices, indptr), shape=(num_rows, num_columns))
    # SciPy narrows the index type of matrices that fit; keep the one asked for.
    matrix.indices, matrix.indptr = indices, indptr
    return matrix


def table_rows(case, peer_name, measured):
    peer_seconds, copy_seconds, kernel_seconds = measured
    return [[case, threads, peer_name, peer_seconds, seconds, peer_seconds / seconds, seconds / copy_seconds]
            for threads, seconds in kernel_seconds.items()]


def compare(peer, call, bytes_moved, repeat):
    """(peer seconds, {threads: matkit seconds}, copy seconds) for 1 and 2 threads and a copy of
    the bytes the kernel must move, measured side by side."""
    times = interleaved_medians({"peer": peer, 1: lambda: call(1), 2: lambda: call(2),
                                 "copy": COPY.copy_moving(bytes_moved)}, repeat, warmup=True)
    return times.pop("peer"), times.pop("copy"), times


def bench_bin_count(matkit, rng, repeat, scale):
    rows = []
    n = int(50_000_000 * scale)
    num_bins = 1000
    for label_dtype, weight_dtype in ((np.int32, np.float32), (np.int64, np.float64)):
        labels = rng.integers(0, num_bins, n).astype(label_dtype)
        counts = np.empty(num_bins, dtype=np.uint32)
        rows += table_rows(f"bin_count {np.dtype(label_dtype)}", "np.bincount",
                  compare(lambda: np.bincount(labels, minlength=num_bins),
                          lambda t: matkit.bin_count(labels, counts, t), labels.nbytes, repeat))
        assert np.array_equal(counts, np.bincount(labels, minlength=num_bins))

        weights = rng.random(n).astype(weight_dtype)
        sums = np.empty(num_bins, dtype=weight_dtype)
        rows += table_rows(f"weighted_bin_count {np.dtype(label_dtype)}/{np.dtype(weight_dtype)}", "np.bincount(weights)",
                  compare(lambda: np.bincount(labels, weights, minlength=num_bins),
                          lambda t: matkit.weighted_bin_count(labels, weights, sums, t),
                          labels.nbytes + weights.nbytes, repeat))
        assert np.allclose(sums, np.bincount(labels, weights, minlength=num_bins), rtol=1e-3)
    return rows


def bench_csr_stats(matkit, rng, repeat, scale):
    rows = []
    num_rows = int(40_000_000 * scale)
    for index_dtype in (np.int32, np.int64):
        lengths = rng.integers(0, 40, num_rows).astype(index_dtype)
        indptr = np.zeros(num_rows + 1, dtype=index_dtype)
        np.cumsum(lengths, out=indptr[1:])
        nnz_out = np.empty(num_rows, dtype=np.uint32)
        flags = np.empty(num_rows, dtype=bool)
        name = np.dtype(index_dtype).name

        rows += table_rows(f"getnnz_csr {name}", "np.diff(indptr)",
                  compare(lambda: np.diff(indptr), lambda t: matkit.getnnz_csr(indptr, nnz_out, t),
                          indptr.nbytes + nnz_out.nbytes, repeat))
        assert np.array_equal(nnz_out, np.diff(indptr))

        rows += table_rows(f"getnnz_at_least_threshold_csr {name}", "np.diff(indptr) >= t",
                  compare(lambda: np.diff(indptr) >= 20,
                          lambda t: matkit.getnnz_at_least_threshold_csr(indptr, 20, flags, t),
                          indptr.nbytes + flags.nbytes, repeat))
        assert np.array_equal(flags, np.diff(indptr) >= 20)

    num_rows = int(2_000_000 * scale)
    for data_dtype in (np.float32, np.int32, np.float64):
        matrix = random_csr(rng, num_rows, 30_000, 50, data_dtype, np.int64)
        data, indptr = matrix.data, matrix.indptr
        flags = np.empty(num_rows, dtype=bool)
        threshold = 250

        def peer_call():
            sums = np.add.reduceat(data, indptr[:-1])
            sums[indptr[:-1] == indptr[1:]] = 0  # reduceat yields the element itself for empty rows
            return sums >= threshold

        rows += table_rows(f"get_count_at_least_threshold_csr {np.dtype(data_dtype).name}/int64", "np.add.reduceat >= t",
                  compare(peer_call,
                          lambda t: matkit.get_count_at_least_threshold_csr(data, indptr, threshold, flags, t),
                          data.nbytes + indptr.nbytes + flags.nbytes, repeat))
        assert np.array_equal(flags, peer_call())
    return rows


def bench_csr_hstack(matkit, rng, repeat, scale):
    rows = []
    num_rows = int(1_000_000 * scale)
    for index_dtype in (np.int32, np.int64):
        matrices = [random_csr(rng, num_rows, 20_000, 25, np.float32, index_dtype) for _ in range(2)]
        total_nnz = sum(m.nnz for m in matrices)
        offsets = np.array([0, matrices[0].shape[1]], dtype=index_dtype)
        data = np.empty(total_nnz, dtype=np.uint32)  # float32 values move as raw 32-bit words
        indices = np.empty(total_nnz, dtype=index_dtype)
        indptr = np.empty(num_rows + 1, dtype=index_dtype)
        moved = 2 * (data.nbytes + indices.nbytes) + 3 * indptr.nbytes
        rows += table_rows(f"csr_hstack {np.dtype(index_dtype).name}/float32", "scipy.sparse.hstack(csr)",
                  compare(lambda: sp.hstack(matrices, format="csr"),
                          lambda t: matkit.csr_hstack(matrices, offsets, data, indices, indptr, num_rows, t),
                          moved, repeat))
        expected = sp.hstack(matrices, format="csr")
        assert np.array_equal(indptr, expected.indptr) and np.array_equal(indices, expected.indices)
        assert np.array_equal(data.view(np.float32), expected.data)
    return rows


def main(scale=1.0):
    global COPY
    keep_freed_memory()
    matkit = quorix.matkit
    rng = np.random.default_rng(0)
    touch = f"Memory new to the process faults in at {first_touch_rate() / 1e9:.2f} GB/s here (in no figure)."
    COPY = CopyReference(int(1_300_000_000 * scale))
    save("bin_count", "Bin counting vs np.bincount, 50 M labels in 1000 bins (ratio = peer / quorix)", HEADERS,
         bench_bin_count(matkit, rng, REPEATS, scale),
         "np.bincount converts labels to intp and weights to float64 before counting. " + touch)
    save("csr_stats", "CSR statistics vs NumPy (ratio = peer / quorix)", HEADERS,
         bench_csr_stats(matkit, rng, REPEATS, scale),
         "getnnz: 40 M rows; get_count: 2 M rows of about 50 stored values. " + touch)
    save("csr_hstack", "CSR horizontal stacking vs scipy.sparse.hstack (ratio = peer / quorix)", HEADERS,
         bench_csr_hstack(matkit, rng, REPEATS, scale),
         "Two matrices of 1 M rows and about 25 M stored float32 values each. " + touch)


if __name__ == "__main__":
    import sys
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 1.0)  # a scale below 1 for a quick look
