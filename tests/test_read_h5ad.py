"""quorix.read_h5ad against anndata.read_h5ad, element by element, on files anndata writes."""

import os
import re
import sys
import warnings

import numpy as np
import pytest

ad = pytest.importorskip("anndata")
h5py = pytest.importorskip("h5py")
pd = pytest.importorskip("pandas")
sp = pytest.importorskip("scipy.sparse")

import quorix  # noqa: E402
from quorix import H5adError, read_h5ad  # noqa: E402


def example(num_cells=300, num_genes=50, x_format="csr", seed=0):
    """An AnnData holding every element and column encoding anndata writes."""
    rng = np.random.default_rng(seed)
    X = sp.random(num_cells, num_genes, density=0.3, format="csr", dtype=np.float32, random_state=seed)
    X = X.toarray() if x_format == "dense" else X.asformat(x_format)
    cells = np.arange(num_cells)
    missing = cells % 5 == 1
    obs = pd.DataFrame({
        "cluster": pd.Categorical(np.where(missing, None, np.array(["T", "B", "NK"])[cells % 3])),
        "batch": pd.Categorical(cells % 4 + 10),  # integer categories
        "flag": pd.Categorical(cells % 2 == 0),  # boolean categories
        "stage": pd.Categorical(np.array(["early", "late"])[cells % 2], ordered=True),
        "label": np.array([f"ç{i}" for i in cells], dtype=object),  # a column of distinct strings
        "score": rng.normal(size=num_cells),
        "count": cells.astype(np.int32),
        "kept": cells % 3 == 0,
        "maybe_int": pd.array(np.where(missing, None, cells), dtype="Int64"),
        "maybe_bool": pd.array(np.where(missing, None, cells % 2 == 0), dtype="boolean"),
    }, index=[f"cell-{i}-β" for i in cells])
    var = pd.DataFrame({"symbol": [f"G{j}" for j in range(num_genes)],
                        "mean": rng.random(num_genes).astype(np.float32)},
                       index=[f"gene{j}" for j in range(num_genes)])
    adata = ad.AnnData(X, obs=obs, var=var)
    dense = sp.csr_matrix(X).toarray()
    adata.layers["counts"] = sp.csr_matrix(X)
    adata.layers["dense"] = dense
    adata.layers["csc"] = sp.csc_matrix(X)
    adata.obsm["X_pca"] = rng.normal(size=(num_cells, 3)).astype(np.float32)
    adata.obsm["frame"] = pd.DataFrame({"a": cells}, index=obs.index)
    adata.varm["loadings"] = rng.normal(size=(num_genes, 3))
    adata.obsp["distances"] = sp.random(num_cells, num_cells, density=0.02, format="csr", random_state=1)
    adata.varp["correlation"] = np.eye(num_genes)
    adata.uns["params"] = {"k": 15, "method": "umap", "weights": np.arange(4.0),
                           "names": np.array(["a", "b"], dtype=object), "deeper": {"flag": True}}
    adata.uns["colors"] = np.array(["#ff0000", "#00ff00"], dtype=object)
    adata.uns["resolution"] = 0.5
    adata.raw = adata[:, : num_genes // 2].copy()
    return adata


def without_raw(adata):
    del adata.raw
    return adata


def rechunk(path, chunk_elements, **filters):
    """Rewrites every dataset under X, layers and obs with tiny chunks and the given filters, so
    that each array has hundreds or thousands of chunks."""
    with h5py.File(path, "r+") as f:
        names = []
        f.visititems(lambda name, node: names.append(name) if isinstance(node, h5py.Dataset)
                     and name.split("/")[0] in ("X", "layers", "obs", "raw") and node.ndim >= 1
                     and node.size > 0 else None)
        for name in names:
            node = f[name]
            data, attrs = node[()], dict(node.attrs)
            chunks = ((min(chunk_elements, node.shape[0]),) if node.ndim == 1
                      else (min(8, node.shape[0]), max(1, node.shape[1] // 3)))
            del f[name]
            new = f.create_dataset(name, data=data, chunks=chunks, **filters)
            new.attrs.update(attrs)


def assert_same(ours, theirs, where="/"):
    if sp.issparse(theirs):
        assert sp.issparse(ours) and ours.format == theirs.format, where
        assert ours.dtype == theirs.dtype and ours.shape == theirs.shape, where
        assert (ours != theirs).nnz == 0, where
    elif isinstance(theirs, pd.DataFrame):
        pd.testing.assert_frame_equal(ours, theirs, check_exact=True, obj=where)
    elif isinstance(theirs, np.ndarray):
        assert isinstance(ours, np.ndarray) and ours.dtype == theirs.dtype, where
        np.testing.assert_array_equal(ours, theirs, err_msg=where)
    elif isinstance(theirs, dict) or hasattr(theirs, "keys"):
        assert sorted(ours.keys()) == sorted(theirs.keys()), where
        for key in theirs.keys():
            assert_same(ours[key], theirs[key], f"{where}{key}/")
    else:
        assert type(ours) is type(theirs) and ours == theirs, where


def assert_same_anndata(ours, theirs):
    assert ours.shape == theirs.shape
    for name in ("X", "obs", "var", "obsm", "varm", "obsp", "varp", "layers", "uns"):
        assert_same(getattr(ours, name), getattr(theirs, name), f"/{name}/")
    assert (ours.raw is None) == (theirs.raw is None)
    if theirs.raw is not None:
        assert_same(ours.raw.X, theirs.raw.X, "/raw/X/")
        assert_same(ours.raw.var, theirs.raw.var, "/raw/var/")


def write(path, adata, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        adata.write_h5ad(path, **options)
    return path


def old_layout(path):
    """A dataframe of the older layout: codes in the column, categories in `__categories`,
    linked by an object reference."""
    with h5py.File(path, "w") as f:
        f.attrs["encoding-type"], f.attrs["encoding-version"] = "anndata", "0.1.0"
        obs = f.create_group("obs")
        obs.attrs.update({"encoding-type": "dataframe", "encoding-version": "0.1.0", "_index": "_index"})
        obs.attrs.create("column-order", ["kind", "value"], dtype=h5py.string_dtype())
        obs.create_dataset("_index", data=np.array(["c0", "c1", "c2"], dtype=object),
                           dtype=h5py.string_dtype())
        categories = obs.create_dataset("__categories/kind", data=np.array(["x", "y"], dtype=object),
                                        dtype=h5py.string_dtype())
        obs.create_dataset("kind", data=np.array([1, 0, -1], dtype=np.int8))
        obs["kind"].attrs["categories"] = categories.ref
        obs.create_dataset("value", data=np.array([0.5, 1.5, 2.5]))
        var = f.create_group("var")
        var.attrs.update({"encoding-type": "dataframe", "encoding-version": "0.1.0", "_index": "_index"})
        var.attrs.create("column-order", np.empty(0, dtype=object), shape=(0,), dtype=h5py.string_dtype())
        var.create_dataset("_index", data=np.array(["g0", "g1"], dtype=object), dtype=h5py.string_dtype())
        x = f.create_dataset("X", data=np.arange(6, dtype=np.float32).reshape(3, 2))
        x.attrs["encoding-type"], x.attrs["encoding-version"] = "array", "0.2.0"
    return path


CASES = {
    "uncompressed": lambda p: write(p, example()),
    "gzip": lambda p: write(p, example(), compression="gzip"),
    "gzip_small_chunks": lambda p: (write(p, example()), rechunk(p, 4, compression="gzip", shuffle=True))[0],
    "lzf_small_chunks": lambda p: (write(p, example()), rechunk(p, 16, compression="lzf", shuffle=True))[0],
    "shuffle_only": lambda p: (write(p, example()), rechunk(p, 64, shuffle=True))[0],
    "raw_chunks": lambda p: (write(p, example()), rechunk(p, 100))[0],
    "without_raw": lambda p: write(p, without_raw(example())),  # no raw: every matrix joins the annotations
    "csc_x": lambda p: write(p, example(x_format="csc"), compression="gzip"),
    "dense_x": lambda p: write(p, example(x_format="dense"), compression="gzip"),
    "no_cells": lambda p: write(p, example()[:0].copy()),
    "no_cells_gzip": lambda p: write(p, example()[:0].copy(), compression="gzip"),
    "one_cell": lambda p: write(p, example()[:1].copy(), compression="gzip"),
    "old_categories_layout": old_layout,
    "no_columns": lambda p: write(p, ad.AnnData(sp.random(30, 6, density=0.5, format="csr", dtype=np.float32))),
}


@pytest.fixture(scope="module", params=list(CASES))
def case_file(request, tmp_path_factory):
    return CASES[request.param](tmp_path_factory.mktemp("h5ad") / "cells.h5ad")


def test_reads_what_anndata_reads(case_file):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = ad.read_h5ad(case_file)
    # One thread reads everything in turn; more build the annotations while the matrices are read.
    for num_threads in (1, 3):
        assert_same_anndata(read_h5ad(case_file, num_threads=num_threads), theirs)


@pytest.mark.parametrize("compression", [None, "gzip"])
@pytest.mark.parametrize("userblock_size", [512, 4096])
def test_user_block_and_non_ascii_names(tmp_path, userblock_size, compression):
    path = tmp_path / "ünïcode名.h5ad"
    adata = example(num_cells=40)
    write(tmp_path / "plain.h5ad", adata, compression=compression)
    with h5py.File(tmp_path / "plain.h5ad", "r") as source, \
            h5py.File(path, "w", userblock_size=userblock_size) as target:
        for key in source:
            source.copy(source[key], target, name=key)
        target.attrs.update(source.attrs)
    theirs = ad.read_h5ad(path)
    ours = read_h5ad(path, num_threads=2)
    assert list(ours.obs_names[:2]) == ["cell-0-β", "cell-1-β"]
    assert_same_anndata(ours, theirs)


@pytest.fixture(scope="module")
def block_files(tmp_path_factory):
    root = tmp_path_factory.mktemp("blocks")
    plain = write(root / "plain.h5ad", example())
    chunked = write(root / "chunked.h5ad", example())
    rechunk(chunked, 4, compression="gzip", shuffle=True)
    return {"plain": plain, "chunked": chunked}


@pytest.mark.parametrize("name", ["plain", "chunked"])
@pytest.mark.parametrize("rows", [(0, 1), (17, 123), (290, 300), (5, 5), (250, None)])
def test_a_block_of_rows_matches_anndata_subset(block_files, name, rows):
    theirs = ad.read_h5ad(block_files[name])[slice(*rows)].copy()
    ours = read_h5ad(block_files[name], rows=rows, num_threads=2)
    assert ours.shape == theirs.shape
    # A block keeps every category of the file, so that blocks agree; anndata's subset drops
    # the ones the block does not use.
    for column in ("cluster", "batch", "flag", "stage"):
        assert list(ours.obs[column].cat.categories) == list(ad.read_h5ad(block_files[name]).obs[column].cat.categories)
        ours.obs[column] = ours.obs[column].cat.remove_unused_categories()
    for element in ("X", "obs", "obsm", "layers"):
        assert_same(getattr(ours, element), getattr(theirs, element), f"/{element}/")
    assert_same(ours.obsp["distances"], sp.csr_matrix(theirs.obsp["distances"]), "/obsp/")
    assert_same(ours.var, theirs.var, "/var/")


def test_chosen_elements_only(block_files):
    ours = read_h5ad(block_files["chunked"], elements=["X", "obs"])
    theirs = ad.read_h5ad(block_files["chunked"])
    assert_same(ours.X, theirs.X)
    assert_same(ours.obs, theirs.obs)
    assert list(ours.var_names) == list(theirs.var_names) and ours.var.columns.empty
    assert not ours.layers and not ours.obsm and not ours.uns and ours.raw is None


def damage(kind, path):
    """Files anndata cannot have written as they are, and the reason quorix gives."""
    X = np.arange(12, dtype=np.float32)
    if kind in ("big_endian", "unknown_encoding"):
        write(path, ad.AnnData(sp.csr_matrix(X.reshape(3, 4))))
        with h5py.File(path, "r+") as f:
            del f["X/data"]
            if kind == "big_endian":
                f.create_dataset("X/data", data=X[1:].astype(">f4"))
            else:
                f.create_dataset("X/data", data=X[1:])
                f["X"].attrs["encoding-type"] = "mystery_matrix"
    elif kind == "not_h5ad":
        with h5py.File(path, "w") as f:
            f["something"] = np.arange(3)
    elif kind == "not_hdf5":
        path.write_text("cell,gene\n")
    return path


@pytest.mark.parametrize("filters", [dict(fletcher32=True), dict(scaleoffset=2),
                                     dict(compression="gzip", fletcher32=True, shuffle=True)])
def test_filters_quorix_does_not_decode_are_read_by_h5py(tmp_path, filters):
    adata = example(num_cells=60)
    path = write(tmp_path / "cells.h5ad", adata, compression="gzip")
    with h5py.File(path, "r+") as f:
        values, attrs = f["X/data"][()], dict(f["X/data"].attrs)
        del f["X/data"]
        f.create_dataset("X/data", data=values, chunks=(64,), **filters).attrs.update(attrs)
    assert_same_anndata(read_h5ad(path, num_threads=2), ad.read_h5ad(path))


def older_layout(path):
    """The layout of anndata before 0.7 (as in scanpy's bundled pbmc68k_reduced): obs and var
    as record datasets with an `index` field, categories as `__categories` of integer codes,
    X and obsm without encodings, no encodings at the root."""
    rng = np.random.default_rng(4)
    X = rng.random((5, 3)).astype(np.float32)
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=X)
        obs = np.array([(f"cell{i}".encode(), i % 2, float(i)) for i in range(5)],
                       dtype=[("index", "S8"), ("louvain", "i1"), ("n_counts", "f4")])
        f.create_dataset("obs", data=obs)
        f.create_dataset("var", data=np.array([(f"gene{j}".encode(),) for j in range(3)],
                                              dtype=[("index", "S8")]))
        f.create_dataset("obsm", data=np.array([((i, -i),) for i in range(5)],
                                               dtype=[("X_pca", "f4", (2,))]))
        f.create_dataset("uns/louvain_categories", data=np.array([b"a", b"b"]))
    return path, X


def test_older_layout_is_handed_to_anndata(tmp_path):
    path, X = older_layout(tmp_path / "old.h5ad")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = ad.read_h5ad(path)
    with pytest.warns(UserWarning, match="before 0.7") as notes:
        ours = read_h5ad(path, num_threads=2)
    assert len(notes) == 1 and "\n" not in str(notes[0].message)
    np.testing.assert_array_equal(ours.X, X)
    assert list(ours.obs_names) == [f"cell{i}" for i in range(5)]
    assert list(ours.obs["louvain"].astype(str)) == list(theirs.obs["louvain"].astype(str))
    np.testing.assert_array_equal(ours.obsm["X_pca"], theirs.obsm["X_pca"])
    with pytest.warns(UserWarning):
        block = read_h5ad(path, rows=(1, 3), elements=["X"])
    np.testing.assert_array_equal(block.X, X[1:3])
    assert not block.obsm and list(block.obs_names) == ["cell1", "cell2"]


@pytest.mark.parametrize("kind, element, reason", [
    ("big_endian", "/X/data", "big-endian data (>f4) is not supported"),
    ("unknown_encoding", "/X", "unknown encoding 'mystery_matrix'"),
    ("not_h5ad", "/", "not an .h5ad file"),
    ("not_hdf5", "/", "not an HDF5 file"),
])
def test_errors_name_file_element_and_reason(tmp_path, kind, element, reason):
    path = damage(kind, tmp_path / "bad.h5ad")
    with pytest.raises(H5adError) as raised:
        read_h5ad(path)
    message = str(raised.value)
    assert "\n" not in message
    assert message.startswith(f"{path}: {element}: {reason}")
    assert isinstance(raised.value, ValueError)


def test_missing_file_and_directory(tmp_path):
    with pytest.raises(FileNotFoundError):
        read_h5ad(tmp_path / "absent.h5ad")
    with pytest.raises(IsADirectoryError):
        read_h5ad(tmp_path)


def test_without_anndata_says_how_to_get_it(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "anndata", None)
    with pytest.raises(ImportError, match=re.escape('pip install "quorix[anndata]"')):
        read_h5ad(tmp_path / "cells.h5ad")


def test_corrupt_chunk_is_an_h5ad_error(tmp_path):
    path = write(tmp_path / "cells.h5ad", example(num_cells=50), compression="gzip")
    with h5py.File(path, "r") as f:
        info = f["X/data"].id.get_chunk_info(0)
    with open(path, "r+b") as raw:
        raw.seek(info.byte_offset + info.size // 2)
        raw.write(b"\xff" * 16)
    with pytest.raises(H5adError, match="corrupt"):
        read_h5ad(path)


def test_exported_from_the_package():
    assert quorix.read_h5ad is read_h5ad and issubclass(quorix.H5adError, ValueError)
    assert os.environ.get("QUORIX_LEVEL") in (None, quorix.level)


def test_adjacent_raw_chunks_become_one_read():
    from quorix.io import _plan
    from quorix.io._plan import MAX_MERGED_BYTES, coalesce_raw_chunks

    def row(offset, size, destination, steps=4 << 8, target=0, decoded=None):
        decoded = size if decoded is None else decoded
        values = [0] * _plan.NUM_CHUNK_COLUMNS
        for column, value in {_plan.CHUNK_FILE_OFFSET: offset, _plan.CHUNK_STORED_SIZE: size,
                              _plan.CHUNK_DESTINATION: destination, _plan.CHUNK_DECODED_SIZE: decoded,
                              _plan.CHUNK_ROW_BYTES: decoded, _plan.CHUNK_NUM_ROWS: 1,
                              _plan.CHUNK_SOURCE_STRIDE: decoded, _plan.CHUNK_DESTINATION_STRIDE: decoded,
                              _plan.CHUNK_STEPS: steps, _plan.CHUNK_TARGET: target}.items():
            values[column] = value
        return values
    big = MAX_MERGED_BYTES // 2
    table = np.array([row(0, 8, 100), row(8, 8, 108), row(16, 8, 116),  # one run
                      row(24, 8, 124, steps=1 | 4 << 8),  # compressed: read alone
                      row(32, 8, 200), row(40, 8, 300),  # adjacent in the file only
                      row(48, big, 400), row(48 + big, big, 400 + big), row(48 + 2 * big, big, 400 + 2 * big),
                      row(72 + 3 * big, 8, 0, target=1), row(80 + 3 * big, 8, 8, target=2),  # other arrays
                      # A stored size that is not the chunk's: never merged (read_chunks refuses it).
                      row(88 + 3 * big, 8, 16, target=2), row(96 + 3 * big, 4, 24, target=2, decoded=8)],
                     dtype=np.uint64)
    merged = coalesce_raw_chunks(table)
    assert merged[:, _plan.CHUNK_FILE_OFFSET].tolist() == [0, 24, 32, 40, 48, 48 + 2 * big, 72 + 3 * big,
                                                           80 + 3 * big, 96 + 3 * big]
    stored = merged[:, _plan.CHUNK_STORED_SIZE]
    assert stored.tolist() == [24, 8, 8, 8, 2 * big, big, 8, 16, 4]
    merged, stored = merged[:-1], stored[:-1]
    assert (merged[:, _plan.CHUNK_DECODED_SIZE] == stored).all() and (merged[:, _plan.CHUNK_ROW_BYTES] == stored).all()


@pytest.mark.parametrize("chunks, filters", [
    ((4, 3, 2), {"compression": "gzip", "shuffle": True}),
    ((40, 1, 3), {"compression": "lzf"}),
    ((1, 2, 1), {}),
])
@pytest.mark.parametrize("rows", [None, (5, 37)])
def test_arrays_of_three_axes_chunked_across_every_axis(tmp_path, chunks, filters, rows):
    adata = ad.AnnData(sp.random(60, 5, density=0.5, format="csr", dtype=np.float32))
    adata.obsm["stack"] = np.arange(60 * 5 * 3, dtype=np.int64).reshape(60, 5, 3) * 7 - 11
    path = write(tmp_path / "stack.h5ad", adata)
    with h5py.File(path, "r+") as f:
        values, attrs = f["obsm/stack"][()], dict(f["obsm/stack"].attrs)
        del f["obsm/stack"]
        f.create_dataset("obsm/stack", data=values, chunks=chunks, **filters).attrs.update(attrs)
    ours = read_h5ad(path, num_threads=3, rows=rows)
    np.testing.assert_array_equal(ours.obsm["stack"], adata.obsm["stack"][slice(*(rows or (None,)))])


@pytest.mark.parametrize("libver", ["earliest", "latest"])
@pytest.mark.parametrize("userblock_size", [0, 512])
def test_chunk_index_read_from_the_tree_matches_the_library(tmp_path, libver, userblock_size):
    from quorix.io._plan import _btree_chunk_index, _iterated_chunk_index, chunk_index
    path = tmp_path / "chunks.h5"
    with h5py.File(path, "w", libver=libver, userblock_size=userblock_size) as f:
        f.create_dataset("many", data=np.arange(50_000, dtype=np.int32), chunks=(7,), compression="gzip")
        f.create_dataset("table", data=np.arange(9000.0).reshape(300, 30), chunks=(8, 7))
        f.create_dataset("sparse", shape=(1000,), dtype=np.float32, chunks=(10,))[500:520] = 1
        f.create_dataset("unwritten", shape=(1000,), dtype=np.float32, chunks=(10,))
        for i in range(40):  # enough attributes to move the layout past a continuation block
            f["table"].attrs[f"attribute_{i}"] = "x" * 100
    with h5py.File(path, "r") as f:
        for name in f:
            expected = _iterated_chunk_index(f[name])
            for got, want in zip(chunk_index(f[name]), expected):
                np.testing.assert_array_equal(got, want)
            # The default format's tree is read directly; the newer indexes go through the library.
            assert (_btree_chunk_index(f[name], path.stat().st_size) is not None) == (libver == "earliest"), name


def test_chunk_index_from_several_threads_at_once(tmp_path):
    # The chunk index asks the HDF5 library directly for one fact; that call must hold h5py's lock,
    # as a Dask worker's threads read blocks of one file side by side.
    from concurrent.futures import ThreadPoolExecutor
    from quorix.io._plan import chunk_index
    path = tmp_path / "chunks.h5"
    with h5py.File(path, "w") as f:
        for i in range(8):
            f.create_dataset(f"d{i}", data=np.arange(20_000, dtype=np.int32) + i, chunks=(97,), compression="gzip")
    with h5py.File(path, "r") as f:
        expected = [chunk_index(f[f"d{i}"]) for i in range(8)]

    def indexes(worker):
        with h5py.File(path, "r") as f:
            return [(i, chunk_index(f[f"d{i}"])) for i in (np.arange(40) + worker) % 8]

    with ThreadPoolExecutor(8) as pool:
        for found in pool.map(indexes, range(32)):
            for i, index in found:
                for got, want in zip(index, expected[i]):
                    np.testing.assert_array_equal(got, want)


def _codes_past_categories(f):
    f["obs/cluster/codes"][0] = 9  # a category the column does not have


@pytest.mark.parametrize("num_threads", [0, 1])
@pytest.mark.parametrize("damage_element, element", [
    (lambda f: f.__delitem__("obs/cluster/codes"), "/obs"),  # found while planning
    (_codes_past_categories, "/obs"),  # found while building, beside the matrices' read
    (lambda f: f["uns"].attrs.__setitem__("encoding-type", "mystery"), "/uns"),
])
def test_damaged_element_is_one_line(tmp_path, damage_element, element, num_threads):
    path = write(tmp_path / "cells.h5ad", example(num_cells=20))
    with h5py.File(path, "r+") as f:
        damage_element(f)
    with pytest.raises(H5adError) as raised:
        read_h5ad(path, num_threads=num_threads)
    assert str(raised.value).startswith(f"{path}: {element}: ") and "\n" not in str(raised.value)


@pytest.mark.parametrize("options, error, message", [
    (dict(rows=(1.5, 3)), TypeError, "rows must hold integers or None, not 1.5"),
    (dict(rows=5), TypeError, "rows must be (start, stop), a slice or None, not 5"),
    (dict(num_threads=2.5), ValueError, "num_threads must be None or a whole number of at least 0, not 2.5"),
    (dict(num_threads=2 ** 40), ValueError, "num_threads must be at most 1024, not 1099511627776"),
])
def test_arguments_are_checked_before_the_file(block_files, options, error, message):
    with pytest.raises(error, match=re.escape(message)):
        read_h5ad(block_files["plain"], **options)


def tree_entry(path, name, index):
    """Where chunk `index` of dataset `name` has its entry in the chunk tree (default format):
    stored size (4 bytes), filter mask (4), one 8-byte origin per axis and the element size,
    then the chunk's address."""
    import struct
    with h5py.File(path, "r") as f:
        info = f[name].id.get_chunk_info(index)
    key = struct.pack(f"<II{len(info.chunk_offset) + 1}QQ", info.size, info.filter_mask,
                      *info.chunk_offset, 0, info.byte_offset)
    blob = path.read_bytes()
    at = blob.find(key)
    assert at >= 0 and blob.find(key, at + 1) < 0
    return at


def _edit(path, at, value, width):
    with open(path, "r+b") as raw:
        raw.seek(at)
        raw.write(value.to_bytes(width, "little"))


CHUNK_EDITS = {
    # The column origin of chunk 1 made negative: its rows would land before the array.
    "negative_origin": (lambda at: (at + 16, 2 ** 64 - 6, 8), "a chunk's origin lies outside the dataset"),
    "origin_off_grid": (lambda at: (at + 16, 3, 8), "off the chunk grid or outside the dataset"),
    "origin_outside": (lambda at: (at + 8, 800, 8), "off the chunk grid or outside the dataset"),
    "chunk_twice": (lambda at: (at + 16, 0, 8), "a chunk is stored twice"),
    "stored_size_huge": (lambda at: (at, 0xFFFFFFFF, 4), "runs past the end of the file"),
    "stored_size_short": (lambda at: (at, 100, 4), "stored size differs from its chunk shape"),
    "chunk_outside_file": (lambda at: (at + 32, 2 ** 40, 8), "a chunk lies outside the file"),
}


@pytest.mark.parametrize("compression", [None, "gzip"])
@pytest.mark.parametrize("edit", list(CHUNK_EDITS))
def test_damaged_chunk_index_is_refused_before_any_write(tmp_path, edit, compression):
    if compression and edit == "stored_size_short":
        pytest.skip("a compressed chunk may be shorter than its chunk shape")
    adata = ad.AnnData(np.arange(40 * 12, dtype=np.float32).reshape(40, 12))
    path = write(tmp_path / "cells.h5ad", adata)
    with h5py.File(path, "r+") as f:
        values, attrs = f["X"][()], dict(f["X"].attrs)
        del f["X"]
        f.create_dataset("X", data=values, chunks=(8, 6), compression=compression).attrs.update(attrs)
    where, reason = CHUNK_EDITS[edit]
    if compression and edit == "stored_size_huge":
        reason = "runs past the end of the file"
    _edit(path, *where(tree_entry(path, "X", 1)))
    with pytest.raises(H5adError) as raised:
        read_h5ad(path, num_threads=2)
    assert str(raised.value).startswith(f"{path}: /X: ") and reason in str(raised.value)
    assert raised.value.__cause__ is not None or "chunk" in str(raised.value)


def test_missing_chunk_reads_the_fill_value(tmp_path):
    adata = ad.AnnData(np.arange(1, 40 * 12 + 1, dtype=np.float32).reshape(40, 12))
    path = write(tmp_path / "cells.h5ad", adata)
    with h5py.File(path, "r+") as f:
        values, attrs = f["X"][()], dict(f["X"].attrs)
        del f["X"]
        f.create_dataset("X", data=values, chunks=(8, 6), fillvalue=-1).attrs.update(attrs)
        f["X"].id.write_direct_chunk((0, 0), np.full((8, 6), 7, np.float32).tobytes())
        num_chunks = f["X"].id.get_num_chunks()
    # The tree's node says it holds one entry fewer: the last chunk is no longer stored.
    blob = path.read_bytes()
    node = blob.rfind(b"TREE\x01\x00", 0, tree_entry(path, "X", 0))
    _edit(path, node + 6, num_chunks - 1, 2)
    with h5py.File(path, "r") as f:
        expected = f["X"][()]
    assert (expected == -1).sum() == 48
    for num_threads in (1, 3):
        np.testing.assert_array_equal(read_h5ad(path, num_threads=num_threads).X, expected)
