"""The permuted congruential generator through its exported routines, against the published values
and a Python model of the same arithmetic."""

import ctypes
import math

import numpy as np
import pytest

from capi import STATE, routine

MASK64 = (1 << 64) - 1
MULTIPLIER = 6364136223846793005
INCREMENT = 1442695040888963407


@pytest.fixture
def rng(matkit):
    class Generator:
        srand = routine(matkit, "srand", ctypes.c_uint64, ctypes.c_uint64)
        rand = routine(matkit, "rand", ctypes.c_uint32, STATE)
        randint = routine(matkit, "randint", ctypes.c_uint32, ctypes.c_uint32, STATE)
        uniform = routine(matkit, "random_uniform", ctypes.c_float, STATE)
        normal = routine(matkit, "random_normal", ctypes.c_float, STATE)

    return Generator


def step(state):
    """The model: (next state, output of this step)."""
    x = ((state >> 45) ^ (state >> 27)) & 0xFFFFFFFF
    r = state >> 59
    return (state * MULTIPLIER + INCREMENT) & MASK64, ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF


def state_drawing(output):
    """A state whose next output is `output` (rotation 0: the top five bits stay clear)."""
    bits = [0] * 64
    for i in range(31, -1, -1):
        bits[27 + i] = ((output >> i) & 1) ^ (bits[45 + i] if 45 + i < 64 else 0)
    state = sum(bit << k for k, bit in enumerate(bits))
    assert step(state)[1] == output
    return state


def test_published_values(rng):
    assert [rng.srand(seed) for seed in (0, 1, 42)] == [1876011003808476466, 8240147227655269471,
                                                         10915315373440060052]
    state = ctypes.c_uint64(rng.srand(42))
    assert [rng.rand(state) for _ in range(5)] == [3270867926, 1795671209, 1924641435, 1143034755, 4121910957]
    assert state.value == 0x8B6304532957D237
    state = ctypes.c_uint64(rng.srand(0))
    assert [rng.rand(state) for _ in range(3)] == [3894649422, 2055130073, 2315086854]
    state = ctypes.c_uint64(rng.srand(42))
    assert [rng.randint(10, state) for _ in range(10)] == [7, 4, 4, 2, 9, 4, 7, 8, 4, 9]
    state = ctypes.c_uint64(rng.srand(42))
    assert [rng.uniform(state) for _ in range(3)] == [0.7615582942962646, 0.41808727383613586, 0.4481154978275299]


def model_randint(bound, state):
    state, x = step(state)
    m = x * bound
    if (m & 0xFFFFFFFF) < bound:
        t = ((1 << 32) - bound) % bound if bound else 0
        while (m & 0xFFFFFFFF) < t:
            state, x = step(state)
            m = x * bound
    return state, m >> 32


@pytest.mark.parametrize("bound", [0, 1, 2, 3, 10, 1000, 2**31 + 1, 2**32 - 1])
def test_randint_matches_model(rng, bound):
    seed_state = rng.srand(bound)
    state, expected_state = ctypes.c_uint64(seed_state), seed_state
    for _ in range(300):
        expected_state, expected = model_randint(bound, expected_state)
        assert rng.randint(bound, state) == expected
        assert state.value == expected_state
        if bound > 1:
            assert expected < bound


@pytest.mark.parametrize("bound", [0, 1])
def test_degenerate_bounds_take_one_step(rng, bound):
    for start in (rng.srand(3), state_drawing(0), state_drawing(4294967295)):
        state = ctypes.c_uint64(start)
        assert rng.randint(bound, state) == 0
        assert state.value == step(start)[0]


@pytest.mark.parametrize("output, expected", [
    (0, 0.0), (1, 2.0**-32), (4294967167, np.float32(4294967040) * 2.0**-32),
    (4294967168, 1.0), (4294967295, 1.0),
])
def test_uniform_edges(rng, output, expected):
    assert rng.uniform(ctypes.c_uint64(state_drawing(output))) == expected


def test_normal_redraws_a_zero_and_follows_box_muller(rng):
    start = state_drawing(0)
    state = ctypes.c_uint64(start)
    value = rng.normal(state)
    after_zero, _ = step(start)
    _, first = step(after_zero)
    third_state, second = step(step(after_zero)[0])
    assert state.value == third_state  # the zero was redrawn: three steps in all
    u1 = np.float32(first) * np.float32(2.0**-32)
    u2 = np.float32(second) * np.float32(2.0**-32)
    radius = np.float32(math.sqrt(float(np.log(u1)) * -2.0))
    angle = np.float32(float(u2) * 6.283185307179586)
    assert value == pytest.approx(float(np.cos(angle) * radius), rel=1e-6, abs=1e-7)

    # u1 == 1.0 makes the radius 0.
    assert rng.normal(ctypes.c_uint64(state_drawing(4294967295))) == 0.0


def test_normal_sample_is_standard(rng):
    state = ctypes.c_uint64(rng.srand(7))
    sample = np.array([rng.normal(state) for _ in range(20000)])
    assert abs(sample.mean()) < 0.03 and abs(sample.std() - 1) < 0.03
