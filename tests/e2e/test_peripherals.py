"""The peripheral tests on the bench: the rotary switch turned by the
operator, the battery signal, the serial number, the LEDs and the buzzer."""
import re

import pytest

from console_text import (BANNERS, BUZZER_TEST, FULL_TURN, MODELS, SINGLE_PROMPT, battery_test,
                          led_test, opening, rsw_test, sn_test)

RSW_TOOL = "/usr/sbin/Qbench/rsw"
CHIP_TOOL = "/usr/sbin/ds2401_read"


def start_single(live_console, model, number, *options):
    live = live_console(options=["--model", model, *options])
    live.answer("2")
    live.answer(str(number))
    return live


def prefix(model, number):
    return opening(*MODELS[model]) + SINGLE_PROMPT + BANNERS[number] % number


def single(console, model, number, *options):
    session = console("2", str(number), options=["--model", model, *options])
    assert session.status == 0
    return session


def readings(live):
    return live.trace("tools.log").count(RSW_TOOL)


# ---- Rotary Switch ------------------------------------------------------

@pytest.mark.parametrize("model", ["KR-3350", "KRE-7x60"])
def test_rotary_switch_turned_through_every_position_and_back(live_console, model):
    live = start_single(live_console, model, 2)
    live.turn(FULL_TURN)
    session = live.finish()
    assert session.text == prefix(model, 2) + rsw_test(FULL_TURN, 0) + "\n"


def test_rotary_switch_started_on_5_fails_after_eleven_readings(console):
    session = single(console, "KR-3350", 2, "--rsw", "5")
    assert session.text == prefix("KR-3350", 2) + rsw_test([], -1) + "\n"
    assert session.trace("tools.log") == [RSW_TOOL] * 11


@pytest.mark.parametrize("position", range(10, 16))
def test_rotary_positions_beyond_9_are_misses(live_console, position):
    live = start_single(live_console, "KR-3350", 2)
    live.turn([0])
    live.ctl(f"rsw {position}")
    session = live.finish()
    assert session.text == prefix("KR-3350", 2) + rsw_test([0], -1) + "\n"


def test_rotary_switch_left_on_9_keeps_the_test_waiting(live_console):
    live = start_single(live_console, "KR-3350", 2)
    live.turn(FULL_TURN[:10])
    before = readings(live)
    assert live.quiet_for(1.5), "the test must wait for the turn back to 0"
    assert readings(live) > before, "and keep reading the switch meanwhile"
    live.ctl("rsw 0")
    session = live.finish()
    assert session.text == prefix("KR-3350", 2) + rsw_test(FULL_TURN, 0) + "\n"


# ---- Battery ------------------------------------------------------------

@pytest.mark.parametrize("model, level, status", [
    ("KR-3350", "0", 0),
    ("KR-3350", "1", -1),
    ("KR-7x60", "1", -1),   # the same line on every board
])
def test_battery_signal(console, model, level, status):
    session = single(console, model, 5, "--level", f"7={level}")
    assert session.text == prefix(model, 5) + battery_test(status) + "\n"


@pytest.mark.parametrize("fault", [
    ["--no-value-file", "7"],
    ["--value-text", "7=garbage"],
    ["--value-text", "7="],
    ["--value-text", "7=2"],
], ids=["missing", "garbage", "empty", "two"])
def test_battery_line_that_gives_no_level_fails(console, fault):
    session = single(console, "KR-3350", 5, *fault)
    assert session.text == prefix("KR-3350", 5) + battery_test(-1) + "\n"


# ---- Serial Number --------------------------------------------------------

NO_NUMBER = "00 00 00 00 00 00 00 00\n"


def chip_line(session):
    """The cache line of the chip the bench gave this board."""
    return (session.state / "fs" / "etc" / "ds2401.conf").read_text()


