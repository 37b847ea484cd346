"""The end-to-end tests: the real kadex executable against fixture plugins,
on the harness (tests/harness.py). Every test gets a fresh folder holding
bin/kadex (or bin/kadex.exe, run under Wine) and an empty bin/plugin folder;
the `kx` fixture adds plugins, writes input scripts, runs the program from
that folder and reads what the fixture plugins logged.

    /usr/bin/python3 -m pytest tests/e2e --build-dir build/native
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from harness import build, kx, pytest_addoption, target, unicode_arguments  # noqa: E402,F401


def decode_buffers(log_lines, plugin):
    """The buffer= value of each Decode that `plugin` logged."""
    prefix = f"{plugin} decode buffer="
    return [line[len(prefix):] for line in log_lines if line.startswith(prefix)]


def events(log_lines, plugin):
    """The events one plugin logged, without its name ("load", "open ...")."""
    prefix = plugin + " "
    return [line[len(prefix):] for line in log_lines if line.startswith(prefix)]


def assert_one_library_at_a_time(log_lines, leave_loaded=False):
    """Checks that no library was loaded while another one was, and that
    every library loaded was unloaded again."""
    loaded = None
    for line in log_lines:
        name, _, event = line.partition(" ")
        if event == "load":
            assert loaded is None, f"{name} loaded while {loaded} still was: {log_lines}"
            loaded = name
        elif event == "unload":
            assert loaded == name, f"{name} unloaded but {loaded} was loaded: {log_lines}"
            loaded = None
        else:
            assert loaded == name, f"{name} called while not loaded: {log_lines}"
    if not leave_loaded:
        assert loaded is None, f"{loaded} left loaded: {log_lines}"
