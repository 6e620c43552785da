"""The clustering job end to end, and the .h5ad reader on the files the job's synthetic data set writes."""

import io
import json
import os
import re

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
pytest.importorskip("matplotlib")

import quorix  # noqa: E402
from quorix import datasets, job  # noqa: E402
from quorix.synthetic import make_counts, write_h5ad  # noqa: E402


@pytest.fixture(scope="module")
def counts():
    return make_counts(num_cells=3000, num_genes=2000, num_types=4, seed=1)


@pytest.mark.parametrize("layout", [{}, {"chunks": 1000}, {"chunks": 777, "compression": "gzip"},
                                    {"chunks": 512, "compression": "gzip", "shuffle": True}])
def test_reader_matches_h5py(tmp_path, counts, layout):
    path = tmp_path / "cells.h5ad"
    shuffle = layout.pop("shuffle", False)
    write_h5ad(path, counts, **layout)
    if shuffle:  # rewrite X with the byte shuffle in front of gzip
        with h5py.File(path, "r+") as f:
            for name in ("data", "indices", "indptr"):
                values = f["X"][name][()]
                del f["X"][name]
                f["X"].create_dataset(name, data=values, chunks=(layout["chunks"],), compression="gzip", shuffle=True)
    for threads in (1, 3):
        adata = quorix.read_h5ad(path, num_threads=threads)
        for name in ("data", "indices", "indptr"):
            np.testing.assert_array_equal(getattr(adata.X, name), getattr(counts.X, name))
        assert adata.shape == counts.X.shape
        assert list(adata.obs_names) == counts.obs_names and list(adata.var_names) == counts.var_names
        assert list(adata.obs["cell_type"][:5]) == [counts.type_names[t] for t in counts.cell_types[:5]]


def test_job_on_synthetic_data(tmp_path):
    out = io.StringIO()
    result = job.run(None, tmp_path, num_threads=2, num_cells=3000, stream=out)
    assert result.adjusted_rand_indices[2] > 0.95  # resolution 1
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert [r["resolution"] for r in summary["resolutions"]] == list(job.RESOLUTIONS)
    assert [r["clusters"] for r in summary["resolutions"]] == result.clusters.num_clusters.tolist()
    assert summary["resolutions"][2]["adjusted_rand_index"] == pytest.approx(result.adjusted_rand_indices[2], abs=1e-6)
    assert set(summary["stages"]) == set(result.timings) and "figure" in summary["stages"]
    assert result.figure_path.stat().st_size > 10_000
    assert result.data.obs["leiden_1"].dtype == "category" and result.data.obsm["X_pca"].shape[1] == 50
    text = out.getvalue()
    assert "\r" not in text  # no progress bar off a terminal
    assert "2 threads" in text and summary["threads"] == 2 == result.num_threads
    assert "min_counts 500: " in text and "kept 2," in text  # what each threshold removed
    # Each known type is made of its own genes, so every cluster at resolution 1 has five markers,
    # and no two clusters share their best one.
    markers = summary["marker_genes"]
    assert markers["clusters"] == "leiden_1" and len(markers["genes"]) == result.num_clusters(1.0)
    assert all(len(genes) == 5 for genes in markers["genes"].values())
    best = [genes[0] for genes in markers["genes"].values()]
    assert len(set(best)) == len(best)
    for cluster, genes in markers["genes"].items():  # the report lists all five of every cluster
        assert re.search(rf"^ +{cluster}: {' '.join(genes)}$", text, re.M)
    # The figure's dot plot: per cluster, the share of its cells expressing each marker and their mean.
    dots = job._marker_dots(result.data, "leiden_1", markers["genes"], 2)
    assert dots.clusters == list(markers["genes"])
    assert all(gene in markers["genes"][dots.clusters[c]] for gene, c in zip(dots.genes, dots.owners))
    X = result.data[:, dots.genes].X.toarray().astype(np.float64)
    codes = result.data.obs["leiden_1"].cat.codes.to_numpy()
    for c in range(len(dots.clusters)):
        np.testing.assert_allclose(dots.fraction[c], (X[codes == c] != 0).mean(0), rtol=1e-12)
        np.testing.assert_allclose(dots.mean[c], X[codes == c].mean(0), rtol=1e-9)
    assert summary["input_cells"] == 3000 and summary["settings"]["n_neighbors"] == 15
    # What the job found, saved for the next session of work: anndata reads it back as it was.
    anndata = pytest.importorskip("anndata")
    saved = anndata.read_h5ad(result.results_path)
    assert saved.shape == result.data.shape and "counts" not in saved.layers
    assert (saved.obs["leiden_1"] == result.data.obs["leiden_1"]).all()
    np.testing.assert_array_equal(saved.obsm["X_umap"], result.data.obsm["X_umap"])
    assert saved.obsp["connectivities"].nnz == result.data.obsp["connectivities"].nnz
    assert list(saved.uns["rank_genes_groups"]["names"].dtype.names) == list(markers["genes"])


