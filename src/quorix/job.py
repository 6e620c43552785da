"""The clustering job end to end: read an .h5ad file, check quality, filter, normalise, find the
highly variable genes and the principal components, build the neighbour graph, cluster at several
resolutions, embed a subsample in 2-D, and report (summary.json and a figure).

    python -m quorix.job                 # a synthetic data set with known cell types
    python -m quorix.job cells.h5ad      # your own file; --layer NAME or --raw picks the counts
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TextIO

import numpy as np

import quorix

from . import _data, clustering, datasets, embedding, graph, metrics, preprocessing

RESOLUTIONS = (0.25, 0.5, 1.0, 1.5, 2.0)


class JobError(Exception):
    """A problem with the input that the user can act on; reported as one line."""


@dataclass
class JobSettings:
    min_genes: int = 200
    min_counts: float = 500
    min_cells: int = 3
    num_top_genes: int = 1000
    num_components: int = 50
    num_neighbors: int = 15
    resolutions: tuple[float, ...] = RESOLUTIONS
    iterations: int = 2
    min_cluster_size: int = 20
    embedding_cells: int = 10_000
    embedding_method: str = "auto"
    known_types: str = "cell_type"


@dataclass
class JobResult:
    """What a run produced: the processed AnnData, the clusters, the agreement with the known
    types (None when the file has none) and where the report went."""

    data: Any
    clusters: clustering.Clusters
    adjusted_rand_indices: list[float] | None
    embedding: embedding.Embedding
    timings: dict[str, float]
    summary_path: Path
    figure_path: Path
    notes: list[str] = field(default_factory=list)

    def num_clusters(self, resolution: float) -> int:
        row = int(np.flatnonzero(np.isclose(self.clusters.resolutions, resolution))[0])
        return int(self.clusters.num_clusters[row])


class Stages:
    """One line per stage with its time; on a terminal, steps that report progress draw a bar
    on that line while they run."""

    def __init__(self, total: int, stream: TextIO | None = None):
        self.total, self.number, self.timings = total, 0, {}
        self.stream = stream or sys.stdout
        self.terminal = self.stream.isatty()
        self._label = ""

    def progress(self, done: int, total: int) -> None:
        if not self.terminal or total <= 0:
            return
        filled = int(30 * min(done, total) / total)
        self.stream.write(f"\r{self._label} [{'#' * filled}{'.' * (30 - filled)}] {100 * done // total:3d}%")
        self.stream.flush()

    @contextmanager
    def __call__(self, name: str, detail: str = ""):
        """Times a stage under `name` (the key in summary.json); `detail` is for the reader only."""
        self.number += 1
        self._label = f"[{self.number}/{self.total}] {name}" + (f" ({detail})" if detail else "")
        self.stream.write(f"{self._label} ...")
        self.stream.flush()
        start = time.perf_counter()
        yield self.progress
        elapsed = time.perf_counter() - start
        self.timings[name] = elapsed
        end = "\r" + " " * (len(self._label) + 38) + "\r" + self._label if self.terminal else ""
        self.stream.write(f"{end} ... {elapsed:.2f} s\n" if self.terminal else f" {elapsed:.2f} s\n")
        self.stream.flush()


@contextmanager
def _file_errors(path: str, action: str):
    """A bad file, or one that cannot be read, as one job error line."""
    try:
        yield
    except FileNotFoundError:
        raise JobError(f"no such file: {path}") from None
    except IsADirectoryError:
        raise JobError(f"{path} is a directory, not an .h5ad file") from None
    except quorix.H5adError as error:
        raise JobError(str(error)) from None
    except (OSError, ValueError, KeyError, TypeError, EOFError) as error:
        reason = str(error).splitlines()[0] if str(error) else type(error).__name__
        raise JobError(f"{action}: {reason}") from None


def _read(path: str, layer: str | None, raw: bool, num_threads: int):
    """The file as an AnnData whose X is the chosen count matrix; only what the job uses is read."""
    elements = ["X", "obs", "var"] + (["layers"] if layer is not None else []) + (["raw"] if raw else [])
    with _file_errors(path, f"cannot read {path}"):
        data = quorix.read_h5ad(path, num_threads=num_threads, elements=elements)
    if raw:
        if data.raw is None:
            raise JobError(f"{path} has no raw matrix (--raw)")
        import anndata
        data = anndata.AnnData(X=data.raw.X, obs=data.obs, var=data.raw.var.copy())
    elif layer is not None:
        if layer not in data.layers:
            names = ", ".join(sorted(data.layers)) or "none"
            raise JobError(f"{path} has no layer {layer!r} (layers: {names})")
        data.X = data.layers[layer]
    return data


def _preprocess_on_cluster(path: str, scheduler: Any, num_workers: int | None, settings: JobSettings, seed: int,
                           stages: Stages, notes: list[str], out: TextIO):
    """Quality control to principal components on a Dask cluster; an AnnData without X comes back."""
    try:
        from . import distributed
        distributed._dask()
    except ImportError as error:
        raise JobError(str(error)) from None
    where = "a local cluster" if scheduler == "local" else f"the cluster at {scheduler}"

    @contextmanager
    def stage(name: str):
        with stages(name, f"on {where}" if name == "quality control" else "") as progress:
            yield progress

    with _file_errors(path, f"cannot process {path} on {where}"):
        result = distributed.preprocess(
            path, scheduler=scheduler, num_workers=num_workers, gene_sets={"mt": "MT-"}, min_genes=settings.min_genes,
            min_counts=settings.min_counts, min_cells=settings.min_cells, num_top_genes=settings.num_top_genes,
            num_components=settings.num_components, seed=seed, stage=stage)
    quality = result.quality
    out.write(f"    {quality.num_genes.size:,} cells x {quality.num_cells.size:,} genes in {len(result.blocks):,} "
              f"block{'s' if len(result.blocks) > 1 else ''}; median genes per cell {int(np.median(quality.num_genes)):,}; keeping "
              f"{int(result.keep_cells.sum()):,} cells and {int(result.keep_genes.sum()):,} genes\n")
    if not result.looks_like_counts:
        note = "X does not look like counts (it holds non-integer or negative values); the results assume counts"
        notes.append(note)
        out.write(f"    note: {note}\n")
    return result.data


def _looks_like_counts(X) -> bool:
    values = X.data[: 1 << 22]
    return bool(np.all(values >= 0) and np.array_equal(values, np.round(values)))


def figure(path: Path, result_embedding: embedding.Embedding, clusters: clustering.Clusters, row: int) -> None:
    """The embedded cells coloured by cluster at one resolution, beside the cluster sizes at every
    resolution."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5.5), gridspec_kw={"width_ratios": [1.1, 1]})
    labels = clusters.labels[row][result_embedding.cells]
    xy = result_embedding.coordinates
    count = int(clusters.num_clusters[row])
    colours = plt.get_cmap("tab20" if count > 10 else "tab10")
    order = np.random.default_rng(0).permutation(xy.shape[0])
    left.scatter(xy[order, 0], xy[order, 1], c=labels[order] % colours.N, cmap=colours, vmin=0, vmax=colours.N - 1,
                 s=2, linewidths=0, rasterized=True)
    for c in range(count):
        members = labels == c
        if members.sum() >= 20:
            x, y = np.median(xy[members], axis=0)
            left.annotate(str(c), (x, y), fontsize=8, ha="center", va="center", weight="bold")
    left.set_xticks([])
    left.set_yticks([])
    left.set_title(f"{xy.shape[0]:,} cells ({result_embedding.method}), coloured by cluster at resolution "
                   f"{clusters.resolutions[row]:g} ({count} clusters)", fontsize=9)
    for r, counts, sizes in zip(clusters.resolutions, clusters.num_clusters,
                                (clusters.sizes(i) for i in range(clusters.resolutions.size))):
        ranked = np.sort(sizes)[::-1]
        right.plot(np.arange(1, ranked.size + 1), ranked, marker="o", markersize=3,
                   label=f"resolution {r:g}: {int(counts)} clusters")
    right.set_xlabel("cluster rank")
    right.set_ylabel("cells")
    right.set_yscale("log")
    right.set_title("Cluster sizes per resolution", fontsize=9)
    right.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def run(path: str | None = None, output: str | os.PathLike = "quorix-job", *, num_threads: int | None = None,
        seed: int = 0, num_cells: int = 50_000, layer: str | None = None, raw: bool = False,
        settings: JobSettings | None = None, stream: TextIO | None = None, scheduler: Any = None,
        num_workers: int | None = None) -> JobResult:
    """Runs the job and returns its result; the report goes to `stream` (standard output by
    default), summary.json and clusters.png to `output`. Raises JobError for a problem with the
    input. With `scheduler` ("local", a scheduler address or a dask.distributed.Client), the steps
    up to the principal components run block by block on a Dask cluster (`num_workers` sizes a
    local one); the graph, the clustering and the embedding run here."""
    settings = settings or JobSettings()
    num_threads = num_threads or os.cpu_count() or 1
    output = Path(output)
    out = stream or sys.stdout
    stages = Stages((10 if path is None else 9) - (2 if scheduler is not None else 0), out)
    notes: list[str] = []
    output.mkdir(parents=True, exist_ok=True)
    out.write(f"quorix {quorix.__version__} on the {quorix.level} build, {num_threads} threads\n")
    if path is None:
        # Made once per size and seed and kept: the job itself starts from the file, as with real data.
        with stages("synthetic data set", f"{num_cells:,} cells x 2,000 genes, 12 cell types"):
            path = str(datasets.synthetic_h5ad(output / f"synthetic-{num_cells}-{seed}.h5ad", num_cells, seed=seed))

    if scheduler is not None:
        if layer is not None or raw:
            raise JobError("--scheduler reads X: --layer and --raw are for runs in memory")
        data = _preprocess_on_cluster(path, scheduler, num_workers, settings, seed, stages, notes, out)
    else:
        source = f"{path}" + (f" (layer {layer})" if layer else " (raw)" if raw else "")
        with stages("reading", source):
            data = _read(path, layer, raw, num_threads)
        out.write(f"    {data.n_obs:,} cells x {data.n_vars:,} genes, {getattr(data.X, 'nnz', data.X.size):,} stored values\n")
        if data.n_obs == 0 or data.n_vars == 0:
            raise JobError(f"{path} holds {data.n_obs} cells and {data.n_vars} genes; nothing to cluster")
        try:
            X = _data.csr_of(data.X)
        except TypeError as error:
            raise JobError(f"{path}: {error}") from None
        data.X = X
        looks_like_counts = _looks_like_counts(X)
        del X  # the filtered copy replaces it: no second name may keep the unfiltered matrix alive
        if not looks_like_counts:
            what = f"layer {layer!r}" if layer else "raw X" if raw else "X"
            note = (f"{what} does not look like counts (it holds non-integer or negative values); the results assume "
                    "counts: pick them with --layer NAME or --raw")
            notes.append(note)
            out.write(f"    note: {note}\n")

        with stages("quality control"):
            qc = preprocessing.quality_control_metrics(data, gene_sets={"mt": "MT-"}, num_threads=num_threads)
            keep_cells = (qc.num_genes >= settings.min_genes) & (qc.total_counts >= settings.min_counts)
            keep_genes = qc.num_cells >= settings.min_cells
        out.write(f"    median genes per cell {int(np.median(qc.num_genes)):,}; keeping {int(keep_cells.sum()):,} cells"
                  f" and {int(keep_genes.sum()):,} genes\n")
        if keep_cells.sum() < 50 or keep_genes.sum() < 10:
            raise JobError(f"only {int(keep_cells.sum())} cells and {int(keep_genes.sum())} genes pass quality control;"
                           " nothing to cluster")

        with stages("filtering"):
            data = preprocessing.subset(data, cells=keep_cells, genes=keep_genes, num_threads=num_threads)
        with stages("normalising and log1p"):
            preprocessing.normalize_total(data, target_sum=1e4, log1p=True, num_threads=num_threads)
        num_components = min(settings.num_components, data.n_obs - 1, data.n_vars - 1)
        with stages("highly variable genes and principal components", f"{num_components}") as progress:
            preprocessing.highly_variable_genes(data, num_top_genes=min(settings.num_top_genes, data.n_vars),
                                                num_threads=num_threads)
            preprocessing.pca(data, num_components=num_components, seed=seed, num_threads=num_threads,
                              progress=progress)

    with stages("neighbour graph", f"k = {settings.num_neighbors}") as progress:
        graph.neighbors(data, num_neighbors=min(settings.num_neighbors, data.n_obs - 1), seed=seed,
                        num_threads=num_threads, progress=progress)
    resolutions = settings.resolutions
    with stages("Leiden clustering", f"{len(resolutions)} resolutions on {num_threads} threads"):
        clusters = clustering.leiden(data, resolution=resolutions, iterations=settings.iterations, seed=seed,
                                     min_cluster_size=settings.min_cluster_size, num_threads=num_threads)
    with stages("embedding", f"up to {settings.embedding_cells:,} cells") as progress:
        pictured = embedding.embed(data, num_cells=settings.embedding_cells, method=settings.embedding_method,
                                   seed=seed, num_threads=num_threads, progress=progress)
    if pictured.method != "umap-learn":
        notes.append("umap-learn is not installed: the embedding is quorix's own layout of the neighbour graph "
                     "(pip install \"quorix[umap]\" for umap-learn)")

    known = settings.known_types
    aris = None
    if known in data.obs.columns:
        aris = [metrics.adjusted_rand_index(row, data.obs[known]) for row in clusters.labels]
    row = int(np.argmin(np.abs(clusters.resolutions - 1.0)))
    with stages("figure"):
        figure_path = output / "clusters.png"
        figure(figure_path, pictured, clusters, row)
    summary_path = output / "summary.json"
    summary = {
        "input": str(path), "cells": int(data.n_obs), "genes": int(data.n_vars), "threads": num_threads,
        "quorix": quorix.__version__, "level": quorix.level,
        **({"scheduler": scheduler if isinstance(scheduler, str) else "client"} if scheduler is not None else {}),
        "stages": {name: round(seconds, 4) for name, seconds in stages.timings.items()},
        "resolutions": [
            {"resolution": float(r), "clusters": int(c),
             **({"adjusted_rand_index": round(aris[i], 6)} if aris is not None else {})}
            for i, (r, c) in enumerate(zip(clusters.resolutions, clusters.num_clusters))],
        "embedding": {"cells": int(pictured.cells.size), "method": pictured.method},
        "notes": notes,
    }
    summary_path.write_text(json.dumps(summary, indent=1) + "\n")

    out.write("\nStage timings\n")
    for name, seconds in stages.timings.items():
        out.write(f"  {seconds:8.2f} s  {name}\n")
    out.write("\nClusters\n")
    for i, (r, c) in enumerate(zip(clusters.resolutions, clusters.num_clusters)):
        line = f"  resolution {r:<4g} {int(c):3d} clusters"
        if aris is not None:
            line += f", adjusted Rand index against {known} {aris[i]:.3f}"
        out.write(line + "\n")
    sizes = np.sort(clusters.sizes(row))[::-1]
    out.write(f"Resolution {clusters.resolutions[row]:g}: cluster sizes {', '.join(f'{s:,}' for s in sizes)}\n")
    for note in notes:
        out.write(f"Note: {note}\n")
    out.write(f"Figure: {figure_path}\nSummary: {summary_path}\n")
    return JobResult(data, clusters, aris, pictured, dict(stages.timings), summary_path, figure_path, notes)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quorix.job", description=__doc__.split("\n\n")[0])
    parser.add_argument("path", nargs="?", help="an .h5ad file (default: a synthetic data set)")
    parser.add_argument("--output", default="quorix-job", help="folder for summary.json, the figure and the "
                                                                 "synthetic file")
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--layer", metavar="NAME", help="take the counts from this layer instead of X")
    choice.add_argument("--raw", action="store_true", help="take the counts from raw.X")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1, help="threads for parallel stages")
    parser.add_argument("--seed", type=int, default=0, help="seed of the synthetic data and of the clustering")
    parser.add_argument("--cells", type=int, default=50_000, help="cells of the synthetic data set")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="run the steps up to the principal components on a "
                        "Dask cluster: a scheduler address, or 'local' for worker processes on this machine")
    parser.add_argument("--workers", type=int, help="worker processes of --scheduler local (default: one per CPU)")
    parser.add_argument("--embedding-cells", type=int, default=JobSettings.embedding_cells,
                        help="cells to embed in 2-D at most (a fixed subsample)")
    parser.add_argument("--embedding", choices=("auto", "umap-learn", "quorix"), default="auto",
                        help="umap-learn, quorix's own layout, or auto: umap-learn when installed")
    args = parser.parse_args(argv)
    settings = JobSettings(embedding_cells=max(args.embedding_cells, 1), embedding_method=args.embedding)
    try:
        run(args.path, args.output, num_threads=max(args.threads, 1), seed=args.seed, num_cells=max(args.cells, 100),
            layer=args.layer, raw=args.raw, settings=settings, scheduler=args.scheduler, num_workers=args.workers)
    except JobError as error:
        print(f"\nerror: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("\nerror: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
