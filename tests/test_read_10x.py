"""read_10x_h5 and read_10x_mtx on Cell Ranger files written here from the published layouts
(two genomes, gene expression and antibody capture features, repeated gene symbols, barcodes
without counts), against fixed expectations and, where scanpy is importable, against scanpy on
the same files; the Matrix Market parser of both levels on its edge cases and on seeded
mutations of a valid file, and the .h5 layout checks on seeded damage."""

import gzip
import importlib
import os
import random
import re
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import quorix
from quorix.io import H5adError
from quorix.io import _10x

h5py = pytest.importorskip("h5py")
pytest.importorskip("anndata")
try:
    import scanpy
except ImportError:  # the peers environment has it; the project's does not
    scanpy = None

NUM_CELLS = 60
# id, symbol, feature type, genome: repeated symbols within and across feature types.
FEATURES = [
    ("ENSG01", "CD4", "Gene Expression", "GRCh38"),
    ("ENSG02", "MALAT1", "Gene Expression", "GRCh38"),
    ("ENSG03", "CD4", "Gene Expression", "GRCh38"),
    ("ENSG04", "ACTB", "Gene Expression", "GRCh38"),
    ("ENSMUSG01", "Actb", "Gene Expression", "mm10"),
    ("ENSMUSG02", "Cd4", "Gene Expression", "mm10"),
    ("ENSMUSG03", "Malat1", "Gene Expression", "mm10"),
    ("CD3", "CD3_TotalSeqB", "Antibody Capture", ""),
    ("CD4AB", "CD4", "Antibody Capture", ""),
]
GEX = np.array([f[2] == "Gene Expression" for f in FEATURES])
NAMES_REPEATED = "Variable names are not unique"


def counts_matrix(num_cells=NUM_CELLS, num_genes=len(FEATURES), seed=0):
    """Cells x genes counts with some cells (barcodes) holding nothing."""
    rng = np.random.default_rng(seed)
    dense = rng.poisson(0.8, (num_cells, num_genes)) * (rng.random((num_cells, num_genes)) < 0.5)
    dense[[0, 7, num_cells - 1]] = 0
    dense[3, :] = rng.integers(1, 2000, num_genes)  # a busy cell
    return sp.csr_matrix(dense.astype(np.int64))


def barcodes(n):
    bases = np.array(list("ACGT"))
    rng = np.random.default_rng(n)
    return [("".join(rng.choice(bases, 16)) + "-1") for _ in range(n)]


def write_h5_v3(path, X, features=FEATURES, cells=None, extra=None):
    """The 3.0+ layout: /matrix holds the genes x cells CSC, gzip chunks as Cell Ranger writes them."""
    cells = cells or barcodes(X.shape[0])
    csc = X.T.tocsc()  # genes x cells, columns are cells
    with h5py.File(path, "w") as f:
        m = f.create_group("matrix")
        m.create_dataset("barcodes", data=np.array(cells, dtype="S"))
        for name, values, dtype in (("data", csc.data, np.int32), ("indices", csc.indices, np.int64),
                                    ("indptr", csc.indptr, np.int64)):
            m.create_dataset(name, data=values.astype(dtype), chunks=(max(1, min(64, values.size)),),
                             maxshape=(None,), compression="gzip", shuffle=True)
        m.create_dataset("shape", data=np.array(csc.shape, np.int32))
        fe = m.create_group("features")
        for column, name in enumerate(("id", "name", "feature_type", "genome")):
            fe.create_dataset(name, data=np.array([f[column] for f in features], dtype="S"))
        fe.create_dataset("_all_tag_keys", data=np.array([b"genome"]))
        for name, values in (extra or {}).items():
            fe.create_dataset(name, data=values)
    return cells


def write_h5_legacy(path, matrices):
    """The 2.x layout: one group per genome with genes and gene_names."""
    with h5py.File(path, "w") as f:
        for genome, (X, features) in matrices.items():
            csc = X.T.tocsc()
            g = f.create_group(genome)
            g.create_dataset("barcodes", data=np.array(barcodes(X.shape[0]), dtype="S"))
            g.create_dataset("data", data=csc.data.astype(np.int32), compression="gzip")
            g.create_dataset("indices", data=csc.indices.astype(np.int64), compression="gzip")
            g.create_dataset("indptr", data=csc.indptr.astype(np.int64))
            g.create_dataset("shape", data=np.array(csc.shape, np.int32))
            g.create_dataset("genes", data=np.array([f[0] for f in features], dtype="S"))
            g.create_dataset("gene_names", data=np.array([f[1] for f in features], dtype="S"))


def mtx_text(X, order="sorted", field="integer", seed=0):
    """X (cells x genes) as Cell Ranger's matrix.mtx of genes x cells. `order`: sorted by cell then
    gene, as Cell Ranger writes; shuffled; or split, with some counts written as two entries."""
    coo = X.T.tocoo()  # genes x cells
    order_key = np.lexsort((coo.row, coo.col))
    rows, cols, vals = coo.row[order_key], coo.col[order_key], coo.data[order_key]
    entries = list(zip(rows + 1, cols + 1, vals))
    if order == "split":
        split = []
        for r, c, v in entries:
            split += [(r, c, v - 1), (r, c, 1)] if v > 1 else [(r, c, v)]
        entries = split
    if order in ("shuffled", "split"):
        random.Random(seed).shuffle(entries)
    lines = ["%%MatrixMarket matrix coordinate " + field + " general",
             '%metadata_json: {"software_version": "test"}',
             f"{X.shape[1]} {X.shape[0]} {len(entries)}"]
    lines += [f"{r} {c} {v}" for r, c, v in entries]
    return "\n".join(lines) + "\n"