def test_no_write_leaves_no_results_file(tmp_path, capsys):
    assert job.main(["--output", str(tmp_path), "--cells", "300", "--no-write", "--resolutions", "1"]) == 0
    assert not (tmp_path / "results.h5ad").exists() and "Results:" not in capsys.readouterr().out


@pytest.fixture(scope="module")
def layered_file(tmp_path_factory, counts):
    """X normalised, the counts in a layer and in raw, as users often store them."""
    anndata = pytest.importorskip("anndata")
    import pandas as pd

    X = counts.X[:1000].copy()
    normalised = X.multiply(1e4 / X.sum(axis=1)).tocsr().astype(np.float32)
    normalised.data = np.log1p(normalised.data)
    obs = pd.DataFrame({"cell_type": pd.Categorical([counts.type_names[t] for t in counts.cell_types[:1000]])},
                       index=counts.obs_names[:1000])
    adata = anndata.AnnData(X=normalised, obs=obs, var=pd.DataFrame(index=counts.var_names), layers={"counts": X})
    adata.raw = anndata.AnnData(X=X, obs=obs, var=pd.DataFrame(index=counts.var_names))
    path = tmp_path_factory.mktemp("layered") / "layered.h5ad"
    adata.write_h5ad(path)
    return path


@pytest.mark.parametrize("options", [["--layer", "counts"], ["--raw"]])
def test_job_picks_the_count_matrix(tmp_path, capsys, layered_file, options):
    assert job.main([str(layered_file), "--output", str(tmp_path), "--threads", "2", "--known-types", "cell_type",
                     "--resolutions", "0.5,1", *options]) == 0
    out = capsys.readouterr().out
    assert "1,000 cells x 2,000 genes" in out and "resolution 0.5 " in out and "resolution 1.5" not in out


def write(path, X, **layers):
    anndata = pytest.importorskip("anndata")
    import pandas as pd

    n, g = X.shape
    anndata.AnnData(X=X, layers=layers, obs=pd.DataFrame(index=[f"c{i}" for i in range(n)]),
                    var=pd.DataFrame(index=[f"g{j}" for j in range(g)])).write_h5ad(path)


def with_nan(path):
    X = np.ones((60, 20), np.float32)
    X[3, 4] = np.nan
    write(path, X)


def scaled(path):
    write(path, np.random.default_rng(0).standard_normal((60, 20)).astype(np.float32))


def transposed(path):
    anndata = pytest.importorskip("anndata")
    import pandas as pd

    counts = make_counts(num_cells=100, num_genes=300, num_types=2, seed=4).X
    anndata.AnnData(X=counts.T.tocsr(), obs=pd.DataFrame(index=[f"MT-{i}" if i < 13 else f"RPL{i}" for i in range(300)]),
                    var=pd.DataFrame(index=[f"AAACCTGAG{i:07d}"[:16].replace("0", "A").replace("1", "C")
                                            .replace("2", "G").replace("3", "T") + "-1" for i in range(100)])
                    ).write_h5ad(path)


