"""Runs krim8qc on the bench as an operator at its terminal would."""

import itertools
import os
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


@dataclass
class Session:
    transcript: bytes
    status: int
    state: Path
    stderr: bytes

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


def _run(bench, krim8qc, workdir, answers, options):
    state = workdir / "controller"
    state.mkdir()
    stderr_path = workdir / "stderr"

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

    args = [*options, "--state", str(state), "--", krim8qc]
    child = pexpect.spawn(bench, args, timeout=HANG_GUARD_SECONDS,
                          preexec_fn=raw_terminal)
    transcript = bytearray()

    class Log:
        @staticmethod
        def write(data):
            transcript.extend(data)

        @staticmethod
        def flush():
            pass

    child.logfile_read = Log
    try:
        for answer in answers:
            child.expect_exact(PROMPT_END)
            if answer is None:
                child.sendeof()
            else:
                child.send(answer.encode() + b"\n")
        child.expect_exact(pexpect.EOF)
    except pexpect.ExceptionPexpect as e:
        child.close(force=True)
        raise AssertionError(
            f"console did not go as expected ({type(e).__name__}); "
            f"transcript so far: {bytes(transcript)!r}; "
            f"stderr: {stderr_path.read_bytes()!r}") from None
    child.close()
    if child.signalstatus is not None:
        status = -child.signalstatus
    else:
        status = child.exitstatus
    return Session(bytes(transcript), status, state, stderr_path.read_bytes())


@pytest.fixture
def console(tmp_path):
    """console(*answers, options=[...]) runs one session of krim8qc on the
    bench with the bench options given, answers each prompt in turn (None
    ends the input there), reads to the end and returns the Session."""
    bench = _tool("KARVO_BENCH")
    krim8qc = _tool("KRIM8QC")
    runs = itertools.count()

    def run(*answers, options=()):
        workdir = tmp_path / f"run{next(runs)}"
        workdir.mkdir()
        return _run(bench, krim8qc, workdir, answers, list(options))

    return run



def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits out real serial time-outs (about 100 s); ctest runs each on its own")
