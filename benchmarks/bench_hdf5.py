"""read_all_datasets against h5py and against the raw os.pread limit, on a ~2 GB file laid out
like an .h5ad (CSR X, obs and var names), page cache warm.

    python benchmarks/bench_hdf5.py [--gb 2.0] [--strings 1000000] [--repeats 5]

The file lives in a temporary directory that is deleted afterwards. Destination arrays are
allocated and touched once and reused by every run, and freed memory is kept in the process, so
the figures are reads, not page faults; the first string call's cost (all of its memory new to
the process) is reported in the notes.
"""

import argparse
import importlib
import os
import shutil
import sys
import tempfile
import threading
import time

import h5py
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from hdf5_plans import ReadPlan  # noqa: E402

import quorix  # noqa: E402
from common import interleaved_medians, keep_freed_memory, save  # noqa: E402

PIECE = 32 << 20


def write_file(path, total_bytes, num_strings):
    nnz = int(total_bytes // 8)
    block = 1 << 24
    with h5py.File(path, "w") as f:
        data = f.create_dataset("X/data", shape=(nnz,), dtype=np.float32)
        indices = f.create_dataset("X/indices", shape=(nnz,), dtype=np.int32)
        pattern = np.arange(block, dtype=np.int32)
        for start in range(0, nnz, block):
            n = min(block, nnz - start)
            data[start:start + n] = (pattern[:n] % 97).astype(np.float32)
            indices[start:start + n] = (pattern[:n] * 7 + start) % 30000
        f["X/indptr"] = np.linspace(0, nnz, num_strings + 1).astype(np.int64)
        names = np.array([f"AAACCTGAGC{i:08d}-1" for i in range(num_strings)], dtype=object)
        f.create_dataset("obs/_index", data=names, dtype=h5py.string_dtype("utf-8"))
        f.create_dataset("var/_index", data=np.array([f"GENE{i}" for i in range(30000)], dtype=object),
                         dtype=h5py.string_dtype("utf-8"))


def warm(path):
    with open(path, "rb") as f:
        while f.read(PIECE):
            pass



def raw_pread(fd, arrays, offsets, num_threads):
    """The limit: each thread os.preadv's its byte range of every array in 32 MiB pieces."""
    def work(t):
        for array, offset in zip(arrays, offsets):
            view = memoryview(array.reshape(-1).view(np.uint8))
            begin, end = t * len(view) // num_threads, (t + 1) * len(view) // num_threads
            while begin < end:
                n = os.preadv(fd, [view[begin:min(end, begin + PIECE)]], int(offset) + begin)
                if n <= 0:
                    raise EOFError
                begin += n
    threads = [threading.Thread(target=work, args=(t,)) for t in range(num_threads)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gb", type=float, default=2.0)
    parser.add_argument("--strings", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    keep_freed_memory()
    hdf5 = importlib.import_module(f"quorix.{quorix.level}.hdf5")

    directory = tempfile.mkdtemp(prefix="quorix-bench-")
    try:
        path = os.path.join(directory, "bench.h5ad")
        write_file(path, args.gb * 1e9, args.strings)
        warm(path)
        fd = os.open(path, os.O_RDONLY)
        large = ["X/data", "X/indices", "X/indptr"]
        plan = ReadPlan(path, large=large, num_threads=2)
        for array in plan.large_fixed_arrays:
            array.fill(0)  # first touch, outside every timing
        total = sum(a.nbytes for a in plan.large_fixed_arrays)
        rows = []

        with h5py.File(path, "r") as f:
            def h5py_direct():
                for name, array in zip(large, plan.large_fixed_arrays):
                    f[name].read_direct(array)

            def ours(target, num_threads):
                def call():
                    target.num_threads = num_threads
                    target.chunk_thread_boundaries = np.zeros(num_threads + 1, dtype=np.uint64)
                    hdf5.read_all_datasets(**target.arguments(fd))
                return call

            def raw(num_threads):
                return lambda: raw_pread(fd, plan.large_fixed_arrays, plan.large_fixed_file_offsets, num_threads)

            seconds = interleaved_medians({"h5py": h5py_direct, "raw1": raw(1), "ours1": ours(plan, 1),
                                           "raw2": raw(2), "ours2": ours(plan, 2)}, args.repeats)
            case = f"contiguous, {total / 1e9:.1f} GB"
            for t in (1, 2):
                ours_rate = total / seconds[f"ours{t}"] / 1e9
                rows.append([case, t, "h5py read_direct", total / seconds["h5py"] / 1e9, ours_rate, "GB/s",
                             seconds["h5py"] / seconds[f"ours{t}"]])
                rows.append([case, t, f"os.pread limit ({t} threads)", total / seconds[f"raw{t}"] / 1e9, ours_rate,
                             "GB/s", seconds[f"raw{t}"] / seconds[f"ours{t}"]])

            n = args.strings
            strings = ReadPlan(path, vlen=["obs/_index"], num_threads=1)
            firsts = {}
            for t in (1, 2):
                start = time.perf_counter()
                ours(strings, t)()
                firsts[t] = time.perf_counter() - start
            seconds = interleaved_medians({"bytes": lambda: f["obs/_index"][...],
                                           "str": lambda: f["obs/_index"].asstr()[...],
                                           "ours1": ours(strings, 1), "ours2": ours(strings, 2)}, args.repeats)
            case = f"{n:,} strings"
            for t in (1, 2):
                ours_rate = n / seconds[f"ours{t}"] / 1e6
                for peer, label in (("bytes", "h5py, as bytes"), ("str", "h5py, as str")):
                    rows.append([case, t, label, n / seconds[peer] / 1e6, ours_rate, "M strings/s",
                                 seconds[peer] / seconds[f"ours{t}"]])
            notes = ("First string call of the process (all working memory new): "
                     + ", ".join(f"{n / firsts[t] / 1e6:.1f} M strings/s with {t} thread(s)" for t in (1, 2))
                     + f". Median of {args.repeats} runs, contenders interleaved.")
        os.close(fd)
    finally:
        shutil.rmtree(directory)

    save("hdf5", "HDF5 reading vs h5py and the raw pread limit (speed-up = quorix / peer)",
         ["case", "threads", "peer", "peer rate", "quorix rate", "unit", "speed-up"], rows, notes)


if __name__ == "__main__":
    main()
