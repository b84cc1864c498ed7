"""The cellular modem of the KR-3350-4G: its AT and NMEA ports, the kernel
log of its ports, the dialer and ifconfig, and pkill/killall that stay in
the bench."""
import contextlib
import functools
import os
import select
import signal
import subprocess
import time

import pytest

from conftest import Trace, control, refused

STATE = os.environ.get("KARVO_BENCH_STATE", "")
PPP0 = os.path.join(STATE, "net", "ppp0")

pytestmark = pytest.mark.model("KR-3350-4G")


def run(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)


def read_for(fd, seconds):
    """Everything the port gives within that many seconds."""
    data = b""
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0 and select.select([fd], [], [], left)[0]:
        data += os.read(fd, 4096)
    return data


@pytest.fixture
def at_port(board):
    fd = os.open("/dev/ttyUSB5", os.O_RDWR | os.O_NOCTTY)
    yield functools.partial(command, fd)
    os.close(fd)


def command(fd, line):
    os.write(fd, line)
    return read_for(fd, 0.3)


@pytest.fixture
def nmea(board):
    fd = os.open("/dev/ttyUSB4", os.O_RDONLY | os.O_NOCTTY)
    yield fd
    os.close(fd)


def sentences(data):
    """The NMEA sentences in data, each checked for its frame and checksum."""
    found = []
    for line in data.decode("ascii").split("\r\n")[:-1]:
        assert line.startswith("$") and line[-3] == "*", line
        body = line[1:-3]
        checksum = 0
        for c in body.encode():
            checksum ^= c
        assert int(line[-2:], 16) == checksum, line
        found.append(body.split(",")[0])
    return found


def test_at_port_answers_and_switches_the_gps(at_port):
    assert at_port(b"AT\r") == b"AT\r\r\nOK\r\n"
    assert control("modem") == "present gps off fix no-reader"
    # As the GPS test's shell line sends it: a trailing space, CR, LF, LF.
    assert at_port(b"AT+QGPS=1 \r\n\n") == b"AT+QGPS=1 \r\r\nOK\r\n"
    assert control("modem") == "present gps on fix no-reader"
    assert at_port(b"AT+QGPS=1\r") == b"AT+QGPS=1\r\r\n+CME ERROR: 504\r\n"
    assert at_port(b"AT+QGPSEND\r") == b"AT+QGPSEND\r\r\nOK\r\n"
    assert control("modem") == "present gps off fix no-reader"
    assert at_port(b"ATD*99#\r") == b"ATD*99#\r\r\nERROR\r\n"


@pytest.mark.parametrize("sky, kinds", [
    ("fix", ["GPGGA", "GPRMC", "GPGSA", "GPGSV", "GPGSV", "GPVTG"]),
    ("no-fix", ["GPRMC", "GPGSA", "GPGSV", "GPVTG"]),
])
def test_nmea_port_gives_an_epoch_a_second_once_switched_on(at_port, nmea, sky, kinds):
    control("gps " + sky)
    try:
        # Nothing while the engine is off.
        assert read_for(nmea, 1.5) == b""
        at_port(b"AT+QGPS=1\r")
        data = read_for(nmea, 2.5)
        found = sentences(data)
        # Two or three whole epochs in 2.5 s.
        assert found[:len(kinds)] == kinds
        assert len(found) in (2 * len(kinds), 3 * len(kinds))
    finally:
        control("gps fix")


def test_an_epoch_nobody_reads_is_lost(at_port):
    at_port(b"AT+QGPS=1\r")
    time.sleep(2.2)
    fd = os.open("/dev/ttyUSB4", os.O_RDONLY | os.O_NOCTTY)
    try:
        # No stale epoch waits in the port; the next comes on the engine's second.
        assert read_for(fd, 0.05) == b""
        assert sentences(read_for(fd, 1.1))[:1] == ["GPGGA"]
    finally:
        os.close(fd)


def test_gps_option_is_checked():
    assert refused("gps maybe") == "gps wants fix or no-fix, not maybe"


@pytest.mark.parametrize("model, ports", [
    ("KR-3350-4G", ["ttyUSB3", "ttyUSB4", "ttyUSB5", "ttyUSB6"]),
    ("KR-3350", []),
])
def test_dmesg_shows_the_modem_ports_of_the_board(model, ports):
    control("model " + model)
    r = run("dmesg")
    assert r.returncode == 0
    attached = [line.split()[-1] for line in r.stdout.splitlines() if "GSM modem (1-port) converter now attached" in line]
    assert attached == ports
    assert sorted(p for p in os.listdir("/dev") if p in ("ttyUSB3", "ttyUSB4", "ttyUSB5", "ttyUSB6")) == ports
    assert control("modem") == ("present gps off fix no-reader" if ports else "absent")
    # The COM ports' converters are there on either board.
    assert "FTDI USB Serial Device converter now attached to ttyUSB0" in r.stdout


