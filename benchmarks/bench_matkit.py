"""Side-by-side timings of matkit's histogram, CSR statistics and CSR stacking kernels against the
NumPy/SciPy calls a user would otherwise make, on inputs of a few hundred MB.

Every figure is the median of several runs made in this one process; compare ratios, not seconds
(the machine is shared), and the rounds interleave all contenders. Outputs of matkit are allocated
once and reused; the peers allocate their results on every call, as a user would see them do, and
the first-touch rate of fresh memory is reported on its own line. "copy x" is a kernel's time
divided by the time a single-threaded copy between reused buffers needs to move the same number of
bytes (read plus write), timed in the same rounds: 1.0 is that copy's speed.

    python benchmarks/bench_matkit.py [--level x86_64_v3|x86_64_v4] [--repeat N] [--scale S]
"""

import argparse
import importlib
import statistics
import time

import numpy as np
import scipy.sparse as sp


def median_times(functions, repeat):
    """Median seconds of each function; rounds interleave them so that a burst of load elsewhere
    on the machine hits all of them alike."""
    for function in functions.values():
        function()  # warm caches and fault in any buffer it reuses
    times = {name: [] for name in functions}
    for _ in range(repeat):
        for name, function in functions.items():
            start = time.perf_counter()
            function()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(seconds) for name, seconds in times.items()}


def median_time(function, repeat):
    return median_times({0: function}, repeat)[0]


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


def first_touch_seconds_per_byte():
    start = time.perf_counter()
    fresh = np.empty(256 << 20, dtype=np.uint8)
    fresh.fill(0)
    return (time.perf_counter() - start) / fresh.nbytes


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


class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, peer_name, measured):
        peer_seconds, copy_seconds, kernel_seconds = measured
        self.rows.append((name, peer_name, peer_seconds, copy_seconds, kernel_seconds))

    def print(self):
        print(f"{'kernel':48} {'threads':>7} {'peer':26} {'peer ms':>8} {'ms':>7} {'speed-up':>8} {'copy x':>6}")
        for name, peer_name, peer_seconds, copy_seconds, kernel_seconds in self.rows:
            for threads, seconds in kernel_seconds.items():
                print(f"{name:48} {threads:>7} {peer_name:26} {peer_seconds * 1e3:8.1f} {seconds * 1e3:7.1f} "
                      f"{peer_seconds / seconds:8.2f} {seconds / copy_seconds:6.2f}")


def compare(peer, call, bytes_moved, repeat):
    """(peer seconds, {threads: matkit seconds}, copy seconds) for 1 and 2 threads and a copy of
    the bytes the kernel must move, measured side by side."""
    times = median_times({"peer": peer, 1: lambda: call(1), 2: lambda: call(2),
                          "copy": COPY.copy_moving(bytes_moved)}, repeat)
    return times.pop("peer"), times.pop("copy"), times


def bench_bin_count(matkit, table, rng, repeat, scale):
    n = int(50_000_000 * scale)
    num_bins = 1000
    for label_dtype, weight_dtype in ((np.int32, np.float32), (np.int64, np.float64)):
        labels = rng.integers(0, num_bins, n).astype(label_dtype)
        counts = np.empty(num_bins, dtype=np.uint32)
        table.add(f"bin_count {np.dtype(label_dtype)}", "np.bincount",
                  compare(lambda: np.bincount(labels, minlength=num_bins),
                          lambda t: matkit.bin_count(labels, counts, t), labels.nbytes, repeat))
        assert np.array_equal(counts, np.bincount(labels, minlength=num_bins))

        weights = rng.random(n).astype(weight_dtype)
        sums = np.empty(num_bins, dtype=weight_dtype)
        table.add(f"weighted_bin_count {np.dtype(label_dtype)}/{np.dtype(weight_dtype)}", "np.bincount(weights)",
                  compare(lambda: np.bincount(labels, weights, minlength=num_bins),
                          lambda t: matkit.weighted_bin_count(labels, weights, sums, t),
                          labels.nbytes + weights.nbytes, repeat))
        assert np.allclose(sums, np.bincount(labels, weights, minlength=num_bins), rtol=1e-3)


def bench_csr_stats(matkit, table, rng, repeat, scale):
    num_rows = int(40_000_000 * scale)
    for index_dtype in (np.int32, np.int64):
        lengths = rng.integers(0, 40, num_rows).astype(index_dtype)
        indptr = np.zeros(num_rows + 1, dtype=index_dtype)
        np.cumsum(lengths, out=indptr[1:])
        nnz_out = np.empty(num_rows, dtype=np.uint32)
        flags = np.empty(num_rows, dtype=bool)
        name = np.dtype(index_dtype).name

        table.add(f"getnnz_csr {name}", "np.diff(indptr)",
                  compare(lambda: np.diff(indptr), lambda t: matkit.getnnz_csr(indptr, nnz_out, t),
                          indptr.nbytes + nnz_out.nbytes, repeat))
        assert np.array_equal(nnz_out, np.diff(indptr))

        table.add(f"getnnz_at_least_threshold_csr {name}", "np.diff(indptr) >= t",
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

        table.add(f"get_count_at_least_threshold_csr {np.dtype(data_dtype).name}/int64", "np.add.reduceat >= t",
                  compare(peer_call,
                          lambda t: matkit.get_count_at_least_threshold_csr(data, indptr, threshold, flags, t),
                          data.nbytes + indptr.nbytes + flags.nbytes, repeat))
        assert np.array_equal(flags, peer_call())


def bench_csr_hstack(matkit, table, rng, repeat, scale):
    num_rows = int(1_000_000 * scale)
    for index_dtype in (np.int32, np.int64):
        matrices = [random_csr(rng, num_rows, 20_000, 25, np.float32, index_dtype) for _ in range(2)]
        total_nnz = sum(m.nnz for m in matrices)
        offsets = np.array([0, matrices[0].shape[1]], dtype=index_dtype)
        data = np.empty(total_nnz, dtype=np.uint32)  # float32 values move as raw 32-bit words
        indices = np.empty(total_nnz, dtype=index_dtype)
        indptr = np.empty(num_rows + 1, dtype=index_dtype)
        moved = 2 * (data.nbytes + indices.nbytes) + 3 * indptr.nbytes
        table.add(f"csr_hstack {np.dtype(index_dtype).name}/float32", "scipy.sparse.hstack(csr)",
                  compare(lambda: sp.hstack(matrices, format="csr"),
                          lambda t: matkit.csr_hstack(matrices, offsets, data, indices, indptr, num_rows, t),
                          moved, repeat))
        expected = sp.hstack(matrices, format="csr")
        assert np.array_equal(indptr, expected.indptr) and np.array_equal(indices, expected.indices)
        assert np.array_equal(data.view(np.float32), expected.data)


def main():
    global COPY
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--level", default="x86_64_v3")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    matkit = importlib.import_module(f"quorix.{args.level}.matkit")
    rng = np.random.default_rng(0)

    print(f"first touch of fresh memory: {1 / first_touch_seconds_per_byte() / 1e9:.2f} GB/s")
    COPY = CopyReference(int(1_300_000_000 * args.scale))
    table = Table()
    bench_bin_count(matkit, table, rng, args.repeat, args.scale)
    bench_csr_stats(matkit, table, rng, args.repeat, args.scale)
    bench_csr_hstack(matkit, table, rng, args.repeat, args.scale)
    table.print()


if __name__ == "__main__":
    main()
