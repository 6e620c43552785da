"""Element-wise NumPy passes over large arrays on a thread team: NumPy releases the lock inside a
ufunc, so fixed slices on a thread pool run side by side, each with a small temporary instead of
one the size of the array (whose new pages alone cost as much as the pass)."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, TypeVar

Result = TypeVar("Result")

# Large enough that a slice outweighs handing it to a thread, small enough for the caches.
SLICE = 1 << 20


def rows_per_slice(array: Any) -> int:
    """Rows of a 2-D array that make one slice of elements."""
    return max(1, SLICE // max(1, array.shape[1]))


def slices(num: int, function: Callable[[int, int], Result], num_threads: int,
           step: int | None = None) -> list[Result]:
    """function(start, stop) over [0, num) in fixed slices of `step` (default SLICE), results in
    slice order."""
    step = step or SLICE
    bounds = [(start, min(start + step, num)) for start in range(0, num, step)]
    if num_threads <= 1 or len(bounds) <= 1:
        return [function(start, stop) for start, stop in bounds]
    with ThreadPoolExecutor(min(num_threads, len(bounds))) as pool:
        return list(pool.map(lambda bound: function(*bound), bounds))
