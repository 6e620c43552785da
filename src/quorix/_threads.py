"""The one rule for how many threads a call uses when the caller leaves it open: the CPUs this
process may run on (affinity, then a cgroup CPU quota), or OMP_NUM_THREADS when it is set."""

from __future__ import annotations

import math
import os

MESSAGE = "num_threads must be None or a whole number of at least 0, not {!r}"


def _cgroup_quota(root: str = "/sys/fs/cgroup") -> int | None:
    """CPUs granted by a cgroup quota (v2 cpu.max, else v1 cfs), rounded up; None without one."""
    try:
        with open(f"{root}/cpu.max", encoding="ascii") as f:
            quota, period = f.read().split()[:2]
        if quota != "max":
            return max(1, math.ceil(int(quota) / int(period)))
        return None
    except (OSError, ValueError):
        pass
    try:
        with open(f"{root}/cpu/cpu.cfs_quota_us", encoding="ascii") as f:
            quota = int(f.read())
        with open(f"{root}/cpu/cpu.cfs_period_us", encoding="ascii") as f:
            period = int(f.read())
        return max(1, math.ceil(quota / period)) if quota > 0 and period > 0 else None
    except (OSError, ValueError):
        return None


def available() -> int:
    """CPUs this process may use: its affinity mask, capped by a cgroup quota."""
    try:
        count = len(os.sched_getaffinity(0))
    except AttributeError:
        count = os.cpu_count() or 1
    quota = _cgroup_quota()
    return max(1, min(count, quota) if quota else count)


def _from_environment() -> int | None:
    # OpenMP's own syntax: a list for nested levels, the first applies here.
    value = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    return int(value) if value.isdigit() and int(value) > 0 else None


def resolve(num_threads: int | None) -> int:
    """None or 0: OMP_NUM_THREADS when set, else every CPU this process may use."""
    if num_threads is None or (isinstance(num_threads, (int, float)) and not isinstance(num_threads, bool)
                               and num_threads == 0):
        return _from_environment() or available()
    if isinstance(num_threads, bool) or not float(num_threads).is_integer() or num_threads < 0:
        raise ValueError(MESSAGE.format(num_threads))
    return int(num_threads)
