"""Running and timing one command, tools alternating, instructions under
callgrind, relocations, and the Windows build under Wine."""
import dataclasses
import os
import pathlib
import random
import re
import statistics
import subprocess
import tempfile
import threading

from .common import BUILD_NATIVE, BUILD_WINDOWS, RUN
from .tables import cmd


@dataclasses.dataclass
class Sample:
    wall: float   # seconds
    cpu: float    # user + system seconds of the tool and the children it waited for
    peak: int     # KiB


class Spawner:
    """bench/spawn.c, kept running: it starts each command itself and hands
    back what wait4 says of it. A command started from this Python would
    peak at no less than Python's own resident memory (a child's peak counts
    its parent's, up to the exec), and one started through time(1) pays for
    time's own start inside the figure."""

    def __init__(self):
        self.proc = subprocess.Popen([str(BUILD_NATIVE / "bench" / "spawn")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)

    def run(self, argv, cwd, env, stdout_path):
        env = os.environ if env is None else env
        items = [str(cwd), str(stdout_path or ""), str(len(env)), *(f"{k}={v}" for k, v in env.items()),
                 str(len(argv)), *map(str, argv)]
        self.proc.stdin.write(b"".join(os.fsencode(i) + b"\0" for i in items))
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().decode().split()
        if not answer or answer[0] == "error":
            raise RuntimeError(f"could not start {cmd(argv)}: {' '.join(answer) or 'spawn ended'}")
        status, wall_ns, user_us, system_us, peak = map(int, answer)
        return status, Sample(wall_ns / 1e9, (user_us + system_us) / 1e6, peak)


# One spawner per thread: the sections that measure in parallel each get
# their own, so no run waits for another's.
_spawners = threading.local()


def measure(argv, cwd=RUN, env=None, stdout_path=None, expect=0):
    """Runs argv once, started directly by the spawner; gives a Sample.
    Standard input, output and error are /dev/null (output to stdout_path
    when given): no pipe, since programs under Wine leave helpers behind
    that would hold one open."""
    if getattr(_spawners, "spawner", None) is None:
        _spawners.spawner = Spawner()
    status, sample = _spawners.spawner.run(argv, cwd, env, stdout_path)
    if status != expect:
        raise RuntimeError(f"exit status {status}: {' '.join(map(str, argv))} (in {cwd})")
    return sample


@dataclasses.dataclass
class Stats:
    samples: list

    def median(self, field):
        return statistics.median(getattr(s, field) for s in self.samples)

    @property
    def wall(self):
        return self.median("wall")

    @property
    def cpu(self):
        return self.median("cpu")

    @property
    def peak(self):
        return max(s.peak for s in self.samples)

    @property
    def spread(self):
        walls = [s.wall for s in self.samples]
        return min(walls), max(walls)


def alternate(variants, runs, before_each=None, after_each=None, steady=None, cap=None):
    """Runs every variant runs times, one after the other in turn; the order
    rotates each round, so no tool always follows the same one. variants:
    {key: callable giving a Sample}. Gives {key: Stats}, a sample a round,
    in the rounds' order. With steady (a function of those Stats), rounds go
    on past runs until steady gives True, or until cap rounds in all."""
    keys = list(variants)
    results = {k: [] for k in keys}
    rounds = 0
    while rounds < runs or (steady and rounds < (cap or runs) and
                            not steady({k: Stats(v) for k, v in results.items()})):
        shift = rounds % len(keys)
        for key in keys[shift:] + keys[:shift]:
            if before_each:
                before_each(key)
            results[key].append(variants[key]())
            if after_each:
                after_each(key)
        rounds += 1
    return {k: Stats(v) for k, v in results.items()}


# A published ratio is measured until its 95 % interval lies within this
# fraction of it, each way: two such measurements then differ by more than
# the check's 10 % once in several hundred rows.
HALF_WIDTH = 0.05
RESAMPLES = 1000


def ratio_interval(stats, a, b):
    """The ratio of a's median wall time to b's, and its 95 % interval from
    resampling the rounds (a round's two runs drawn together, so a slow
    moment of the machine slows both)."""
    walls_a = [s.wall for s in stats[a].samples]
    walls_b = [s.wall for s in stats[b].samples]
    n = len(walls_a)
    draw = random.Random(n)  # the same rounds give the same interval
    ratios = []
    for _ in range(RESAMPLES):
        picked = [draw.randrange(n) for _ in range(n)]
        ratios.append(statistics.median(walls_a[i] for i in picked) / statistics.median(walls_b[i] for i in picked))
    ratios.sort()
    return stats[a].wall / stats[b].wall, ratios[int(RESAMPLES * 0.025)], ratios[int(RESAMPLES * 0.975) - 1]


def steady_against(pick_peer, half_width=HALF_WIDTH):
    """steady for alternate(): True once the ratio of kadex to the peer that
    pick_peer names (from the Stats so far) is known within half_width."""
    def steady(stats):
        ratio, low, high = ratio_interval(stats, "kadex", pick_peer(stats))
        return low >= ratio * (1 - half_width) and high <= ratio * (1 + half_width)
    return steady


def count_instructions(argv, expect=0):
    """Instructions the program executes in user space (all its threads),
    counted by callgrind."""
    with tempfile.TemporaryDirectory(dir=RUN) as tmp:
        done = subprocess.run(["valgrind", "--tool=callgrind", f"--log-file={tmp}/log",
                               f"--callgrind-out-file={tmp}/out", *argv], cwd=RUN, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode != expect:
            raise RuntimeError(f"exit status {done.returncode} under callgrind: {cmd(argv)}")
        return int(re.search(r"Collected : (\d+)", pathlib.Path(tmp, "log").read_text()).group(1))


def relocations(argv):
    """Relocations the dynamic linker processed over the whole run, the
    plugins' libraries included (LD_DEBUG=statistics)."""
    done = subprocess.run(argv, cwd=RUN, env=dict(os.environ, LD_DEBUG="statistics"), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    found = re.findall(r"final number of relocations: (\d+)", done.stderr.decode("utf-8", "replace"))
    return int(found[-1]) if found else None


class Wine:
    """The Windows build under Wine, in the Windows build's own prefix, with a
    server kept running for the whole section so no run pays its start."""

    def __init__(self):
        self.run = BUILD_WINDOWS / "wine-run"
        self.env = dict(os.environ, WINEPREFIX=str(BUILD_WINDOWS / "wineprefix"), WINEARCH="win32",
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")

    def __enter__(self):
        # A persistent server first (it says so and leaves the one there if
        # one runs already); then kadex once, alone, which prints its usage:
        # the wrapper makes the prefix on its first use, and Wine starts its
        # services, which then stay up with the server.
        pathlib.Path(self.env["WINEPREFIX"]).mkdir(parents=True, exist_ok=True)
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(2):
            subprocess.run([str(self.run), "kadex-win/kadex.exe"], cwd=RUN, env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)

    def argv(self, source, output):
        # Relative paths: under Windows an argument starting with "/" is an option.
        return [os.path.relpath(self.run, RUN), "kadex-win/kadex.exe", source, output]
