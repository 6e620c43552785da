"""Agreement between labellings of the same cells."""

from __future__ import annotations

from typing import Any

import numpy as np

__all__ = ["adjusted_rand_index"]


def _codes(labels: Any, name: str) -> np.ndarray:
    if np.ndim(labels) != 1:
        raise ValueError(f"{name} must be 1-D, not {np.ndim(labels)}-D")
    try:
        import pandas as pd
    except ImportError:
        return np.unique(np.asarray(labels), return_inverse=True)[1].ravel().astype(np.int64)
    codes = pd.factorize(pd.Series(labels).to_numpy(), use_na_sentinel=True)[0].astype(np.int64)
    codes[codes < 0] = codes.max(initial=-1) + 1
    return codes


def adjusted_rand_index(labels_a: Any, labels_b: Any) -> float:
    """Agreement of two labellings of the same cells, corrected for chance: 1 when they split the
    cells identically (whatever the label names), about 0 for unrelated labellings.

    Labels may be numbers, strings or a pandas categorical; a missing value is a label of its own.

    Examples
    --------
    >>> adjusted_rand_index([0, 0, 1, 1], ["b", "b", "a", "a"])
    1.0
    """
    a, b = _codes(labels_a, "labels_a"), _codes(labels_b, "labels_b")
    if a.size != b.size:
        raise ValueError(f"the labellings cover {a.size} and {b.size} cells; they must cover the same cells")
    n = a.size
    if n < 2:
        return 1.0

    def pairs(counts: np.ndarray) -> float:
        counts = counts.astype(np.float64)
        return float((counts * (counts - 1) / 2).sum())

    both = pairs(np.bincount(a * (int(b.max()) + 1) + b))
    sum_a, sum_b = pairs(np.bincount(a)), pairs(np.bincount(b))
    expected = sum_a * sum_b / (n * (n - 1) / 2)
    maximum = (sum_a + sum_b) / 2
    return float((both - expected) / (maximum - expected)) if maximum != expected else 1.0
