"""The clustering job from the command line: read an .h5ad file of counts, run the clustering
recipe (quality control, filtering, normalisation, highly variable genes, principal components),
build the neighbour graph, cluster at several resolutions, embed every cell in 2-D by UMAP, and report
(summary.json and a figure). Orchestration only: every step is a call of quorix.pp / quorix.tl.

    python -m quorix.job                 # a synthetic data set with known cell types
    python -m quorix.job cells.h5ad      # your own file; --layer NAME or --raw picks the counts
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import re
import sys
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, TextIO

import numpy as np
import scipy.sparse as sp

import quorix

from . import _data, _raster, _threads, datasets, embedding, metrics, pp, tl
from .pp._qc import why_not_counts
from .tl import Clusters

RESOLUTIONS = (0.25, 0.5, 1.0, 1.5, 2.0)


class JobError(Exception):
    """A problem with the input or the options that the user can act on; reported as one line."""


@dataclass
class JobSettings:
    min_genes: int = 200
    min_counts: float = 500
    min_cells: int = 3
    n_top_genes: int = 1000
    n_pcs: int = 50
    # scanpy's default, counting the cell itself: the cell and its 14 nearest others.
    n_neighbors: int = 15
    max_value: float | None = 10
    mito_prefix: str | None = "MT-"
    resolutions: tuple[float, ...] = RESOLUTIONS
    n_iterations: int = 2
    min_cluster_size: int = 20
    embedding_cells: int = 10_000
    # "umap": quorix's UMAP of every cell; the others lay out a subsample of embedding_cells.
    embedding_method: str = "umap"
    # None: "cell_type" when the file has it; a name given must exist.
    known_types: str | None = None
    # results.h5ad in the output folder: the kept cells with everything the job found.
    write: bool = True

    def recipe(self) -> dict[str, Any]:
        return {"min_genes": self.min_genes, "min_counts": self.min_counts, "min_cells": self.min_cells,
                "n_top_genes": self.n_top_genes, "n_comps": self.n_pcs, "max_value": self.max_value,
                "mito_prefix": self.mito_prefix, "min_kept_cells": 50}


@dataclass
class JobResult:
    """What a run produced: the processed AnnData, the clusters, the agreement with the known
    types (None when the file has none) and where the report went."""

    data: Any
    clusters: Clusters
    adjusted_rand_indices: list[float] | None
    embedding: embedding.Embedding
    timings: dict[str, float]
    summary_path: Path
    figure_path: Path
    num_threads: int
    notes: list[str] = field(default_factory=list)
    results_path: Path | None = None   # None with --no-write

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
        raise JobError(f"{path} is a directory, not an .h5ad file nor a folder of Cell Ranger's "
                       "matrix.mtx(.gz), features.tsv(.gz) and barcodes.tsv(.gz)") from None
    except quorix.H5adError as error:
        raise JobError(str(error)) from None
    except (OSError, ValueError, KeyError, TypeError, EOFError) as error:
        reason = str(error).splitlines()[0] if str(error) else type(error).__name__
        raise JobError(f"{action}: {reason}") from None


def _count_layers(path: str) -> list[str]:
    """Layers of the file whose first stored values are counts, read from a sample of each."""
    import h5py

    found = []
    try:
        with h5py.File(path, "r") as f:
            for name, node in (f["layers"].items() if "layers" in f else []):
                values = node["data"] if isinstance(node, h5py.Group) and "data" in node else node
                if isinstance(values, h5py.Dataset) and values.dtype.kind in "iuf" and values.size:
                    sample = values[: 1 << 20] if values.ndim == 1 else values[: max(1, (1 << 20) // values.shape[1])]
                    if why_not_counts(np.asarray(sample)) is None:
                        found.append(name)
    except OSError:
        pass
    return found


def _looks_transposed(data) -> bool:
    """Genes along the cells' axis: gene-like cell names, or barcode-like gene names."""
    def share(names, pattern):
        sample = [str(n) for n in names[:200]]
        return sum(bool(re.match(pattern, n)) for n in sample) / max(len(sample), 1)

    genes = r"^(MT-|ENSG\d|ENSMUSG\d|RP[SL]\d)"
    barcodes = r"^[ACGT]{12,}(-\d+)?$"
    return share(data.obs_names, genes) > 0.02 or share(data.var_names, barcodes) > 0.5


