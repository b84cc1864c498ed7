"""The input devices: their names under /sys/class/input, and the event
devices, which take what a program writes as the kernel's evdev driver does.

These tests run under either record size (--input-event-size); the bench
tells the command which one in KARVO_BENCH_INPUT_EVENT_SIZE."""
import errno
import os
import re

import pytest

from conftest import Trace, control, refused, write

CLASS = "/sys/class/input"
DEV = "/dev/input"
SIZE = int(os.environ["KARVO_BENCH_INPUT_EVENT_SIZE"])


def devices():
    """{N: name} from /sys/class/input, checked against /dev/input."""
    found = {}
    for entry in os.listdir(CLASS):
        if entry.startswith("input"):
            with open(f"{CLASS}/{entry}/name") as f:
                found[int(entry[5:])] = f.read()
    events = sorted(int(e[5:]) for e in os.listdir(DEV))
    assert events == sorted(found), "an event device for each input device, no other"
    return found


@pytest.mark.parametrize("model, names", [
    ("KR-3350", {1: "snvs-pwrkey\n", 2: "pwm-beeper\n", 3: "gpio-keys\n"}),
    ("KR-3350-4G", {1: "snvs-pwrkey\n", 2: "pwm-beeper\n", 3: "gpio-keys\n"}),
    ("board-28", {1: "snvs-pwrkey\n", 2: "pwm-beeper\n", 3: "gpio-keys\n"}),
    ("KR-7x60", {1: "gpio-keys\n", 2: "snvs-pwrkey\n", 3: "pwm-beeper\n"}),
    ("KRE-7x60", {1: "gpio-keys\n", 2: "snvs-pwrkey\n", 3: "pwm-beeper\n"}),
    ("unknown", {1: "gpio-keys\n"}),
])
def test_devices_of_each_model(model, names):
    # From a board with other devices, so that leftovers would show.
    control("model KR-3350")
    control("input 5 leftover")
    control("model " + model)
    assert devices() == names


def test_devices_change_while_a_program_runs(board):
    control("input 4 extra keys")
    control("input 2 none")
    control("input 1 power button")
    assert devices() == {1: "power button\n", 3: "gpio-keys\n", 4: "extra keys\n"}
    assert write(f"{DEV}/event2", bytes(SIZE)) == "ENOENT"
    assert not os.path.exists(f"{CLASS}/input2")


def test_a_device_that_goes_while_open_refuses_writes(board):
    fd = os.open(f"{DEV}/event2", os.O_WRONLY)
    try:
        control("input 2 none")
        with pytest.raises(OSError) as e:
            os.write(fd, bytes(SIZE))
        assert e.value.errno == errno.ENODEV
    finally:
        os.close(fd)


@pytest.mark.parametrize("command", ["input 0 keys", "input 6 keys", "input x keys"])
def test_input_numbers_outside_1_to_5_are_refused(board, command):
    assert "numbered 1-5" in refused(command)


# The same tone request as each kind of program lays it out: sec 0x11223344,
# usec 0x55, EV_SND (18), SND_TONE (2), 2000 Hz; and a record with a negative
# value, which must come out signed.
RECORDS = {
    24: [("44332211000000005500000000000000" "1200" "0200" "d0070000", "type=18 code=2 value=2000"),
         ("00000000000000000000000000000000" "1200" "0100" "ffffffff", "type=18 code=1 value=-1")],
    16: [("4433221155000000" "1200" "0200" "d0070000", "type=18 code=2 value=2000"),
         ("0000000000000000" "1200" "0100" "ffffffff", "type=18 code=1 value=-1")],
}
STAMP = r"event2 (\d+\.\d{6}) "


def records_in(lines):
    """[(T, rest)] of trace lines, each checked for the event2 form."""
    out = []
    for line in lines:
        m = re.fullmatch(STAMP + r"(.*)", line)
        assert m, line
        out.append((float(m.group(1)), m.group(2)))
    return out


@pytest.mark.parametrize("records", [1, 2])
def test_whole_records_are_taken_and_traced(board, records):
    trace = Trace("input.log")
    data = bytes.fromhex("".join(h for h, _ in RECORDS[SIZE][:records]))
    fd = os.open(f"{DEV}/event2", os.O_WRONLY)
    try:
        assert os.write(fd, data) == records * SIZE
    finally:
        os.close(fd)
    got = records_in(trace.lines())
    assert [rest for _, rest in got] == [f"{what} bytes={h}" for h, what in RECORDS[SIZE][:records]]


# What write(2) returns for each count: whole records only; a partial one
# after them is left, less than one is refused.
WRITES = {
    24: [(24, 24), (48, 48), (53, 48), (16, "EINVAL"), (23, "EINVAL")],
    16: [(16, 16), (32, 32), (24, 16), (8, "EINVAL"), (15, "EINVAL")],
}


@pytest.mark.parametrize("count, result", WRITES[SIZE])
def test_write_sizes(board, count, result):
    trace = Trace("input.log")
    data = bytes(range(count))
    fd = os.open(f"{DEV}/event2", os.O_WRONLY)
    try:
        try:
            got = os.write(fd, data)
        except OSError as e:
            got = errno.errorcode[e.errno]
    finally:
        os.close(fd)
    assert got == result
    lines = records_in(trace.lines())
    if result == "EINVAL":
        assert [rest for _, rest in lines] == [f"refused count={count} bytes={data.hex()}"]
    else:
        taken = [data[i:i + SIZE].hex() for i in range(0, result, SIZE)]
        assert [rest.split(" bytes=")[1] for _, rest in lines] == taken


def test_each_write_is_stamped_in_order(board):
    trace = Trace("input.log")
    record = bytes.fromhex(RECORDS[SIZE][0][0])
    for _ in range(3):
        assert write(f"{DEV}/event2", record) == "ok"
    assert write(f"{DEV}/event3", record[:-1]) == "EINVAL"
    lines = trace.lines()
    assert [line.split()[0] for line in lines] == ["event2"] * 3 + ["event3"]
    assert "refused" in lines[3]
    stamps = [float(line.split()[1]) for line in lines]
    assert stamps == sorted(stamps)


def test_reads_find_nothing(board):
    with open(f"{DEV}/event1", "rb") as f:
        assert f.read() == b""
