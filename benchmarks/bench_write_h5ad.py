"""quorix.write_h5ad against anndata's AnnData.write_h5ad: gzip (level 4), lzf and uncompressed.

    python benchmarks/bench_write_h5ad.py [--cells 300000] [--genes 30000] [--density 0.01] [--repeats 5]

The data set: float32 CSR counts of --cells x --genes with --density of the entries stored (or,
with --density 0, quorix's synthetic counts), a categorical obs column, cell and gene names; its
arrays are made once and kept in the temporary folder. Each CPU set runs in a process of its own
pinned with taskset: the first 2 CPUs, the first 9 and all of them, quorix with one thread per
CPU; in each, anndata (one thread, as it writes) and quorix alternate after a first write of
each, medians of --repeats runs, so the ratio is measured in one run. Files go to a temporary
folder on the disk and stay in the page cache (no fsync, for both writers alike). Beside the
ratios: both file sizes, the deflate rate of one core (quorix's kernel and zlib at the same level,
on the chunks of X's values and indices) and the write rate of the disk (page cache, and with fsync).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import save  # noqa: E402

LEVEL = 4


def make_data(num_cells, num_genes, density):
    import anndata as ad
    import pandas as pd
    import scipy.sparse as sp

    if not density:
        from quorix import datasets
        return datasets.synthetic(num_cells, num_genes=num_genes)
    cache = os.path.join(tempfile.gettempdir(), "quorix-bench-write-h5ad", f"{num_cells}x{num_genes}x{density}")
    names = ("data", "indices", "indptr")
    if not os.path.exists(os.path.join(cache, "complete")):
        rng = np.random.default_rng(0)
        blocks = []
        for start in range(0, num_cells, 20000):
            rows = min(20000, num_cells - start)
            block = sp.random(rows, num_genes, density=density, format="csr", dtype=np.float32, random_state=rng)
            block.data = (1 + rng.geometric(0.4, block.data.size)).astype(np.float32)
            blocks.append(block)
        X = sp.vstack(blocks, format="csr")
        os.makedirs(cache, exist_ok=True)
        for name in names:
            np.save(os.path.join(cache, name + ".npy"), getattr(X, name))
        open(os.path.join(cache, "complete"), "w").close()
    arrays = [np.load(os.path.join(cache, name + ".npy")) for name in names]
    X = sp.csr_matrix(tuple(arrays), shape=(num_cells, num_genes))
    obs = pd.DataFrame({"sample": pd.Categorical(np.arange(num_cells) % 8)},
                       index=[f"AAACCTGAGC{i:08d}-1" for i in range(num_cells)])
    var = pd.DataFrame(index=[f"GENE{j}" for j in range(num_genes)])
    return ad.AnnData(X, obs=obs, var=var)


def worker(args):
    """One configuration: anndata and quorix alternately, medians; prints JSON."""
    import quorix
    adata = make_data(args.cells, args.genes, args.density)
    folder = tempfile.mkdtemp(prefix="bench-write-h5ad-", dir=args.folder)
    out = {}
    try:
        for compression in ("gzip", "lzf", None):
            options = {"compression": compression, "compression_opts": LEVEL if compression == "gzip" else None}
            paths = {"anndata": os.path.join(folder, "anndata.h5ad"), "quorix": os.path.join(folder, "quorix.h5ad")}
            writers = {
                "anndata": lambda: adata.write_h5ad(paths["anndata"], **options),
                "quorix": lambda: quorix.write_h5ad(adata, paths["quorix"], num_threads=args.threads, **options),
            }
            times = {name: [] for name in writers}
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for name, write in writers.items():
                    write()  # warm-up
                for _ in range(args.repeats):
                    for name, write in writers.items():
                        began = time.perf_counter()
                        write()
                        times[name].append(time.perf_counter() - began)
            out[str(compression)] = {name: statistics.median(values) for name, values in times.items()}
            out[str(compression)].update({f"{name} bytes": os.path.getsize(path) for name, path in paths.items()})
        out["cpus"] = len(os.sched_getaffinity(0))
        out["matrix bytes"] = int(adata.X.data.nbytes + adata.X.indices.nbytes + adata.X.indptr.nbytes)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(json.dumps(out))


def run_worker(args, cpus):
    command = ["taskset", "-c", ",".join(map(str, cpus)), sys.executable, __file__, "--worker", "--threads",
               str(len(cpus)), "--cells", str(args.cells), "--genes", str(args.genes), "--density", str(args.density),
               "--repeats", str(args.repeats), "--folder", args.folder]
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def deflate_rates(X):
    """Input bytes per second that one core deflates: quorix's kernel and zlib, at LEVEL, over
    the chunks h5py gives X's values, then its indices."""
    return {name: deflate_rate(np.ascontiguousarray(getattr(X, name))) for name in ("data", "indices")}