def _read(path: str, layer: str | None, raw: bool, num_threads: int):
    """The file as an AnnData whose X is the chosen count matrix; only what the job uses is read.
    A Cell Ranger .h5 file or matrix folder is recognised by its structure, not its name."""
    from .io._10x import cell_ranger_kind
    kind = cell_ranger_kind(path)
    if kind is not None:
        if layer is not None or raw:
            raise JobError(f"{path} is a Cell Ranger matrix: it has no layers or raw (--layer, --raw)")
        reader = quorix.read_10x_h5 if kind == "h5" else quorix.read_10x_mtx
        with _file_errors(path, f"cannot read {path}"):
            data = reader(path, num_threads=num_threads)
        data.var_names_make_unique()  # the .h5 keeps repeated symbols, as scanpy does
        return data
    elements = ["X", "obs", "var"] + (["layers"] if layer is not None else []) + (["raw"] if raw else [])
    with _file_errors(path, f"cannot read {path}"):
        data = quorix.read_h5ad(path, num_threads=num_threads, elements=elements)
    if raw:
        if data.raw is None:
            raise JobError(f"{path} has no raw matrix (--raw)")
        import anndata
        data = anndata.AnnData(X=data.raw.X, obs=data.obs, var=data.raw.var.copy(), layers=None)
    elif layer is not None:
        if layer not in data.layers:
            names = ", ".join(sorted(data.layers)) or "none"
            raise JobError(f"{path} has no layer {layer!r} (layers: {names})")
        data.X = data.layers[layer]
    if data.X is None:
        raise JobError(f"{path} has no X matrix; pick the counts with --layer NAME or --raw")
    return data


def _check_counts(path: str, data, layer: str | None, raw: bool) -> None:
    what = f"layer {layer!r}" if layer else "raw.X" if raw else "X"
    why = why_not_counts(data.X)
    if why is not None:
        candidates = [name for name in _count_layers(path) if name != layer]
        if candidates:
            advice = f"take the counts from layer {candidates[0]!r} with --layer {candidates[0]}"
        elif not raw and not layer:
            advice = "take the counts from raw.X with --raw if the file has them, or start from the raw counts"
        else:
            advice = "start from the raw counts (the job normalises them itself)"
        raise JobError(f"{what} of {path} holds {why}, not counts: {advice}")
    for name in list(data.layers):  # the counts are X now: no second copy stays alive
        del data.layers[name]


def _preprocess_on_cluster(path: str, scheduler: Any, num_workers: int | None, settings: JobSettings, seed: int,
                           stages: Stages, notes: list[str], on_quality: Callable[[pp.QualityReport], None]):
    """The recipe on a Dask cluster; an AnnData without X comes back."""
    from . import distributed
    where = "a local cluster" if scheduler == "local" else f"the cluster at {scheduler}"

    @contextmanager
    def stage(name: str):
        with stages(name, f"on {where}" if name == "quality control" else "") as progress:
            yield progress

    with _file_errors(path, f"cannot process {path} on {where}"):
        result = distributed.preprocess(path, scheduler=scheduler, num_workers=num_workers, random_state=seed,
                                        stage=stage, require_counts=True, on_quality=on_quality,
                                        **settings.recipe())
    blocks = len(result.blocks)
    stages.stream.write(f"    read in {blocks:,} block{'s' if blocks > 1 else ''}\n")
    return result.data


def _write_report(out: TextIO, report: pp.QualityReport) -> None:
    for line in report.lines():
        out.write(f"    {line}\n")
    out.flush()


@dataclass
class MarkerDots:
    """The dot plot's numbers: per cluster (row) and marker gene (column), the fraction of the
    cluster's cells expressing the gene and their mean expression, genes in the clusters' order."""
    clusters: list[str]
    genes: list[str]
    owners: list[int]  # the cluster whose markers first list each gene
    fraction: np.ndarray
    mean: np.ndarray