def write_mtx_folder(folder, X, *, gz=True, legacy=False, order="sorted", prefix="", features=FEATURES):
    folder.mkdir(parents=True, exist_ok=True)
    cells = barcodes(X.shape[0])
    if legacy:
        feature_lines = [f"{f[0]}\t{f[1]}" for f in features]
    else:
        feature_lines = [f"{f[0]}\t{f[1]}\t{f[2]}" for f in features]
    files = {"matrix.mtx": mtx_text(X, order), ("genes.tsv" if legacy else "features.tsv"):
             "\n".join(feature_lines) + "\n", "barcodes.tsv": "\n".join(cells) + "\n"}
    for name, content in files.items():
        target = folder / (prefix + name + (".gz" if gz else ""))
        if gz:
            target.write_bytes(gzip.compress(content.encode(), compresslevel=6))
        else:
            target.write_text(content)
    return cells


def read_quietly(function, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = function(*args, **kwargs)
    return result, [str(w.message) for w in caught if NAMES_REPEATED in str(w.message)]


def assert_matrix(actual, expected):
    """X as quorix promises it: CSR float32 with int32 indices, equal to `expected` entry for entry."""
    assert sp.isspmatrix_csr(actual) and actual.dtype == np.float32
    assert actual.indices.dtype == np.int32 and actual.indptr.dtype == np.int32
    expected = sp.csr_matrix(expected, dtype=np.float32)
    expected.sort_indices()
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(actual.indptr, expected.indptr)
    np.testing.assert_array_equal(actual.indices, expected.indices)
    np.testing.assert_array_equal(actual.data, expected.data)


def assert_like_scanpy(ours, theirs, our_warnings, their_warnings):
    assert list(ours.obs_names) == list(theirs.obs_names)
    assert list(ours.var_names) == list(theirs.var_names)
    assert list(ours.var.columns) == list(theirs.var.columns)
    for column in theirs.var.columns:
        assert list(ours.var[column]) == list(theirs.var[column]), column
    assert list(ours.obs.columns) == list(theirs.obs.columns)
    for column in theirs.obs.columns:
        assert list(ours.obs[column]) == list(theirs.obs[column]), column
    assert_matrix(ours.X, theirs.X)
    assert ours.X.dtype == theirs.X.dtype
    assert our_warnings == their_warnings


def features_where(keep):
    return [f for f, k in zip(FEATURES, keep) if k]


# ---- .h5 ----

@pytest.mark.parametrize("kwargs, keep", [
    ({}, GEX),
    ({"gex_only": False}, np.ones(len(FEATURES), bool)),
    ({"genome": "GRCh38"}, GEX & np.array([f[3] == "GRCh38" for f in FEATURES])),
    ({"genome": "mm10", "gex_only": False}, np.array([f[3] == "mm10" for f in FEATURES])),
], ids=["gex", "all", "GRCh38", "mm10"])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_h5_v3(tmp_path, kwargs, keep, num_threads):
    path = tmp_path / "filtered_feature_bc_matrix.h5"
    X = counts_matrix()
    cells = write_h5_v3(path, X)
    adata, named = read_quietly(quorix.read_10x_h5, path, num_threads=num_threads, **kwargs)
    kept = features_where(keep)
    assert list(adata.obs_names) == cells
    assert list(adata.var_names) == [f[1] for f in kept]
    assert list(adata.var.columns) == ["gene_ids", "feature_types", "genome"]
    assert list(adata.var["gene_ids"]) == [f[0] for f in kept]
    assert list(adata.var["feature_types"]) == [f[2] for f in kept]
    assert list(adata.var["genome"]) == [f[3] for f in kept]
    assert_matrix(adata.X, X[:, np.flatnonzero(keep)])
    # Repeated symbols are kept, with anndata's warning for the whole file and, when features are
    # chosen, for the copy that keeps them.
    chosen = kwargs.get("gex_only", True) or "genome" in kwargs
    assert len(named) == 1 + (chosen and len({f[1] for f in kept}) < len(kept))
    if scanpy is not None:
        theirs, their_warnings = read_quietly(scanpy.read_10x_h5, path, **kwargs)
        assert_like_scanpy(adata, theirs, named, their_warnings)


def test_h5_v3_probe_and_extra_features(tmp_path):
    """Probe matrices name genes by gene_id; every other features dataset becomes a column."""
    path = tmp_path / "probes.h5"
    X = counts_matrix()
    n = len(FEATURES)
    extra = {"gene_id": np.array([f"GENE{i}" for i in range(n)], dtype="S"),
             "probe_region": np.array(["spliced", "unspliced"] * (n // 2) + ["spliced"] * (n % 2), dtype="S"),
             "filtered_probes": np.arange(n) % 3 == 0}
    write_h5_v3(path, X, extra=extra)
    with h5py.File(path, "a") as f:
        f["matrix/filtered_barcodes"] = np.arange(X.shape[0]) % 2 == 0
    adata, named = read_quietly(quorix.read_10x_h5, path, gex_only=False)
    assert list(adata.var.columns) == ["gene_ids", "probe_ids", "feature_types", "filtered_probes", "genome",
                                       "probe_region"]
    assert list(adata.var["gene_ids"]) == [f"GENE{i}" for i in range(n)]
    assert list(adata.var["probe_ids"]) == [f[0] for f in FEATURES]
    assert adata.var["filtered_probes"].dtype == bool
    assert list(adata.obs["filtered_barcodes"]) == list(np.arange(X.shape[0]) % 2 == 0)
    if scanpy is not None:
        theirs, their_warnings = read_quietly(scanpy.read_10x_h5, path, gex_only=False)
        assert_like_scanpy(adata, theirs, named, their_warnings)


@pytest.mark.parametrize("genome", ["hg19", "mm10"])
def test_h5_legacy(tmp_path, genome):
    path = tmp_path / "filtered_gene_bc_matrices_h5.h5"
    human, mouse = FEATURES[:4], FEATURES[4:7]
    matrices = {"hg19": (counts_matrix(num_genes=4, seed=1), human), "mm10": (counts_matrix(num_genes=3, seed=2), mouse)}
    write_h5_legacy(path, matrices)
    adata, named = read_quietly(quorix.read_10x_h5, path, genome=genome)
    X, features = matrices[genome]
    assert list(adata.var_names) == [f[1] for f in features]
    assert list(adata.var.columns) == ["gene_ids"]
    assert list(adata.var["gene_ids"]) == [f[0] for f in features]
    assert_matrix(adata.X, X)
    if scanpy is not None:
        theirs, their_warnings = read_quietly(scanpy.read_10x_h5, path, genome=genome)
        assert_like_scanpy(adata, theirs, named, their_warnings)
    with pytest.raises(ValueError, match="holds the genomes"):
        quorix.read_10x_h5(path)
    with pytest.raises(ValueError, match=re.escape("no genome 'GRCh38'; the genomes are ['hg19', 'mm10']")):
        quorix.read_10x_h5(path, genome="GRCh38")


def test_h5_empty_matrix_and_unknown_genome(tmp_path):
    path = tmp_path / "empty.h5"
    write_h5_v3(path, sp.csr_matrix((5, len(FEATURES)), dtype=np.int64))
    adata, _ = read_quietly(quorix.read_10x_h5, path, gex_only=False)
    assert adata.shape == (5, len(FEATURES)) and adata.X.nnz == 0
    with pytest.raises(ValueError, match=re.escape("no genome 'hg19'; the genomes are ['GRCh38', 'mm10', '']")):
        quorix.read_10x_h5(path, genome="hg19")


@pytest.mark.parametrize("pieces, blocks", [(1, 1), (3, 2), (8, 8), (64, 100)])
@pytest.mark.parametrize("one_pass", [True, False])
def test_h5_read_in_pieces(tmp_path, monkeypatch, pieces, blocks, one_pass):
    """Indices read piece by piece and features dropped block by block of rows give the same X as
    the one-pass read and the compaction in place."""
    if not one_pass:
        monkeypatch.setattr(_10x, "_one_pass_plan", lambda *args: None)
        monkeypatch.setattr(_10x, "_COMPACT_IN_PLACE", False)
    monkeypatch.setattr(_10x, "_INDEX_PIECES", pieces)
    monkeypatch.setattr(_10x, "_ROW_BLOCKS", blocks)
    monkeypatch.setattr(_10x, "_PIECE", 5)
    path = tmp_path / "pieces.h5"
    X = counts_matrix(num_cells=200)
    write_h5_v3(path, X)
    for num_threads in (1, 3):
        adata, _ = read_quietly(quorix.read_10x_h5, path, num_threads=num_threads)
        assert_matrix(adata.X, X[:, np.flatnonzero(GEX)])


@pytest.mark.parametrize("data_type, index_type, indptr_type, chunk, filters", [
    (np.int32, np.int64, np.int64, 7, {"compression": "gzip", "shuffle": True}),
    (np.float32, np.int32, np.int32, 5, {"compression": "gzip"}),
    (np.int64, np.int64, np.int32, 3, {"shuffle": True}),
    (np.float64, np.int32, np.int64, 1000, {}),
    (np.uint16, np.int64, np.int64, 64, {"compression": "gzip", "shuffle": True}),
])
def test_h5_one_pass_equals_planner(tmp_path, monkeypatch, data_type, index_type, indptr_type, chunk, filters):
    """The one-pass read of every type and filter it takes gives what the planner's read gives, on
    every team size; and it is the read taken for such files."""
    path = tmp_path / "types.h5"
    X = counts_matrix(num_cells=150)
    write_h5_v3(path, X)
    csc = X.T.tocsc()
    with h5py.File(path, "a") as f:
        for name, values, dtype in (("data", csc.data, data_type), ("indices", csc.indices, index_type),
                                    ("indptr", csc.indptr, indptr_type)):
            del f["matrix"][name]
            f["matrix"].create_dataset(name, data=values.astype(dtype), chunks=(chunk,), maxshape=(None,), **filters)
    taken = []
    plan = _10x._one_pass_plan
    monkeypatch.setattr(_10x, "_one_pass_plan", lambda *args: taken.append(plan(*args)) or taken[-1])
    results = [read_quietly(quorix.read_10x_h5, path, num_threads=n, gex_only=g)[0].X
               for n in (1, 2, 5) for g in (True, False)]
    assert all(t is not None for t in taken)
    monkeypatch.setattr(_10x, "_one_pass_plan", lambda *args: None)
    monkeypatch.setattr(_10x, "_COMPACT_IN_PLACE", False)
    expected = [read_quietly(quorix.read_10x_h5, path, num_threads=2, gex_only=g)[0].X for g in (True, False)] * 3
    for ours, theirs in zip(results, expected):
        assert ours.dtype == theirs.dtype and ours.indices.dtype == theirs.indices.dtype
        assert ours.indptr.dtype == theirs.indptr.dtype and ours.shape == theirs.shape
        for name in ("data", "indices", "indptr"):
            np.testing.assert_array_equal(getattr(ours, name), getattr(theirs, name))


def test_chunk_pieces_refuse_rows_outside(tmp_path, text):
    """Rows that would read past a decoded chunk or write past an output, and inconsistent
    arguments, are refused before anything is read."""
    path = tmp_path / "raw.bin"
    path.write_bytes(np.arange(16, dtype=np.int64).tobytes())
    out = np.zeros(16, np.int32)
    spare = np.zeros(1, np.uint8)
    conversions = np.array([2, 8, 0, 1, 0, 1], np.uint64)  # int64 to int32, then two copies
    ranges = np.zeros(6, np.int64)
    good = np.array([[0, 128, 128, 8 << 8, 0, 16, 0, 0]], np.uint64)
    fd = os.open(path, os.O_RDONLY)
    try:
        text.read_chunk_pieces(fd, good, np.array([0, 1], np.uint64), out.view(np.uint8), spare, spare,
                               conversions, ranges, 1)
        np.testing.assert_array_equal(out, np.arange(16))
        assert list(ranges[:2]) == [0, 15]
        for column, value, message in ((4, 1, "beyond its decoded chunk"), (5, 17, "beyond its decoded chunk"),
                                       (7, 1, "beyond its output"), (6, 3, "do not match"), (3, 4 << 8, "do not match"),
                                       (1, 64, "do not match"), (3, (8 << 8) | 2, "do not match")):
            bad = good.copy()
            bad[0, column] = value
            with pytest.raises(ValueError, match=message):
                text.read_chunk_pieces(fd, bad, np.array([0, 1], np.uint64), out.view(np.uint8), spare, spare,
                                       conversions, ranges, 1)
        with pytest.raises(ValueError, match="boundaries"):
            text.read_chunk_pieces(fd, good, np.array([0, 0], np.uint64), out.view(np.uint8), spare, spare,
                                   conversions, ranges, 1)
        with pytest.raises(ValueError, match="conversions"):
            text.read_chunk_pieces(fd, good, np.array([0, 1], np.uint64), out.view(np.uint8), spare, spare,
                                   np.array([9, 8, 0, 1, 0, 1], np.uint64), ranges, 1)
        past_end = good.copy()
        past_end[0, 0] = 64
        with pytest.raises(EOFError):
            text.read_chunk_pieces(fd, past_end, np.array([0, 1], np.uint64), out.view(np.uint8), spare, spare,
                                   conversions, ranges, 1)
        inflated = good.copy()
        inflated[0, 3] |= 1  # the raw bytes are no zlib stream
        with pytest.raises(ValueError, match="corrupt"):
            text.read_chunk_pieces(fd, inflated, np.array([0, 1], np.uint64), out.view(np.uint8), spare, spare,
                                   conversions, ranges, 1)
    finally:
        os.close(fd)


def test_compact_columns_refuses_and_keeps_order(text):
    indptr = np.array([0, 2, 2, 5], np.int32)
    indices = np.array([0, 3, 1, 2, 3], np.int32)
    data = np.arange(1, 6, dtype=np.float32)
    column_map = np.array([0, -1, 1, 2], np.int32)
    for bounds in ([0, 3], [0, 1, 2, 3], [0, 0, 3, 3]):
        d, i, out = data.copy(), indices.copy(), np.empty(4, np.int32)
        text.compact_columns(d.view(np.uint8), 4, i, indptr, column_map, np.array(bounds, np.uint64), out, 2)
        np.testing.assert_array_equal(out, [0, 2, 2, 4])
        np.testing.assert_array_equal(i[:4], [0, 2, 1, 2])
        np.testing.assert_array_equal(d[:4], [1, 2, 4, 5])
    with pytest.raises(ValueError, match="outside the column map"):
        text.compact_columns(data.copy().view(np.uint8), 4, indices.copy(), indptr, column_map[:3],
                             np.array([0, 3], np.uint64), np.empty(4, np.int32), 1)
    with pytest.raises(ValueError, match="does not ascend"):
        text.compact_columns(data.copy().view(np.uint8), 4, indices.copy(), np.array([0, 3, 2, 5], np.int32),
                             column_map, np.array([0, 3], np.uint64), np.empty(4, np.int32), 1)
    with pytest.raises(ValueError, match="does not ascend"):
        text.compact_columns(data.copy().view(np.uint8), 4, indices.copy(), np.array([0, 2, 2, 6], np.int32),
                             column_map, np.array([0, 3], np.uint64), np.empty(4, np.int32), 1)
    with pytest.raises(ValueError, match="row bounds"):
        text.compact_columns(data.copy().view(np.uint8), 4, indices.copy(), indptr, column_map,
                             np.array([0, 2], np.uint64), np.empty(4, np.int32), 1)


@pytest.mark.parametrize("num_columns, density, dropped", [
    (40, 0.3, [3, 17]),  # a twentieth of the entries dropped: the moves go one after another
    (1000, 0.05, [7, 8]),  # a five-hundredth: every block, or every second one, moves at once
])
def test_compact_columns_in_parallel_equals_scipy(text, num_columns, density, dropped):
    """Blocks of rows whose targets start inside the block before, on teams of every size."""
    rng = np.random.default_rng(5)
    X = sp.random(3000, num_columns, density=density, format="csr", random_state=6, dtype=np.float64)
    keep = np.ones(num_columns, bool)
    keep[dropped] = False
    expected = X[:, np.flatnonzero(keep)]
    column_map = np.where(keep, np.cumsum(keep) - 1, -1).astype(np.int32)
    for num_shares in (1, 2, 3, 8, 31):
        targets = X.nnz * np.arange(1, num_shares) // num_shares + rng.integers(-5, 5, num_shares - 1)
        bounds = np.r_[0, np.sort(np.searchsorted(X.indptr, targets)), X.shape[0]].astype(np.uint64)
        data, indices, out = X.data.copy(), X.indices.astype(np.int32), np.empty(X.shape[0] + 1, np.int32)
        text.compact_columns(data.view(np.uint8), 8, indices, X.indptr.astype(np.int32), column_map, bounds, out, 4)
        np.testing.assert_array_equal(out, expected.indptr)
        np.testing.assert_array_equal(indices[:expected.nnz], expected.indices)
        np.testing.assert_array_equal(data[:expected.nnz], expected.data)


@pytest.mark.parametrize("values", [
    [b"AACG-1", b"T", b""], [b"A\x00B", b"\x00", b"AB\x00"], [b"caf\xc3\xa9", b"x"], [],
])
def test_fixed_strings_as_numpy_decodes_them(text, values):
    stored = np.array(values, dtype="S6")
    decoded = text.fixed_strings(stored.view(np.uint8), 6)
    if any(b >= 0x80 for v in values for b in v):
        assert decoded is None
        with pytest.raises(UnicodeDecodeError):  # as NumPy's decoding, which scanpy's is
            _10x._fixed_strings(stored)
    else:
        assert decoded.dtype == object and list(decoded) == list(stored.astype(str))
        np.testing.assert_array_equal(_10x._fixed_strings(stored), stored.astype(str).astype(object))
    with pytest.raises(ValueError, match="whole strings"):
        text.fixed_strings(np.zeros(7, np.uint8), 6)


def h5_damage():
    """(name, change to a valid file, expected message); each change is made with h5py."""
    def replace(name, values):
        def change(f):
            del f[name]
            f[name] = values
        return change

    def drop(name):
        def change(f):
            del f[name]
        return change
    n = NUM_CELLS
    return [
        ("no indptr", drop("matrix/indptr"), "/matrix/indptr: missing, so the file is not a Cell Ranger matrix"),
        ("no features", drop("matrix/features"), "/matrix/features: missing"),
        ("no names", drop("matrix/features/name"), "/matrix/features/name: missing"),
        ("short indptr", replace("matrix/indptr", np.zeros(n, np.int64)),
         f"/matrix/indptr: {n} entries for {n} barcodes (needs {n + 1})"),
        ("indptr descends", replace("matrix/indptr", np.r_[0, np.full(n - 1, 5), 0].astype(np.int64)),
         "/matrix/indptr: not ascending from 0"),
        ("gene outside", lambda f: f["matrix/indices"].__setitem__(0, 100), "gene index 100 is outside the 9 features"),
        ("negative gene", lambda f: f["matrix/indices"].__setitem__(1, -1), "gene index -1 is outside the 9 features"),
        ("few barcodes", replace("matrix/barcodes", np.array([b"A-1"] * (n - 1))),
         f"/matrix/barcodes: {n - 1} entries for {n} barcodes"),
        ("bad shape", replace("matrix/shape", np.array([9], np.int32)), "/matrix/shape: [9] is not two"),
        ("data of strings", replace("matrix/data", np.array([b"x"] * 4)), "/matrix/data: 1-D |S1 is not"),
        ("indices longer", replace("matrix/indices", np.zeros(10_000, np.int64)), "/matrix/indices: 10000 entries"),
    ]


@pytest.mark.parametrize("name, change, message", h5_damage(), ids=[d[0] for d in h5_damage()])
def test_h5_damage_is_one_line(tmp_path, name, change, message):
    path = tmp_path / "damaged.h5"
    write_h5_v3(path, counts_matrix())
    with h5py.File(path, "a") as f:
        change(f)
    with pytest.raises(H5adError) as caught:
        quorix.read_10x_h5(path)
    text = str(caught.value)
    assert text.startswith(f"{path}: ") and "\n" not in text
    assert message in text


def test_h5_not_cell_ranger(tmp_path):
    text_file = tmp_path / "counts.h5"
    text_file.write_text("barcode,gene\n")
    with pytest.raises(H5adError, match=re.escape(f"{text_file}: /: not an HDF5 file")):
        quorix.read_10x_h5(text_file)
    other = tmp_path / "other.h5"
    with h5py.File(other, "w") as f:
        f["X"] = np.zeros(3)
        f.create_group("obs")
    with pytest.raises(H5adError, match="neither a /matrix group nor genome groups"):
        quorix.read_10x_h5(other)
    with pytest.raises(FileNotFoundError):
        quorix.read_10x_h5(tmp_path / "missing.h5")


def test_h5_truncated_and_mutated_bytes(tmp_path):
    """Seeded truncations and byte flips of a whole file: a result of the right shape or one
    H5adError line, never another exception."""
    source = tmp_path / "source.h5"
    write_h5_v3(source, counts_matrix(num_cells=300))
    raw = source.read_bytes()
    rng = random.Random(31)
    target = tmp_path / "mutated.h5"
    outcomes = set()
    for case in range(60):
        mutated = bytearray(raw)
        if case % 3 == 0:
            mutated = mutated[:rng.randrange(len(raw))]
        else:
            for _ in range(rng.randrange(1, 16)):
                mutated[rng.randrange(len(raw))] = rng.randrange(256)
        target.write_bytes(bytes(mutated))
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                adata = quorix.read_10x_h5(target, gex_only=False)
            assert adata.shape == (300, len(FEATURES))
            outcomes.add("read")
        except H5adError as error:
            assert "\n" not in str(error) and str(error).startswith(f"{target}: ")
            outcomes.add("error")
    assert outcomes == {"read", "error"}


# ---- Matrix Market folders ----

@pytest.mark.parametrize("gz, legacy", [(True, False), (False, False), (False, True), (True, True)],
                         ids=["v3-gz", "v3-plain", "legacy-plain", "legacy-gz"])
@pytest.mark.parametrize("kwargs", [{}, {"gex_only": False}, {"make_unique": False}, {"var_names": "gene_ids"}],
                         ids=["default", "all", "not-unique", "ids"])
def test_mtx_folder(tmp_path, gz, legacy, kwargs):
    X = counts_matrix()
    cells = write_mtx_folder(tmp_path, X, gz=gz, legacy=legacy)
    adata, named = read_quietly(quorix.read_10x_mtx, tmp_path, **kwargs)
    keep = GEX if kwargs.get("gex_only", True) and not legacy else np.ones(len(FEATURES), bool)
    kept = features_where(keep)
    assert list(adata.obs_names) == cells
    symbols = [f[1] for f in kept]
    if kwargs.get("var_names") == "gene_ids":
        assert list(adata.var_names) == [f[0] for f in kept]
        assert list(adata.var["gene_symbols"]) == symbols
    else:
        if kwargs.get("make_unique", True):
            # The suffixes count over the whole file, before the antibody features go.
            unique = ["CD4", "MALAT1", "CD4-1", "ACTB", "Actb", "Cd4", "Malat1", "CD3_TotalSeqB", "CD4-2"]
            symbols = [u for u, k in zip(unique, keep) if k]
        assert list(adata.var_names) == symbols
        assert list(adata.var["gene_ids"]) == [f[0] for f in kept]
    if not legacy:
        assert list(adata.var["feature_types"]) == [f[2] for f in kept]
    assert_matrix(adata.X, X[:, np.flatnonzero(keep)])
    # scanpy reads the .gz files of the newer layout and the plain files of the older one.
    if scanpy is not None and gz != legacy:
        theirs, their_warnings = read_quietly(scanpy.read_10x_mtx, tmp_path, **kwargs)
        assert_like_scanpy(adata, theirs, named, their_warnings)


@pytest.mark.parametrize("order", ["shuffled", "split"])
@pytest.mark.parametrize("gz", [True, False], ids=["gz", "mapped"])
def test_mtx_any_order_and_repeated_entries(tmp_path, order, gz):
    """Entries out of order, and counts split over repeated entries, read as the sorted file does
    (a mapped file's pages handed back by the first parse are read again by the second)."""
    X = counts_matrix()
    write_mtx_folder(tmp_path, X, order=order, gz=gz)
    adata, named = read_quietly(quorix.read_10x_mtx, tmp_path, gex_only=False)
    assert_matrix(adata.X, X)
    if scanpy is not None and gz:  # scanpy reads the newer layout's .gz files only
        assert_like_scanpy(adata, *read_quietly(scanpy.read_10x_mtx, tmp_path, gex_only=False)[:1], named,
                           read_quietly(scanpy.read_10x_mtx, tmp_path, gex_only=False)[1])


def test_mtx_prefix(tmp_path):
    X = counts_matrix()
    write_mtx_folder(tmp_path, X, prefix="patientA_")
    adata = quorix.read_10x_mtx(tmp_path, prefix="patientA_")
    assert_matrix(adata.X, X[:, np.flatnonzero(GEX)])
    with pytest.raises(H5adError, match=re.escape(f"{tmp_path / 'matrix.mtx'}: missing (nor .gz)")):
        quorix.read_10x_mtx(tmp_path)


@pytest.mark.parametrize("remove, message", [
    ("matrix.mtx.gz", "matrix.mtx: missing (nor .gz)"),
    ("features.tsv.gz", "features.tsv: missing (nor .gz)"),
    ("barcodes.tsv.gz", "barcodes.tsv: missing (nor .gz)"),
])
def test_mtx_folder_without_a_file(tmp_path, remove, message):
    write_mtx_folder(tmp_path, counts_matrix())
    (tmp_path / remove).unlink()
    with pytest.raises(H5adError, match=re.escape(message)):
        quorix.read_10x_mtx(tmp_path)


def test_mtx_counts_must_match(tmp_path):
    X = counts_matrix()
    write_mtx_folder(tmp_path, X, gz=False)
    barcodes_path = tmp_path / "barcodes.tsv"
    barcodes_path.write_text("\n".join(barcodes(NUM_CELLS - 1)) + "\n")
    with pytest.raises(H5adError, match=re.escape(
            f"{barcodes_path}: {NUM_CELLS - 1} barcodes for the {NUM_CELLS} columns of matrix.mtx")):
        quorix.read_10x_mtx(tmp_path)
    features_path = tmp_path / "features.tsv"
    features_path.write_text("ENSG01\tCD4\tGene Expression\n")
    with pytest.raises(H5adError, match=re.escape(f"{features_path}: 1 features for the 9 rows of matrix.mtx")):
        quorix.read_10x_mtx(tmp_path)
    features_path.write_text("ENSG01\tCD4\n" * 9)
    with pytest.raises(H5adError, match=re.escape(f"{features_path}: line 1: 2 tab-separated fields, needs 3")):
        quorix.read_10x_mtx(tmp_path)
    with pytest.raises(H5adError, match="not a folder"):
        quorix.read_10x_mtx(features_path)


def test_mtx_gz_damage(tmp_path):
    write_mtx_folder(tmp_path, counts_matrix())
    matrix = tmp_path / "matrix.mtx.gz"
    raw = matrix.read_bytes()
    matrix.write_bytes(raw[:len(raw) // 2])
    with pytest.raises(H5adError, match=re.escape(f"{matrix}: the gzip member at byte 0 is corrupt or truncated")):
        quorix.read_10x_mtx(tmp_path)
    matrix.write_bytes(b"%%MatrixMarket matrix coordinate integer general\n")
    with pytest.raises(H5adError, match=re.escape(f"{matrix}: not a gzip file")):
        quorix.read_10x_mtx(tmp_path)


# ---- the Matrix Market parser of each level ----

@pytest.fixture
def text(level):
    return importlib.import_module(f"quorix.{level}.text")


def parse(text, contents: bytes, num_threads=2, index=np.int64):
    raw = np.frombuffer(contents, np.uint8)
    num_rows, num_columns, num_entries, _, _, _ = text.mtx_header(raw)
    data, indices = np.empty(num_entries, np.float32), np.empty(num_entries, np.int32)
    indptr = np.empty(num_columns + 1, index)
    stored = text.mtx_to_csr(raw, data, indices, indptr, False, num_threads)
    return sp.csr_matrix((data[:stored], indices[:stored], indptr), shape=(num_columns, num_rows))


HEADER = "%%MatrixMarket matrix coordinate integer general\n"


@pytest.mark.parametrize("contents, expected", [
    (HEADER + "2 3 0\n", np.zeros((3, 2))),
    (HEADER + "%c\n\n2 3 2\n1 3 4\n2 1 -5", [[0, -5], [0, 0], [4, 0]]),  # no final line feed
    ("%%MatrixMarket MATRIX Coordinate Integer GENERAL\r\n2 3 2\r\n1 3 4 \r\n2 1 +5\r\n", [[0, 5], [0, 0], [4, 0]]),
    (HEADER + "2 3 3\n1 3 4\n\n2 1 5\n1 3 1\n", [[0, 5], [0, 0], [5, 0]]),  # empty line, repeat summed
    ("%%MatrixMarket matrix coordinate real general\n2 2 2\n1 1 0.5\n2 2 1e-3\n", [[0.5, 0], [0, 1e-3]]),
    (HEADER + "1 1 1\n1 1 16777217\n", [[np.float32(16777217)]]),  # rounded as int64 to float32 rounds
])
def test_mtx_parser_accepts(text, contents, expected):
    result = parse(text, contents.encode())
    np.testing.assert_array_equal(result.toarray(), np.asarray(expected, np.float32))
    assert result.has_canonical_format


@pytest.mark.parametrize("contents, message", [
    ("", "line 1: the file is empty, not Matrix Market"),
    ("1 1 1\n1 1 1\n", "line 1: not a Matrix Market file (it does not begin with %%MatrixMarket)"),
    ("%%MatrixMarket matrix array real general\n2 2\n1\n2\n3\n4\n",
     "line 1: the header declares 'matrix array real general'; only 'matrix coordinate integer general' and"),
    ("%%MatrixMarket matrix coordinate pattern general\n2 2 1\n1 1\n", "the header declares 'matrix coordinate pattern general'"),
    ("%%MatrixMarket matrix coordinate integer symmetric\n2 2 1\n1 1 1\n", "declares 'matrix coordinate integer symmetric'"),
    ("%%MatrixMarket matrix coordinate integer general extra\n2 2 1\n1 1 1\n", "declares 'matrix coordinate integer general extra'"),
    (HEADER + "%only comments\n", "the file ends before its size line"),
    (HEADER + "2 two 1\n1 1 1\n", "line 2: the size line '2 two 1' is not three whole numbers"),
    (HEADER + "2 2 1 1\n1 1 1\n", "line 2: the size line '2 2 1 1' is not three whole numbers"),
    (HEADER + "2 99999999999999999999 1\n1 1 1\n", "is not three whole numbers"),
    (HEADER + "3000000000 2 1\n1 1 1\n", "line 2: 3000000000 rows is more than the 2147483647"),
    (HEADER + "2 2 5\n1 1 1\n", "line 2: the header declares 5 entries, more than the 4 rows x columns"),
    (HEADER + "9 9 3\n1 1 1\n", "line 2: the header declares 3 entries, but the rest of the file can hold at most 1"),
    (HEADER + "3 3 2\n1 1 1\n0 1 1\n", "line 4: row 0 is outside the declared 1..3"),
    (HEADER + "3 3 2\n1 1 1\n4 1 1\n", "line 4: row 4 is outside the declared 1..3"),
    (HEADER + "3 3 2\n1 1 1\n1 4 1\n", "line 4: column 4 is outside the declared 1..3"),
    (HEADER + "3 3 2\n1 1 1\n1 2  \n", "line 4: '1 2' is not an entry (row, column, integer value)"),
    (HEADER + "3 3 2\n1 1 1.5\n1 2 1\n", "line 3: '1 1 1.5' is not an entry"),
    (HEADER + "3 3 2\n1 1 1\n1 2 1 7\n", "line 4: '1 2 1 7' is not an entry"),
    (HEADER + "3 3 2\n1 1 99999999999999999999\n1 2 1\n", "line 3: '1 1 99999999999999999999' is not an entry"),
    (HEADER + "3 3 2\n1 1 1\n-1 2 1\n", "line 4: '-1 2 1' is not an entry"),
    ("%%MatrixMarket matrix coordinate real general\n3 3 1\n1 1 x\n", "line 3: '1 1 x' is not an entry (row, column, real value)"),
    (HEADER + "30 30 3\n10 10 10\n10 20 10\n", "the file holds 2 entries but its header declares 3 (truncated?)"),
    (HEADER + "3 3 1\n1 1 1\n1 2 1\n", "the file holds 2 entries but its header declares 1"),
])
def test_mtx_parser_refuses(text, contents, message):
    with pytest.raises(ValueError) as caught:
        parse(text, contents.encode())
    assert message in str(caught.value) and "\n" not in str(caught.value)


def test_mtx_parser_checks_its_outputs(text):
    raw = np.frombuffer((HEADER + "2 3 1\n1 1 1\n").encode(), np.uint8)
    with pytest.raises(ValueError, match=re.escape("data, indices and indptr have 1, 1 and 3 elements; "
                                                   "the matrix needs 1, 1 and 4")):
        text.mtx_to_csr(raw, np.empty(1, np.float32), np.empty(1, np.int32), np.empty(3, np.int64), False, 1)


@pytest.mark.parametrize("order", ["sorted", "shuffled", "split"])
def test_mtx_parser_blocks_and_teams(text, order, tmp_path):
    """A file of several blocks reads alike on every team, index width and order of entries; an
    error in a late block names its line whatever the team."""
    X = counts_matrix(num_cells=12000, num_genes=120, seed=5)
    contents = mtx_text(X, order=order).encode()
    assert len(contents) > 3 << 20  # blocks are at least 1 MiB
    for num_threads in (1, 3, 8):
        for index in (np.int32, np.int64):
            result = parse(text, contents, num_threads, index)
            assert_matrix(sp.csr_matrix((result.data, result.indices, result.indptr.astype(np.int32)),
                                        shape=result.shape), X)
    path = tmp_path / "matrix.mtx"  # mapped, its parsed pages handed back
    path.write_bytes(contents)
    for num_threads in (1, 8):
        assert_matrix(_10x.read_mtx_transposed(str(path), num_threads), X)
    lines = contents.split(b"\n")
    bad = len(lines) * 9 // 10
    lines[bad] = b"1 99999 1"
    for num_threads in (1, 8):
        with pytest.raises(ValueError, match=f"^line {bad + 1}: column 99999 is outside the declared 1..12000$"):
            parse(text, b"\n".join(lines), num_threads)


def mutations(source: bytes, seed: int, count: int):
    """Seeded damage of a valid file: byte flips, digits and separators put in or taken out,
    lines dropped or repeated, truncations."""
    rng = random.Random(seed)
    for _ in range(count):
        data = bytearray(source)
        for _ in range(rng.randrange(1, 5)):
            kind = rng.randrange(6)
            at = rng.randrange(len(data)) if data else 0
            if kind == 0 and data:
                data[at] = rng.randrange(256)
            elif kind == 1:
                data[at:at] = rng.choice([b"9", b"0", b" ", b"\n", b"\t", b"-", b"%", b"99999999999", b"\r"])
            elif kind == 2 and data:
                del data[at:at + rng.randrange(1, 8)]
            elif kind == 3:
                data = data[:at]
            elif kind == 4:
                lines = bytes(data).split(b"\n")
                i = rng.randrange(len(lines))
                lines.insert(i, lines[rng.randrange(len(lines))])
                data = bytearray(b"\n".join(lines))
            else:
                lines = bytes(data).split(b"\n")
                del lines[rng.randrange(len(lines))]
                data = bytearray(b"\n".join(lines))
        yield bytes(data)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_mtx_parser_mutation_fuzz(text, seed):
    """Every mutated file reads as a valid CSR of its declared shape or raises one ValueError line."""
    X = counts_matrix(num_cells=40, num_genes=12, seed=seed)
    source = mtx_text(X, order="sorted" if seed != 3 else "shuffled").encode()
    outcomes = {"read": 0, "error": 0}
    for contents in mutations(source, seed, 400):
        try:
            result = parse(text, contents, num_threads=3)
        except ValueError as error:
            assert "\n" not in str(error)
            outcomes["error"] += 1
            continue
        result.check_format(full_check=True)
        assert result.has_canonical_format
        outcomes["read"] += 1
    assert outcomes["read"] and outcomes["error"]


@pytest.mark.parametrize("seed", [1, 2])
def test_gzip_mutation_fuzz(text, seed):
    """Damaged gzip files inflate to some bytes or raise one ValueError line; several members join."""
    source = mtx_text(counts_matrix(num_cells=30, seed=seed)).encode()
    packed = gzip.compress(source)
    assert bytes(text.inflate_gzip(np.frombuffer(packed + packed + bytes(8), np.uint8))) == source + source
    for contents in mutations(packed, seed, 300):
        try:
            text.inflate_gzip(np.frombuffer(contents, np.uint8))
        except ValueError as error:
            assert "\n" not in str(error)


def test_cell_ranger_inputs_recognised(tmp_path):
    """What the job is given: a Cell Ranger .h5 or folder by its structure, anything else not."""
    X = counts_matrix()
    write_h5_v3(tmp_path / "v3.h5", X)
    write_h5_legacy(tmp_path / "legacy.h5", {"hg19": (counts_matrix(num_genes=4), FEATURES[:4])})
    write_mtx_folder(tmp_path / "folder", X)
    write_mtx_folder(tmp_path / "plain", X, gz=False, legacy=True)
    (tmp_path / "empty").mkdir()
    import anndata
    anndata.AnnData(X.astype(np.float32)).write_h5ad(tmp_path / "cells.h5ad")
    (tmp_path / "notes.h5").write_text("not HDF5")
    kinds = {name: _10x.cell_ranger_kind(tmp_path / name)
             for name in ("v3.h5", "legacy.h5", "folder", "plain", "empty", "cells.h5ad", "notes.h5", "missing")}
    assert kinds == {"v3.h5": "h5", "legacy.h5": "h5", "folder": "mtx", "plain": "mtx", "empty": None,
                     "cells.h5ad": None, "notes.h5": None, "missing": None}
