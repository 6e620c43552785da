"""quorix.write_h5ad against anndata's AnnData.write_h5ad: gzip (level 4), lzf and uncompressed.

    python benchmarks/bench_write_h5ad.py [--cells 100000] [--genes 2000] [--repeats 3] [--large]

The data set is quorix's synthetic counts (float32 CSR, about a quarter of each row stored, cell
types as a categorical obs column, cell and gene names). Each configuration runs in a process of
its own: quorix on 2 threads pinned with taskset to 2 CPUs, and quorix on every CPU unpinned; in
each, anndata (one thread, as it writes) and quorix alternate, medians of --repeats runs, so the
ratio is measured in one run. Files go to a temporary folder on the disk and stay in the page
cache (no fsync, for both writers alike). Beside the ratios: both file sizes, the deflate rate of
one core (quorix's kernel and zlib at the same level, on the chunks of X's values) and the
write rate of the disk (page cache, and with fsync). --large adds 300,000 x 30,000 at 2% stored.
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

    if density is None:
        from quorix import datasets
        return datasets.synthetic(num_cells, num_genes=num_genes)
    rng = np.random.default_rng(0)
    blocks = []
    for start in range(0, num_cells, 20000):
        rows = min(20000, num_cells - start)
        block = sp.random(rows, num_genes, density=density, format="csr", dtype=np.float32, random_state=rng)
        block.data = (1 + rng.geometric(0.4, block.data.size)).astype(np.float32)
        blocks.append(block)
    obs = pd.DataFrame({"sample": pd.Categorical(np.arange(num_cells) % 8)},
                       index=[f"AAACCTGAGC{i:08d}-1" for i in range(num_cells)])
    var = pd.DataFrame(index=[f"GENE{j}" for j in range(num_genes)])
    return ad.AnnData(sp.vstack(blocks, format="csr"), obs=obs, var=var)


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


def run_worker(args, threads, pinned):
    command = [sys.executable, __file__, "--worker", "--threads", str(threads), "--cells", str(args.cells),
               "--genes", str(args.genes), "--repeats", str(args.repeats), "--folder", args.folder]
    if args.density is not None:
        command += ["--density", str(args.density)]
    if pinned:
        command = ["taskset", "-c", ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:threads])] + command
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def deflate_rates(num_cells, num_genes):
    """Input bytes per second that one core deflates: quorix's kernel and zlib, at LEVEL, over
    the chunks h5py gives X's values."""
    import h5py

    import quorix
    values = make_data(num_cells, num_genes, None).X.data
    with tempfile.TemporaryDirectory() as folder, h5py.File(os.path.join(folder, "c.h5"), "w") as f:
        chunk = f.create_dataset("d", shape=values.shape, dtype=values.dtype, maxshape=(None,),
                                 compression="gzip").chunks[0]
    values = values[: (values.size // chunk) * chunk][: chunk * 400]
    num_chunks = values.size // chunk
    slot = quorix.hdf5.deflate_slot_size(chunk * 4)
    output, sizes = np.empty(num_chunks * slot, np.uint8), np.empty(num_chunks, np.uint64)

    def ours():
        quorix.hdf5.deflate_chunks(values.view(np.uint8), np.array([values.size], np.uint64),
                                   np.array([chunk], np.uint64), 4, 0, LEVEL, output, slot, sizes, 1)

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--density", type=float, default=None)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--folder", default=None)
    parser.add_argument("--large", action="store_true")
    parser.add_argument("--worker", action="store_true")
    args = parser.parse_args()
    if args.worker:
        return worker(args)
    args.folder = args.folder or tempfile.gettempdir()
    all_cpus = len(os.sched_getaffinity(0))
    sets = [(args.cells, args.genes, args.density)]
    if args.large:
        sets.append((300_000, 30_000, 0.02))
    rows, notes = [], []
    for cells, genes, density in sets:
        args.cells, args.genes, args.density = cells, genes, density
        for threads, pinned in ((2, True), (0, False)):
            result = run_worker(args, threads, pinned)
            label = f"{cells:,} x {genes:,}"
            team = f"{result['cpus']} (pinned)" if pinned else f"all {result['cpus']}"
            for compression in ("gzip", "lzf", "None"):
                r = result[compression]
                name = {"gzip": f"gzip {LEVEL}", "lzf": "lzf", "None": "none"}[compression]
                rows.append([label, name, team, r["anndata"], r["quorix"], r["anndata"] / r["quorix"],
                             r["quorix bytes"] / r["anndata bytes"]])
        notes.append(f"{label}: {result['matrix bytes'] / 1e6:,.0f} MB of CSR arrays, "
                     f"{r['anndata bytes'] / 1e6:,.0f} MB as an uncompressed file")
    deflate = deflate_rates(args.cells if not args.large else 100_000, 2_000)
    disk = disk_rates(args.folder)
    notes.append(f"Deflate at level {LEVEL} on one core, over the chunks of X's values: quorix "
                 f"{deflate['quorix'] / 1e6:.0f} MB/s, zlib {deflate['zlib'] / 1e6:.0f} MB/s. One thread writing "
                 f"1 GiB: {disk['page cache'] / 1e9:.1f} GB/s into the page cache, {disk['with fsync'] / 1e9:.2f} GB/s "
                 f"through to the disk. The machine ({all_cpus} CPUs) was shared with other work while this ran: load "
                 f"average {os.getloadavg()[1]:.0f} over the last 5 minutes.")
    save("write_h5ad", "Writing .h5ad files: quorix.write_h5ad vs anndata's write_h5ad (speed-up = anndata / quorix)",
         ["data set", "compression", "CPUs", "anndata s", "quorix s", "speed-up", "size quorix / anndata"], rows,
         "\n".join(f"- {note}" for note in notes))


if __name__ == "__main__":
    main()
