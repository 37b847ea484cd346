"""The machine a run was on, and the versions of the tools and libraries
the report names."""
import datetime
import os
import platform
import subprocess
import time

# Versions named in the report: package -> how it is shown.
LIBRARY_PACKAGES = ["libsndfile1", "libflac12", "libvorbis0a", "libvorbisfile3", "libopus0", "libopusfile0",
                    "libmpg123-0", "libmad0", "libavcodec59", "libsox3", "libstb-dev", "wine"]


def package_version(name):
    for query in (f"{name}:amd64", name):
        done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", query], capture_output=True, text=True)
        if done.returncode == 0 and done.stdout:
            return done.stdout.splitlines()[0]
    return "not installed"


def load_average():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def environment():
    """What the report's first lines say about the machine, before the run."""
    return {
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "cpu": next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?"),
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "load_before": load_average(),
        "versions": {
            "ffmpeg": package_version("ffmpeg"), "sox": package_version("sox"), "flac": package_version("flac"),
            "vorbis-tools": package_version("vorbis-tools"), "opus-tools": package_version("opus-tools"),
            "mpg123": package_version("mpg123"), "wavpack": package_version("wavpack"),
            **{p: package_version(p) for p in LIBRARY_PACKAGES},
        },
        "wine": package_version("wine"),
    }


def usable_cores():
    """The cores this process may run on (taskset narrows them)."""
    return os.sched_getaffinity(0)


def _cpu_times(cores):
    """(busy, total) jiffies so far, summed over the cores named."""
    busy = total = 0
    with open("/proc/stat") as stat:
        for line in stat:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cores:
                values = [int(v) for v in fields[:8]]
                idle = values[3] + values[4]  # idle and iowait
                busy += sum(values) - idle
                total += sum(values)
    return busy, total


def cores_busy(cores, seconds):
    """How many of `cores` were busy, on average, over the next `seconds`."""
    busy0, total0 = _cpu_times(cores)
    time.sleep(seconds)
    busy1, total1 = _cpu_times(cores)
    return len(cores) * (busy1 - busy0) / max(1, total1 - total0)


def wait_for_idle(limit, below=1.0, window=30):
    """Waits, for at most limit seconds, until the cores this run may use
    (all of them, unless taskset narrowed them) are idle: busy, together,
    for less than `below` of a core over a window of `window` seconds, as a
    load average under 1 would have it for the whole machine; a run held to
    some cores is judged by those, whatever runs on the others. Gives what
    the report says of it: whether it came, the cores' business and the
    machine's load average when the wait ended, and how long it took."""
    start = time.monotonic()
    cores = usable_cores()
    while True:
        busy = cores_busy(cores, window)
        if busy < below or time.monotonic() - start >= limit:
            break
    return {"reached": busy < below, "busy": round(busy, 2), "cores": len(cores),
            "all_cores": len(cores) == os.cpu_count(), "load": load_average(),
            "waited": time.monotonic() - start, "limit": limit, "below": below}


class BusyLoad:
    """A fixed load made here: a busy loop on every core the run may use but
    one, stopped on leaving. The core left over is the one a conversion
    runs on: with a loop on every core, each run got whatever share of a
    busy core the scheduler gave it, a different one from run to run, and
    a rerun of the loaded rows didn't give the same ratios. A tool's second
    thread, and every one after it, still shares a busy core."""

    def __init__(self, count=None):
        self.count = count or max(1, len(usable_cores()) - 1)
        self.procs = []

    def __enter__(self):
        self.procs = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"], stdin=subprocess.DEVNULL)
                      for _ in range(self.count)]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
        self.procs = []
