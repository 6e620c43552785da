"""The clustering job end to end, and the .h5ad reader it is built on."""

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
pytest.importorskip("matplotlib")

from quorix import h5ad, job  # noqa: E402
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
        m = h5ad.read_h5ad(str(path), threads)
        for name in ("data", "indices", "indptr"):
            np.testing.assert_array_equal(getattr(m, name), getattr(counts.X, name))
        assert m.shape == counts.X.shape
        assert m.obs_names == counts.obs_names and m.var_names == counts.var_names
        assert list(m.obs_columns["cell_type"][:5]) == [counts.type_names[t] for t in counts.cell_types[:5]]


def test_job_on_synthetic_data(tmp_path, capsys):
    assert job.main(["--output", str(tmp_path), "--cells", "3000", "--threads", "2"]) == 0
    out = capsys.readouterr().out
    assert "Adjusted Rand index against the known cell types" in out
    assert (tmp_path / "clusters.png").stat().st_size > 10_000
    ari = float(out.split("Adjusted Rand index against the known cell types at resolution 1: ")[1].split()[0])
    assert ari > 0.8


def test_job_on_a_users_chunked_file(tmp_path, counts, capsys):
    path = tmp_path / "mine.h5ad"
    write_h5ad(path, counts, chunks=4096, compression="gzip")
    assert job.main([str(path), "--output", str(tmp_path / "out"), "--threads", "2"]) == 0
    assert "3,000 cells x 2,000 genes" in capsys.readouterr().out


def dense_x(path):
    with h5py.File(path, "w") as f:
        f["X"] = np.zeros((4, 4), np.float32)


def csc_x(path):
    with h5py.File(path, "w") as f:
        f.create_group("X").attrs["encoding-type"] = "csc_matrix"


def not_hdf5(path):
    path.write_text("hello")


@pytest.mark.parametrize("make, message", [
    (None, "error: no such file: "),
    (dense_x, "has no sparse matrix X (a dense X is not supported)"),
    (csc_x, "X is stored as csc_matrix; only csr_matrix is supported"),
    (not_hdf5, "is not an HDF5 file"),
])
def test_bad_inputs_give_one_error_line(tmp_path, capsys, make, message):
    path = tmp_path / "bad.h5ad"
    if make:
        make(path)
    assert job.main([str(path), "--output", str(tmp_path / "out")]) == 2
    err = capsys.readouterr().err.strip()
    assert len(err.splitlines()) == 1 and message in err and err.startswith("error: ")
