"""Runs that end in the middle: a plugin that crashes, aborts or calls
exit(), an interrupt, a file size limit. Whatever ends the run, no partial
output file is left behind, the input is untouched, and the exit status
tells the caller: 2 for a fault, the interrupt itself for an interrupt.

The plugin is tests/faults/crashing_plugin.c: its input says where it
misbehaves and how, or where it waits: it says so on standard output and
reads standard input, a pipe that the test holds open, so an interrupt
arrives at a known point."""

import os
import resource
import signal
import stat
import subprocess
import tempfile
import threading
import time

import pytest

from harness import DONE, NO_MATCHING_PLUGIN, PLUGIN_FAULT, RUN_TIMEOUT, TRAILER, WRITE_FAILED, known_fault, progress, prologue
from wav_header import PCM16_STEREO, pcm16_stereo_header, read, stream_header

BLOCK = 65536
BLOCKS = 5
PLUGIN = "crashing"


def install(kx):
    kx.plugin_dir.joinpath(kx.lib(PLUGIN)).write_bytes(kx.built("faults", kx.lib(PLUGIN)).read_bytes())


def head(kx, target):
    return prologue(kx.lib(PLUGIN), "in.crash", target, summary="crashing plugin")


def blocks(count):
    """The stream's first `count` blocks, block i filled with byte i."""
    return b"".join(bytes([i]) * BLOCK for i in range(1, count + 1))


def whole_conversion(kx, target):
    return head(kx, target) + progress([BLOCK] * BLOCKS) + DONE


def no_core_dump():
    # SIGXCPU's default action dumps core, which would leave a file behind.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


# ---- faults ----

# (name, input, blocks written before the fault or None when it comes in
# Open, the signal the fault raises natively (0: exit(0) raises none),
# targets)
FAULTS = [
    ("null write in Decode", "decode 4 null-write", 3, signal.SIGSEGV, "both"),
    ("abort in Decode", "decode 4 abort", 3, signal.SIGABRT, "both"),
    ("stack overflow in Decode", "decode 4 recursion", 3, signal.SIGSEGV, "both"),
    ("division by zero in Decode", "decode 4 divide", 3, signal.SIGFPE, "both"),
    ("illegal instruction in the first Decode", "decode 1 illegal", 0, signal.SIGILL, "both"),
    ("bus error in Decode", "decode 2 bus-error", 1, signal.SIGBUS, "posix"),
    ("exit(0) in Decode", "decode 4 exit", 3, 0, "both"),
    ("null write in Open", "open null-write", None, signal.SIGSEGV, "both"),
    ("abort in Open", "open abort", None, signal.SIGABRT, "both"),
    ("exit(0) in Open", "open exit", None, 0, "both"),
]
FAULT_IDS = [f[0] for f in FAULTS]


def only_on(kx, targets):
    if targets == "posix" and kx.windows:
        pytest.skip("no such fault on Windows")


@pytest.mark.parametrize("output", ["new file", "existing file", "standard output"])
@pytest.mark.parametrize("script, written, raised, targets", [f[1:] for f in FAULTS], ids=FAULT_IDS)
def test_fault_in_the_plugin_leaves_no_file(kx, request, script, written, raised, targets, output):
    only_on(kx, targets)
    # 64-bit Wine keeps a thread's guard page at the very bottom of its
    # stack, and when the stack runs into it, it ends the process (status 1)
    # instead of raising the stack overflow: no handler of kadex's runs, and
    # the output stays.
    known_fault(request, kx.windows and kx.target.pointer_bytes == 8 and script == "decode 4 recursion",
                "64-bit Wine ends a process whose stack overflows before any handler runs")
    install(kx)
    kx.script("in.crash", script + "\n")
    target = "-" if output == "standard output" else "out.wav"
    if output == "existing file":
        # An older WAV: kadex replaces only a WAV (or an empty file).
        (kx.root / "out.wav").write_bytes(pcm16_stereo_header(4) + b"old!")
    before = kx.snapshot()
    # Standard output is a pipe, so the stream's header is never rewritten.
    result = kx.run("in.crash", target, stdout_pipe=True)
    shown = head(kx, target) + progress([BLOCK] * written) if written is not None else ""
    assert (result.status, result.stderr) == (2, kx.expected(shown + PLUGIN_FAULT + TRAILER))
    # The output's name as it was (nothing, or the older WAV), the input too.
    assert kx.snapshot() == before
    # Nothing more is asked of the plugin.
    assert not any(line.endswith(" close") for line in kx.log())
    if target == "-":
        # What went out before the fault can't be taken back: a prefix of
        # the stream.
        stream = b"" if written is None else stream_header(PCM16_STEREO) + blocks(written)
        assert stream.startswith(result.stdout)


