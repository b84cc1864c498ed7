"""labgrid console drivers for the QC console.

Each one starts a fresh krim8qc when it is activated and ends it when it is
deactivated, since one run of the console does one thing and exits. What the
suite reads through them is exactly what the console wrote: the terminal
under the console has no echo and no output processing, as the operator's
answers are not part of the transcript and "\\n" must stay "\\n".

Why not labgrid's ExternalConsoleDriver for the bench: it talks to its
command through pipes, where the console's stdio is block-buffered and a
prompt without a line feed never arrives; it reads one byte at a time
through a buffered pipe, so the rest of a chunk that came together sits in
Python's buffer while poll() says there is nothing, and expect sees only
the first byte of the menu; it gives poll() seconds where poll() counts
milliseconds; and once the command ended it drops whatever output was still
in the pipe. These drivers read the pseudo-terminal's descriptor directly.
"""

import atexit
import errno
import fcntl
import logging
import os
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
from pathlib import Path

import attr
import pexpect

from labgrid.driver.common import Driver
from labgrid.driver.consoleexpectmixin import ConsoleExpectMixin
from labgrid.factory import target_factory
from labgrid.protocol import ConsoleProtocol

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent


class _Pty:
    """A command on a raw pseudo-terminal, read without buffering."""

    def __init__(self, argv, stderr_path=None, env=None):
        master, slave = os.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        stderr = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
        try:
            # A session of its own, so that the pty is its controlling
            # terminal and ending it reaches only what it started.
            self.process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=stderr,
                                            start_new_session=True, close_fds=True, env=env)
        finally:
            os.close(slave)
            if stderr is not subprocess.DEVNULL:
                stderr.close()
        fcntl.fcntl(master, fcntl.F_SETFL, fcntl.fcntl(master, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.fd = master
        self.ended = False

    def read(self, size, timeout):
        if self.ended:
            raise pexpect.EOF("the console has ended")
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return b""
        try:
            data = os.read(self.fd, max(size, 4096))
        except BlockingIOError:
            return b""
        except OSError as e:
            # EIO: every process on the terminal has closed it and all it
            # wrote has been read.
            if e.errno != errno.EIO:
                raise
            data = b""
        if not data:
            self.ended = True
            raise pexpect.EOF("the console has ended")
        return data

    def write(self, data):
        if self.process.poll() is not None:
            raise pexpect.EOF("the console has ended")
        return os.write(self.fd, data)

    def status(self, timeout):
        """The command's exit status (a signal as its negative number)."""
        return self.process.wait(timeout=timeout)

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=10)
        os.close(self.fd)


class _PtyConsole(ConsoleExpectMixin, Driver, ConsoleProtocol):
    """What the bench and SSH drivers share: a console on a pseudo-terminal that
    starts on activation and ends on deactivation."""

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.logger = logging.getLogger(f"{self}({self.target})")
        self._pty = None

    def _argv(self):
        raise NotImplementedError

    def on_activate(self):
        # A console left from an earlier activation is a finished run.
        self._expect.buffer = b""
        self._expect.before = b""
        self._pty = _Pty(self._argv(), self._stderr_path())

    def on_deactivate(self):
        if self._pty is not None:
            self._pty.close()
            self._pty = None

    def _stderr_path(self):
        return None

    def _read(self, size=1024, timeout=0.0):
        return self._pty.read(size, timeout)

    def _write(self, data):
        return self._pty.write(data)

    def exit_status(self, timeout=30):
        """Once the console has ended: its exit status."""
        return self._pty.status(timeout)


@target_factory.reg_driver
@attr.s(eq=False)
class KarvoBenchDriver(_PtyConsole):
    """krim8qc on a virtual controller: every activation is one run of
    `karvo-bench --model MODEL --state DIR OPTIONS -- krim8qc`, on the same
    state folder, so the runs are one controller over time.

    krim8qc: the program (default: $LG_KRIM8QC, else $KRIM8QC, else the
    build tree's: $KARVO_BUILD_DIR, default the clone's build/).
    bench: karvo-bench (default: $LG_KARVO_BENCH, else this clone's, which
    runs the bench of that same build tree).
    state_dir: the controller's state folder (default: a new temporary one,
    removed when the run of the suite ends)."""
    bindings = {}
    model = attr.ib(validator=attr.validators.instance_of(str))
    options = attr.ib(factory=list, validator=attr.validators.instance_of(list))
    krim8qc = attr.ib(default="", validator=attr.validators.instance_of(str))
    bench = attr.ib(default="", validator=attr.validators.instance_of(str))
    state_dir = attr.ib(default="", validator=attr.validators.instance_of(str))
    txdelay = attr.ib(default=0.0, validator=attr.validators.instance_of(float))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        # The same build tree as the clone's bench/karvo-bench takes.
        build = Path(os.environ.get("KARVO_BUILD_DIR") or REPO / "build")
        self.krim8qc = (self.krim8qc or os.environ.get("LG_KRIM8QC") or os.environ.get("KRIM8QC")
                        or str(build / "qc" / "krim8qc"))
        self.bench = self.bench or os.environ.get("LG_KARVO_BENCH") or str(REPO / "bench" / "karvo-bench")
        for what, path in (("krim8qc", self.krim8qc), ("karvo-bench", self.bench)):
            if not path or not os.access(path, os.X_OK):
                raise ValueError(f"{what} is no program: {path!r} (set KARVO_BUILD_DIR, or LG_KRIM8QC / LG_KARVO_BENCH)")
        if not self.state_dir:
            self.state_dir = tempfile.mkdtemp(prefix=f"karvo-{self.model}-")
            atexit.register(shutil.rmtree, self.state_dir, ignore_errors=True)
        Path(self.state_dir).mkdir(parents=True, exist_ok=True)
        # Options for the next runs only, such as the card put in the slot.
        self.extra_options = []

    def _argv(self):
        return [self.bench, "--model", self.model, *self.options, *self.extra_options,
                "--state", self.state_dir, "--", self.krim8qc]

    def _stderr_path(self):
        # The bench's and the console's standard error stay out of the
        # transcript, and are there to read when a run went wrong.
        return os.path.join(self.state_dir, "console.stderr")

    def ctl(self, command):
        """A `karvo-bench ctl` command to the running bench, as from the
        operator's second terminal; its answer."""
        out = subprocess.run([self.bench, "ctl", "--state", self.state_dir, *shlex.split(command)],
                             capture_output=True, text=True, timeout=30, check=False)
        if out.returncode != 0:
            raise RuntimeError(f"karvo-bench ctl {command}: status {out.returncode}: {out.stderr.strip()}")
        return out.stdout.strip()

    def insert_card(self, files):
        """Puts a microSD card holding files (name: text) in the slot for
        the runs from now on."""
        seed = Path(self.state_dir + "-card")
        shutil.rmtree(seed, ignore_errors=True)
        seed.mkdir(parents=True)
        atexit.register(shutil.rmtree, str(seed), ignore_errors=True)
        for name, content in files.items():
            (seed / name).write_text(content)
        self.extra_options = ["--sd", str(seed)]

    def card_file(self, name):
        """What the card in the slot holds under name (None: nothing)."""
        path = Path(self.state_dir) / "sd" / "card" / name
        return path.read_text() if path.exists() else None


# What the console's tools write to standard error (dd's record counts, for
# one) is not the console's dialogue: on the bench it goes to a file of the
# state folder, on a controller to this file.
STDERR_ON_CONTROLLER = "/tmp/krim8qc-acceptance.stderr"

@target_factory.reg_driver
@attr.s(eq=False)
class KarvoSSHConsoleDriver(_PtyConsole):
    """krim8qc on a real controller over SSH: every activation is one
    `ssh -tt` running it, through the SSHDriver's connection."""
    bindings = {"ssh": "SSHDriver"}
    command = attr.ib(default="krim8qc", validator=attr.validators.instance_of(str))
    txdelay = attr.ib(default=0.0, validator=attr.validators.instance_of(float))

    def _argv(self):
        service = self.ssh.networkservice
        return ["ssh", "-tt", *self.ssh.ssh_prefix, "-p", str(service.port),
                f"{service.username}@{service.address}",
                f"stty -echo -opost; exec {self.command} 2>{STDERR_ON_CONTROLLER}"]


# The shell's own echo of the command line must not match these, hence the
# printf arguments split in two.
SHELL_START = b"KRIM8QC-START\n"
SHELL_END = rb"\nKRIM8QC-END (\d+)\n"


@target_factory.reg_driver
@attr.s(eq=False)
class KarvoShellConsoleDriver(ConsoleProtocol, Driver):
    """krim8qc on a real controller at its serial console: the ShellDriver
    logs in, and every activation starts krim8qc from the shell with the
    terminal's echo and output processing off; the run ends at the shell's
    end marker, which carries the console's exit status."""
    # Only the shell: binding its console as well would make the console
    # driver take this driver and the shell for rivals.
    bindings = {"shell": "ShellDriver"}
    command = attr.ib(default="krim8qc", validator=attr.validators.instance_of(str))
    start_timeout = attr.ib(default=30.0, validator=attr.validators.instance_of(float))

    @property
    def console(self):
        return self.shell.console

    def on_activate(self):
        self._status = None
        self.console.write(
            (f"stty -echo -opost; printf 'KRIM8QC-%s\\n' START; "
             f"{self.command} 2>{STDERR_ON_CONTROLLER}; "
             f"printf '\\nKRIM8QC-END %s\\n' $?; stty echo opost\n").encode())
        self.console.expect(SHELL_START, timeout=self.start_timeout)

    def on_deactivate(self):
        pass

    def read(self, size=1, timeout=0.0):
        return self.console.read(size=size, timeout=timeout)

    def write(self, data):
        return self.console.write(data)

    def sendline(self, line):
        self.console.sendline(line)

    def sendcontrol(self, char):
        self.console.sendcontrol(char)

    def expect(self, pattern, timeout=-1):
        if pattern is pexpect.EOF:
            # The console's end, as the shell tells it.
            index, before, match, after = self.console.expect(SHELL_END, timeout=timeout)
            self._status = int(match.group(1))
            return index, before, None, pexpect.EOF
        return self.console.expect(pattern, timeout=timeout)

    def exit_status(self, timeout=30):
        return self._status