def deflate_rate(values):
    import h5py

    import quorix
    with tempfile.TemporaryDirectory() as folder, h5py.File(os.path.join(folder, "c.h5"), "w") as f:
        chunk = f.create_dataset("d", shape=values.shape, dtype=values.dtype, maxshape=(None,),
                                 compression="gzip").chunks[0]
    values = values[: (values.size // chunk) * chunk][: chunk * 400]
    item = values.itemsize
    num_chunks = values.size // chunk
    slot = quorix.hdf5.deflate_slot_size(chunk * item)
    output, sizes = np.empty(num_chunks * slot, np.uint8), np.empty(num_chunks, np.uint64)

    def ours():
        quorix.hdf5.deflate_chunks(values.view(np.uint8), np.array([values.size], np.uint64),
                                   np.array([chunk], np.uint64), item, 0, LEVEL, output, slot, sizes, 1)

    def theirs():
        for k in range(num_chunks):
            zlib.compress(values[k * chunk:(k + 1) * chunk].tobytes(), LEVEL)

    rates = {}
    for name, function in (("quorix", ours), ("zlib", theirs)):
        function()
        seconds = statistics.median(_timed(function) for _ in range(3))
        rates[name] = values.nbytes / seconds
    return rates


def _timed(function):
    began = time.perf_counter()
    function()
    return time.perf_counter() - began


def disk_rates(folder, size=1 << 30):
    """Bytes per second written by one thread, medians of three after one warm-up: into the page
    cache, and through to the disk."""
    buffer = np.ones(size, np.uint8)
    path = os.path.join(folder, "disk-rate")

    def write(sync):
        began = time.perf_counter()
        with open(path, "wb") as f:
            f.write(memoryview(buffer))
            if sync:
                f.flush()
                os.fsync(f.fileno())
        seconds = time.perf_counter() - began
        os.unlink(path)
        return seconds

    write(False)
    return {name: size / statistics.median(write(sync) for _ in range(3))
            for name, sync in (("page cache", False), ("with fsync", True))}


def cpu_sets():
    """The first 2 CPUs, the first 9 (which other work pinned to the last CPUs leaves free) and all."""
    cpus = sorted(os.sched_getaffinity(0))
    return [cpus[:2], cpus[:9], cpus] if len(cpus) > 9 else [cpus[:2], cpus]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=300_000)
    parser.add_argument("--genes", type=int, default=30_000)
    parser.add_argument("--density", type=float, default=0.01)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--folder", default=None)
    parser.add_argument("--worker", action="store_true")
    args = parser.parse_args()
    if args.worker:
        return worker(args)
    args.folder = args.folder or tempfile.gettempdir()
    label = f"{args.cells:,} x {args.genes:,}"
    loads = [os.getloadavg()[0]]
    rows = []
    for cpus in cpu_sets():
        result = run_worker(args, cpus)
        loads.append(os.getloadavg()[0])
        for compression in ("gzip", "lzf", "None"):
            r = result[compression]
            name = {"gzip": f"gzip {LEVEL}", "lzf": "lzf", "None": "none"}[compression]
            rows.append([label, name, str(result["cpus"]), r["anndata"], r["quorix"], r["anndata"] / r["quorix"],
                         r["quorix bytes"] / r["anndata bytes"]])
            print(rows[-1], flush=True)
    X = make_data(args.cells, args.genes, args.density).X
    deflate = deflate_rates(X)
    disk = disk_rates(args.folder)
    stored = f"{args.density:.0%} of the entries stored" if args.density else "quorix's synthetic counts"
    notes = [f"{label}, {stored}: {result['matrix bytes'] / 1e6:,.0f} MB of CSR arrays, "
             f"{r['anndata bytes'] / 1e6:,.0f} MB as an uncompressed file. Medians of {args.repeats} writes per writer "
             f"after a first, alternating in one process per CPU set (taskset).",
             "Deflate on one core at level " + str(LEVEL) + ", over the chunks of X's arrays: " + "; ".join(
                 f"{name} quorix {rates['quorix'] / 1e6:.0f} MB/s, zlib {rates['zlib'] / 1e6:.0f} MB/s"
                 for name, rates in deflate.items()) + " (input bytes per second). "
             f"One thread writing 1 GiB: {disk['page cache'] / 1e9:.1f} GB/s into the page cache, "
             f"{disk['with fsync'] / 1e9:.2f} GB/s through to the disk.",
             "The 9-CPU rows take the first 9 CPUs only, which other work pinned to the last CPUs leaves free. "
             f"Load average (1 minute) {', '.join(f'{v:.1f}' for v in loads)} before and after each CPU set, on "
             f"{os.cpu_count()} CPUs."]
    save("write_h5ad", "Writing .h5ad files: quorix.write_h5ad vs anndata's write_h5ad (speed-up = anndata / quorix)",
         ["data set", "compression", "CPUs", "anndata s", "quorix s", "speed-up", "size quorix / anndata"], rows,
         "\n".join(f"- {note}" for note in notes))


if __name__ == "__main__":
    main()