def test_ifconfig_shows_the_interface_state_or_its_absence(board):
    r = run("ifconfig", "ppp0")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "ppp0: error fetching interface information: Device not found\n")
    with open(PPP0, "w") as f:
        f.write("inet 10.64.64.64\n")
    try:
        r = run("ifconfig", "ppp0")
        assert r.returncode == 0
        assert "        inet 10.64.64.64  " in r.stdout
    finally:
        os.unlink(PPP0)


def dialer_story(trace, pid):
    return [line.split(" ", 2)[2] for line in trace.lines() if line.split()[1] == str(pid)]


def wait_until(predicate, seconds=10):
    end = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < end, "gave up waiting"
        time.sleep(0.02)


@contextlib.contextmanager
def dialing(delay):
    """A wvdial of the test's with that dial delay, ended and the delay put
    back however the test ends."""
    control("dial-delay " + delay)
    dialer = subprocess.Popen(["wvdial"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        yield dialer
    finally:
        if dialer.poll() is None:
            dialer.kill()
            dialer.wait()
        control("dial-delay 5")


@pytest.mark.parametrize("delay, stop", [("0.2", signal.SIGTERM), ("0.2", signal.SIGHUP), ("never", signal.SIGINT)])
def test_wvdial_brings_ppp0_up_after_its_delay_and_down_when_stopped(board, delay, stop):
    trace = Trace("modem.log")
    with dialing(delay) as dialer:
        if delay == "never":
            wait_until(lambda: dialer_story(trace, dialer.pid))
            time.sleep(0.5)
            assert not os.path.exists(PPP0)
        else:
            wait_until(lambda: os.path.exists(PPP0))
            assert run("ifconfig", "ppp0").stdout.count("inet 10.64.64.64") == 1
        dialer.send_signal(stop)
        assert dialer.wait(timeout=10) == 0
    name = signal.Signals(stop).name
    if delay == "never":
        assert dialer_story(trace, dialer.pid) == ["dialing, no carrier will come", f"stopped by {name}, no link"]
    else:
        assert dialer_story(trace, dialer.pid) == [f"dialing, ppp0 after {delay} s", "ppp0 up inet 10.64.64.64",
                                                   f"stopped by {name}, ppp0 down"]
    assert not os.path.exists(PPP0)
    assert "Caught signal %d" % stop in dialer.stderr.read()


@pytest.mark.model("KR-3350")
def test_wvdial_without_modem_gives_up_at_once(board):
    trace = Trace("modem.log")
    r = run("wvdial")
    assert r.returncode == 1
    assert "Cannot open /dev/ttyUSB5" in r.stderr
    assert [line.split(" ", 2)[2] for line in trace.lines()] == ["no modem"]


@pytest.mark.parametrize("fault, answer", [
    ("ok", b"AT\r\r\nOK\r\n"),
    ("dead", b""),
    # The modem takes "@T" and "ATX": no command of its.
    ("garble", b"@T\r\r\nERROR\r\n"),
    ("extra", b"ATX\r\r\nERROR\r\n"),
])
def test_serial_faults_strike_what_the_at_port_takes(at_port, fault, answer):
    control(f"serial ttyUSB5 {fault}")
    assert at_port(b"AT\r") == answer
    at_port(b"AT+QGPS=1\r")
    assert control("modem") == "present gps %s fix no-reader" % ("on" if fault == "ok" else "off")


def test_a_slow_at_port_takes_its_time(at_port):
    control("serial ttyUSB5 slow:100")
    start = time.monotonic()
    # Sent once: a loaded machine may see nothing in the first read yet.
    answer = at_port(b"AT\r")
    while not answer.endswith(b"OK\r\n") and time.monotonic() - start < 10:
        answer += at_port(b"")
    # Lower bound only: three bytes, each 100 ms after the one before.
    assert answer == b"AT\r\r\nOK\r\n" and time.monotonic() - start >= 0.3


@pytest.mark.parametrize("fault, check", [
    ("dead", lambda data: data == b""),
    # Only the very first byte follows no CR: after that the LF of each CR LF.
    ("garble", lambda data: data.startswith(b"%GPGGA,") and b"\n" not in data and b"\r\x0b$GPRMC," in data),
    ("extra", lambda data: data.count(b"\r\n") >= 6 and all(line.endswith(b"X") for line in data.split(b"\r\n")[:-1])),
])
def test_serial_faults_strike_what_the_nmea_port_gives(at_port, nmea, fault, check):
    at_port(b"AT+QGPS=1\r")
    control(f"serial ttyUSB4 {fault}")
    data = read_for(nmea, 1.5)
    assert check(data), data


def at_commands(trace):
    """What reached the AT port, as the fixture traced it."""
    return [line for line in trace.lines() if line.startswith("ttyUSB5 > modem ")]


def test_wvdial_dials_through_the_at_port(board):
    trace, serial = Trace("modem.log"), Trace("serial.log")
    with dialing("0.2") as dialer:
        wait_until(lambda: os.path.exists(PPP0))
        dialer.send_signal(signal.SIGTERM)
        assert dialer.wait(timeout=10) == 0
    assert at_commands(serial) == ['ttyUSB5 > modem "ATZ\\r" ok', 'ttyUSB5 > modem "AT+CGDCONT=1,\\"IP\\",\\"internet\\"\\r" ok',
                                   'ttyUSB5 > modem "ATDT*99#\\r" ok']
    assert "CONNECT 150000000" in dialer.stderr.read()
    assert dialer_story(trace, dialer.pid)[-1] == "stopped by SIGTERM, ppp0 down"


@pytest.mark.parametrize("fault, config, story", [
    ("dead", None, "gave up: ATZ got no answer"),
    ("garble", None, "gave up: ATZ answered ERROR"),
    ("extra", None, "gave up: ATZ answered ERROR"),
    # A configuration without the APN: the modem has nothing to dial.
    ("ok", "[Dialer Defaults]\nInit1 = ATZ\nPhone = *99#\n", "gave up: ATDT*99# answered ERROR"),
    # Its own init strings and modem, as configured.
    ("ok", "[Dialer Defaults]\nInit1 = AT+QGPS=1\nInit2 = AT+QGPS=1\n", "gave up: AT+QGPS=1 answered +CME ERROR: 504"),
    ("ok", "[Dialer Defaults]\nModem = /dev/ttyUSB6\n", "gave up: ATZ got no answer"),
], ids=["dead", "garble", "extra", "no-apn", "init-strings", "other-port"])
def test_wvdial_without_the_modem_s_answers_never_links(board, fault, config, story):
    control("dial-delay 0")
    control(f"serial ttyUSB5 {fault}")
    if config is not None:
        with open("/etc/wvdial.conf", "w") as f:
            f.write(config)
    trace = Trace("modem.log")
    try:
        r = run("wvdial")
        linked = os.path.exists(PPP0)
    finally:
        control("dial-delay 5")
        if config is not None:
            os.unlink("/etc/wvdial.conf")
        # A dialer that linked and had to be killed leaves its ppp0 behind.
        if os.path.exists(PPP0):
            os.unlink(PPP0)
    assert r.returncode == 1
    assert [line.split(" ", 2)[2] for line in trace.lines()] == ["dialing, ppp0 after 0 s", story]
    assert not linked


@pytest.mark.parametrize("owner", ["wvdial", "before"], ids=["another-wvdial", "a-link-from-before"])
@pytest.mark.parametrize("delay, story", [
    ("never", ["dialing, no carrier will come", "stopped by SIGTERM, no link"]),
    # Its carrier comes, but ppp0 is taken: it must leave that link alone.
    ("0", ["dialing, ppp0 after 0 s", "ppp0 is another dialer's link, none of its own", "stopped by SIGTERM, no link"]),
])
def test_a_dialer_takes_down_only_its_own_link(board, owner, delay, story):
    trace = Trace("modem.log")
    first = None
    try:
        if owner == "wvdial":
            control("dial-delay 0.1")
            first = subprocess.Popen(["wvdial"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: os.path.exists(PPP0))
        else:
            with open(PPP0, "w") as f:
                f.write("inet 10.64.64.65\n")
        link = open(PPP0).read()
        control("dial-delay " + delay)
        second = subprocess.Popen(["wvdial"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: len(dialer_story(trace, second.pid)) == len(story) - 1)
        second.send_signal(signal.SIGTERM)
        assert second.wait(timeout=10) == 0
        assert dialer_story(trace, second.pid) == story
        assert open(PPP0).read() == link
        if first:
            first.send_signal(signal.SIGTERM)
            assert first.wait(timeout=10) == 0
            assert dialer_story(trace, first.pid)[-1] == "stopped by SIGTERM, ppp0 down"
            assert not os.path.exists(PPP0)
    finally:
        control("dial-delay 5")
        if first and first.poll() is None:
            first.kill()
            first.wait()
        if owner == "before" and os.path.exists(PPP0):
            os.unlink(PPP0)


@pytest.mark.parametrize("value", ["-1", "abc", "3601", ".5", "1e3", "5s"])
def test_dial_delay_is_checked(value):
    assert refused("dial-delay " + value) == f"dial-delay wants seconds (0-3600) or never, not {value}"


def test_pkill_and_killall_reach_only_processes_of_this_bench():
    # A process without the bench's mark in its environment stands for one
    # of the host's, which the bench's tools must never reach.
    env = {k: v for k, v in os.environ.items() if k != "KARVO_BENCH_STATE"}
    outside = [subprocess.Popen(["sleep", "30"], env=env) for _ in range(2)]
    inside = [subprocess.Popen(["sleep", "30"]) for _ in range(2)]
    try:
        assert run("pkill", "-f", "^sleep 30$").returncode == 0
        assert inside[0].wait(timeout=10) == -signal.SIGTERM
        assert run("killall", "sleep").returncode == 1  # the bench's second sleep went with pkill too
        assert inside[1].wait(timeout=10) == -signal.SIGTERM
        assert [p.poll() for p in outside] == [None, None]
        r = run("killall", "sleep")
        assert (r.returncode, r.stderr) == (1, "sleep: no process found\n")
        assert run("pkill", "-f", "sleep").returncode == 1
        assert [p.poll() for p in outside] == [None, None]
    finally:
        for p in outside + inside:
            if p.poll() is None:
                p.kill()
                p.wait()
