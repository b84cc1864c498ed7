"""The modem tests of the KR-3350-4G, GPS (11) and 3G/4G (12), on the bench's
modem: its AT and NMEA ports, the kernel log of its ports and the dialer."""

import os
import signal
import stat
from pathlib import Path

import pytest

from conftest import Live, _tool
from console_text import (BANNERS, GPS_TEST as GPS, MOBILE_TEST as MOBILE, MODELS, PPP_ALREADY_UP, SINGLE_PROMPT, mark,
                          opening)
GSM_SEARCH = "dmesg"

FIVE = "sleep 5.000000000"
THREE = "sleep 3.000000000"
FORTY = "sleep 40.000000000"


def single(model, number, body):
    return opening(*MODELS[model]) + SINGLE_PROMPT + BANNERS[number] % number + body + "\n"


def calls(session):
    """The tool calls of the run, without the waits between them."""
    return [c for c in session.trace("tools.log") if not c.startswith("sleep ")]


def modem_events(session):
    """What the modem took and did, without how the run set its sky."""
    return [line for line in session.trace("serial.log")
            if line.startswith(("ttyUSB5 ", "modem ")) and not line.startswith("modem sky ")]


def dialers(session):
    """modem.log as (pid, what happened) pairs."""
    return [(int(line.split()[1]), line.split(" ", 2)[2]) for line in session.trace("modem.log")]


def running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is no dialer any more.
    return Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"


def stop_if_ours(pid, state):
    """Stops pid if it still runs in the bench of that state folder: a pid the
    kernel has handed to some other process since is left alone."""
    try:
        environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return
    if f"KARVO_BENCH_STATE={os.path.realpath(state)}".encode() in environ and running(pid):
        os.kill(pid, signal.SIGTERM)


@pytest.fixture
def leftover_dialers():
    """(pid, state folder) of dialers a run may leave behind; stopped by pid
    after the test, so that a console that fails to stop its dialer leaves
    nothing running."""
    pids = []
    yield pids
    for pid, state in pids:
        stop_if_ours(pid, state)


@pytest.mark.parametrize("model, options, result, engine", [
    ("KR-3350-4G", [], 0, "fix"),
    # Only GPRMC, GPGSA, GPGSV and GPVTG: satellites, but no position.
    ("KR-3350-4G", ["--gps", "no-fix"], -1, "no-fix"),
    # The switch-on command never reaches the modem: the engine stays off.
    ("KR-3350-4G", ["--serial", "ttyUSB5=dead"], -1, "off"),
    ("KR-3350-4G", ["--modem", "absent"], -1, None),
    ("KR-3350", [], -1, None),
    ("KR-3350", ["--modem", "present"], 0, "fix"),
    ("KR-7x60", [], -1, None),
], ids=["fix", "no-fix", "at-port-dead", "4G-without-modem", "KR-3350", "KR-3350-with-modem", "KR-7x60"])
def test_gps_passes_only_on_a_captured_gpgga(console, model, options, result, engine):
    session = console("2", "11", options=["--model", model, "--fast", *options])
    assert session.text == single(model, 11, GPS + mark(result))
    # The 5-second start-up, then the capture window, whatever comes of it.
    assert [w for w in session.trace("time.log") if float(w.split()[1]) >= 1] == [FIVE, THREE]
    assert not os.path.lexists("/tmp/gps.log")
    events = modem_events(session)
    if engine is None:
        assert events == []
        return
    assert events[0] == 'ttyUSB5 > modem "AT+QGPS=1 \\r" ' + ("dead" if engine == "off" else "ok")
    epochs = [e for e in events if " epoch " in e]
    if engine == "off":
        assert "modem gps on" not in events and epochs == []
    else:
        assert events[1] == "modem gps on"
        assert epochs and all(e.startswith(f"modem ttyUSB4 epoch {engine} ") for e in epochs)
    # The capture had the port open and was stopped: it holds it no longer.
    assert events.index("modem ttyUSB4 opened") < events.index("modem ttyUSB4 closed")


@pytest.mark.parametrize("fault, at_port", [
    # The modem takes "@T+QGPS=1 " and "AT+QGPS=1 X": no command of its.
    ("ttyUSB5=garble", "garble"),
    ("ttyUSB5=extra", "extra"),
    # Switched on, but no sentence reaches the capture.
    ("ttyUSB4=dead", "ok"),
])
def test_gps_fails_on_a_faulty_modem_port(console, fault, at_port):
    session = console("2", "11", options=["--model", "KR-3350-4G", "--fast", "--serial", fault])
    assert session.text == single("KR-3350-4G", 11, GPS + mark(-1))
    events = modem_events(session)
    assert events[0] == 'ttyUSB5 > modem "AT+QGPS=1 \\r" ' + at_port
    epochs = [e for e in events if " epoch " in e]
    if at_port == "ok":
        assert epochs and all(e.endswith(" dead") for e in epochs)
    else:
        assert "modem gps on" not in events and epochs == []


