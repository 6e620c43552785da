"""A short bounded round of the global-heap fuzz target (fuzz/fuzz_global_heap.cpp, standalone
driver) under AddressSanitizer and UBSan; `make fuzz` runs the long one."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "fuzz" / "fuzz_global_heap.cpp"


@pytest.fixture(scope="module")
def fuzz_driver(tmp_path_factory):
    compiler = shutil.which("g++")
    if compiler is None or not SOURCE.exists():
        pytest.skip("needs g++ and the source tree")
    driver = tmp_path_factory.mktemp("fuzz") / "fuzz_global_heap"
    subprocess.run([compiler, "-std=c++20", "-O1", "-g", "-fopenmp", f"-I{ROOT / 'src' / 'quorix'}",
                    "-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-DQUORIX_STANDALONE_FUZZ",
                    str(SOURCE), "-o", str(driver)], check=True)
    return driver


@pytest.mark.parametrize("seed", [1, 2])
def test_heap_decoding_fuzz_round(fuzz_driver, seed):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["ASAN_OPTIONS"] = "allocator_may_return_null=1:detect_leaks=1"
    child = subprocess.run([str(fuzz_driver), "400", str(seed)], env=env, capture_output=True, text=True,
                           timeout=600)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.strip() == "400 cases"