@pytest.mark.parametrize("model, options, result, chip_reads", [
    ("KR-3350", [], 0, 0),                                 # the cache the board started with
    ("KR-3350-4G", ["--ds2401-cache", NO_NUMBER], 0, 1),   # refreshed from the chip
    ("KR-3350", ["--ds2401-cache", NO_NUMBER, "--ds2401", "absent"], -1, 1),
], ids=["valid-cache", "refreshed-cache", "chip-silent"])
def test_serial_number_from_the_cache(console, model, options, result, chip_reads):
    session = single(console, model, 10, *options)
    assert session.text == prefix(model, 10) + sn_test(result) + "\n"
    assert session.trace("tools.log") == [CHIP_TOOL] * chip_reads
    cache = chip_line(session)
    if result == 0:
        assert cache != NO_NUMBER and len(cache.split()) == 8
    else:
        assert cache == NO_NUMBER


@pytest.mark.parametrize("options, result", [
    (["--serial-number", "4B52373630001925"], 0),
    (["--serial-number", "AAAAAAAAAAAAAAAA"], -1),   # no number read
    (["--serial-number", "0000000000000000"], -1),   # nor is all zero a number
    (["--backplane-fail", "READ_SN"], -1),           # the request failed
], ids=["number", "marked-none", "all-zero", "request-failed"])
def test_serial_number_of_the_kr7x60_from_the_backplane(console, options, result):
    session = single(console, "KR-7x60", 10, *options)
    assert session.text == prefix("KR-7x60", 10) + sn_test(result) + "\n"
    log = session.trace("backplane.log")
    assert log[0] == "slot0 open"
    assert [line.split(" ->")[0].split(" failed")[0] for line in log[1:]] == ["slot0 READ_SN", "slot0 close"]


def test_serial_number_of_the_kre7x60_has_nothing_to_test_and_touches_no_device(console):
    session = single(console, "KRE-7x60", 10)
    assert session.text == prefix("KRE-7x60", 10) + sn_test(None) + "\n"
    assert session.trace("backplane.log") == []
    assert session.trace("tools.log") == []


def test_serial_number_of_the_kr7x60_past_the_driver_shim_fails(console):
    # No shim in the product: its open reaches the bench's node, which
    # refuses it and says so.
    session = console("2", "10", options=["--model", "KR-7x60"], wrapper=["env", "-u", "LD_PRELOAD"])
    assert session.status == 0
    assert session.text == prefix("KR-7x60", 10) + sn_test(-1) + "\n"
    [line] = session.trace("backplane.log")
    assert re.fullmatch(r"slot0 open failed ENXIO \(krim8qc, pid \d+, came past the driver shim\)", line), line
    assert b") opened /dev/slot0 past the driver shim and was refused (ENXIO)" in session.stderr


def test_serial_number_of_the_kr7x60_without_its_slot_device(console):
    session = single(console, "KR-7x60", 10, "--slot-devices", "1-9")
    assert session.text == prefix("KR-7x60", 10) + sn_test(-1) + "\n"
    assert session.trace("backplane.log") == []


# ---- LED and Buzzer ---------------------------------------------------------

def led_calls(count, state):
    return [f"led -l{i} -o{state}" for i in range(count)]


@pytest.mark.parametrize("model, lines", [
    ("KR-3350", [96, 106, 107, 116]),
    ("KR-7x60", [106, 107, 116]),
])
def test_led_test_lights_and_darkens_every_led_in_turn(console, model, lines):
    session = single(console, model, 7, "--fast")
    code = MODELS[model][0]
    assert session.text == prefix(model, 7) + led_test(code) + "\n"
    n = len(lines)
    assert session.trace("tools.log") == (led_calls(n, 0) + ["sleep 2.000000000"] + led_calls(n, 1)
                     + ["sleep 3.000000000"] + led_calls(n, 0))
    # Each LED was lit, then left dark.
    writes = session.trace("gpio.log")
    for gpio in lines:
        levels = [w.split('"')[1] for w in writes if w.startswith(f"gpio{gpio}/value ")]
        assert levels[-2:] == ["0", "1"], (gpio, levels)


def test_buzzer_test_beeps_twice_a_second_apart(console):
    session = single(console, "KR-3350", 6, "--fast")
    assert session.text == prefix("KR-3350", 6) + BUZZER_TEST + "\n"
    tools = [t for t in session.trace("tools.log") if t in ("beep", "sleep 1.000000000")]
    assert tools == ["beep", "sleep 1.000000000", "beep"]
    tones = [line.split()[0] + " " + line.split()[4]
             for line in session.trace("input.log")]
    assert tones == ["event2 value=440", "event2 value=0"] * 2