@pytest.mark.parametrize("script, written, raised, targets", [f[1:] for f in FAULTS], ids=FAULT_IDS)
def test_the_plugin_faults_as_it_says(kx, script, written, raised, targets):
    # Without kadex's guard, the same input ends the plugin checker by that
    # very signal (or, for exit(0), looks like success).
    if kx.windows:
        pytest.skip("Wine hands an unhandled exception to its debugger; the native build shows the signal")
    kx.script("in.crash", script + "\n")
    checker = kx.built("kit", "kadex-plugin-check")
    # A sanitizer build would report the signal itself and exit 1.
    env = {**kx.environment(), "ASAN_OPTIONS": "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0"}
    done = subprocess.run([str(checker), str(kx.built("faults", kx.lib(PLUGIN))), "in.crash"], cwd=kx.root, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT, preexec_fn=no_core_dump)
    assert done.returncode == -raised, done.stdout[-300:]


@pytest.mark.parametrize("script", ["close null-write", "close abort", "close exit"])
def test_fault_in_close_keeps_the_finished_file(kx, script):
    # Close comes after the output is finished: the file is whole and stays,
    # but the run still ends with the fault's report and status 2.
    install(kx)
    kx.script("in.crash", script + "\n")
    result = kx.run("in.crash", "out.wav")
    assert (result.status, result.stderr) == (2, kx.expected(whole_conversion(kx, "out.wav") + PLUGIN_FAULT + TRAILER))
    fields, data = read((kx.root / "out.wav").read_bytes())
    assert fields == (1, 2, 44100, 176400, 4, 16)
    assert data == blocks(BLOCKS)


def test_fault_with_a_device_as_output_leaves_the_device(kx):
    # Only a plain file is the run's to remove.
    if kx.windows:
        pytest.skip("device nodes are tested natively")
    install(kx)
    kx.script("in.crash", "decode 2 null-write\n")
    device = kx.root / "null"
    try:
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root")
    result = kx.run("in.crash", "null")
    assert (result.status, result.stderr) == (2, kx.expected(head(kx, "null") + progress([BLOCK]) + PLUGIN_FAULT +
                                                             TRAILER))
    assert stat.S_ISCHR(device.stat().st_mode)


def test_error_mode_opens_no_crash_dialog(kx):
    # Wine starts its debugger on an unhandled exception whatever the error
    # mode says, so the mode itself is what can be checked: the plugin reads
    # it from inside the process.
    if not kx.windows:
        pytest.skip("the error mode is Windows's")
    install(kx)
    kx.script("in.crash", "")
    assert kx.run("in.crash", "out.wav").status == 0
    modes = [int(line.split()[-1], 16) for line in kx.log() if " error-mode " in line]
    SEM_FAILCRITICALERRORS, SEM_NOGPFAULTERRORBOX = 0x1, 0x2
    assert modes and modes[0] & (SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX) == 0x3, modes


# ---- a file size limit ----

@pytest.mark.parametrize("script, report", [("", WRITE_FAILED + TRAILER),
                                            ("close null-write", WRITE_FAILED + PLUGIN_FAULT + TRAILER)],
                         ids=["write failure", "then a crash in Close"])
