"""Where bench/peers.py builds, keeps its inputs, runs and writes; the two
helpers every part uses."""
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
BENCH = ROOT / "bench"
BUILD_NATIVE = ROOT / "build" / "bench-native"
BUILD_WINDOWS = ROOT / "build" / "bench-windows"
INPUTS = ROOT / "build" / "bench-inputs"
RUN = ROOT / "build" / "bench-run"
DOCS = ROOT / "docs"


def log(text):
    print(text, flush=True)


def check_call(argv, **kwargs):
    subprocess.run(argv, check=True, **kwargs)
