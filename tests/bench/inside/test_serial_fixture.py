"""The factory's serial fixture: plugs, the RS-485 pair, and broken wiring."""
import contextlib
import os
import select
import termios
import time
import tty

import pytest

from conftest import control, refused


def port(device, speed=None, two_stop_bits=False):
    """Opens a device as a raw line; speed (a termios B-code) and stop bits
    as given, else as the device has them (9600 8N1 when nobody set it)."""
    fd = os.open(f"/dev/{device}", os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    if speed is not None:
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = speed
        attrs[2] = attrs[2] | termios.CSTOPB if two_stop_bits else attrs[2] & ~termios.CSTOPB
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def receive(fd, count, wait=5.0):
    """Reads until count bytes came or the line stays silent for wait s."""
    data = b""
    while len(data) < count and select.select([fd], [], [], wait)[0]:
        data += os.read(fd, count - len(data))
    return data


@contextlib.contextmanager
def pacing(state):
    """The fixture paced or not for the block; paced again after it."""
    control("serial-pace " + state)
    try:
        yield
    finally:
        control("serial-pace on")


def serial_log():
    with open(os.path.join(os.environ["KARVO_BENCH_STATE"], "trace", "serial.log")) as f:
        return f.read().splitlines()


@pytest.mark.parametrize("model, devices", [
    ("KR-3350", ["ttyUSB0", "ttyUSB2", "ttymxc1", "ttymxc2", "ttymxc3"]),
    # and the modem's four USB ports
    ("KR-3350-4G", ["ttyUSB0", "ttyUSB2", "ttyUSB3", "ttyUSB4", "ttyUSB5", "ttyUSB6", "ttymxc1", "ttymxc2", "ttymxc3"]),
    ("KR-7x60", ["ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttymxc1"]),
    ("KRE-7x60", ["ttyS1", "ttymxc1"]),
    ("unknown", ["ttyO0"]),
])
def test_each_model_has_its_own_serial_devices(model, devices):
    control("model " + model)
    present = sorted(n for n in os.listdir("/dev") if n.startswith("tty") and n != "tty")
    assert present == devices
    for d in devices:
        assert os.isatty(os.open(f"/dev/{d}", os.O_RDWR | os.O_NOCTTY))


@pytest.mark.parametrize("pace", ["on", "off"])
def test_plugs_and_the_rs485_pair(board, pace):
    with pacing(pace):
        io, rs232, a, b, spare = (port(d) for d in ["ttymxc2", "ttyUSB0", "ttyUSB2", "ttymxc1", "ttymxc3"])
        os.write(io, b"ttymxc2_test1000\r")
        assert receive(io, 17) == b"ttymxc2_test1000\r"
        os.write(rs232, b"ttyO4_test1\r")
        assert receive(rs232, 12) == b"ttyO4_test1\r"
        os.write(a, b"ttyO2_test7\r")
        assert receive(b, 12) == b"ttyO2_test7\r"
        assert receive(a, 1, wait=0.2) == b"", "a wired pair does not echo"
        os.write(b, b"ttyO5_test7\r")
        assert receive(a, 12) == b"ttyO5_test7\r"
        os.write(spare, b"lost\r")
        assert receive(spare, 1, wait=0.2) == b""


@pytest.mark.parametrize("fault, sent, received", [
    ("dead", b"abc\r", b""),
    ("extra", b"abc\rde\r", b"abcX\rdeX\r"),
    ("garble", b"abc\rde\r", b"`bc\ree\r"),
    ("slow:20", b"abc\r", b"abc\r"),
    ("ok", b"abc\r", b"abc\r"),
])
def test_faults_of_what_a_device_sends(board, fault, sent, received):
    control(f"serial ttyUSB2 {fault}")
    a, b = port("ttyUSB2"), port("ttymxc1")
    os.write(a, sent)
    assert receive(b, len(received) or 1, wait=0.5 if not received else 5) == received
    # The other direction of the pair keeps working.
    os.write(b, b"back\r")
    assert receive(a, 5) == b"back\r"


# Lower bounds only: a loaded machine may always take longer.
@pytest.mark.parametrize("sender, receiver, sender_speed, receiver_speed, two_stop_bits, bits, count", [
    # The loopback plug at 9600 8N1: 10 bits a character.
    ("ttymxc2", "ttymxc2", termios.B9600, termios.B9600, False, 10, 96),
    # The pair's wire runs at what the receiver set, not the sender.
    ("ttyUSB2", "ttymxc1", termios.B115200, termios.B1200, False, 10, 24),
    ("ttymxc1", "ttyUSB2", termios.B115200, termios.B2400, True, 11, 48),
], ids=["loopback-9600-8N1", "pair-receiver-1200-8N1", "pair-receiver-2400-8N2"])
def test_a_paced_line_takes_its_wire_time(board, sender, receiver, sender_speed, receiver_speed, two_stop_bits,
                                          bits, count):
    baud = {termios.B1200: 1200, termios.B2400: 2400, termios.B9600: 9600}[receiver_speed]
    rx = port(receiver, receiver_speed, two_stop_bits)
    tx = rx if sender == receiver else port(sender, sender_speed)
    data = bytes(range(65, 65 + count - 1)) + b"\r"
    start = time.monotonic()
    os.write(tx, data)
    assert receive(rx, count) == data
    took = time.monotonic() - start
    assert took >= count * bits / baud, f"{count} bytes at {baud} bit/s, {bits} bits each, came in {took:.4f} s"


def test_unpaced_runs_are_traced(board):
    before = len(serial_log())
    with pacing("off"):
        io = port("ttymxc2", termios.B1200)
        os.write(io, b"fast\r")
        assert receive(io, 5) == b"fast\r"
    assert serial_log()[before:] == ["pace off", 'ttymxc2 > ttymxc2 "fast\\r" ok', "pace on"]


def test_fixture_events_are_traced(board):
    before = len(serial_log())
    control("serial ttymxc2 dead")
    io = port("ttymxc2")
    os.write(io, b"one\r")
    receive(io, 1, wait=0.2)
    control("serial ttymxc2 ok")
    os.write(io, b"two\r")
    assert receive(io, 4) == b"two\r"
    assert serial_log()[before:] == [
        "fault ttymxc2 dead",
        'ttymxc2 > ttymxc2 "one\\r" dead',
        "fault ttymxc2 ok",
        'ttymxc2 > ttymxc2 "two\\r" ok',
    ]


def test_unknown_device_or_fault_is_refused(board):
    with pytest.raises(AssertionError, match="no serial device ttyS9"):
        control("serial ttyS9 dead")
    with pytest.raises(AssertionError, match="no such fault"):
        control("serial ttymxc2 melted")
    assert refused("serial-pace fast") == "serial-pace wants on or off, not fast"


def test_host_devices_stay_out_of_sight():
    for name in ["null", "zero", "urandom", "tty", "ptmx", "pts", "shm", "fd"]:
        assert os.path.exists(f"/dev/{name}"), name
    assert not [n for n in os.listdir("/dev") if n.startswith(("vd", "sd", "loop", "kvm", "fuse"))]
