"""The kit's tests run on the decoder tests' harness, tests/decoders/conftest.py:
the same options, tools, WAV reader and Target. It is loaded here under a
name of its own, since this file is the "conftest" of its folder, and what
it defines is taken over whole: the options hook, the fixtures and the
helpers the tests import from conftest."""
import importlib.util
import sys
from pathlib import Path

_spec = importlib.util.spec_from_file_location(
    "decoder_harness", Path(__file__).resolve().parents[1] / "decoders" / "conftest.py")
_harness = importlib.util.module_from_spec(_spec)
# Registered before it runs, as an import would be (its dataclasses look
# their module up).
sys.modules[_spec.name] = _harness
_spec.loader.exec_module(_harness)

from decoder_harness import *  # noqa: E402,F401,F403