@pytest.mark.parametrize("make, message", [
    (None, "holds non-integer values (normalised or log-transformed data?), not counts: take the "
                        "counts from layer 'counts' with --layer counts"),
    (with_nan, "holds NaN or infinite values, not counts"),
    (scaled, "holds negative values (scaled or centred data?), not counts: take the counts from raw.X with --raw"),
    (transposed, "if the file holds genes x cells, transpose it"),
])
def test_input_that_is_not_counts_stops_with_advice(tmp_path, capsys, layered_file, make, message):
    path = layered_file  # log-normalised X, the counts in a layer
    if make:
        path = tmp_path / "x.h5ad"
        make(path)
    assert job.main([str(path), "--output", str(tmp_path / "out"), "--threads", "2"]) == 2
    captured = capsys.readouterr()
    err = captured.err.strip()
    assert len(err.splitlines()) == 1 and err.startswith("error: ") and message in err, err
    if make is transposed:
        assert "looks transposed" in captured.out


@pytest.mark.parametrize("options, message", [
    (["--threads", "0"], "argument --threads: must be at least 1, not 0"),
    (["--threads", "-1"], "argument --threads: must be at least 1, not -1"),
    (["--seed", "-1"], "argument --seed: must be at least 0, not -1"),
    (["--cells", "0"], "argument --cells: must be at least 100, not 0"),
    (["--resolutions", "1,x"], "argument --resolutions: expected numbers separated by commas"),
    (["--resolutions", "0"], "every resolution must be a number above 0"),
    (["--min-counts", "nan"], "argument --min-counts: must be a finite number of at least 0"),
    (["--n-neighbors", "1"], "argument --n-neighbors: must be at least 2, not 1"),
    (["--workers", "2"], "--workers sizes a local cluster"),
    (["--embedding", "tsne"], "argument --embedding: invalid choice: 'tsne'"),
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["--known-types", "nope", "--cells", "300"], "--known-types nope: synthetic-300-0.h5ad has no such obs column"),
])
def test_bad_options_give_one_error_line(tmp_path, capsys, options, message):
    try:
        code = job.main(["--output", str(tmp_path / "out"), *options])
    except SystemExit as exit:  # argparse ends the process for options it cannot parse
        code = exit.code
    err = capsys.readouterr().err.strip()
    assert code == 2
    assert len(err.splitlines()) == 1 and err.startswith("error: ") and message in err, err


def test_output_that_is_a_file_and_a_missing_extra(tmp_path, capsys, monkeypatch):
    (tmp_path / "file").write_text("x")
    assert job.main(["--output", str(tmp_path / "file")]) == 2
    assert capsys.readouterr().err.strip() == f"error: --output {tmp_path / 'file'} is a file, not a folder"
    real = job.importlib.util.find_spec
    monkeypatch.setattr(job.importlib.util, "find_spec", lambda name: None if name == "umap" else real(name))
    assert job.main(["--output", str(tmp_path / "out"), "--embedding", "umap-learn"]) == 2
    assert capsys.readouterr().err.strip() == 'error: the job needs umap-learn: pip install "quorix[umap]"'
    assert not (tmp_path / "out").exists()  # stopped before any work


def dense_x(path):
    with h5py.File(path, "w") as f:
        f["X"] = np.zeros((4, 4), np.float32)


def not_hdf5(path):
    path.write_text("hello")


def directory(path):
    path.mkdir()


def no_cells(path):
    anndata = pytest.importorskip("anndata")
    import scipy.sparse as sp
    anndata.AnnData(X=sp.csr_matrix((0, 5), dtype=np.float32)).write_h5ad(path)


def user_block(path):
    small = make_counts(num_cells=300, num_genes=200, num_types=2, seed=3)
    write_h5ad(path, small)
    with h5py.File(path, "r") as f, h5py.File(str(path) + ".ub", "w", userblock_size=512) as g:
        for key in f:
            f.copy(f[key], g, key)
        g.attrs.update(f.attrs)
    os.replace(str(path) + ".ub", path)


def no_x(path):
    anndata = pytest.importorskip("anndata")
    import pandas as pd
    anndata.AnnData(obs=pd.DataFrame(index=["a", "b"]), var=pd.DataFrame(index=["g"])).write_h5ad(path)


