"""quorix.write_h5ad against anndata's writer, and the hdf5 module's deflate_chunks and lzf_chunks
against zlib and h5py's LZF filter."""

import os
import re
import signal
import zlib

import numpy as np
import pytest

ad = pytest.importorskip("anndata")
h5py = pytest.importorskip("h5py")
pd = pytest.importorskip("pandas")
sp = pytest.importorskip("scipy.sparse")

import interrupts  # noqa: E402
import quorix  # noqa: E402
from anndata.tests.helpers import assert_equal  # noqa: E402
from quorix import H5adError, write_h5ad  # noqa: E402
from quorix.io import _write  # noqa: E402


def example(num_cells=2000, num_genes=200, x_format="csr", seed=0):
    """An AnnData holding every element and column encoding anndata writes, with X, a layer and
    obsm large enough (and shaped so) that their chunks go to the team, edge chunks included."""
    rng = np.random.default_rng(seed)
    X = sp.random(num_cells, num_genes, density=0.3, format="csr", dtype=np.float32, random_state=seed)
    X.data = np.round(X.data * 10)
    X = X.toarray() if x_format == "dense" else X.asformat(x_format)
    cells = np.arange(num_cells)
    missing = cells % 5 == 1
    obs = pd.DataFrame({
        "cluster": pd.Categorical(np.where(missing, None, np.array(["T", "B", "NK"])[cells % 3])),
        "batch": pd.Categorical(cells % 4 + 10),
        "flag": pd.Categorical(cells % 2 == 0),
        "stage": pd.Categorical(np.array(["early", "late"])[cells % 2], ordered=True),
        "label": np.array([f"ç{i}" for i in cells], dtype=object),
        "score": rng.normal(size=num_cells),
        "count": cells.astype(np.int32),
        "kept": cells % 3 == 0,
        "maybe_int": pd.array(np.where(missing, None, cells), dtype="Int64"),
        "maybe_bool": pd.array(np.where(missing, None, cells % 2 == 0), dtype="boolean"),
        "maybe_str": pd.array(np.where(missing, None, np.array(["x", "y"])[cells % 2]), dtype="string"),
    }, index=[f"cell-{i}-β" for i in cells])
    var = pd.DataFrame({"symbol": [f"G{j}" for j in range(num_genes)]},
                       index=pd.Index([f"gene{j}" for j in range(num_genes)], name="gene_id"))
    adata = ad.AnnData(X, obs=obs, var=var)
    adata.layers["dense"] = sp.csr_matrix(X).toarray()
    adata.layers["csc"] = sp.csc_matrix(X)
    adata.obsm["X_pca"] = rng.normal(size=(num_cells, 7)).astype(np.float32)
    adata.obsm["frame"] = pd.DataFrame({"a": cells}, index=obs.index)
    adata.varm["loadings"] = rng.normal(size=(num_genes, 3))
    adata.obsp["distances"] = sp.random(num_cells, num_cells, density=0.01, format="csr", random_state=1)
    adata.varp["correlation"] = np.eye(num_genes)
    adata.uns["params"] = {"k": 15, "method": "umap", "weights": np.arange(4.0), "empty": None,
                           "names": ["a", "b"], "deeper": {"flag": True, "ids": np.arange(3, dtype=np.uint8)}}
    adata.uns["table"] = pd.DataFrame({"n": [1, 2]})
    adata.uns["graph"] = sp.eye(3, format="csr")
    adata.uns["records"] = np.rec.fromarrays([np.arange(3), np.array(["a", "bb", "c"])], names=["n", "s"])
    adata.raw = adata[:, : num_genes // 2].copy()
    return adata


def anndata_writes(adata, path, **options):
    with ad.settings.override(allow_write_nullable_strings=True):
        adata.write_h5ad(path, convert_strings_to_categoricals=False, **options)


def layout(path):
    """Every group and dataset with what anndata decides about it: attributes, type, shape, chunks,
    filters, resizability."""
    out = {}
    with h5py.File(path, "r") as file:
        def visit(name, node):
            attrs = {key: np.asarray(value).tolist() for key, value in node.attrs.items()}
            if isinstance(node, h5py.Dataset):
                out[name] = (attrs, node.shape, str(node.dtype), node.chunks, node.compression,
                             node.compression_opts, node.maxshape)
            else:
                out[name] = attrs
        file.visititems(visit)
        out["/"] = {key: str(value) for key, value in file.attrs.items()}
    return out


def leftovers(folder, name):
    return [entry for entry in os.listdir(folder) if entry != name and name in entry]


def send_everything_to_the_team(monkeypatch, team):
    """"every dataset": every numeric dataset, however small, is deflated by the team, one chunk
    per call, so that each chunk is written while the next one is deflated."""
    if team == "every dataset":
        monkeypatch.setattr(_write, "TEAM_MIN_BYTES", 1)
        monkeypatch.setattr(_write, "BATCH_BYTES", 1)


@pytest.mark.parametrize("compression, compression_opts, team", [
    (None, None, "large datasets"), ("gzip", None, "large datasets"), ("gzip", None, "every dataset"),
    ("gzip", 9, "every dataset"), ("lzf", None, "large datasets"), ("lzf", None, "every dataset")])
@pytest.mark.parametrize("x_format", ["csr", "csc", "dense"])
def test_reads_back_as_anndata_writes_it(tmp_path, monkeypatch, compression, compression_opts, team, x_format):
    send_everything_to_the_team(monkeypatch, team)
    adata = example(x_format=x_format)
    ours, theirs = tmp_path / "quorix.h5ad", tmp_path / "anndata.h5ad"
    write_h5ad(adata, ours, compression=compression, compression_opts=compression_opts, num_threads=3)
    anndata_writes(adata, theirs, compression=compression, compression_opts=compression_opts)
    assert layout(ours) == layout(theirs)
    expected = ad.read_h5ad(theirs)
    assert_equal(ad.read_h5ad(ours), expected)
    # quorix.read_h5ad gives the text fields of records as bytes, from anndata's files too.
    read_by_quorix = quorix.read_h5ad(ours)
    del read_by_quorix.uns["records"], expected.uns["records"]
    assert_equal(read_by_quorix, expected)
    with h5py.File(ours) as mine, h5py.File(theirs) as reference:
        for name in ("X", "layers/dense", "obsm/X_pca", "obs/count", "raw/X"):
            node, other = mine[name], reference[name]
            if isinstance(node, h5py.Group):
                node, other = node["data"], other["data"]
            np.testing.assert_array_equal(node[()], other[()])
    if compression == "gzip":
        # Within 5% of zlib's size at the same level, or smaller.
        assert os.path.getsize(ours) < 1.05 * os.path.getsize(theirs)


@pytest.mark.parametrize("make", [
    pytest.param(lambda: ad.AnnData(obs=pd.DataFrame(index=["a", "b"])), id="no X"),
    pytest.param(lambda: ad.AnnData(np.zeros((0, 3), np.float32)), id="no cells"),
    pytest.param(lambda: ad.AnnData(sp.csr_matrix((4, 0), dtype=np.float32)), id="no genes"),
    pytest.param(lambda: example(40, 10)[5:30, 2:8], id="a view"),
    pytest.param(lambda: ad.AnnData(np.arange(12, dtype=np.int64).reshape(3, 4),
                                    obs=pd.DataFrame({"n": [1, 2, 3]}, index=["a", "b", "c"]).set_index("n")),
                 id="integer index"),
])
@pytest.mark.parametrize("compression, team", [(None, "large datasets"), ("gzip", "large datasets"),
                                               ("gzip", "every dataset")])
def test_edge_cases_read_back_as_anndata_writes_them(tmp_path, monkeypatch, make, compression, team):
    send_everything_to_the_team(monkeypatch, team)
    adata = make()
    ours, theirs = tmp_path / "quorix.h5ad", tmp_path / "anndata.h5ad"
    write_h5ad(adata, ours, compression=compression)
    anndata_writes(adata, theirs, compression=compression)
    assert layout(ours) == layout(theirs)
    assert_equal(ad.read_h5ad(ours), ad.read_h5ad(theirs))


def chunk_bytes(path, name):
    """The stored bytes of every chunk of a dataset, in grid order."""
    with h5py.File(path) as file:
        dataset = file[name]
        return [dataset.id.read_direct_chunk(info.chunk_offset)
                for info in (dataset.id.get_chunk_info(k) for k in range(dataset.id.get_num_chunks()))]


def test_stored_chunks_do_not_depend_on_the_team(tmp_path, monkeypatch):
    adata = example(x_format="dense")
    written = []
    for num_threads, batch_bytes in ((1, _write.BATCH_BYTES), (3, _write.BATCH_BYTES), (64, 1 << 16)):
        monkeypatch.setattr(_write, "BATCH_BYTES", batch_bytes)
        path = tmp_path / f"{num_threads}.h5ad"
        write_h5ad(adata, path, compression="gzip", num_threads=num_threads)
        written.append({name: chunk_bytes(path, name) for name in ("X", "layers/csc/data", "obsm/X_pca")})
    assert written[0] == written[1] == written[2]
    assert len(written[0]["X"]) > 3  # several chunks, edge chunks among them


def test_replacing_keeps_the_old_file_until_the_new_one_is_whole(tmp_path):
    path = tmp_path / "cells.h5ad"
    write_h5ad(example(50, 10), path, compression="gzip")
    before = path.read_bytes()
    broken = example(50, 10)
    broken.uns["late"] = {"fine": 1, "bad": object()}  # written after X, obs, layers ...
    with pytest.raises(H5adError, match=re.escape(f"{path}: /uns/late/bad: no encoding for a value of type "
                                                  "builtins.object")):
        write_h5ad(broken, path, compression="gzip")
    assert path.read_bytes() == before
    assert leftovers(tmp_path, path.name) == []
    # And a good write replaces it.
    write_h5ad(example(60, 10), path)
    assert ad.read_h5ad(path).n_obs == 60
    assert leftovers(tmp_path, path.name) == []


def test_ctrl_c_while_deflating_leaves_the_old_file(tmp_path):
    path = tmp_path / "cells.h5ad"
    path.write_bytes(b"old contents")
    with interrupts.recorded() as handled, interrupts.at_install(quorix.hdf5) as sent:
        with pytest.raises(KeyboardInterrupt):
            write_h5ad(example(x_format="dense"), path, compression="gzip", num_threads=2)
    assert sent == [signal.SIGINT] and handled == [signal.SIGINT]
    assert path.read_bytes() == b"old contents"
    assert leftovers(tmp_path, path.name) == []


def test_new_file_gets_the_permissions_of_any_new_file(tmp_path):
    path = tmp_path / "cells.h5ad"
    write_h5ad(example(20, 10), path)
    umask = os.umask(0)
    os.umask(umask)
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("where, value, element, reason", [
    ("uns", {"bad": object()}, "/uns/bad", "no encoding for a value of type builtins.object"),
    ("uns", {"a/b": 1}, "/uns/a/b", "key 'a/b' holds '/', which HDF5 reads as a path"),
    ("uns", {"mixed": [1, None]}, "/uns/mixed", "a list whose items are neither all numbers nor all str"),
    ("obs", pd.Series([1, "a", 2.0], dtype=object), "/obs/col", "an array of Python objects that are not all str"),
    ("obs", pd.Series(pd.to_datetime(["2020-01-01"] * 3)), "/obs/col",
     "no encoding for arrays of dtype datetime64[ns]"),
    ("uns", {"coo": sp.coo_matrix(np.eye(3))}, "/uns/coo", "sparse matrices are written as CSR or CSC, not COO"),
    ("obsm", pd.DataFrame({"when": pd.period_range("2020", periods=3)}), "/obsm/col/when",
     "no encoding for a value of type pandas.core.arrays.period.PeriodArray"),
])
def test_unwritable_elements_are_one_line(tmp_path, where, value, element, reason):
    adata = ad.AnnData(np.zeros((3, 2), np.float32), obs=pd.DataFrame(index=["a", "b", "c"]))
    if where == "uns":
        adata.uns.update(value)
    elif where == "obs":
        value.index = adata.obs_names
        adata.obs["col"] = value
    else:
        value.index = adata.obs_names
        adata.obsm["col"] = value
    path = tmp_path / "cells.h5ad"
    with pytest.raises(H5adError) as raised:
        write_h5ad(adata, path)
    assert str(raised.value) == f"{path}: {element}: {reason}"
    assert not path.exists() and leftovers(tmp_path, path.name) == []


def test_paths_that_cannot_be_written(tmp_path):
    adata = ad.AnnData(np.zeros((3, 2), np.float32))
    missing = tmp_path / "no such folder" / "cells.h5ad"
    with pytest.raises(H5adError, match=re.escape(f"{missing}: /: cannot write: the folder {missing.parent} "
                                                  "does not exist")):
        write_h5ad(adata, missing)
    with pytest.raises(H5adError, match=re.escape(f"{tmp_path}: /: cannot write: it is a folder")):
        write_h5ad(adata, tmp_path)


def test_folder_without_write_permission(tmp_path, monkeypatch):
    folder = tmp_path / "locked"
    folder.mkdir()
    folder.chmod(0o500)
    if os.geteuid() == 0:
        # Permissions do not bind root: the creation is refused as the system refuses others.
        real_open = os.open

        def refused(name, flags, *args, **kwargs):
            if flags & os.O_CREAT and os.path.dirname(name) == str(folder):
                raise PermissionError(13, "Permission denied", name)
            return real_open(name, flags, *args, **kwargs)
        monkeypatch.setattr(os, "open", refused)
    try:
        with pytest.raises(H5adError, match=re.escape(f"{folder / 'cells.h5ad'}: /: cannot write: Permission "
                                                      f"denied in {folder}")):
            write_h5ad(ad.AnnData(np.zeros((3, 2), np.float32)), folder / "cells.h5ad")
    finally:
        folder.chmod(0o700)
    assert os.listdir(folder) == []


@pytest.mark.parametrize("options, message", [
    ({"compression": "szip"}, "compression must be None, 'gzip' or 'lzf', not 'szip'"),
    ({"compression": "gzip", "compression_opts": 10}, "compression_opts for gzip must be an integer from 0 to 9, not 10"),
    ({"compression": "gzip", "compression_opts": True},
     "compression_opts for gzip must be an integer from 0 to 9, not True"),
    ({"compression": "lzf", "compression_opts": 4}, "compression_opts must be None with compression='lzf', not 4"),
    ({"num_threads": -1}, "num_threads must be None or a whole number of at least 0, not -1"),
])
def test_bad_options(tmp_path, options, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        write_h5ad(ad.AnnData(np.zeros((3, 2), np.float32)), tmp_path / "cells.h5ad", **options)
    assert os.listdir(tmp_path) == []


def test_exported_from_the_package():
    assert quorix.write_h5ad is quorix.io.write_h5ad is write_h5ad


# ---- the compiled deflater ----

def reference_chunks(array, chunks):
    """The chunks HDF5 stores, in grid order: each cut out of the array and padded with zeros to the
    full chunk shape."""
    grid = [-(-extent // chunk) for extent, chunk in zip(array.shape, chunks)]
    out = []
    for index in np.ndindex(*grid):
        block = np.zeros(chunks, array.dtype)
        part = array[tuple(slice(i * c, (i + 1) * c) for i, c in zip(index, chunks))]
        block[tuple(slice(0, extent) for extent in part.shape)] = part
        out.append(block.tobytes())
    return out


def deflate(hdf5, array, chunks, level=4, num_threads=3, first=0, count=None):
    num_chunks = int(np.prod([-(-extent // chunk) for extent, chunk in zip(array.shape, chunks)]))
    count = num_chunks - first if count is None else count
    slot = hdf5.deflate_slot_size(int(np.prod(chunks)) * array.itemsize)
    output, sizes = np.empty(count * slot, np.uint8), np.empty(count, np.uint64)
    hdf5.deflate_chunks(np.ascontiguousarray(array).reshape(-1).view(np.uint8), np.array(array.shape, np.uint64),
                        np.array(chunks, np.uint64), array.itemsize, first, level, output, slot, sizes, num_threads)
    return [output[k * slot:k * slot + int(sizes[k])].tobytes() for k in range(count)]


GRIDS = pytest.mark.parametrize("shape, chunks, dtype", [
    ((1000,), (128,), np.float32),          # edge chunk
    ((1024,), (128,), np.int64),            # whole chunks, compressed where they lie
    ((37, 53), (8, 16), np.float64),        # edges on both axes
    ((40, 6), (8, 6), np.int32),            # rows whole, in place
    ((5, 7, 9), (2, 3, 4), np.uint16),
    ((3,), (8,), np.bool_),                 # one chunk larger than the array
])


def counts_like(shape, dtype, seed=1):
    return (np.random.default_rng(seed).poisson(2, shape) % 7).astype(dtype)


@GRIDS
def test_deflated_chunks_inflate_to_the_chunks_hdf5_stores(hdf5, shape, chunks, dtype):
    array = counts_like(shape, dtype)
    expected = reference_chunks(array, chunks)
    streams = {num_threads: deflate(hdf5, array, chunks, num_threads=num_threads) for num_threads in (1, 3, 64)}
    assert [zlib.decompress(stream) for stream in streams[1]] == expected
    assert streams[1] == streams[3] == streams[64]
    # A run of chunks from the middle is the same as in the whole.
    assert deflate(hdf5, array, chunks, first=1, count=len(expected) - 1) == streams[1][1:]


def lzf(hdf5, array, chunks, num_threads=3):
    num_chunks = int(np.prod([-(-extent // chunk) for extent, chunk in zip(array.shape, chunks)]))
    slot = int(np.prod(chunks)) * array.itemsize
    output, sizes = np.empty(num_chunks * slot, np.uint8), np.empty(num_chunks, np.uint64)
    hdf5.lzf_chunks(np.ascontiguousarray(array).reshape(-1).view(np.uint8), np.array(array.shape, np.uint64),
                    np.array(chunks, np.uint64), array.itemsize, 0, output, slot, sizes, num_threads)
    return [output[k * slot:k * slot + int(sizes[k])].tobytes() for k in range(num_chunks)], slot


@GRIDS
@pytest.mark.parametrize("values", ["counts", "random bytes"])
def test_lzf_chunks_read_back_through_h5py(hdf5, tmp_path, shape, chunks, dtype, values):
    """h5py's own LZF filter decodes the streams; chunks LZF cannot shrink are stored as they are,
    the filter marked as skipped, as h5py stores them."""
    if values == "counts":
        array = counts_like(shape, dtype)
    else:
        array = np.frombuffer(np.random.default_rng(2).bytes(int(np.prod(shape)) * np.dtype(dtype).itemsize),
                              dtype).reshape(shape)
        if dtype == np.bool_:
            array = array.view(np.uint8) & 1 == 1
    streams, chunk_size = lzf(hdf5, array, chunks)
    assert streams == lzf(hdf5, array, chunks, num_threads=1)[0] == lzf(hdf5, array, chunks, num_threads=64)[0]
    grid = [-(-extent // chunk) for extent, chunk in zip(array.shape, chunks)]
    with h5py.File(tmp_path / "lzf.h5", "w") as file:
        dataset = file.create_dataset("x", shape=array.shape, dtype=array.dtype, chunks=chunks, compression="lzf",
                                      maxshape=(None,) * array.ndim)
        for index, stream in zip(np.ndindex(*grid), streams):
            raw = len(stream) == chunk_size
            dataset.id.write_direct_chunk(tuple(i * c for i, c in zip(index, chunks)), stream, int(raw))
    with h5py.File(tmp_path / "lzf.h5", "r") as file:  # read in the same session, HDF5 misreads raw chunks
        np.testing.assert_array_equal(file["x"][()], array)
    if values == "counts" and chunk_size > 64:
        assert all(len(stream) < chunk_size for stream in streams)


def test_levels_are_zlibs(hdf5):
    array = (np.random.default_rng(2).poisson(1, 200_000) % 5).astype(np.float32)
    sizes = [sum(map(len, deflate(hdf5, array, (20_000,), level))) for level in range(10)]
    assert sizes[0] > array.nbytes  # stored blocks
    assert all(later <= earlier * 1.01 for earlier, later in zip(sizes[1:], sizes[2:]))
    zlib_sizes = [sum(len(zlib.compress(array[k:k + 20_000].tobytes(), level)) for k in range(0, array.size, 20_000))
                  for level in range(1, 10)]
    assert all(ours <= theirs * 1.01 for ours, theirs in zip(sizes[1:], zlib_sizes))


def test_same_bytes_on_both_levels():
    levels = [pytest.importorskip(f"quorix.{name}.hdf5") for name in quorix.cpu_levels()]
    array = (np.random.default_rng(3).poisson(3, (300, 70)) % 9).astype(np.float32)
    assert len({tuple(deflate(module, array, (64, 16))) for module in levels}) == 1


@pytest.mark.parametrize("change, message", [
    ({"chunk_shape": np.array([4, 4], np.uint64)}, "shape and chunk_shape must have the same 1 to 32 entries"),
    ({"shape": np.zeros(0, np.uint64), "chunk_shape": np.zeros(0, np.uint64)},
     "shape and chunk_shape must have the same 1 to 32 entries"),
    ({"chunk_shape": np.array([0], np.uint64)}, "chunk_shape entries must be at least 1"),
    ({"item_size": 0}, "item_size must be at least 1"),
    ({"shape": np.array([101], np.uint64)}, "source must hold exactly the array's bytes"),
    ({"shape": np.array([2**62], np.uint64)}, "the array or its chunks are too large to deflate"),
    ({"level": 10}, "level must lie between 0 and 9"),
    ({"first_chunk": 4}, "the chunks asked for run past the array's last chunk"),
    ({"slot_size": 10}, "slot_size is below deflate_slot_size of a chunk"),
    ({"output": np.empty(10, np.uint8)}, "output is smaller than len(stored_sizes) slots"),
    ({"codec": "lzf", "slot_size": 99}, "slot_size is below the bytes of a chunk"),
    ({"codec": "lzf", "first_chunk": 1}, "the chunks asked for run past the array's last chunk"),
])
def test_compressing_refuses_what_would_reach_outside_its_buffers(hdf5, change, message):
    change = dict(change)  # the table is shared by both levels
    codec = change.pop("codec", "deflate")
    slot = hdf5.deflate_slot_size(100)
    arguments = {"source": np.zeros(400, np.uint8), "shape": np.array([100], np.uint64),
                 "chunk_shape": np.array([25], np.uint64), "item_size": 4, "first_chunk": 0, "level": 4,
                 "output": np.empty(4 * slot, np.uint8), "slot_size": slot, "stored_sizes": np.empty(4, np.uint64),
                 "num_threads": 2}
    arguments.update(change)
    if codec == "lzf":
        del arguments["level"]
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(hdf5, f"{codec}_chunks")(**arguments)
