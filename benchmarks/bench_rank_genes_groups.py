"""Marker genes: quorix.tl.rank_genes_groups against scanpy's sc.tl.rank_genes_groups on the same
log1p-normalised AnnData, Wilcoxon and t-test, one group against the rest, at 2 threads and at
every CPU (each side pinned with taskset to that many CPUs, in a process of its own).

scanpy runs in the Python of QUORIX_PEERS_PYTHON (default: this one). Beside the ratios it reports
quorix's peak extra memory over the input (the high-water mark of the call minus the resident
size before it, against the bytes of X), and the limit no call can beat: one pass over X's stored
values (matkit's column moments). The t-test call is one such pass into per-group tables; the
Wilcoxon call reads X twice (checks and counts, then regrouping per gene), then sorts every gene's
non-zeros and walks them once.

    python benchmarks/bench_rank_genes_groups.py [--quick]
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CACHE = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "quorix-bench"
SIZES = {"main": (100_000, 2_000, 20), "many groups": (300_000, 2_000, 500)}


# ---- worker side: runs in quorix's or scanpy's environment ----

def _rss(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def worker(side: str, path: str, method: str, threads: int, repeats: int, dump: str) -> None:
    import anndata as ad
    import numpy as np

    adata = ad.read_h5ad(path)
    adata.X.data[:] = adata.X.data  # fault X in before timing
    if side == "scanpy":
        import scanpy as sc

        def call():
            sc.tl.rank_genes_groups(adata, "cell_type", method=method, use_raw=False)
    else:
        from quorix import tl

        def call():
            tl.rank_genes_groups(adata, "cell_type", method=method, use_raw=False, num_threads=threads)
    result = {}
    before = _rss("VmRSS")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # restart the high-water mark here
    start = time.perf_counter()
    call()
    first = time.perf_counter() - start
    result["peak_extra"] = _rss("VmHWM") - before
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    result.update(first=first, times=times, x_bytes=int(adata.X.data.nbytes + adata.X.indices.nbytes +
                                                       adata.X.indptr.nbytes), nnz=int(adata.X.nnz))
    if side == "quorix":
        from quorix import matkit
        from quorix.tl._rank_genes_groups import _narrow_index
        X = _narrow_index(adata.X)
        sums, squares = np.empty(X.shape[1]), np.empty(X.shape[1])
        one_pass = lambda: matkit.column_moments_csr(X.data, X.indices, X.indptr, False, sums, squares, threads)  # noqa: E731
        one_pass()
        result["one_pass"] = statistics.median(_timed(one_pass) for _ in range(5))
    u = adata.uns["rank_genes_groups"]
    np.savez(dump, **{f"{field}/{group}": np.asarray(u[field][group]).astype(str if field == "names" else float)
                      for field in ("names", "scores", "pvals", "logfoldchanges") for group in u["names"].dtype.names})
    print(json.dumps(result))


def _timed(function) -> float:
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


# ---- driver side ----

def prepare(num_cells: int, num_genes: int, num_types: int) -> Path:
    """The synthetic counts, normalised to 10,000 per cell and log1p-transformed, as an .h5ad file."""
    import anndata as ad
    import numpy as np

    from quorix import datasets

    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"markers_{num_cells}x{num_genes}x{num_types}.h5ad"
    if path.exists():
        return path
    counts = datasets.synthetic_h5ad(CACHE / f"synthetic_{num_cells}x{num_genes}x{num_types}.h5ad", num_cells,
                                     num_genes=num_genes, num_types=num_types)
    adata = ad.read_h5ad(counts)
    X = adata.X
    totals = np.asarray(X.sum(1)).ravel()
    X.data = np.log1p(X.data * np.repeat(1e4 / np.maximum(totals, 1), np.diff(X.indptr))).astype(np.float32)
    adata.uns["log1p"] = {"base": None}
    if X.nnz < 2**31:
        X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)  # scanpy's zero removal needs one width
    partial = path.with_name(path.name + ".partial.h5ad")
    adata.write_h5ad(partial)
    os.replace(partial, path)
    return path


def run(side: str, path: Path, method: str, threads: int, repeats: int, dump: str) -> dict:
    python = os.environ.get("QUORIX_PEERS_PYTHON", sys.executable) if side == "scanpy" else sys.executable
    cpus = f"0-{threads - 1}"
    from common import _KEEP_FREED  # freed pages stay in the process, for quorix and scanpy alike

    env = {**os.environ, **_KEEP_FREED, **{k: str(threads) for k in ("OMP_NUM_THREADS", "NUMBA_NUM_THREADS", "OPENBLAS_NUM_THREADS",
                                                        "MKL_NUM_THREADS")}}
    done = subprocess.run(["taskset", "-c", cpus, python, __file__, "--worker", side, str(path), method, str(threads),
                           str(repeats), dump], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{side} {method} at {threads} threads failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def agreement(ours: str, theirs: str) -> tuple[float, float, float]:
    """Share of ranked lists (top 100 per group) that are identical, the share identical but for
    the order within runs of exactly equal scores, and the largest relative difference of scores
    over them, matched by gene."""
    import numpy as np

    a, b = np.load(ours), np.load(theirs)
    groups = sorted({k.split("/", 1)[1] for k in a.files})
    same, same_but_ties, worst = 0, 0, 0.0
    for g in groups:
        names_a, names_b = a[f"names/{g}"][:100], b[f"names/{g}"][:100]
        same += bool((names_a == names_b).all())
        same_but_ties += bool(((names_a == names_b) | (a[f"scores/{g}"][:100] == b[f"scores/{g}"][:100])).all())
        theirs_by_gene = dict(zip(b[f"names/{g}"], b[f"scores/{g}"]))
        for name, score in zip(a[f"names/{g}"][:100], a[f"scores/{g}"][:100]):
            reference = theirs_by_gene[name]
            worst = max(worst, abs(score - reference) / max(abs(reference), 1e-12))
    return same / len(groups), same_but_ties / len(groups), worst


def main() -> None:
    from common import save

    quick = "--quick" in sys.argv
    every = len(os.sched_getaffinity(0))
    rows, notes = [], []
    path = prepare(*((20_000, 2_000, 20) if quick else SIZES["main"]))
    with tempfile.TemporaryDirectory() as scratch:
        for threads in (2, every):
            for method in ("wilcoxon", "t-test"):
                ours_dump, theirs_dump = f"{scratch}/q.npz", f"{scratch}/s.npz"
                q = run("quorix", path, method, threads, 5, ours_dump)
                s = run("scanpy", path, method, threads, 1 if quick else 3, theirs_dump)
                same, same_but_ties, worst = agreement(ours_dump, theirs_dump)
                tq, ts = statistics.median(q["times"]), statistics.median(s["times"])
                rows.append([method, threads, ts, tq, ts / tq, q["one_pass"], q["peak_extra"] / q["x_bytes"],
                             same, same_but_ties, worst])
                print(rows[-1], flush=True)
        notes.append(f"Data: {path.stem.split('_', 1)[1]} (cells x genes x groups), {q['nnz']:,} stored values, "
                     f"X {q['x_bytes'] / 2**20:.0f} MiB; quorix's first call (pages new to the process) "
                     f"{q['first']:.2f} s at {every} threads.")
        if not quick:
            big = prepare(*SIZES["many groups"])
            for threads in (2, every):
                q = run("quorix", big, "wilcoxon", threads, 2, f"{scratch}/big.npz")
                notes.append(f"{big.stem.split('_', 1)[1]}, Wilcoxon one against the rest, quorix alone: "
                             f"{statistics.median(q['times']):.2f} s at {threads} threads (one pass over X "
                             f"{q['one_pass']:.3f} s), {q['nnz']:,} stored values, peak extra memory "
                             f"{q['peak_extra'] / q['x_bytes']:.2f} x X.")
    notes.append("Medians: quorix of 5 calls after a first, scanpy of 3 (scanpy 1.11, 1 under --quick). "
                 "The machine was shared with other work while this ran: read ratios, not seconds. 'one pass' "
                 "is one read of X's stored values (matkit column moments), the limit of any call; the t-test "
                 "call is one pass into per-group tables, the Wilcoxon call two passes (checks and counts, "
                 "regrouping per gene), then a sort and one walk of every gene's non-zeros.")
    save("rank_genes_groups", "rank_genes_groups: quorix vs scanpy, one against the rest",
         ["method", "threads", "scanpy s", "quorix s", "speed-up", "one pass s", "peak extra / X",
          "identical top-100 lists", "same but tie order", "max rel score diff"], rows, "\n\n".join(notes))


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    if sys.argv[1:2] == ["--worker"]:
        worker(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), sys.argv[7])
    else:
        main()