def few_cells(path):
    write_h5ad(path, make_counts(num_cells=40, num_genes=300, num_types=2, seed=3))


@pytest.mark.parametrize("make", [None, dense_x, not_hdf5, directory, no_cells, user_block, no_x, few_cells])
def test_bad_files_give_one_error_line_or_a_run(tmp_path, capsys, make):
    path = tmp_path / "bad.h5ad"
    if make:
        make(path)
    code = job.main([str(path), "--output", str(tmp_path / "out")])
    err = capsys.readouterr().err.strip()
    assert "Traceback" not in err
    if code != 0:
        assert code == 2 and len(err.splitlines()) == 1 and err.startswith("error: ")
        assert str(path) in err or "nothing to cluster" in err
    if make is None:
        assert err == f"error: no such file: {path}"
    if make is no_x:
        assert err == f"error: {path} has no X matrix; pick the counts with --layer NAME or --raw"
    if make is few_cells:
        # More genes than cells: the hint about a transposed file comes along.
        assert err == (f"error: {path}: 40 cells are too few to cluster (at least 50); if the file holds genes x "
                       "cells, transpose it")


def test_progress_bar_only_on_a_terminal():
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    for stream, bar in ((Terminal(), True), (io.StringIO(), False)):
        stages = job.Stages(1, stream)
        with stages("step") as progress:
            progress(1, 2)
        text = stream.getvalue()
        assert ("[" + "#" * 15 + "." * 15 + "]  50%" in text) == bar
        assert text.endswith(" s\n") and text.count("\n") == 1 and "step" in stages.timings


def test_synthetic_file_written_block_by_block_holds_the_same_data(tmp_path):
    small = make_counts(num_cells=12_000, num_genes=300, num_types=3, seed=2)
    write_h5ad(tmp_path / "whole.h5ad", small)
    datasets.synthetic_h5ad(tmp_path / "blocks.h5ad", 12_000, num_genes=300, num_types=3, seed=2)
    with h5py.File(tmp_path / "whole.h5ad") as whole, h5py.File(tmp_path / "blocks.h5ad") as blocks:
        for name in ("X/data", "X/indices", "X/indptr", "obs/cell_type/codes", "obs/_index", "var/_index"):
            np.testing.assert_array_equal(whole[name][()], blocks[name][()])
        assert list(whole["X"].attrs["shape"]) == list(blocks["X"].attrs["shape"])


@pytest.mark.parametrize("kind", ["h5", "mtx"])
def test_job_on_cell_ranger_output(tmp_path, counts, kind):
    # The job's own counts laid out as Cell Ranger writes them, with one antibody beside the genes.
    from test_read_10x import write_h5_v3, write_mtx_folder
    import scipy.sparse as sp

    X = sp.hstack([counts.X, sp.csr_matrix(np.ones((counts.X.shape[0], 1), np.int64))]).tocsr().astype(np.int64)
    features = [(f"ENSG{i:05d}", name, "Gene Expression", "GRCh38") for i, name in enumerate(counts.var_names)]
    features.append(("CD3", "CD3_TotalSeqB", "Antibody Capture", ""))
    path = tmp_path / ("filtered_feature_bc_matrix" + (".h5" if kind == "h5" else ""))
    if kind == "h5":
        write_h5_v3(path, X, features=features)
    else:
        write_mtx_folder(path, X, features=features)
    out = io.StringIO()
    result = job.run(str(path), tmp_path / "out", num_threads=2, stream=out, settings=job.JobSettings(write=False))
    assert "CD3_TotalSeqB" not in result.data.var_names  # gene expression only
    assert json.loads((tmp_path / "out" / "summary.json").read_text())["input_genes"] == counts.X.shape[1]
    assert min(result.clusters.num_clusters) >= 2
    with pytest.raises(job.JobError, match="Cell Ranger matrix: it has no layers"):
        job.run(str(path), tmp_path / "out", layer="counts", stream=io.StringIO())
