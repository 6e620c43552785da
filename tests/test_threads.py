"""The one thread rule: affinity, cgroup quota and OMP_NUM_THREADS, used by every layer."""

import os
import re
import subprocess
import sys

import pytest

from quorix import _threads
from quorix.io._plan import team_size


@pytest.mark.parametrize("environment, expected", [
    ("3", 3), ("4,2", 4), (" 2 ", 2), ("0", None), ("many", None), ("", None),
])
def test_omp_num_threads_decides_when_the_caller_does_not(monkeypatch, environment, expected):
    monkeypatch.setenv("OMP_NUM_THREADS", environment)
    for num_threads in (None, 0):
        assert _threads.resolve(num_threads) == (expected or _threads.available())
    assert _threads.resolve(7) == 7 and team_size(None) == _threads.resolve(None)


@pytest.mark.parametrize("value", [-1, 1.5, True])
def test_bad_counts_have_one_message(value):
    message = f"num_threads must be None or a whole number of at least 0, not {value!r}"
    for resolve in (_threads.resolve, team_size):
        with pytest.raises(ValueError, match=re.escape(message)):
            resolve(value)


def test_affinity_limits_the_count():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs")
    cpus = sorted(os.sched_getaffinity(0))[:2]
    code = (f"import os; os.sched_setaffinity(0, {cpus}); from quorix import _threads; "
            "print(_threads.available(), _threads.resolve(None))")
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert result.stdout.split() == ["2", "2"]


@pytest.mark.parametrize("files, expected", [
    ({"cpu.max": "max 100000\n"}, None),
    ({"cpu.max": "250000 100000\n"}, 3),
    ({"cpu.max": "50000 100000\n"}, 1),
    ({"cpu/cpu.cfs_quota_us": "400000\n", "cpu/cpu.cfs_period_us": "100000\n"}, 4),
    ({"cpu/cpu.cfs_quota_us": "-1\n", "cpu/cpu.cfs_period_us": "100000\n"}, None),
    ({}, None),
])
def test_cgroup_quota(tmp_path, files, expected):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(text)
    assert _threads._cgroup_quota(str(tmp_path)) == expected
