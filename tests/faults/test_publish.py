"""A named output takes its name only once it is whole. Whatever ends the
run, the name then holds either the finished WAV or what it held before
(an older file, or nothing), and no unfinished file is left in the folder.

The plugins are the scriptable fixture (tests/fixtures/fixture_plugin.c)
and the crashing one (tests/faults/crashing_plugin.c), which misbehaves or
waits where its input says."""

import os
import random
import signal
import stat
import subprocess
import tempfile
import time

import pytest

from harness import (CANNOT_CREATE_OUTPUT, DONE, NO_PLUGINS_INSTALLED, OPEN_FAILED, PLUGIN_FAULT, RUN_TIMEOUT,
                      TRAILER, fill_data, fill_script, prologue, progress)
from wav_header import pcm16_stereo_header, read

OLD_WAV = pcm16_stereo_header(4) + b"old!"
BLOCKS = [1000, 3000]
CRASHING = "crashing"
CRASH_BLOCK = 65536
CRASH_BLOCKS = 5


def new_wav(blocks=BLOCKS):
    return pcm16_stereo_header(sum(blocks)) + fill_data(blocks)


def folder_entries(kx):
    """The test folder's own entries, hidden ones included (bin/ aside)."""
    return sorted(name for name in os.listdir(kx.root) if name != "bin")


def install_crashing(kx):
    kx.plugin_dir.joinpath(kx.lib(CRASHING)).write_bytes(kx.built("faults", kx.lib(CRASHING)).read_bytes())


def crashing_wav():
    return pcm16_stereo_header(CRASH_BLOCK * CRASH_BLOCKS) + b"".join(
        bytes([i]) * CRASH_BLOCK for i in range(1, CRASH_BLOCKS + 1))


class Waiting:
    """kadex on the crashing plugin, waiting where the input says until
    standard input ends (it says so on standard output first)."""

    def __init__(self, kx, where, target="out.wav"):
        install_crashing(kx)
        kx.script("in.crash", f"{where} wait\n")
        self.err = tempfile.TemporaryFile()
        self.process = subprocess.Popen(kx.command("in.crash", target), cwd=kx.root, env=kx.environment(),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                        preexec_fn=_no_core_dump)
        line = self.process.stdout.readline()
        if line != b"waiting\n":
            self.process.kill()
            pytest.fail(f"the plugin never waited: {line!r}")

    def finish(self, let_go=True):
        if let_go:
            self.process.stdin.close()
        status = self.process.wait(timeout=RUN_TIMEOUT)
        if not let_go:
            self.process.stdin.close()
        self.process.stdout.close()
        self.err.seek(0)
        return status, self.err.read()


def _no_core_dump():
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def settled_snapshot(kx, expected):
    """The test folder's snapshot once it equals `expected`, or after 10 s.
    Under Wine a program that ends without closing its handles (killed, or
    TerminateProcess) has them closed by Wine's server, and so its marked
    file deleted, a moment after the process is gone; natively at once."""
    settle = time.monotonic() + (10 if kx.windows else 0)
    while (now := kx.snapshot()) != expected and time.monotonic() < settle:
        time.sleep(0.05)
    return now


def native_only(kx, why="a POSIX case"):
    if kx.windows:
        pytest.skip(why)


# ---- what stands at the output's name ----

# (case, how the name is set up, whether the run fails). Every link's
# target must come out untouched; the name ends up a plain file holding
# the new WAV, or as it was when the run fails.
LINK_CASES = [
    ("symbolic link to a file", "symlink-file", False),
    ("symbolic link to a file, run fails", "symlink-file", True),
    ("dangling symbolic link", "symlink-dangling", False),
    ("dangling symbolic link, run fails", "symlink-dangling", True),
    ("hard link", "hardlink", False),
    ("hard link, run fails", "hardlink", True),
]


@pytest.mark.parametrize("setup, fails", [c[1:] for c in LINK_CASES], ids=[c[0] for c in LINK_CASES])
def test_a_link_at_the_name_is_replaced_never_followed(kx, setup, fails):
    kx.add_plugin("a")
    kx.script("in.fix", "fail\n" if fails else fill_script(BLOCKS))
    victim, out = kx.root / "victim.wav", kx.root / "out.wav"
    if setup != "symlink-dangling":
        victim.write_bytes(OLD_WAV)
    if setup == "hardlink":
        os.link(victim, out)
    else:
        os.symlink("victim.wav", out)
    before = kx.snapshot()
    result = kx.run("in.fix", "out.wav")
    if fails:
        assert (result.status, result.stderr) == (2, kx.expected(OPEN_FAILED + TRAILER))
        assert kx.snapshot() == before
        assert os.path.islink(out) == (setup != "hardlink")
    else:
        assert (result.status, result.stderr) == (0, kx.expected(
            prologue(kx.lib("a"), "in.fix", "out.wav") + progress(BLOCKS) + DONE))
        assert not out.is_symlink() and out.read_bytes() == new_wav()
        if setup == "symlink-dangling":
            assert not victim.exists(), "the link's target is never created"
        else:
            assert victim.read_bytes() == OLD_WAV
    assert sorted(folder_entries(kx)) == sorted(["in.fix", "out.wav"] + (["victim.wav"] if setup != "symlink-dangling" else []))


