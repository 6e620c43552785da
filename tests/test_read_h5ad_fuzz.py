"""A short seeded mutation fuzz of read_h5ad (fuzz/h5ad_mutants.py): mutants of small seed files
of several layouts, each read in a child of a fork server, twice with differently filled heaps.
No mutant may kill the reader, hang it, escape as another exception than H5adError, or read
"successfully" into values that depend on memory the reader never wrote. Faults that anndata
meets on the same file too lie inside the HDF5 library and are only counted. `make fuzz-h5ad`
runs the long round."""

import pathlib
import sys

import pytest

pytest.importorskip("anndata")
pytest.importorskip("h5py")

from conftest import SANITIZED  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "fuzz"))
import h5ad_mutants  # noqa: E402

SEEDS = ["csr_raw", "csr_gzip", "dense_box_gzip", "raw_chunks", "tall_tree", "user_block", "latest_chunked"]


@pytest.fixture(scope="module")
def seeds(tmp_path_factory):
    return h5ad_mutants.make_seeds(tmp_path_factory.mktemp("seeds"), SEEDS)


@pytest.mark.parametrize("num_threads", [1, 3])
def test_no_mutant_crashes_hangs_escapes_or_reads_unwritten_memory(seeds, tmp_path, num_threads):
    faults = []

    def keep(k, seed, data, result):
        if result["outcome"] in ("signal", "hang", "other", "unwritten"):
            faults.append(f"mutant {k} of {seed.stem}: {result}")
    counts = h5ad_mutants.run(seeds, 70 if SANITIZED else 210, num_threads, seed=num_threads,
                              timeout=60 if SANITIZED else 5, sanitized=SANITIZED, workdir=tmp_path,
                              on_result=keep)
    assert not faults, "\n".join(faults[:10])
    # The mutants reach both ends: files refused, and files still read.
    assert counts["error"] > 0 and counts["ok"] > 0, counts