def test_file_size_limit_ends_in_a_write_failure(kx, script, report):
    # As a shell's `ulimit -f` sets it, with SIGXFSZ at its default action:
    # the write that crosses the limit fails, the run reports it and
    # removes its output; also when the plugin then crashes in Close, which
    # a failed run still calls.
    if kx.windows:
        pytest.skip("the file size limit is tested natively")
    install(kx)
    kx.script("in.crash", script + "\n")
    before = kx.snapshot()
    limit_blocks = 200  # 102 400 bytes: the first 64 KiB write fits, the second does not
    command = ["sh", "-c", f'ulimit -f {limit_blocks} && exec "$@"', "sh"] + kx.command("in.crash", "out.wav")
    done = subprocess.run(command, cwd=kx.root, env=kx.environment(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=RUN_TIMEOUT,
                          preexec_fn=lambda: signal.signal(signal.SIGXFSZ, signal.SIG_DFL))
    assert (done.returncode, done.stderr) == (2, kx.expected(head(kx, "out.wav") + progress([BLOCK]) + report))
    assert kx.snapshot() == before


# ---- interrupts ----

class Run:
    """kadex started in the background on a plugin that waits: it tells so
    on standard output and waits until standard input ends. Standard error
    goes into a file (a helper that Wine starts may inherit a pipe and
    outlive the run)."""

    def __init__(self, kx, *args, preexec_fn=no_core_dump):
        self.err = tempfile.TemporaryFile()
        self.process = subprocess.Popen(kx.command(*args), cwd=kx.root, env=kx.environment(),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                        preexec_fn=preexec_fn)

    def wait_for_the_plugin(self):
        line = self.process.stdout.readline()
        if line != b"waiting\n":
            self.process.kill()
            pytest.fail(f"the plugin never waited: {line!r}, {self.finish()}")

    def let_go(self):
        self.process.stdin.close()

    def finish(self):
        status = self.process.wait(timeout=RUN_TIMEOUT)
        self.process.stdin.close()
        self.process.stdout.close()
        self.err.seek(0)
        return status, self.err.read()


# The status a run ends with after the interrupt, as the caller sees it.
# Under Wine, SIGINT reaches a program as Ctrl+C; the system's own handler
# ends it with STATUS_CONTROL_C_EXIT, of which the caller sees the low byte.
STATUS_CONTROL_C_EXIT = 0xC000013A
INTERRUPTS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGXCPU]


def interrupted_status(kx, interrupt):
    return STATUS_CONTROL_C_EXIT & 0xFF if kx.windows else -interrupt


def only_what_wine_delivers(kx, interrupt):
    if kx.windows and interrupt != signal.SIGINT:
        pytest.skip("Windows has no such signal; Wine turns only SIGINT into a console event (Ctrl+C)")


def waiting(kx, where):
    install(kx)
    kx.script("in.crash", f"{where} wait\n")


@pytest.mark.parametrize("interrupt", INTERRUPTS, ids=[s.name for s in INTERRUPTS])
def test_interrupt_in_the_middle_removes_the_output(kx, interrupt):
    only_what_wine_delivers(kx, interrupt)
    waiting(kx, "decode 3")
    before = kx.snapshot()
    run = Run(kx, "in.crash", "out.wav")
    run.wait_for_the_plugin()
    assert not (kx.root / "out.wav").exists(), "the output has no name until it is finished"
    run.process.send_signal(interrupt)
    status, stderr = run.finish()
    # No message of its own: the caller sees the interrupt in the status.
    assert (status, stderr) == (interrupted_status(kx, interrupt), kx.expected(head(kx, "out.wav") +
                                                                              progress([BLOCK] * 2)))
    assert kx.snapshot() == before


@pytest.mark.parametrize("interrupt", INTERRUPTS, ids=[s.name for s in INTERRUPTS])
def test_interrupt_after_the_output_is_finished_keeps_it(kx, interrupt):
    # The plugin waits in Close, which comes after the final header and the
    # file's close.
    only_what_wine_delivers(kx, interrupt)
    waiting(kx, "close")
    run = Run(kx, "in.crash", "out.wav")
    run.wait_for_the_plugin()
    run.process.send_signal(interrupt)
    status, stderr = run.finish()
    assert (status, stderr) == (interrupted_status(kx, interrupt), kx.expected(whole_conversion(kx, "out.wav")))
    assert read((kx.root / "out.wav").read_bytes())[1] == blocks(BLOCKS)