def test_a_link_to_a_device_is_written_through_as_a_stream(kx):
    # /dev/null stays the system's: written through the link, the link kept,
    # no file made in the folder.
    native_only(kx, "a link to a POSIX device")
    kx.add_plugin("a")
    kx.script("in.fix", fill_script(BLOCKS))
    os.symlink("/dev/null", kx.root / "out.wav")
    result = kx.run("in.fix", "out.wav")
    assert result.status == 0, result.stderr
    assert os.readlink(kx.root / "out.wav") == "/dev/null"
    assert folder_entries(kx) == ["in.fix", "out.wav"]


# (case, mode of the existing file or None for a new one, umask, mode after)
MODES = [
    ("new file, umask 022", None, 0o022, 0o644),
    ("new file, umask 077", None, 0o077, 0o600),
    ("replaced file keeps 0640", 0o640, 0o022, 0o640),
    ("replaced file keeps 0604", 0o604, 0o077, 0o604),
]


@pytest.mark.parametrize("old_mode, umask, mode", [c[1:] for c in MODES], ids=[c[0] for c in MODES])
def test_permission_bits(kx, old_mode, umask, mode):
    native_only(kx, "permission bits are POSIX's")
    kx.add_plugin("a")
    kx.script("in.fix", fill_script(BLOCKS))
    out = kx.root / "out.wav"
    if old_mode is not None:
        out.write_bytes(OLD_WAV)
        out.chmod(old_mode)
    result = kx.run("in.fix", "out.wav", preexec_fn=lambda: os.umask(umask))
    assert result.status == 0, result.stderr
    assert (stat.S_IMODE(out.stat().st_mode), out.read_bytes()) == (mode, new_wav())


def test_a_replaced_file_keeps_its_owner(kx):
    native_only(kx, "owners are POSIX's")
    if os.geteuid() != 0:
        pytest.skip("giving a file away needs root")
    kx.add_plugin("a")
    kx.script("in.fix", fill_script(BLOCKS))
    out = kx.root / "out.wav"
    out.write_bytes(OLD_WAV)
    os.chown(out, 65534, 65534)
    assert kx.run("in.fix", "out.wav").status == 0
    info = out.stat()
    assert (info.st_uid, info.st_gid, out.read_bytes()) == (65534, 65534, new_wav())


# ---- other runs and other processes ----

def test_a_file_renamed_onto_the_name_during_the_run(kx):
    # Someone else's WAV takes the name while the run goes on: an interrupt
    # then leaves it alone; a run that finishes replaces it as a whole.
    native_only(kx, "SIGTERM reaches a Windows program under Wine without a word")
    for interrupt in (True, False):
        for name in folder_entries(kx):
            if name.endswith(".wav"):
                os.unlink(kx.root / name)
        run = Waiting(kx, "decode 3")
        (kx.root / "users.wav").write_bytes(OLD_WAV)
        os.rename(kx.root / "users.wav", kx.root / "out.wav")
        if interrupt:
            run.process.send_signal(signal.SIGTERM)
            status, _ = run.finish(let_go=False)
            assert status == -signal.SIGTERM
            assert (kx.root / "out.wav").read_bytes() == OLD_WAV
        else:
            status, stderr = run.finish()
            assert status == 0, stderr
            assert (kx.root / "out.wav").read_bytes() == crashing_wav()
        assert folder_entries(kx) == ["in.crash", "out.wav"]


