"""The job's scatter image: which cell wins a pixel, where squares fall, and the categories it
colours by."""

import numpy as np
import pandas as pd
import pytest

from quorix import _raster, job

RED, BLUE = (255, 0, 0, 255), (0, 0, 255, 255)


def test_splat_last_drawn_wins_and_edges_cut():
    xy = np.array([[1.5, 1.5], [1.5, 1.5], [0.0, 0.0], [9.9, 4.9], [50.0, 50.0]])
    rgba = np.array([RED, BLUE, RED, BLUE, RED], np.uint8)
    image = _raster.splat(xy, rgba, 10, 5, (0.0, 10.0), (0.0, 5.0), size=2)
    assert image.shape == (5, 10, 4) and image.dtype == np.uint8
    # The second point covers the first: its 2 x 2 square around (1.5, 1.5) is blue.
    assert (image[1:3, 1:3] == BLUE).all()
    # A point on a corner keeps the quarter of its square inside; one far outside leaves nothing.
    assert (image[0, 0] == RED).all() and (image[4, 9] == BLUE).all()
    covered = image[..., 3] > 0
    assert covered.sum() == 4 + 1 + 1
    # The same image whatever the order of the arrays, as long as the drawing order is kept.
    again = _raster.splat(xy.copy(order="F"), rgba.copy(), 10, 5, (0.0, 10.0), (0.0, 5.0), size=2)
    np.testing.assert_array_equal(again, image)


@pytest.mark.parametrize("size, pixels", [(0.4, 1), (1.0, 1), (2.2, 4), (3.0, 9)])
def test_splat_square_sizes(size, pixels):
    image = _raster.splat(np.array([[5.0, 5.0]]), np.array([RED], np.uint8), 10, 10, (0.0, 10.0), (0.0, 10.0), size)
    assert (image[..., 3] > 0).sum() == pixels


def test_splat_empty():
    image = _raster.splat(np.zeros((0, 2)), np.zeros((0, 4), np.uint8), 4, 3, (0.0, 1.0), (0.0, 1.0), 2)
    assert image.shape == (3, 4, 4) and not image.any()


@pytest.mark.parametrize("values", [
    pd.Series(pd.Categorical(["b", "a", "c", "b"], categories=["c", "zz", "b", "a"])),
    pd.Series(["b", "a", "c", "b"], dtype=object),
    np.array(["b", "a", "c", "b"]),
])
def test_categories_as_pandas_gives_them(values):
    cells = np.array([0, 1, 3])
    codes, names = job._categories(values, cells)
    expected = pd.Categorical(np.asarray(values)[cells])
    assert names == list(expected.categories) == ["a", "b"]
    np.testing.assert_array_equal(codes, expected.codes)
