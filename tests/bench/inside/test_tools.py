"""The fake system tools: led, the rotary-switch and serial-number tools,
beep, and the record of their calls."""
import os
import re
import struct
import subprocess

import pytest

from conftest import Trace, control

RSW = "/usr/sbin/Qbench/rsw"
DS2401_READ = "/usr/sbin/ds2401_read"


def run(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)


def refused(r, tool):
    """Exit 1 with one line on stderr that names the tool, nothing on stdout."""
    return r.returncode == 1 and r.stdout == "" and re.fullmatch(rf"{tool}: [^\n]+\n", r.stderr) is not None


def dallas_crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def test_dallas_crc8_of_a_known_rom():
    # The worked example of Maxim's 1-Wire CRC application note.
    assert dallas_crc8(bytes.fromhex("021CB801000000")) == 0xA2


@pytest.mark.parametrize("model, args, gpio, level", [
    ("KR-3350", ["-l0", "-o1"], 96, "0"),
    ("KR-3350", ["-l", "3", "-o", "0"], 116, "1"),
    ("KR-3350-4G", ["-l1", "-o1"], 106, "0"),
    ("KR-3350-4G", ["-o1", "-l2"], 107, "0"),
    # The bench started as a KR-3350: a tool that went by the model it was
    # started with would drive 96 here.
    ("KR-7x60", ["-l0", "-o1"], 106, "0"),
    ("KRE-7x60", ["-l2", "-o0"], 116, "1"),
    ("board-28", ["-l0", "-o1"], 96, "0"),
])
def test_led_drives_the_boards_line(model, args, gpio, level):
    control("model " + model)
    trace = Trace()
    r = run("led", *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    # Exported, made an output at the dark level, then set: lit is low.
    assert trace.lines() == [f'export "{gpio}" ok', f'gpio{gpio}/direction "high" ok',
                             f'gpio{gpio}/value "{level}" ok']
    assert control(f"line {gpio}") == f"exported out {level}"


def test_led_leaves_a_driven_line_as_it_is(board):
    assert run("led", "-l1", "-o1").returncode == 0
    trace = Trace()
    assert run("led", "-l1", "-o0").returncode == 0
    assert trace.lines() == ['gpio106/value "1" ok']
    assert control("line 106") == "exported out 1"


@pytest.mark.parametrize("model, args", [
    ("KR-7x60", ["-l3", "-o1"]),
    ("board-28", ["-l1", "-o1"]),
    ("unknown", ["-l0", "-o1"]),
    ("KR-3350", ["-l4", "-o1"]),
    ("KR-3350", ["-l0"]),
    ("KR-3350", ["-o1"]),
    ("KR-3350", []),
    ("KR-3350", ["-l0", "-o2"]),
    ("KR-3350", ["-lx", "-o1"]),
    ("KR-3350", ["-l-1", "-o1"]),
    ("KR-3350", ["-l0", "-o1", "extra"]),
    ("KR-3350", ["-l0", "-o1", "-q"]),
])
def test_led_refuses_what_the_board_lacks_and_bad_options(model, args):
    control("model " + model)
    trace = Trace()
    assert refused(run("led", *args), "led")
    assert trace.lines() == []


def switch_levels(position):
    """Sets lines 150-153 as the switch at position drives them: active low."""
    for bit in range(4):
        control(f"level {150 + bit} {0 if position >> bit & 1 else 1}")


@pytest.mark.parametrize("position", [0, 1, 5, 10, 12, 15])
def test_rsw_prints_the_position_the_lines_give(board, position):
    switch_levels(position)
    r = run(RSW)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{position}\n", "")


def test_rsw_exports_only_lines_not_exported_and_reads_live_levels(board):
    assert run("sh", "-c", "echo 151 > /sys/class/gpio/export").returncode == 0
    trace = Trace()
    assert run(RSW).stdout == "0\n"
    assert [line for line in trace.lines() if line.startswith("export")] == \
        ['export "150" ok', 'export "152" ok', 'export "153" ok']
    switch_levels(9)
    assert run(RSW).stdout == "9\n"


def test_rsw_fails_when_a_line_cannot_be_read(board):
    control("value-missing 152 1")
    r = run(RSW)
    assert refused(r, "rsw")
    assert "gpio152" in r.stderr


def rom_of(reply):
    assert reply != "absent"
    rom = bytes.fromhex(reply)
    assert len(rom) == 8 and reply == reply.upper()
    return rom


def test_each_kr3350_family_board_has_its_own_valid_chip():
    roms = set()
    for model in ["KR-3350", "KR-3350-4G", "board-28"]:
        control("model " + model)
        rom = rom_of(control("ds2401"))
        assert rom[0] == 0x01, "DS2401 family code"
        assert dallas_crc8(rom[:7]) == rom[7]
        roms.add(rom)
    assert len(roms) == 3
    for model in ["KR-7x60", "KRE-7x60", "unknown"]:
        control("model " + model)
        assert control("ds2401") == "absent"


@pytest.mark.parametrize("model, setting, output", [
    ("KR-7x60", None, "00 00 00 00 00 00 00 00\n"),
    ("KR-3350", "absent", "00 00 00 00 00 00 00 00\n"),
    ("KR-3350", "015a3c110b00007e", "01 5A 3C 11 0B 00 00 7E\n"),
    ("KR-7x60", "FF0102030405A9C3", "FF 01 02 03 04 05 A9 C3\n"),
])
def test_ds2401_read_prints_the_chip(model, setting, output):
    control("model " + model)
    if setting:
        control("ds2401 " + setting)
    r = run(DS2401_READ)
    assert (r.returncode, r.stdout, r.stderr) == (0, output, "")


def test_ds2401_read_prints_the_models_own_chip(board):
    rom = rom_of(control("ds2401"))
    assert run(DS2401_READ).stdout == " ".join(f"{b:02X}" for b in rom) + "\n"


@pytest.mark.parametrize("setting", ["0123", "0123456789ABCDEFF", "0123456789ABCDEG", "none"])
def test_ds2401_setting_refuses_what_is_no_rom(board, setting):
    before = control("ds2401")
    with pytest.raises(AssertionError, match="16 hexadecimal digits"):
        control("ds2401 " + setting)
    assert control("ds2401") == before


def test_model_query_names_the_board_now():
    for model in ["KRE-7x60", "board-28"]:
        control("model " + model)
        assert control("model") == model


def test_every_call_is_recorded_as_called(board):
    log = Trace("tools.log")
    run("led", "-l0", "-o1")
    run("led", "-l", "1", "-o", "0")
    run("led", "-l9", "-o1")
    run(RSW)
    run(DS2401_READ)
    run("sh", "-c", "led -l0 -o0")
    assert log.lines() == ["led -l0 -o1", "led -l 1 -o 0", "led -l9 -o1", RSW, DS2401_READ, "led -l0 -o0"]


def beeper():
    for n in range(1, 6):
        try:
            with open(f"/sys/class/input/input{n}/name") as f:
                words = f.read().split()
        except FileNotFoundError:
            continue
        if words and words[0] == "pwm-beeper":
            return n
    return None


@pytest.mark.skipif(not os.path.isdir("/sys/class/input"), reason="the bench has no input devices yet")
def test_beep_sounds_the_boards_beeper(board):
    n = beeper()
    assert n is not None, "a KR-3350 has a PWM beeper"
    size = int(os.environ.get("KARVO_BENCH_INPUT_EVENT_SIZE", "24"))
    layout = {24: "=QQHHi", 16: "=IIHHi"}[size]
    log = Trace("input.log")
    r = run("beep")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    lines = log.lines()
    assert len(lines) == 2, lines
    for line, value in zip(lines, [440, 0]):
        m = re.fullmatch(rf"event{n} \S+ type=18 code=2 value={value} bytes=([0-9a-fA-F]+)", line)
        assert m, line
        assert bytes.fromhex(m[1]) == struct.pack(layout, 0, 0, 18, 2, value)