def test_sixteen_runs_to_one_name(kx):
    # Each run publishes a whole WAV of its own; what is left is exactly
    # one run's WAV.
    kx.add_plugin("a")
    runs = 16
    expected = {}
    for i in range(runs):
        # Megabytes each, so that the runs overlap; lengths and bytes differ.
        blocks = [65536] * (40 + i) + [777 * (i + 1)]
        kx.script(f"in{i}.fix", "buffer 65536\n" + "".join(f"block fill {n} {i + 1 + k % 7}\n"
                                                          for k, n in enumerate(blocks)))
        expected[i] = pcm16_stereo_header(sum(blocks)) + b"".join(bytes([i + 1 + k % 7]) * n
                                                                  for k, n in enumerate(blocks))
    processes = [subprocess.Popen(kx.command(f"in{i}.fix", "out.wav"), cwd=kx.root, env=kx.environment(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for i in range(runs)]
    statuses = [(p.wait(timeout=RUN_TIMEOUT), p.stderr.read()) for p in processes]
    for p in processes:
        p.stderr.close()
    assert [s for s, _ in statuses] == [0] * runs, statuses
    assert (kx.root / "out.wav").read_bytes() in expected.values()
    assert folder_entries(kx) == sorted([f"in{i}.fix" for i in range(runs)] + ["out.wav"])


# ---- an older WAV at the name, and a run that doesn't finish ----

# (case, crashing plugin's input, status natively, status under Wine or
# None where the case doesn't exist there, whether the fault's report is
# shown)
ENDINGS = [
    ("crash in Decode", "decode 3 null-write", 2, 2, True),
    ("abort in Decode", "decode 3 abort", 2, 2, True),
    ("exit(0) in Decode", "decode 3 exit", 2, 2, True),
    ("quick_exit(0) in Decode", "decode 3 quick-exit", 2, None, True),
    ("_exit(0) in Decode", "decode 3 _exit", 0, 0, False),
    ("ExitProcess(0) in Decode", "decode 3 exit-process", None, 0, False),
    ("TerminateProcess(0) in Decode", "decode 3 terminate", None, 0, False),
    ("crash in Open", "open null-write", 2, 2, True),
    ("crash with standard error at the null device", "decode 3 quiet-crash", 2, 2, True),
]


@pytest.mark.parametrize("existing", [False, True], ids=["no older file", "older WAV"])
@pytest.mark.parametrize("script, native, windows, reported", [c[1:] for c in ENDINGS], ids=[c[0] for c in ENDINGS])
def test_a_run_that_ends_early_leaves_the_name_as_it_was(kx, script, native, windows, reported, existing):
    status = windows if kx.windows else native
    if status is None:
        pytest.skip("no such end on this target")
    install_crashing(kx)
    kx.script("in.crash", script + "\n")
    if existing:
        (kx.root / "out.wav").write_bytes(OLD_WAV)
    before = kx.snapshot()
    result = kx.run("in.crash", "out.wav")
    assert result.status == status, result.stderr
    if reported:
        # Also when the plugin pointed standard error elsewhere.
        assert result.stderr.endswith(kx.expected(PLUGIN_FAULT + TRAILER)), result.stderr[-200:]
    assert settled_snapshot(kx, before) == before
    assert folder_entries(kx) == sorted(["in.crash"] + (["out.wav"] if existing else []))


@pytest.mark.parametrize("where", ["entry", "extensions"])
@pytest.mark.parametrize("listing", [False, True], ids=["conversion", "listing"])
def test_exit_during_the_folder_walk_is_a_fault(kx, where, listing):
    install_crashing(kx)
    (kx.plugin_dir / "crashing.exit").write_text(where)
    kx.script("in.crash", "")
    result = kx.run() if listing else kx.run("in.crash", "out.wav")
    assert result.status == 2, result.stderr
    assert result.stderr.endswith(kx.expected(PLUGIN_FAULT + ("" if listing else TRAILER))), result.stderr[-200:]
    assert kx.expected(NO_PLUGINS_INSTALLED) not in result.stderr
    assert folder_entries(kx) == ["in.crash"]


def _ending_signals():
    names = ["SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGXCPU", "SIGALRM", "SIGUSR1", "SIGUSR2", "SIGVTALRM",
             "SIGPROF", "SIGTRAP", "SIGSYS", "SIGPOLL", "SIGSTKFLT", "SIGPWR", "SIGKILL"]
    found = [getattr(signal, n) for n in names if hasattr(signal, n)]
    return found + [signal.SIGRTMIN, signal.SIGRTMIN + 5, signal.SIGRTMAX]


ENDING_SIGNALS = _ending_signals()


@pytest.mark.parametrize("existing", [False, True], ids=["no older file", "older WAV"])
@pytest.mark.parametrize("number", ENDING_SIGNALS, ids=[signal.Signals(s).name if s in signal.Signals._value2member_map_
                                                         else f"SIGRT{s}" for s in ENDING_SIGNALS])
def test_every_ending_signal_leaves_the_name_as_it_was(kx, number, existing):
    # Under Wine, SIGTERM and SIGKILL end the program without its handlers;
    # the system still removes the unpublished file.
    if kx.windows and number not in (signal.SIGTERM, signal.SIGKILL):
        pytest.skip("Windows has no such signal")
    if existing:
        (kx.root / "out.wav").write_bytes(OLD_WAV)
    install_crashing(kx)
    kx.script("in.crash", "decode 3 wait\n")
    before = kx.snapshot()
    run = Waiting(kx, "decode 3")
    run.process.send_signal(number)
    status, stderr = run.finish(let_go=False)
    if not kx.windows:
        assert status == -number, stderr
    else:
        assert status != 0
    assert settled_snapshot(kx, before) == before
    assert folder_entries(kx) == sorted(["in.crash"] + (["out.wav"] if existing else []))


# ---- formats a WAV header can't state ----

# (case, channels, bits, rate)
MALFORMED = [
    ("no channels", 0, 16, 44100),
    ("negative channels", -2, 16, 44100),
    ("70 000 channels", 70000, 16, 44100),
    ("65 536 channels", 65536, 8, 8000),
    ("a frame past 65 535 bytes", 65535, 16, 8000),
    ("rate -5", 2, 16, -5),
    ("rate 0", 2, 16, 0),
    ("bits past 16 bits", 1, 65536, 8000),
    ("float bits past 16 bits", 1, -65544, 8000),
]


@pytest.mark.parametrize("existing", [False, True], ids=["new file", "older WAV"])
@pytest.mark.parametrize("channels, bits, rate", [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_a_format_the_header_cant_state_is_an_open_error(kx, channels, bits, rate, existing):
    kx.add_plugin("a")
    kx.script("in.fix", f"format {channels} {bits} {rate}\n" + fill_script(BLOCKS))
    if existing:
        (kx.root / "out.wav").write_bytes(OLD_WAV)
    before = kx.snapshot()
    result = kx.run("in.fix", "out.wav")
    assert (result.status, result.stderr) == (2, kx.expected(OPEN_FAILED + TRAILER))
    assert kx.snapshot() == before
    # The plugin did open its stream: it is closed.
    assert any(line.endswith(" close") for line in kx.log()), kx.log()


@pytest.mark.parametrize("channels, bits", [(65535, 8), (1, 65535), (8191, 64)], ids=["65 535 channels",
                                                                                     "65 535 bits",
                                                                                     "a frame of 65 528 bytes"])
def test_the_largest_formats_the_header_states(kx, channels, bits):
    kx.add_plugin("a")
    kx.script("in.fix", f"format {channels} {bits} 8000\n" + fill_script([10]))
    result = kx.run("in.fix", "out.wav")
    assert result.status == 0, result.stderr
    fields, data = read((kx.root / "out.wav").read_bytes())
    assert (fields[1], fields[5], data) == (channels, bits, fill_data([10]))


# ---- a file system without unnamed files ----

@pytest.fixture
def no_unnamed_files(kx, monkeypatch):
    """kadex with every O_TMPFILE open failing as on a file system without
    them (tests/faults/no_tmpfile.c, preloaded): the output is written under
    a hidden name in the folder instead."""
    native_only(kx, "unnamed files are Linux's")
    if kx.target.sanitized:
        pytest.skip("the sanitizers' runtime must come first among the preloaded libraries")
    shim = kx.built("faults", "no_tmpfile.so")
    env = kx.environment()
    monkeypatch.setattr(kx, "environment", lambda: {**env, "LD_PRELOAD": str(shim)})
    return kx


@pytest.mark.parametrize("existing", [False, True], ids=["new name", "older WAV"])
def test_without_unnamed_files_a_whole_run_publishes(no_unnamed_files, existing):
    kx = no_unnamed_files
    kx.add_plugin("a")
    kx.script("in.fix", fill_script(BLOCKS))
    if existing:
        (kx.root / "out.wav").write_bytes(OLD_WAV)
    result = kx.run("in.fix", "out.wav")
    assert result.status == 0, result.stderr
    assert (kx.root / "out.wav").read_bytes() == new_wav()
    assert folder_entries(kx) == ["in.fix", "out.wav"]


# (case, plugin, its input, the report)
FALLBACK_FAILURES = [
    ("plugin fault", "a", "buffer 4096\nblock fill 1000 1\nblock count 99999\n", PLUGIN_FAULT),
    ("open refused", "a", "fail\n", OPEN_FAILED),
    ("crash in Decode", CRASHING, "decode 3 null-write\n", PLUGIN_FAULT),
]


@pytest.mark.parametrize("existing", [False, True], ids=["new name", "older WAV"])
@pytest.mark.parametrize("plugin, script, report", [c[1:] for c in FALLBACK_FAILURES],
                         ids=[c[0] for c in FALLBACK_FAILURES])
def test_without_unnamed_files_a_failed_run_leaves_no_hidden_file(no_unnamed_files, plugin, script, report,
                                                                   existing):
    kx = no_unnamed_files
    if plugin == CRASHING:
        install_crashing(kx)
        name = "in.crash"
    else:
        kx.add_plugin(plugin)
        name = "in.fix"
    kx.script(name, script)
    if existing:
        (kx.root / "out.wav").write_bytes(OLD_WAV)
    before = kx.snapshot()
    result = kx.run(name, "out.wav")
    assert result.status == 2, result.stderr
    assert result.stderr.endswith(kx.expected(report + TRAILER)), result.stderr[-200:]
    assert kx.snapshot() == before
    assert folder_entries(kx) == sorted([name] + (["out.wav"] if existing else []))


@pytest.mark.parametrize("existing", [False, True], ids=["new name", "older WAV"])
def test_without_unnamed_files_sigterm_leaves_no_hidden_file(no_unnamed_files, existing):
    kx = no_unnamed_files
    if existing:
        (kx.root / "out.wav").write_bytes(OLD_WAV)
    run = Waiting(kx, "decode 3")
    # Mid-run the output is there under its hidden name: the preloaded
    # library did take away unnamed files.
    hidden = [n for n in folder_entries(kx) if n.startswith(".kadex-") and n.endswith(".tmp")]
    before = {k: v for k, v in kx.snapshot().items() if k not in hidden}
    run.process.send_signal(signal.SIGTERM)
    status, stderr = run.finish(let_go=False)
    assert len(hidden) == 1, folder_entries(kx)
    assert status == -signal.SIGTERM, stderr
    assert kx.snapshot() == before
    assert folder_entries(kx) == sorted(["in.crash"] + (["out.wav"] if existing else []))


# ---- killed at any moment ----

def test_killed_at_a_random_moment(kx):
    # 200 runs over one name, each killed with SIGKILL at a random moment
    # (up to the length of a normal run after the spawn): afterwards
    # the name holds the bytes it held before, or a whole WAV equal to a
    # normal run's, and nothing else is in the folder. One end is beyond
    # any program's reach: SIGKILL between the link of the finished file
    # under a hidden name and its rename over an older file (a few system
    # calls) leaves that hidden file. Where it appears it must be the whole
    # WAV beside the untouched older file, and only over an older file;
    # each such leftover is counted, removed, and reported.
    native_only(kx, "SIGKILL at a random moment is tested natively")
    kx.add_plugin("a")
    blocks = [65536] * 96
    kx.script("in.fix", fill_script(blocks))
    whole = new_wav(blocks)
    out = kx.root / "out.wav"
    # A normal run first: its WAV is the whole one, and its length sets the
    # span the kills are spread over (a sanitizer build is far slower).
    start = time.monotonic()
    assert kx.run("in.fix", "out.wav").status == 0
    span = time.monotonic() - start
    assert out.read_bytes() == whole
    out.unlink()
    previous = None
    seen = {"before": 0, "after": 0, "hidden leftover": 0}
    rng = random.Random(20261219)
    for _ in range(200):
        process = subprocess.Popen(kx.command("in.fix", "out.wav"), cwd=kx.root, env=kx.environment(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, span))
        process.kill()
        process.wait(timeout=RUN_TIMEOUT)
        now = out.read_bytes() if out.exists() else None
        assert now in (previous, whole), len(now or b"")
        seen["before" if now == previous else "after"] += 1
        leftovers = [n for n in folder_entries(kx) if n not in ("in.fix", "out.wav")]
        for name in leftovers:
            assert (name.startswith(".kadex-") and previous is not None and now == previous and
                    (kx.root / name).read_bytes() == whole), (name, previous is not None)
            (kx.root / name).unlink()
            seen["hidden leftover"] += 1
        assert folder_entries(kx) == ["in.fix"] + (["out.wav"] if now is not None else [])
        # Half the time from nothing, half over an older file.
        if rng.random() < 0.5:
            out.unlink(missing_ok=True)
            previous = None
        else:
            out.write_bytes(OLD_WAV)
            previous = OLD_WAV
    # The moments span the run: some kills land before the publish, some after.
    assert seen["before"] > 0 and seen["after"] > 0, seen
    print("SIGKILL at random moments:", seen)