@pytest.mark.parametrize("interrupt", [signal.SIGHUP, signal.SIGINT],
                         ids=["SIGHUP (nohup)", "SIGINT (a background job)"])
def test_interrupt_that_the_caller_ignores_stays_ignored(kx, interrupt):
    if kx.windows:
        pytest.skip("signal dispositions are POSIX's")
    waiting(kx, "decode 3")

    def ignoring():
        no_core_dump()
        signal.signal(interrupt, signal.SIG_IGN)

    run = Run(kx, "in.crash", "out.wav", preexec_fn=ignoring)
    run.wait_for_the_plugin()
    run.process.send_signal(interrupt)
    run.let_go()
    status, stderr = run.finish()
    assert (status, stderr) == (0, kx.expected(whole_conversion(kx, "out.wav")))
    assert read((kx.root / "out.wav").read_bytes())[1] == blocks(BLOCKS)


def full_pipe():
    """A pipe whose buffer is already full: the first write to it blocks."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def wait_in_write(process):
    """Until the process is in a write(2) call, which blocks (x86-64's
    number 1 in /proc/PID/syscall)."""
    deadline = time.monotonic() + RUN_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            pytest.fail(f"ended with {process.returncode} before it wrote")
        with open(f"/proc/{process.pid}/syscall") as f:
            if f.read().split()[0] == "1":
                return
        time.sleep(0.01)
    process.kill()
    pytest.fail("never came to write")


# (signal, whether the caller ignores it, the status the run ends with)
AFTER_THE_GUARD = [
    (signal.SIGTERM, False, -signal.SIGTERM),
    (signal.SIGUSR1, False, -signal.SIGUSR1),
    (signal.SIGSEGV, False, -signal.SIGSEGV),
    (signal.SIGHUP, True, 2),
]


@pytest.mark.parametrize("sent, ignored, status", AFTER_THE_GUARD,
                         ids=[f"{s.name}{' ignored' if i else ''}" for s, i, _ in AFTER_THE_GUARD])
def test_signal_after_the_walk_takes_its_own_course(kx, sent, ignored, status):
    # No plugin claims the input: the message that says so is written after
    # the guard stood down, and standard error is a full pipe, so the run
    # waits there when the signal comes. A fault signal then is no plugin's
    # fault: the process ends as the signal ends it, without a report.
    if kx.windows:
        pytest.skip("signal dispositions are POSIX's")
    if sent == signal.SIGSEGV and kx.build.sanitized:
        pytest.skip("the sanitizer's run-time has SIGSEGV's action from before the guard: it reports the fault")
    install(kx)
    kx.script("in.unclaimed", "")
    read_end, write_end = full_pipe()

    def prepare():
        no_core_dump()
        if ignored:
            signal.signal(sent, signal.SIG_IGN)

    process = subprocess.Popen(kx.command("in.unclaimed", "out.wav"), cwd=kx.root, env=kx.environment(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end,
                               preexec_fn=prepare)
    os.close(write_end)
    drained = []
    try:
        wait_in_write(process)
        process.send_signal(sent)
        if ignored:
            # Still there: let the message through.
            def drain():
                drained.append(b"".join(iter(lambda: os.read(read_end, 65536), b"")))

            reader = threading.Thread(target=drain)
            reader.start()
            assert process.wait(timeout=RUN_TIMEOUT) == status
            reader.join(timeout=RUN_TIMEOUT)
            assert drained[0].lstrip(b"x") == kx.expected(NO_MATCHING_PLUGIN)
        else:
            assert process.wait(timeout=RUN_TIMEOUT) == status
    finally:
        if process.poll() is None:
            process.kill()
        os.close(read_end)
    assert not (kx.root / "out.wav").exists()