def _marker_dots(data, key: str, genes: dict[str, list[str]], num_threads: int) -> MarkerDots:
    from .tl._rank_genes_groups import group_statistics

    clusters = list(genes)
    listed, owners = [], []
    for c, names in enumerate(genes.values()):
        for name in names:
            if name not in listed:
                listed.append(name)
                owners.append(c)
    codes = data.obs[key].cat.codes.to_numpy().astype(np.int32)
    t = group_statistics(data.X, codes, len(clusters), ranks=False, num_threads=num_threads)
    columns = data.var_names.get_indexer(listed)
    sizes = np.maximum(t["group_sizes"][:len(clusters)], 1)[:, None]
    return MarkerDots(clusters, listed, owners, t["nonzeros"][:len(clusters), columns] / sizes,
                      t["sums"][:len(clusters), columns] / sizes)


def _dot_plot(ax, fig, dots: MarkerDots, heading: str) -> None:
    import matplotlib.pyplot as plt

    x, y = np.meshgrid(np.arange(len(dots.genes)), np.arange(len(dots.clusters)))
    largest = 120.0
    shown = ax.scatter(x.ravel(), y.ravel(), s=largest * dots.fraction.ravel(), c=dots.mean.ravel(), cmap="Reds",
                       vmin=0, edgecolors="grey", linewidths=0.3)
    fig.colorbar(shown, ax=ax, fraction=0.02, pad=0.01, label="mean expression in the cluster")
    # A line between the genes of one cluster and the next.
    for i in range(1, len(dots.genes)):
        if dots.owners[i] != dots.owners[i - 1]:
            ax.axvline(i - 0.5, color="lightgrey", linewidth=0.6, zorder=0)
    ax.set_xticks(range(len(dots.genes)), dots.genes, rotation=90, fontsize=6 if len(dots.genes) > 60 else 7)
    ax.set_yticks(range(len(dots.clusters)), dots.clusters, fontsize=7)
    ax.set_xlim(-0.5, len(dots.genes) - 0.5)
    ax.set_ylim(len(dots.clusters) - 0.5, -0.5)
    ax.set_ylabel("cluster")
    handles = [plt.Line2D([], [], marker="o", linestyle="", markersize=np.sqrt(largest * f), color="grey")
               for f in (0.25, 0.5, 0.75, 1.0)]
    ax.legend(handles, ["25%", "50%", "75%", "100%"], title="cells expressing", fontsize=7, title_fontsize=7,
              loc="upper left", bbox_to_anchor=(1.06, 1.0), frameon=False, labelspacing=1.0)
    ax.set_title(heading, fontsize=9)


def _clusters_of(data, key: str, resolutions: tuple[float, ...]) -> Clusters:
    keys = [key] if len(resolutions) == 1 else [f"{key}_{r:g}" for r in resolutions]
    labels = np.stack([data.obs[k].cat.codes.to_numpy().astype(np.uint32) for k in keys])
    counts = np.array([len(data.obs[k].cat.categories) for k in keys], np.uint32)
    return Clusters(np.asarray(resolutions, np.float32), labels, counts)


def _categories(values: Any, cells: np.ndarray) -> tuple[np.ndarray, list]:
    """Codes and names of the categories of `values` among `cells`, as pd.Categorical of those
    values gives them (used categories only, sorted), without hashing the strings again when the
    column is categorical already."""
    import pandas as pd

    if isinstance(getattr(values, "dtype", None), pd.CategoricalDtype):
        categorical = pd.Categorical(values)[cells].remove_unused_categories()
        try:
            categorical = categorical.reorder_categories(sorted(categorical.categories))
        except TypeError:
            pass
    else:
        categorical = pd.Categorical(np.asarray(values)[cells])
    return categorical.codes.astype(np.int64), list(categorical.categories)


