"""Runs the QC console of one controller through labgrid: what the operator
sees and types on its console, and, on the bench only, what the operator's
hands do (through `karvo-bench ctl`)."""

import datetime
import json
import os
import re
import shlex
import sys
import tempfile
from pathlib import Path

import pexpect
import pytest

from labgrid.protocol import ConsoleProtocol

# Neither this folder nor the end-to-end tests' gets byte code.
sys.dont_write_bytecode = True

# The console's expected texts are the end-to-end tests' own.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

from console_text import MODELS  # noqa: E402

PROMPT_END = b"then type 'Enter' : "

# Every expect has one: long enough for the slowest single test a healthy
# controller runs without --fast (the EEPROM's 65 s write and 7 s read, the
# 3G/4G test's 40 s), short enough that a hung console ends the test.
TIMEOUT_SECONDS = 150

CONSOLE_NAME = "krim8qc"


def pytest_addoption(parser):
    group = parser.getgroup("karvo", "Karvo acceptance")
    group.addoption("--lasting-changes", action="store_true", default=False,
                    help="on a real controller, also run the steps that change it for good "
                         "(the interfaces rewrite, the Factory MAC; always run on the bench)")
    group.addoption("--mac-card", metavar="FIRST_MAC", default=None,
                    help="on a real controller: the card in its slot was seeded with a counter "
                         "whose first address is FIRST_MAC (e.g. 02:A7:3D:C0:00:10); with "
                         "--lasting-changes the Factory MAC step runs on it")
    group.addoption("--operator", action="store_true", default=False,
                    help="on a real controller, run the tests that need the operator's hands "
                         "(Rotary Switch, LED, Buzzer); the operator does what the console asks")
    group.addoption("--record-dir", metavar="DIR",
                    default=os.environ.get("KARVO_RECORD_DIR") or os.path.join(tempfile.gettempdir(), "karvo-records"),
                    help="where each run writes its record (JSON) and, unless --junitxml is "
                         "given, pytest's JUnit XML (default: $KARVO_RECORD_DIR, else /tmp/karvo-records)")
    group.addoption("--bench-options", metavar="OPTIONS", default="",
                    help="more scenario options for every bench run, after the environment's "
                         "(e.g. --bench-options='--eeprom stuck'); a fault the suite must see")
    group.addoption("--model", dest="karvo_model", default=None,
                    help="the model a real controller must be (default: the environment's "
                         "'model' option); the bench's is its driver's")


def _now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def _stem(config):
    start = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    env = Path(config.option.lg_env or os.environ.get("LG_ENV") or "no-env").stem
    return f"{env}-{start}-{os.getpid()}"


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    record_dir = Path(config.getoption("--record-dir"))
    record_dir.mkdir(parents=True, exist_ok=True)
    config._karvo_stem = record_dir / _stem(config)
    # One JUnit report per run, beside its record, so that two controllers
    # tested at once never write the same file.
    if not config.option.xmlpath:
        config.option.xmlpath = str(config._karvo_stem) + ".xml"
    config._karvo_record = {
        "model": None, "serial_number": None, "mac_pair": None, "marks": {},
        "console_version": None, "start": _now(), "end": None,
        "environment": config.option.lg_env or os.environ.get("LG_ENV"),
    }


def pytest_sessionfinish(session):
    config = session.config
    record = getattr(config, "_karvo_record", None)
    if record is None:
        return
    record["end"] = _now()
    record["exit_status"] = int(session.exitstatus)
    path = Path(str(config._karvo_stem) + ".json")
    path.write_text(json.dumps(record, indent=2) + "\n")


def pytest_terminal_summary(terminalreporter, config):
    if hasattr(config, "_karvo_stem"):
        terminalreporter.write_line(f"karvo record: {config._karvo_stem}.json")


@pytest.fixture(scope="session")
def record(request):
    """The controller's record: what the console showed, filled in by the
    tests as they go and written when the run ends."""
    return request.config._karvo_record


@pytest.fixture(scope="session")
def console_driver(target):
    return target.get_driver(ConsoleProtocol, name=CONSOLE_NAME, activate=False)


@pytest.fixture(scope="session")
def bench(request, console_driver, record):
    """The bench's driver when the target is a bench, else None."""
    if not hasattr(console_driver, "ctl"):
        return None
    console_driver.options = [*console_driver.options,
                              *shlex.split(request.config.getoption("--bench-options"))]
    record["bench_options"] = console_driver.options
    return console_driver


@pytest.fixture(scope="session")
def model(request, env, bench):
    """(identity code, model name) the controller must show."""
    name = bench.model if bench is not None else (
        request.config.getoption("karvo_model") or env.config.get_option("model"))
    if name not in MODELS:
        pytest.fail(f"no model known for this target: {name!r} (give --model or the "
                    f"environment's 'model' option: {', '.join(MODELS)})")
    return MODELS[name]


@pytest.fixture
def on_bench(bench):
    if bench is None:
        pytest.skip("driven through the bench's second terminal (karvo-bench ctl): bench only")
    return bench


@pytest.fixture
def hands(request, bench):
    """What the operator's hands do: on the bench, karvo-bench ctl; on a real
    controller, the operator, who must have been asked for (--operator)."""
    if bench is None and not request.config.getoption("--operator"):
        pytest.skip("needs the operator's hands at the controller: run with --operator")
    return bench


@pytest.fixture
def lasting(request, bench):
    """For the steps that change the controller for good: they always run on
    the bench and on a real controller only when the tester asked."""
    if bench is None and not request.config.getoption("--lasting-changes"):
        pytest.skip("changes the controller for good: run with --lasting-changes")


class Run:
    """One run of the console: what it printed so far and what was typed."""

    def __init__(self, target, driver):
        self.target = target
        self.driver = driver
        self.transcript = b""
        self.status = None
        target.activate(driver)

    def _fail(self, what, e):
        self.close()
        raise AssertionError(f"console did not show {what!r} ({type(e).__name__}); "
                             f"transcript so far: {self.transcript!r}") from None

    def expect(self, text, timeout=TIMEOUT_SECONDS):
        if isinstance(text, str):
            text = text.encode("latin-1")
        try:
            _, before, _, after = self.driver.expect(re.compile(re.escape(text)), timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            self._fail(text, e)
        self.transcript += before + after

    def type(self, text):
        """What the operator types, then Enter."""
        self.driver.write(text.encode() + b"\n")

    def answer(self, text):
        self.expect(PROMPT_END)
        self.type(text)

    def finish(self, timeout=TIMEOUT_SECONDS):
        """Reads to the console's end; the whole transcript as text."""
        try:
            _, before, _, _ = self.driver.expect(pexpect.EOF, timeout=timeout)
        except pexpect.TIMEOUT as e:
            self._fail("its end", e)
        self.transcript += before
        self.status = self.driver.exit_status()
        self.close()
        return self.text

    @property
    def text(self):
        # latin-1 keeps every byte as one character: comparing text is
        # comparing the bytes.
        return self.transcript.decode("latin-1")

    def close(self):
        self.target.deactivate(self.driver)


@pytest.fixture
def console(target, console_driver, bench):
    """console() starts a fresh run of krim8qc and returns it; a run the
    test left half-way is ended with the test."""
    runs = []

    def start():
        runs.append(Run(target, console_driver))
        return runs[-1]

    yield start
    for run in runs:
        run.close()
