"""The kit's tests, on the harness (tests/harness.py): the checker against the
broken fixture plugins and the bundled ones, and the example plugin.

    /usr/bin/python3 -m pytest tests/kit/test_checker.py --build-dir build/native -k name
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from harness import build, kx, pytest_addoption, target, unicode_arguments  # noqa: E402,F401