def figure(path: Path, result_embedding: embedding.Embedding, clusters: Clusters, row: int, *, title: str = "",
           known: Any = None, known_name: str = "", dots: MarkerDots | None = None, dots_heading: str = "") -> None:
    """The embedded cells coloured by cluster at one resolution (and by the known types when there
    are some), beside the cluster sizes at every resolution; below them, with `dots`, the dot plot
    of the clusters' marker genes."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    dpi = 110
    panels = 3 if known is not None else 2
    ratios = [1.1] * (panels - 1) + [1]
    if dots is None:
        fig, axes = plt.subplots(1, panels, figsize=(6.5 * panels, 6), dpi=dpi, gridspec_kw={"width_ratios": ratios})
    else:
        dots_height = 1.8 + 0.22 * len(dots.clusters)
        fig = plt.figure(figsize=(max(6.5 * panels, 2.0 + 0.13 * len(dots.genes)), 6 + dots_height),
                         dpi=dpi)
        grid = fig.add_gridspec(2, panels, width_ratios=ratios, height_ratios=[6, dots_height])
        axes = [fig.add_subplot(grid[0, i]) for i in range(panels)]
        _dot_plot(fig.add_subplot(grid[1, :]), fig, dots, dots_heading)
    xy = result_embedding.coordinates
    order = np.random.default_rng(0).permutation(xy.shape[0])
    drawn = xy[order]
    xlim, ylim = _raster.limits(xy[:, 0]), _raster.limits(xy[:, 1])
    label = "UMAP" if result_embedding.method in ("umap-learn", "quorix UMAP") else "layout"
    images = []

    def scatter(ax, codes, names, heading):
        colours = plt.get_cmap("tab20" if len(names) > 10 else "tab10")
        # Markers of 2 square points (1.41 points across) as squares of pixels, drawn after the layout.
        images.append((ax, colours(np.arange(colours.N), bytes=True)[codes[order] % colours.N]))
        ax.set_xlim(xlim)
        ax.set_ylim(ylim)
        present = (codes >= 0) & (codes < len(names))
        by_code = np.argsort(np.where(present, codes, len(names)), kind="stable")
        bounds = np.concatenate([[0], np.cumsum(np.bincount(codes[present], minlength=len(names)))])
        for c, name in enumerate(names):
            if bounds[c + 1] - bounds[c] >= 20:
                x, y = np.median(xy[by_code[bounds[c]:bounds[c + 1]]], axis=0)
                ax.annotate(str(c) if len(str(name)) > 12 else str(name), (x, y), fontsize=8, ha="center",
                            va="center", weight="bold")
        handles = [plt.Line2D([], [], marker="o", linestyle="", markersize=5, color=colours(c % colours.N),
                              label=str(name)) for c, name in enumerate(names)]
        ax.legend(handles=handles, fontsize=7, markerscale=1, loc="center left", bbox_to_anchor=(1.0, 0.5),
                  frameon=False, ncol=1 if len(names) <= 25 else 2)
        ax.set_xticks([])
        ax.set_yticks([])
        ax.set_xlabel(f"{label} 1")
        ax.set_ylabel(f"{label} 2")
        ax.set_title(heading, fontsize=9)

    count = int(clusters.num_clusters[row])
    cells = result_embedding.cells
    scatter(axes[0], clusters.labels[row][cells].astype(np.int64), [str(c) for c in range(count)],
            f"{xy.shape[0]:,} cells ({result_embedding.method}): Leiden at resolution "
            f"{clusters.resolutions[row]:g}, {count} clusters")
    if known is not None:
        codes, names = _categories(known, cells)
        scatter(axes[1], codes % 10_000, names, f"coloured by {known_name}")
    right = axes[-1]
    for r, counts, sizes in zip(clusters.resolutions, clusters.num_clusters,
                                (clusters.sizes(i) for i in range(clusters.resolutions.size))):
        ranked = np.sort(sizes)[::-1]
        right.plot(np.arange(1, ranked.size + 1), ranked, marker="o", markersize=3,
                   label=f"resolution {r:g}: {int(counts)} clusters")
    right.set_xlabel("cluster rank (by size)")
    right.set_ylabel("cells in the cluster")
    right.set_yscale("log")
    right.set_title("Cluster sizes per resolution", fontsize=9)
    right.legend(fontsize=8)
    if title:
        fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    for ax, rgba in images:
        box = ax.get_window_extent()
        image = _raster.splat(drawn, rgba, int(round(box.width)), int(round(box.height)), xlim, ylim,
                      size=np.sqrt(2) / 72 * dpi)
        ax.imshow(image, extent=(*xlim, *ylim), origin="lower", interpolation="nearest", aspect="auto", zorder=0)
        ax.set_xlim(xlim)
        ax.set_ylim(ylim)
    fig.savefig(path, dpi=dpi)
    plt.close(fig)


def _prepare_output(output: Path) -> None:
    if output.exists() and not output.is_dir():
        raise JobError(f"--output {output} is a file, not a folder")
    try:
        output.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise JobError(f"cannot create the output folder {output}: {error.strerror or error}") from None
    if not os.access(output, os.W_OK):
        raise JobError(f"cannot write into the output folder {output}")


def _check_extras(settings: JobSettings, scheduler: Any) -> None:
    """Missing extras stop the job before any work, not after it."""
    missing = [(name, extra) for name, extra in (("matplotlib", "job"), ("anndata", "anndata"), ("h5py", "job"))
               if importlib.util.find_spec(name) is None]
    if scheduler is not None and importlib.util.find_spec("dask") is None:
        missing.append(("dask", "dask"))
    if settings.embedding_method == "umap-learn" and importlib.util.find_spec("umap") is None:
        missing.append(("umap-learn", "umap"))
    if missing:
        name, extra = missing[0]
        raise JobError(f"the job needs {name}: pip install \"quorix[{extra}]\"")


def run(path: str | None = None, output: str | os.PathLike = "quorix-job", *, num_threads: int | None = None,
        seed: int = 0, num_cells: int = 50_000, layer: str | None = None, raw: bool = False,
        settings: JobSettings | None = None, stream: TextIO | None = None, scheduler: Any = None,
        num_workers: int | None = None) -> JobResult:
    """Runs the job and returns its result; the report goes to `stream` (standard output by
    default), summary.json and clusters.png to `output`. Raises JobError for a problem with the
    input. With `scheduler` ("local", a scheduler address or a dask.distributed.Client), the recipe
    runs block by block on a Dask cluster (`num_workers` sizes a local one); the graph, the
    clustering and the embedding run here. `num_threads` None: quorix's thread rule."""
    settings = settings or JobSettings()
    try:
        num_threads = _threads.resolve(num_threads)
    except ValueError as error:
        raise JobError(str(error)) from None
    output = Path(output)
    out = stream or sys.stdout
    _check_extras(settings, scheduler)
    _prepare_output(output)
    # The Dask path leaves no X, so it has no marker genes.
    stages = Stages((10 if path is None else 9) - (2 if scheduler is not None else 0) + settings.write, out)
    notes: list[str] = []
    quality: list[pp.QualityReport] = []

    def on_quality(report: pp.QualityReport) -> None:
        quality.append(report)
        _write_report(out, report)
    out.write(f"quorix {quorix.__version__} on the {quorix.level} build, {num_threads} threads "
              f"(this process may use {_threads.available()} CPUs)\n")
    if path is None:
        # Made once per size and seed and kept: the job itself starts from the file, as with real data.
        with stages("synthetic data set", f"{num_cells:,} cells x 2,000 genes, 12 cell types"):
            path = str(datasets.synthetic_h5ad(output / f"synthetic-{num_cells}-{seed}.h5ad", num_cells, seed=seed))
    name = Path(path).name

    @contextmanager
    def stage(step: str):
        with stages(step) as progress:
            yield progress

    if scheduler is not None:
        if layer is not None or raw:
            raise JobError("--scheduler reads X: --layer and --raw are for runs in memory")
        data = _preprocess_on_cluster(path, scheduler, num_workers, settings, seed, stages, notes, on_quality)
    else:
        source = f"{path}" + (f" (layer {layer})" if layer else " (raw)" if raw else "")
        with stages("reading", source):
            data = _read(path, layer, raw, num_threads)
        stored = data.X.nnz if sp.issparse(data.X) else int(np.prod(data.X.shape))
        out.write(f"    {data.n_obs:,} cells x {data.n_vars:,} genes, {stored:,} stored values\n")
        if data.n_obs == 0 or data.n_vars == 0:
            raise JobError(f"{path} holds {data.n_obs} cells and {data.n_vars} genes; nothing to cluster")
        transposed = _looks_transposed(data)
        if transposed:
            note = (f"{name} looks transposed (gene names along the cells): if it holds genes x cells, "
                    "transpose it (adata.T) and write it again")
            notes.append(note)
            out.write(f"    note: {note}\n")
        _check_counts(path, data, layer, raw)
        data.X = _data.to_csr(data.X, num_threads)
        try:
            pp.recipe_clustering(data, random_state=seed, num_threads=num_threads, stage=stage,
                                 on_quality=on_quality, **settings.recipe())
        except ValueError as error:
            hint = "; if the file holds genes x cells, transpose it" if transposed or data.n_obs < data.n_vars else ""
            raise JobError(f"{path}: {error}{hint}") from None

    known = settings.known_types or "cell_type"
    if settings.known_types and known not in data.obs.columns:
        columns = ", ".join(map(str, data.obs.columns[:20])) or "none"
        raise JobError(f"--known-types {known}: {name} has no such obs column (columns: {columns})")
    # matplotlib loads while the graph, the clustering and the embedding run in compiled kernels.
    warming = _raster.warm_up()
    n_neighbors = min(settings.n_neighbors, data.n_obs)
    with stages("neighbour graph", f"n_neighbors = {n_neighbors}, counting the cell itself") as progress:
        pp.neighbors(data, n_neighbors=n_neighbors, random_state=seed, num_threads=num_threads, progress=progress)
    resolutions = tuple(settings.resolutions)
    with stages("Leiden clustering", f"{len(resolutions)} resolutions on {num_threads} threads"):
        tl.leiden(data, resolution=list(resolutions), n_iterations=settings.n_iterations, random_state=seed,
                  min_cluster_size=settings.min_cluster_size, num_threads=num_threads)
        clusters = _clusters_of(data, "leiden", resolutions)
    row = int(np.argmin(np.abs(clusters.resolutions - 1.0)))
    markers = dots = None
    if data.X is not None:
        key = "leiden" if len(resolutions) == 1 else f"leiden_{float(clusters.resolutions[row]):g}"
        with stages("marker genes", f"wilcoxon, {key} against the rest"):
            tl.rank_genes_groups(data, key, method="wilcoxon", n_genes=5, pts=True, use_raw=False,
                                 num_threads=num_threads)
        names = data.uns["rank_genes_groups"]["names"]
        markers = {"clusters": key, "method": "wilcoxon",
                   "genes": {group: [str(gene) for gene in names[group]] for group in names.dtype.names}}
        dots = _marker_dots(data, key, markers["genes"], num_threads)
    if settings.embedding_method == "umap":
        with stages("embedding", f"UMAP of every cell, {num_threads} threads") as progress:
            tl.umap(data, random_state=seed, num_threads=num_threads, progress=progress)
            pictured = embedding.Embedding(np.arange(data.n_obs), data.obsm["X_umap"], "quorix UMAP")
    else:
        with stages("embedding", f"up to {settings.embedding_cells:,} cells") as progress:
            pictured = embedding.embed(data, num_cells=settings.embedding_cells, method=settings.embedding_method,
                                       seed=seed, num_threads=num_threads, progress=progress)
        if pictured.method != "umap-learn":
            notes.append("umap-learn is not installed: the embedding is quorix's own layout of the neighbour graph "
                         "(pip install \"quorix[umap]\" for umap-learn)")

    aris = None
    if known in data.obs.columns:
        aris = [metrics.adjusted_rand_index(row, data.obs[known]) for row in clusters.labels]
    with stages("figure"):
        warming.join()
        figure_path = output / "clusters.png"
        figure(figure_path, pictured, clusters, row, title=name,
               known=data.obs[known] if aris is not None else None, known_name=known, dots=dots,
               dots_heading=f"Top 5 marker genes of each cluster of {markers['clusters']} (wilcoxon, against the "
                            "rest): dot size the share of the cluster's cells expressing the gene, colour the "
                            "cluster's mean normalised log expression" if markers else "")
    results_path = None
    if settings.write:
        from .io import H5adError, write_h5ad
        results_path = output / "results.h5ad"
        with stages("writing results.h5ad", "gzip"):
            try:
                write_h5ad(data, results_path, compression="gzip", num_threads=num_threads)
            except H5adError as error:
                raise JobError(str(error)) from None
    summary_path = output / "summary.json"
    report = quality[0] if quality else None
    summary = {
        "input": str(path), "cells": int(data.n_obs), "genes": int(data.n_vars), "threads": num_threads,
        "quorix": quorix.__version__, "level": quorix.level,
        **({"input_cells": report.num_cells, "input_genes": report.num_genes} if report is not None else {}),
        "settings": {
            "matrix": f"layers[{layer!r}]" if layer else "raw.X" if raw else "X",
            "min_genes": settings.min_genes, "min_counts": settings.min_counts, "min_cells": settings.min_cells,
            "n_top_genes": settings.n_top_genes, "n_pcs": settings.n_pcs, "max_value": settings.max_value,
            "mito_prefix": settings.mito_prefix, "n_neighbors": settings.n_neighbors,
            "resolutions": [float(r) for r in resolutions], "n_iterations": settings.n_iterations,
            "min_cluster_size": settings.min_cluster_size, "embedding": settings.embedding_method, "seed": seed},
        **({"scheduler": scheduler if isinstance(scheduler, str) else "client"} if scheduler is not None else {}),
        "stages": {name: round(seconds, 4) for name, seconds in stages.timings.items()},
        "resolutions": [
            {"resolution": float(r), "clusters": int(c),
             **({"adjusted_rand_index": round(aris[i], 6)} if aris is not None else {})}
            for i, (r, c) in enumerate(zip(clusters.resolutions, clusters.num_clusters))],
        "embedding": {"cells": int(pictured.cells.size), "method": pictured.method},
        **({"marker_genes": markers} if markers is not None else {}),
        "notes": notes,
    }
    summary_path.write_text(json.dumps(summary, indent=1) + "\n")

    out.write("\nStage timings\n")
    for step, seconds in stages.timings.items():
        out.write(f"  {seconds:8.2f} s  {step}\n")
    out.write("\nClusters\n")
    for i, (r, c) in enumerate(zip(clusters.resolutions, clusters.num_clusters)):
        line = f"  resolution {r:<4g} {int(c):3d} clusters"
        if aris is not None:
            line += f", adjusted Rand index against {known} {aris[i]:.3f}"
        out.write(line + "\n")
    sizes = np.sort(clusters.sizes(row))[::-1]
    out.write(f"Resolution {clusters.resolutions[row]:g}: cluster sizes {', '.join(f'{s:,}' for s in sizes)}\n")
    if markers is not None:
        out.write(f"Marker genes of {markers['clusters']} (wilcoxon, the 5 best of each cluster)\n")
        width = max(len(group) for group in markers["genes"])
        for group, genes in markers["genes"].items():
            out.write(f"  {group:>{width}}: {' '.join(genes)}\n")
    for note in notes:
        out.write(f"Note: {note}\n")
    out.write(f"Figure: {figure_path}\nSummary: {summary_path}\n")
    if results_path is not None:
        out.write(f"Results: {results_path} (sc.read_h5ad reads it)\n")
    return JobResult(data, clusters, aris, pictured, dict(stages.timings), summary_path, figure_path, num_threads,
                     notes, results_path)


