"""The same interface as quorix.x86_64_v3.layout, compiled for x86-64-v4."""

from ..x86_64_v3.layout import *
