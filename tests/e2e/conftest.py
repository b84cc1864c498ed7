"""Runs krim8qc on the bench as an operator at its terminal would."""

import itertools
import os
import re
import shlex
import subprocess
import termios
from dataclasses import dataclass
from pathlib import Path

import pexpect
import pytest

# Both console prompts end in this, and the console waits for an answer after
# each of them.
PROMPT_END = b"then type 'Enter' : "

# Generous: it only stops a hung console from stalling the whole run.
HANG_GUARD_SECONDS = 120


# A cross tree's krim8qc runs under qemu-user (KRIM8QC is its launcher), with
# the bench options that give it the shims of its architecture.
EMULATOR = os.environ.get("KRIM8QC_EMULATOR", "")
BENCH_OPTIONS = shlex.split(os.environ.get("KARVO_BENCH_OPTIONS", ""))

# What cannot run with krim8qc under qemu-user, and why: (pattern of the
# test's id, reason).
NOT_UNDER_EMULATION = [
    (r"test_network_crash\.py::", "strace would trace the emulator: its injections would count qemu's own "
                                  "system calls (loading the ARM libraries among them), not the console's "
                                  "file calls, so no kill point would be where the test says it is"),
    (r"test_peripherals\.py::test_serial_number_of_the_kr7x60_past_the_driver_shim_fails",
     "the bench names the process that came past the shim by its command name, which under "
     "qemu-user is the emulator's (qemu-arm), not krim8qc"),
]


def pytest_collection_modifyitems(config, items):
    if not EMULATOR:
        return
    for item in items:
        nodeid = item.nodeid.split("/")[-1]
        for pattern, reason in NOT_UNDER_EMULATION:
            if re.match(pattern, nodeid):
                item.add_marker(pytest.mark.skip(reason=f"under {EMULATOR}: {reason}"))
                break


def read_trace(state, name):
    """The lines of one of the bench's traces; none when it wrote none."""
    path = state / "trace" / name
    return path.read_text().splitlines() if path.exists() else []


@dataclass
class Session:
    transcript: bytes
    status: int
    state: Path
    stderr: bytes

    def trace(self, name):
        return read_trace(self.state, name)

    @property
    def text(self):
        # latin-1 maps every byte to one character, so comparing the text is
        # comparing the bytes, with a readable diff when they differ.
        return self.transcript.decode("latin-1")


