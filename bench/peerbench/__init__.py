"""The parts of bench/peers.py: kadex against the tools people convert audio
to WAV with.

  common   where everything is built, kept, run and written; log, check_call
  layout   installing, building, laying out build/bench-run, the plugins
  inputs   the signals and their encodings under build/bench-inputs
  music    the music the rendering plugins play, made by the tests' writers
  measure  running and timing one command, alternating, callgrind, Wine
  wav      reading and comparing the WAV files the tools write
  tools    the tools of each format, and the cases the sections measure
  runs     the sections on the long signals, the reference and Wine
  short    the short files, where their time goes, and the batches
  machine  the machine and the versions named in the report
  tables   how figures are shown in the report's tables
  gaps     why kadex trails a peer, and what would close it
  plot     docs/benchmarks.png
  report   docs/benchmarks.md, one function per section
"""
import pathlib
import sys

# bench/throughput.py and bench/plugin_load.py, which some parts reuse, sit
# beside this package.
_BENCH = str(pathlib.Path(__file__).resolve().parent.parent)
if _BENCH not in sys.path:
    sys.path.insert(0, _BENCH)
