"""Marker genes: quorix.tl.rank_genes_groups against scanpy's sc.tl.rank_genes_groups on the same
log1p-normalised AnnData, Wilcoxon and t-test, one group against the rest, on 300,000 cells x
2,000 genes and 20 groups at 2 threads, 9 and every CPU (each side pinned with taskset to that many
CPUs, in a process of its own); then Wilcoxon on 300,000 cells x 8,000 genes and 500 groups, scanpy
given SCANPY_TIMEOUT seconds before its time is taken on a slice of the genes and scaled.

scanpy runs in the Python of QUORIX_PEERS_PYTHON (default: this one). Beside the ratios it reports
quorix's peak extra memory over the input (the high-water mark of the call minus the resident
size before it, against the bytes of X), and the limit no call can beat: one pass over X's stored
values (matkit's column moments). The t-test call is one such pass into per-group tables; the
Wilcoxon call reads X twice (checks and counts, then regrouping per gene), then sorts every gene's
non-zeros and walks them once.

    python benchmarks/bench_rank_genes_groups.py [--quick | --many-groups-only]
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
SIZES = {"main": (300_000, 2_000, 20), "many groups": (300_000, 8_000, 500)}
SCANPY_TIMEOUT = 600  # seconds for scanpy's call at the many-groups size before its time comes from a slice
SLICE_GENES = 400
ATTEMPTS = 20  # runs of one side before a run killed every time is given up


# ---- worker side: runs in quorix's or scanpy's environment ----

def _rss(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def worker(side: str, path: str, method: str, threads: int, repeats: int, dump: str, genes: int) -> None:
    import anndata as ad
    import numpy as np

    adata = ad.read_h5ad(path)
    if genes:
        adata = adata[:, :genes].copy()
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
        from quorix import markers, matkit
        from quorix.tl._rank_genes_groups import _narrow_index
        X = _narrow_index(adata.X)
        sums, squares = np.empty(X.shape[1]), np.empty(X.shape[1])
        one_pass = lambda: matkit.column_moments_csr(X.data, X.indices, X.indptr, False, sums, squares, threads)  # noqa: E731
        one_pass()
        result["one_pass"] = statistics.median(_timed(one_pass) for _ in range(5))
        # The Wilcoxon call's checks and regrouping, and its sort, timed apart on the same X.
        labels = adata.obs["cell_type"].cat.codes.to_numpy().astype(np.int32)
        num_groups = len(adata.obs["cell_type"].cat.categories)
        stages = []
        for _ in range(4):
            seconds = np.zeros(2)
            markers.wilcoxon_stage_seconds_csr(X.data, X.indices, X.indptr, labels, X.shape[1], num_groups, seconds,
                                               threads)
            stages.append(seconds)
        result["regroup"], result["sort"] = (statistics.median(float(s[i]) for s in stages[1:]) for i in (0, 1))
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
    scale = 1e4 / np.maximum(totals, 1)
    for start in range(0, X.shape[0], 10_000):  # in row blocks: the whole-array temporaries would not fit at 8,000 genes
        stop = min(start + 10_000, X.shape[0])
        lo, hi = X.indptr[start], X.indptr[stop]
        X.data[lo:hi] = np.log1p(X.data[lo:hi] * np.repeat(scale[start:stop], np.diff(X.indptr[start:stop + 1])))
    adata.uns["log1p"] = {"base": None}
    if X.nnz < 2**31:
        X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)  # scanpy's zero removal needs one width
    partial = path.with_name(path.name + ".partial.h5ad")
    adata.write_h5ad(partial)
    os.replace(partial, path)
    return path


class Killed(RuntimeError):
    pass


def _wait_for_memory(wanted: int, patience: float) -> None:
    """Waits (up to `patience` seconds) until the kernel reports `wanted` bytes available."""
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        with open("/proc/meminfo") as info:
            available = next(int(line.split()[1]) * 1024 for line in info if line.startswith("MemAvailable"))
        if available >= wanted:
            return
        time.sleep(10)


def run(side: str, path: Path, method: str, threads: int, repeats: int, dump: str, genes: int = 0,
        timeout: float | None = None, attempts: int = ATTEMPTS) -> dict | None:
    """One side's calls in a process of its own pinned to CPUs 0 .. threads - 1; None when it
    outlives `timeout` seconds."""
    python = os.environ.get("QUORIX_PEERS_PYTHON", sys.executable) if side == "scanpy" else sys.executable
    cpus = f"0-{threads - 1}"
    from common import _KEEP_FREED  # freed pages stay in the process, for quorix and scanpy alike

    env = {**os.environ, **_KEEP_FREED, **{k: str(threads) for k in ("OMP_NUM_THREADS", "NUMBA_NUM_THREADS", "OPENBLAS_NUM_THREADS",
                                                        "MKL_NUM_THREADS")}}
    command = ["taskset", "-c", cpus, python, __file__, "--worker", side, str(path), method, str(threads),
               str(repeats), dump, str(genes)]
    # On a shared machine the kernel stops a process that finds too little memory beside the
    # others' work: start when the input fits a few times over, and run it again if it was killed.
    for attempt in range(attempts):
        _wait_for_memory(3 * path.stat().st_size, 300 if attempts == ATTEMPTS else 120)
        try:
            done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        if done.returncode >= 0:
            break
        print(f"{side} {method} at {threads} threads: killed by signal {-done.returncode}, again", flush=True)
        time.sleep(30)
    if done.returncode < 0:
        raise Killed(f"{side} {method} at {threads} threads: killed by signal {-done.returncode} {attempts} times")
    if done.returncode != 0:
        raise RuntimeError(f"{side} {method} at {threads} threads failed:\n{done.stderr[-3000:]}")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["load"] = os.getloadavg()[0]
    return result


def _seconds(result: dict) -> float:
    return statistics.median(result["times"]) if result["times"] else result["first"]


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
    from common import RESULTS_DIR

    quick = "--quick" in sys.argv
    every = len(os.sched_getaffinity(0))
    team_sizes = sorted({2, min(9, every), every})  # 9: the CPUs below the ones a long fuzz run takes
    rows, notes = [], []
    path = prepare(*((20_000, 2_000, 20) if quick else SIZES["main"]))
    # --many-groups-only: the main table as the last run saved it, then the many-groups size.
    again = "--many-groups-only" in sys.argv
    if again:
        saved = json.loads((RESULTS_DIR / "rank_genes_groups.json").read_text())
        rows, notes = saved["rows"], saved["notes"].split("\n\n")[:1]
    with tempfile.TemporaryDirectory() as scratch:
        for threads in [] if again else team_sizes:
            for method in ("wilcoxon", "t-test"):
                ours_dump, theirs_dump = f"{scratch}/q.npz", f"{scratch}/s.npz"
                q = run("quorix", path, method, threads, 5, ours_dump)
                s = run("scanpy", path, method, threads, 1 if quick else 3, theirs_dump)
                same, same_but_ties, worst = agreement(ours_dump, theirs_dump)
                tq, ts = _seconds(q), _seconds(s)
                rows.append([method, threads, ts, tq, ts / tq, q["one_pass"], q["regroup"], q["sort"],
                             q["peak_extra"] / q["x_bytes"], same, same_but_ties, worst, round(s["load"], 1)])
                print(rows[-1], flush=True)
        if not again:
            notes.append(f"Data: {path.stem.split('_', 1)[1]} (cells x genes x groups), {q['nnz']:,} stored values, "
                         f"X {q['x_bytes'] / 2**20:,.0f} MiB; quorix's first call (pages new to the process) "
                         f"{q['first']:.2f} s at {every} threads.")
            _save(rows, notes)
        if not quick:
            big = prepare(*SIZES["many groups"])
            size = big.stem.split("_", 1)[1]
            for threads in team_sizes:
                q = run("quorix", big, "wilcoxon", threads, 2, f"{scratch}/big.npz")
                notes.append(f"{size}, Wilcoxon one against the rest: quorix {_seconds(q):.2f} s at {threads} "
                             f"threads (one pass over X {q['one_pass']:.3f} s, checks and regrouping "
                             f"{q['regroup']:.3f} s, sort {q['sort']:.3f} s), {q['nnz']:,} stored values, X "
                             f"{q['x_bytes'] / 2**20:,.0f} MiB, peak extra memory {q['peak_extra'] / q['x_bytes']:.2f} "
                             f"x X, load average {q['load']:.1f}.")
            try:
                s = run("scanpy", big, "wilcoxon", every, 0, f"{scratch}/big_scanpy.npz", timeout=SCANPY_TIMEOUT,
                        attempts=2)
            except Killed as error:
                s = None
                notes.append(f"{size}, scanpy: {error} (too little memory beside the other work on the machine).")
            if s is not None:
                same, same_but_ties, worst = agreement(f"{scratch}/big.npz", f"{scratch}/big_scanpy.npz")
                notes.append(f"{size}, scanpy at {every} threads, one call: {s['first']:.1f} s ({s['first'] / _seconds(q):.0f}x "
                             f"quorix's); top-100 lists identical {same:.3f}, but for tie order {same_but_ties:.3f}, "
                             f"largest relative score difference {worst:.2g}; load average {s['load']:.1f}.")
            if s is None:
                # scanpy's cost grows with the genes (it ranks a block of genes at a time): the first
                # SLICE_GENES genes, scaled, stand in for the whole.
                try:
                    s = run("scanpy", big, "wilcoxon", every, 0, f"{scratch}/slice_scanpy.npz", genes=SLICE_GENES,
                            attempts=3)
                    qs = run("quorix", big, "wilcoxon", every, 2, f"{scratch}/slice.npz", genes=SLICE_GENES, attempts=3)
                except Killed as error:
                    notes.append(f"{size}, on the first {SLICE_GENES} genes: {error}.")
                    _save(rows, notes)
                    return
                scale = SIZES["many groups"][1] / SLICE_GENES
                notes.append(f"{size}, scanpy at {every} threads: no time of the whole (see above if it was "
                             f"killed; else not done within {SCANPY_TIMEOUT} s, stopped). On the "
                             f"first {SLICE_GENES} genes (all cells and groups) scanpy took {s['first']:.1f} s "
                             f"against quorix's {_seconds(qs):.3f} s ({s['first'] / _seconds(qs):.0f}x); scaled by "
                             f"{scale:g} to all genes, SCALED ESTIMATE (not measured) of scanpy {s['first'] * scale:.0f} s, "
                             f"{s['first'] * scale / _seconds(q):.0f}x quorix's measured time; load average "
                             f"{s['load']:.1f}.")
    _save(rows, notes)


def _save(rows: list, notes: list) -> None:
    from common import save

    notes = notes + [
        "Medians: quorix of 5 calls after a first, scanpy of 3 (scanpy 1.11, 1 under --quick); each side in a "
        "process of its own pinned with taskset to CPUs 0 .. threads - 1. The machine was shared with other work "
        "while this ran (load average at the end of each scanpy run in the last column): read ratios, not "
        "seconds. The limit of any call is 'one pass', one read of X's stored values (matkit column moments). The "
        "t-test call is one pass into per-group tables; the Wilcoxon call is two passes (checks and counts, "
        "regrouping per gene: 'regroup'), then the sort of every gene's non-zeros ('sort', the call's own 11-bit "
        "radix passes timed alone on the same X) and one walk of them (the rest of the call)."]
    save("rank_genes_groups", "rank_genes_groups: quorix vs scanpy, one against the rest",
         ["method", "threads", "scanpy s", "quorix s", "speed-up", "one pass s", "regroup s", "sort s",
          "peak extra / X", "identical top-100 lists", "same but tie order", "max rel score diff", "load avg"],
         rows, "\n\n".join(notes))


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    if sys.argv[1:2] == ["--worker"]:
        worker(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), sys.argv[7], int(sys.argv[8]))
    else:
        main()