class _Parser(argparse.ArgumentParser):
    """Every bad option is one `error:` line and exit status 2, without the usage block."""

    def error(self, message: str):
        self.exit(2, f"error: {message}\n")


def _whole(least: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None
        if value < least:
            raise argparse.ArgumentTypeError(f"must be at least {least}, not {value}")
        return value
    return parse


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, not {text!r}") from None
    if not np.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be a finite number of at least 0, not {text}")
    return value


def _resolutions(text: str) -> tuple[float, ...]:
    try:
        values = tuple(float(part) for part in text.split(",") if part.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected numbers separated by commas, not {text!r}") from None
    if not values or not all(np.isfinite(v) and v > 0 for v in values):
        raise argparse.ArgumentTypeError(f"every resolution must be a number above 0, not {text!r}")
    return values


def main(argv=None, *, command_line: bool = False) -> int:
    """The command. `command_line`: this process is the job's own (`python -m quorix.job`), so
    that what the job never uses may be kept from loading."""
    defaults = JobSettings()
    parser = _Parser(prog="python -m quorix.job", description=__doc__.split("\n\n")[0])
    parser.add_argument("path", nargs="?", help="an .h5ad file of counts (default: a synthetic data set)")
    parser.add_argument("--output", default="quorix-job", help="folder for summary.json, the figure and the "
                                                                 "synthetic file")
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--layer", metavar="NAME", help="take the counts from this layer instead of X")
    choice.add_argument("--raw", action="store_true", help="take the counts from raw.X")
    parser.add_argument("--threads", type=_whole(1), help="threads for parallel stages (default: the CPUs this "
                        "process may use, or OMP_NUM_THREADS)")
    parser.add_argument("--seed", type=_whole(0), default=0, help="seed of the synthetic data and of the clustering")
    parser.add_argument("--cells", type=_whole(100), default=50_000, help="cells of the synthetic data set")
    parser.add_argument("--resolutions", type=_resolutions, default=RESOLUTIONS, metavar="R1,R2,...",
                        help="Leiden resolutions (default: 0.25,0.5,1,1.5,2)")
    parser.add_argument("--min-genes", type=_whole(0), default=defaults.min_genes, help="keep cells with at least "
                        "this many genes")
    parser.add_argument("--min-counts", type=_number, default=defaults.min_counts, help="keep cells with at least "
                        "this many counts")
    parser.add_argument("--min-cells", type=_whole(0), default=defaults.min_cells, help="keep genes seen in at "
                        "least this many cells")
    parser.add_argument("--n-top-genes", type=_whole(2), default=defaults.n_top_genes, help="highly variable genes")
    parser.add_argument("--n-pcs", type=_whole(1), default=defaults.n_pcs, help="principal components")
    parser.add_argument("--n-neighbors", type=_whole(2), default=defaults.n_neighbors, help="neighbours per cell, "
                        "counting the cell itself as scanpy does (default 15, scanpy's: the cell and 14 others)")
    parser.add_argument("--known-types", metavar="COLUMN", help="obs column of known cell types to compare the "
                        "clusters with (default: cell_type, when present)")
    parser.add_argument("--mito-prefix", default=defaults.mito_prefix, metavar="PREFIX",
                        help="prefix of mitochondrial gene names, for the quality metrics (default MT-)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="run the recipe on a Dask cluster: a scheduler "
                        "address, or 'local' for worker processes on this machine")
    parser.add_argument("--workers", type=_whole(1), help="worker processes of --scheduler local (default: one per "
                        "CPU)")
    parser.add_argument("--embedding-cells", type=_whole(1), default=defaults.embedding_cells,
                        help="cells to embed in 2-D at most (a fixed subsample) when --embedding is not umap")
    parser.add_argument("--embedding", choices=("umap", "auto", "umap-learn", "quorix"), default="umap",
                        help="umap: quorix's UMAP of every cell (the default); or a subsample of --embedding-cells "
                             "laid out by umap-learn, quorix's subsample layout, or auto: umap-learn when installed")
    parser.add_argument("--no-write", action="store_true", help="skip results.h5ad (the kept cells with their "
                        "clusters, embedding, graph and marker genes)")
    args = parser.parse_args(argv)
    if args.workers is not None and args.scheduler != "local":
        parser.error("--workers sizes a local cluster: use it with --scheduler local")
    settings = JobSettings(min_genes=args.min_genes, min_counts=args.min_counts, min_cells=args.min_cells,
                           n_top_genes=args.n_top_genes, n_pcs=args.n_pcs, n_neighbors=args.n_neighbors,
                           mito_prefix=args.mito_prefix or None, resolutions=args.resolutions,
                           embedding_cells=args.embedding_cells, embedding_method=args.embedding,
                           known_types=args.known_types, write=not args.no_write)
    if command_line and args.scheduler is None and args.embedding in ("umap", "quorix") and "anndata" not in sys.modules:
        # anndata imports dask.array whenever dask is installed, 0.4 s of the reading stage; in
        # memory nothing here uses it. None in sys.modules is Python's mark of an absent module.
        sys.modules.setdefault("dask", None)
    try:
        run(args.path, args.output, num_threads=args.threads, seed=args.seed, num_cells=args.cells,
                     layer=args.layer, raw=args.raw, settings=settings, scheduler=args.scheduler,
                     num_workers=args.workers)
    except JobError as error:
        print(f"\nerror: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("\nerror: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main(command_line=True))