def test_gps_capture_spans_epochs_in_real_time(console):
    # Without --fast the engine reports once a second: a capture stopped as
    # soon as it started would see none, the 3-second window sees a few.
    session = console("2", "11", options=["--model", "KR-3350-4G"])
    assert session.text == single("KR-3350-4G", 11, GPS + mark(0))
    events = modem_events(session)
    window = events[events.index("modem ttyUSB4 opened"):events.index("modem ttyUSB4 closed")]
    assert window.count("modem ttyUSB4 epoch fix to reader") >= 2


@pytest.mark.parametrize("setting, window", [
    ("1.5", "sleep 1.500000000"),
    ("5", "sleep 5.000000000"),
    # Out of range or no number: the default window.
    ("9", THREE), ("0.1", THREE), ("abc", THREE), ("3s", THREE),
])
def test_gps_capture_window_is_a_setting(console, monkeypatch, setting, window):
    monkeypatch.setenv("KRIM8QC_GPS_CAPTURE_SECONDS", setting)
    session = console("2", "11", options=["--model", "KR-3350-4G", "--fast"])
    assert session.text == single("KR-3350-4G", 11, GPS + mark(0))
    assert [w for w in session.trace("time.log") if w.startswith("sleep ") and float(w.split()[1]) >= 1] == [FIVE, window]