def _tool(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{variable} must name an executable (set by ctest): {path!r}")
    return path


class Live:
    """One krim8qc session on the bench, driven step by step: what an
    operator types, what the bench's second terminal changes meanwhile."""

    def __init__(self, bench, krim8qc, workdir, options, prepare=None, state=None, wrapper=()):
        self.bench = bench
        # A state folder given again is the same controller, run again.
        self.state = state if state is not None else workdir / "controller"
        self.state.mkdir(exist_ok=True)
        # prepare may also give bench options of its own (a card to put in).
        if prepare is not None:
            options = [*options, *(prepare(self.state) or [])]
        self._stderr = workdir / "stderr"
        stderr_path = self._stderr

        def raw_terminal():
            # Runs in the child before exec, where fds 0 and 1 are the pty. With
            # no output processing and no echo, the transcript holds exactly the
            # bytes krim8qc wrote and none of the answers.
            attrs = termios.tcgetattr(0)
            attrs[1] &= ~termios.OPOST
            attrs[3] &= ~termios.ECHO
            termios.tcsetattr(0, termios.TCSANOW, attrs)
            # Whatever goes to standard error stays out of the console transcript.
            fd = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(fd, 2)
            os.close(fd)

        args = [*BENCH_OPTIONS, *options, "--state", str(self.state), "--", *wrapper, krim8qc]
        self.child = pexpect.spawn(bench, args, timeout=HANG_GUARD_SECONDS,
                                   preexec_fn=raw_terminal)
        self.transcript = bytearray()
        transcript = self.transcript

        class Log:
            @staticmethod
            def write(data):
                transcript.extend(data)

            @staticmethod
            def flush():
                pass

        self.child.logfile_read = Log

    def _fail(self, e):
        self.child.close(force=True)
        raise AssertionError(
            f"console did not go as expected ({type(e).__name__}); "
            f"transcript so far: {bytes(self.transcript)!r}; "
            f"stderr: {self._stderr.read_bytes()!r}") from None

    def expect(self, text, timeout=-1):
        """Waits until the console has printed text (bytes or str)."""
        if isinstance(text, str):
            text = text.encode("latin-1")
        try:
            self.child.expect_exact(text, timeout=timeout)
        except pexpect.ExceptionPexpect as e:
            self._fail(e)

    def quiet_for(self, seconds):
        """True when the console prints nothing more for that long."""
        try:
            self.child.expect(rb"(?s).", timeout=seconds)
        except pexpect.TIMEOUT:
            return True
        except pexpect.ExceptionPexpect as e:
            self._fail(e)
        return False

    def answer(self, text):
        """Waits for a prompt and answers it (None: ends the input there)."""
        self.expect(PROMPT_END)
        self.type(text)

    def type(self, text):
        if text is None:
            self.child.sendeof()
        else:
            self.child.send(text.encode() + b"\n")

    def ctl(self, command):
        """A control command to the running bench, as from a second terminal."""
        out = subprocess.run([self.bench, "ctl", "--state", str(self.state), *command.split()],
                             capture_output=True, text=True, check=False)
        assert out.returncode == 0, f"ctl {command}: {out.stderr}"
        return out.stdout.strip()

    def turn(self, positions):
        """Turns the rotary switch as an operator does: to each position once
        the console has shown the one before (the first is where it is)."""
        for i, position in enumerate(positions):
            if i:
                self.ctl(f"rsw {position}")
            self.expect("Rotary Switch = %d\n\r" % position)

    def trace(self, name):
        return read_trace(self.state, name)

    def finish(self):
        """Reads to the end of the session and returns it."""
        try:
            self.child.expect_exact(pexpect.EOF)
        except pexpect.ExceptionPexpect as e:
            self._fail(e)
        self.child.close()
        if self.child.signalstatus is not None:
            status = -self.child.signalstatus
        else:
            status = self.child.exitstatus
        return Session(bytes(self.transcript), status, self.state, self._stderr.read_bytes())


def seed_card(state, files):
    """Makes a microSD card holding files (name: bytes or str) for the
    controller of state, and returns the bench options that put it in the
    slot. The card stays in the state folder for later runs."""
    seed = state.parent / (state.name + "-card")
    seed.mkdir(parents=True, exist_ok=True)
    for name, content in files.items():
        (seed / name).write_bytes(content.encode() if isinstance(content, str) else content)
    return ["--sd", str(seed)]


def card_file(state, name):
    """What the card holds under name after a run (None: no such file)."""
    path = state / "sd" / "card" / name
    return path.read_text() if path.exists() else None


@pytest.fixture
def console(tmp_path):
    """console(*answers, options=[...], prepare=None, state=None, wrapper=[...])
    runs one session of krim8qc on the bench with the bench options given
    (and the wrapper's command line before krim8qc's), answers each prompt in
    turn (None ends the input there), reads to the end and returns the
    Session. prepare(state) seeds the controller before the run; state names
    the controller of an earlier session to run it again."""
    bench = _tool("KARVO_BENCH")
    krim8qc = _tool("KRIM8QC")
    runs = itertools.count()

    def run(*answers, options=(), prepare=None, state=None, wrapper=()):
        workdir = tmp_path / f"run{next(runs)}"
        workdir.mkdir()
        live = Live(bench, krim8qc, workdir, list(options), prepare, state, list(wrapper))
        for answer in answers:
            live.answer(answer)
        return live.finish()

    return run


@pytest.fixture
def live_console(tmp_path):
    """live_console(options=[...], prepare=None, state=None, wrapper=[...])
    starts krim8qc on the bench and returns the Live session; the test
    answers, turns and finishes it. prepare, state and wrapper as for
    console."""
    bench = _tool("KARVO_BENCH")
    krim8qc = _tool("KRIM8QC")
    runs = itertools.count()
    sessions = []

    def start(options=(), prepare=None, state=None, wrapper=()):
        workdir = tmp_path / f"live{next(runs)}"
        workdir.mkdir()
        sessions.append(Live(bench, krim8qc, workdir, list(options), prepare, state, list(wrapper)))
        return sessions[-1]

    yield start
    # A test that failed half-way leaves no console behind.
    for live in sessions:
        if live.child.isalive():
            live.child.close(force=True)


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits out real serial time-outs (about 100 s); ctest runs each on its own")
