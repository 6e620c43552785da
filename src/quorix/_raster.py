"""Scatter plots of every cell as one image: a marker per cell drawn by Agg costs about 2.5 us, so
300,000 cells took 0.8 s per panel on one core. Here each cell becomes a square of pixels, the
cell drawn last wins a pixel (a maximum of drawing ranks, the same on any machine), and the plot
is one image."""

from __future__ import annotations

import threading

import numpy as np


def limits(values: np.ndarray, margin: float = 0.05) -> tuple[float, float]:
    """The axis range matplotlib's autoscale gives a scatter: the data and 5% on each side."""
    if values.size == 0:
        return -0.5, 0.5
    low, high = float(np.min(values)), float(np.max(values))
    pad = (high - low) * margin if high > low else 0.5
    return low - pad, high + pad


def splat(xy: np.ndarray, rgba: np.ndarray, width: int, height: int, xlim: tuple[float, float],
          ylim: tuple[float, float], size: float) -> np.ndarray:
    """A height x width x 4 uint8 image (row 0 at the bottom) of the points `xy` in drawing order,
    each a square of about `size` pixels a side in its colour `rgba` (n x 4 uint8); pixels no point
    covers are transparent. Points outside the limits are cut where they leave the image."""
    n = xy.shape[0]
    side = max(1, int(round(size)))
    image = np.zeros((height * width, 4), np.uint8)
    if n == 0 or width <= 0 or height <= 0:
        return image.reshape(height, width, 4)
    x = (np.asarray(xy[:, 0], np.float64) - xlim[0]) * (width / (xlim[1] - xlim[0]))
    y = (np.asarray(xy[:, 1], np.float64) - ylim[0]) * (height / (ylim[1] - ylim[0]))
    # The square's first pixel: its centre half a pixel in from the square's edge.
    first_x = np.floor(x - side / 2 + 0.5).astype(np.int64)
    first_y = np.floor(y - side / 2 + 0.5).astype(np.int64)
    winner = np.full(height * width, -1, np.int64)
    ranks = np.arange(n, dtype=np.int64)
    for dy in range(side):
        row = first_y + dy
        for dx in range(side):
            column = first_x + dx
            inside = (row >= 0) & (row < height) & (column >= 0) & (column < width)
            np.maximum.at(winner, (row * width + column)[inside], ranks[inside])
    covered = winner >= 0
    image[covered] = rgba[winner[covered]]
    return image.reshape(height, width, 4)


def _warm_up(sizes: tuple[float, ...]) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot  # noqa: F401
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    # One small figure drawn with the fonts of the real one: the font search and glyph caches fill.
    figure = Figure(figsize=(1, 1), dpi=20)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    for size in sizes:
        for weight in ("normal", "bold"):
            axes.text(0.5, 0.5, "0123456789 type_abcdefghijklmnopqrstuvwxyz", fontsize=size, weight=weight)
    figure.canvas.draw()


def warm_up(sizes: tuple[float, ...] = (7, 8, 9, 10)) -> threading.Thread:
    """Imports matplotlib and fills its font caches on a thread of its own, about 0.6 s on one
    core that otherwise stand in the figure's way; started where the main thread waits in compiled
    kernels, joined before the figure. A failure here only leaves the work to the figure."""
    def run() -> None:
        try:
            _warm_up(sizes)
        except Exception:  # noqa: BLE001 - the figure itself reports what is wrong
            pass

    thread = threading.Thread(target=run, name="quorix-figure-warm-up", daemon=True)
    thread.start()
    return thread
