"""Fixtures over the micro-architecture levels this CPU can run."""

import importlib
import os

import pytest

import quorix

LEVELS = ["x86_64_v3", "x86_64_v4"]
RUNNABLE = quorix.cpu_levels()
# Sanitizer builds run many times slower; tests that size work for time scale down by this.
SANITIZED = bool(os.environ.get("QUORIX_SANITIZED"))


@pytest.fixture(params=LEVELS)
def level(request):
    if request.param not in RUNNABLE:
        pytest.skip(f"this CPU cannot run {request.param}")
    return request.param


@pytest.fixture
def matkit(level):
    return importlib.import_module(f"quorix.{level}.matkit")


@pytest.fixture
def hdf5(level):
    return importlib.import_module(f"quorix.{level}.hdf5")
