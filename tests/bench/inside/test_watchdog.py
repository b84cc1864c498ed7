"""The watchdog on the KR-3350 family's I/O expander: lines 504-510 carry the
time-out code, 511 at 1 holds it stopped, each fall of 511 to 0 starts the
count of code x 4 seconds."""
import re
import time

import pytest

from conftest import GPIO, Trace, control, read, write

CONTROL = 511
STAMP = r"\d+\.\d{6}"


def gpio(line, attribute, data):
    assert write(f"{GPIO}/gpio{line}/{attribute}", data) == "ok", (line, attribute, data)


def set_up(code, start="fall"):
    """Exports the expander's lines and puts code on 504-510 as a program
    would, 511 last: "fall" holds 511 high first and then drives it low,
    "out" makes it an output that is low at once."""
    for line in range(504, 512):
        assert write(f"{GPIO}/export", str(line).encode()) == "ok"
    for bit in range(7):
        gpio(504 + bit, "direction", b"high" if code >> bit & 1 else b"low")
    if start == "fall":
        gpio(CONTROL, "direction", b"high")
        gpio(CONTROL, "value", b"0")
    else:
        gpio(CONTROL, "direction", b"out")


def events(trace):
    """The trace's lines without their time stamps, each checked for one."""
    out = []
    for line in trace.lines():
        stamp, _, rest = line.partition(" ")
        assert re.fullmatch(STAMP, stamp), line
        out.append(rest)
    return out


@pytest.mark.parametrize("start", ["fall", "out"])
def test_runs_stops_and_refreshes(board, start):
    trace = Trace("watchdog.log")
    set_up(2, start)
    m = re.fullmatch(r"running code 2 time-out 8s left (\d+\.\d)s", control("wdt"))
    assert m and float(m.group(1)) <= 8.0, m
    # A refresh as the product does it.
    gpio(CONTROL, "value", b"1")
    gpio(CONTROL, "value", b"0")
    gpio(CONTROL, "value", b"0")  # no edge: the count goes on
    gpio(CONTROL, "value", b"1")
    assert control("wdt") == "stopped"
    assert events(trace) == ["running code 2 time-out 8s", "stopped", "running code 2 time-out 8s", "stopped"]
    stamps = [float(line.split()[0]) for line in trace.lines()]
    assert stamps == sorted(stamps)


def test_the_code_is_latched_at_the_fall(board):
    trace = Trace("watchdog.log")
    set_up(2)
    gpio(504, "value", b"1")  # code 3 on the lines now
    assert control("wdt").startswith("running code 2 ")
    gpio(CONTROL, "value", b"1")
    gpio(CONTROL, "value", b"0")
    assert control("wdt").startswith("running code 3 time-out 12s ")
    assert events(trace)[-1] == "running code 3 time-out 12s"


def test_code_lines_left_as_inputs_read_their_pull_ups(board):
    # 504-510 never made outputs: the circuit sees 1 on each, code 127.
    for line in range(504, 512):
        write(f"{GPIO}/export", str(line).encode())
    assert [read(f"{GPIO}/gpio{line}/value") for line in (504, 510, CONTROL)] == [b"1\n"] * 3
    gpio(CONTROL, "direction", b"low")
    assert control("wdt").startswith("running code 127 time-out 508s ")


@pytest.mark.parametrize("how", [
    [("gpio511/direction", b"in")],
    [("unexport", b"511")],
    [("gpio511/direction", b"high")],
])
def test_stops_when_the_control_line_lets_go(board, how):
    trace = Trace("watchdog.log")
    set_up(2)
    for path, data in how:
        assert write(f"{GPIO}/{path}", data) == "ok"
    assert control("wdt") == "stopped"
    assert events(trace) == ["running code 2 time-out 8s", "stopped"]


@pytest.mark.parametrize("operation", ["boot", "model KR-3350"])
def test_power_up_stops_it(board, operation):
    trace = Trace("watchdog.log")
    set_up(2)
    control(operation)
    assert control("wdt") == "stopped"
    assert events(trace) == ["running code 2 time-out 8s", "stopped"]


def test_code_0_does_not_run(board):
    trace = Trace("watchdog.log")
    set_up(0)
    assert control("wdt") == "stopped"
    gpio(CONTROL, "value", b"1")
    assert events(trace) == []


@pytest.mark.model("KR-7x60")
def test_boards_without_the_expander(board):
    # 504-508 are the 7860's identity lines (code 25 = 1,0,0,1,1), no watchdog.
    for line in range(504, 512):
        write(f"{GPIO}/export", str(line).encode())
    assert [read(f"{GPIO}/gpio{line}/value") for line in range(504, 512)] == \
        [b"1\n", b"0\n", b"0\n", b"1\n", b"1\n", b"0\n", b"0\n", b"0\n"]
    gpio(CONTROL, "direction", b"low")
    assert control("wdt") == "none"


def test_expires_unattended_and_stays_so_until_511_goes_high(board):
    trace = Trace("watchdog.log")
    set_up(1)
    # Nothing touches the board meanwhile: the bench's own clock expires it.
    deadline = time.monotonic() + 60
    while len(trace.lines()) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert events(trace) == ["running code 1 time-out 4s", "expired code 1 after 4s"]
    # In whole microseconds, as the trace gives them.
    running, expired = (int(line.split()[0].replace(".", "")) for line in trace.lines())
    assert expired - running >= 4_000_000
    assert control("wdt") == "expired code 1"
    gpio(CONTROL, "value", b"0")
    gpio(504, "value", b"0")
    assert control("wdt") == "expired code 1"
    gpio(CONTROL, "value", b"1")
    assert control("wdt") == "stopped"
    assert events(trace)[2:] == ["stopped"]