def test_gps_capture_never_writes_through_a_planted_link(console, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("keep me\n")
    capture = Path("/tmp/gps.log")
    if capture.exists() or capture.is_symlink():
        pytest.skip("/tmp/gps.log is in use on this machine")
    capture.symlink_to(victim)
    try:
        session = console("2", "11", options=["--model", "KR-3350-4G", "--fast"])
    finally:
        if capture.is_symlink():
            capture.unlink()
    assert session.text == single("KR-3350-4G", 11, GPS + mark(0))
    assert victim.read_text() == "keep me\n"
    assert not os.path.lexists(capture)


@pytest.mark.parametrize("model, options", [
    ("KR-3350", []),
    ("KR-3350-4G", ["--modem", "absent"]),
    ("KR-7x60", []),
], ids=["KR-3350", "4G-without-modem", "KR-7x60"])
def test_3g_without_modem_ports_fails_before_dialing(console, model, options):
    session = console("2", "12", options=["--model", model, "--fast", *options])
    assert session.text == single(model, 12, MOBILE + mark(-1))
    # The first search, for ttyUSB3, fails: no dialer, no wait.
    assert session.trace("tools.log") == [GSM_SEARCH]
    assert session.trace("modem.log") == []


@pytest.mark.parametrize("options, result, story", [
    # The default dialer connects after 5 s, well inside the 40-second wait.
    ([], 0, ["dialing, ppp0 after 5 s", "ppp0 up inet 10.64.64.64", "stopped by SIGTERM, ppp0 down"]),
    # Too late, and never: the test fails, and the dialer is stopped all the same.
    (["--dial-delay", "100"], -1, ["dialing, ppp0 after 100 s", "stopped by SIGTERM, no link"]),
    # A second past the wait: under --fast too, the bench's clock keeps the
    # console's seconds, not the milliseconds it really slept.
    (["--dial-delay", "41"], -1, ["dialing, ppp0 after 41 s", "stopped by SIGTERM, no link"]),
    (["--dial-delay", "never"], -1, ["dialing, no carrier will come", "stopped by SIGTERM, no link"]),
], ids=["connects", "connects-too-late", "connects-a-second-too-late", "never-connects"])
def test_3g_dialer_is_stopped_whatever_the_link(console, leftover_dialers, options, result, story):
    session = console("2", "12", options=["--model", "KR-3350-4G", "--fast", *options])
    leftover_dialers.extend((pid, session.state) for pid, _ in dialers(session))
    assert session.text == single("KR-3350-4G", 12, MOBILE + mark(result))
    # ppp0 looked for before dialing (none), then its address after the wait.
    assert calls(session) == [GSM_SEARCH] * 4 + ["ifconfig ppp0", "wvdial", "ifconfig ppp0"]
    assert FORTY in session.trace("time.log")
    # One dialer, stopped by the console before it ended, and the link with it.
    pids = {pid for pid, _ in dialers(session)}
    assert len(pids) == 1
    assert [what for _, what in dialers(session)] == story
    # (Its pid is the bench's own process namespace's; the story it told
    # says the console's SIGTERM ended it, not the end of the bench.)
    assert not (session.state / "net" / "ppp0").exists()


@pytest.mark.parametrize("fault, story", [
    ("dead", "gave up: ATZ got no answer"),
    ("garble", "gave up: ATZ answered ERROR"),
    ("extra", "gave up: ATZ answered ERROR"),
])
def test_3g_fails_when_the_at_port_is_faulty(console, leftover_dialers, fault, story):
    session = console("2", "12", options=["--model", "KR-3350-4G", "--fast", "--serial", "ttyUSB5=" + fault])
    leftover_dialers.extend((pid, session.state) for pid, _ in dialers(session))
    assert session.text == single("KR-3350-4G", 12, MOBILE + mark(-1))
    # The dialer gave up by itself: no CONNECT, no link, nothing to stop.
    assert [what for _, what in dialers(session)] == ["dialing, ppp0 after 5 s", story]
    assert 'ttyUSB5 > modem "ATZ\\r" ' + fault in session.trace("serial.log")
    assert not (session.state / "net" / "ppp0").exists()


def test_3g_with_a_link_up_before_dialing_fails_without_dialing(console):
    # Some other dialer's link: it says nothing of this modem.
    session = console("2", "12", options=["--model", "KR-3350-4G", "--fast", "--ppp0", "up"])
    assert session.text == single("KR-3350-4G", 12, MOBILE + PPP_ALREADY_UP + mark(-1))
    assert calls(session) == [GSM_SEARCH] * 4 + ["ifconfig ppp0"]
    assert session.trace("modem.log") == []
    assert FORTY not in session.trace("time.log")


def test_3g_counts_a_link_only_while_its_dialer_runs(console):
    # A dialer that leaves a ppp0 behind and ends: nobody holds that link.
    dialer = ("mkdir -p /tmp/dialer && printf '#!/bin/sh\\necho \"inet 10.64.64.66\" > \"$KARVO_BENCH_STATE/net/ppp0\"\\n'"
              " > /tmp/dialer/wvdial && chmod +x /tmp/dialer/wvdial && PATH=/tmp/dialer:$PATH exec \"$0\"")
    session = console("2", "12", options=["--model", "KR-3350-4G", "--fast"], wrapper=["sh", "-c", dialer])
    assert (session.state / "net" / "ppp0").read_text() == "inet 10.64.64.66\n"
    assert session.text == single("KR-3350-4G", 12, MOBILE + mark(-1))


BYSTANDERS = """#!/bin/sh
# Programs of the controller that have nothing to do with the QC tests: one
# whose command line holds "cat", and another dialer. They hold no end of the
# console's terminal, ignore its hang-up when the session ends and wait in
# real time, without the fast mode's shortened sleeps: only a kill ends them.
set -e
mkfifo "$KARVO_BENCH_STATE/idle"
(trap '' HUP; exec cat "$KARVO_BENCH_STATE/idle" < /dev/null > /dev/null 2>&1) &
echo $! > "$KARVO_BENCH_STATE/bystanders"
cp /bin/sleep "$KARVO_BENCH_STATE/wvdial"
(trap '' HUP; LD_PRELOAD= exec "$KARVO_BENCH_STATE/wvdial" 600 < /dev/null > /dev/null 2>&1) &
echo $! >> "$KARVO_BENCH_STATE/bystanders"
status=0
%s || status=$?
# Asked here, inside the bench's process namespace, where their pids are
# theirs: once the bench ends, nothing of it is left to ask.
for pid in $(cat "$KARVO_BENCH_STATE/bystanders"); do
    if kill -0 "$pid" 2>/dev/null; then echo alive; else echo gone; fi
done > "$KARVO_BENCH_STATE/bystanders-after"
exit $status
"""


@pytest.mark.parametrize("number, body", [(11, GPS + mark(0)), (12, MOBILE + mark(0))], ids=["GPS", "3G-4G"])
def test_modem_tests_stop_only_what_they_started(tmp_path, leftover_dialers, number, body):
    wrapper = tmp_path / "with-bystanders"
    wrapper.write_text(BYSTANDERS % _tool("KRIM8QC"))
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    workdir = tmp_path / "run"
    workdir.mkdir()
    pid_file = workdir / "controller" / "bystanders"
    live = Live(_tool("KARVO_BENCH"), str(wrapper), workdir, ["--model", "KR-3350-4G", "--fast"])
    try:
        live.answer("2")
        live.answer(str(number))
        session = live.finish()
        leftover_dialers.extend((pid, session.state) for pid, _ in dialers(session))
        assert session.text == single("KR-3350-4G", number, body)
        assert (session.state / "bystanders-after").read_text().split() == ["alive", "alive"]
    finally:
        for pid in (int(p) for p in pid_file.read_text().split()) if pid_file.exists() else ():
            stop_if_ours(pid, live.state)
