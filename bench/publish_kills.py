#!/usr/bin/python3
"""How often SIGKILL at a random moment leaves a hidden file beside the output.

    /usr/bin/python3 bench/publish_kills.py [--build DIR] [--runs N] [--bytes B]

Over an existing WAV, a finished output is linked under a hidden name in
the folder (".kadex-*.tmp") and renamed over the old file: a SIGKILL that
lands between the two leaves the hidden file (whole, beside the untouched
older WAV). Where nothing stands at the name, the link is the whole publish
and nothing can be left. This runs N conversions of B bytes from the fixture
plugin over an older WAV, each killed at a moment drawn evenly from the
span of an unkilled run (spawn to exit, the median of 20), and counts what
each left: the older WAV, the new one, and hidden files. The share of runs
with a hidden file, times the span, estimates how long the window is.
"""
import argparse
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
OLD = b"RIFF" + (40).to_bytes(4, "little") + b"WAVEold!"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=ROOT / "build" / "native", type=pathlib.Path)
    parser.add_argument("--runs", default=2000, type=int)
    parser.add_argument("--bytes", default=176400, type=int)
    parser.add_argument("--seed", default=1, type=int)
    args = parser.parse_args()
    env = {**os.environ, "LC_ALL": "C.UTF-8"}
    with tempfile.TemporaryDirectory(dir=ROOT / "build") as work:
        folder = pathlib.Path(work)
        (folder / "plugin").mkdir()
        shutil.copy2(args.build / "kadex", folder / "kadex")
        shutil.copy2(args.build / "fixtures" / "fixture.so", folder / "plugin" / "a.so")
        (folder / "in.fix").write_text(f"buffer 65536\nblock repeat 58800 {args.bytes}\n")
        out = folder / "out.wav"
        command = [str(folder / "kadex"), "in.fix", "out.wav"]
        spans = []
        for _ in range(20):
            out.write_bytes(OLD)
            start = time.perf_counter()
            subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            spans.append(time.perf_counter() - start)
        whole = out.read_bytes()
        span = statistics.median(spans)
        rng = random.Random(args.seed)
        seen = {"older kept": 0, "new whole": 0, "hidden file left": 0, "other": 0}
        for _ in range(args.runs):
            out.write_bytes(OLD)
            process = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, span))
            process.kill()
            process.wait()
            now = out.read_bytes()
            seen["older kept" if now == OLD else "new whole" if now == whole else "other"] += 1
            for name in os.listdir(folder):
                if name.startswith(".kadex-"):
                    seen["hidden file left"] += 1
                    (folder / name).unlink()
        left = seen["hidden file left"]
        print(f"{args.runs} kills over an older WAV, {args.bytes} bytes of samples, span {span * 1000:.2f} ms; "
              f"folder on {subprocess.run(['df', '--output=fstype', str(folder)], capture_output=True, text=True).stdout.split()[-1]}")
        print(", ".join(f"{k}: {v}" for k, v in seen.items()))
        print(f"hidden file left in {left / args.runs:.4%} of runs: a window of about "
              f"{left / args.runs * span * 1e6:.0f} us")


if __name__ == "__main__":
    main()
