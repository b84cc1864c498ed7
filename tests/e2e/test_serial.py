"""The serial loopback tests on the factory's plugs, intact and broken."""
import pytest

from console_text import BANNERS, FULL_TURN, LINES, MODELS, SINGLE_PROMPT, io_test, opening, serial_port_test


def single(console, model, number, *options):
    session = console("2", str(number), options=["--model", model, *options])
    assert session.status == 0
    prefix = opening(*MODELS[model]) + SINGLE_PROMPT + BANNERS[number] % number
    assert session.text.startswith(prefix), session.text[:2000]
    return session, session.text[len(prefix):]


@pytest.mark.parametrize("model, io_device", [
    ("KR-3350", "ttymxc2"), ("KR-3350-4G", "ttymxc2"), ("KR-7x60", "ttymxc1"), ("KRE-7x60", "ttymxc1"),
])
def test_io_test_passes_through_the_plug_of_com_port_1(console, model, io_device):
    session, body = single(console, model, 8)
    assert body == io_test() + "\n"
    log = (session.state / "trace" / "serial.log").read_text().splitlines()
    lines = [l for l in log if l.startswith(f"{io_device} > {io_device} ")]
    assert len(lines) == LINES
    assert lines[0] == f'{io_device} > {io_device} "ttymxc2_test1000\\r" ok'


@pytest.mark.parametrize("model", ["KR-3350", "KR-3350-4G", "KR-7x60", "KRE-7x60"])
def test_serial_port_test_with_every_plug_in(console, model):
    _, body = single(console, model, 4)
    expected, _ = serial_port_test(MODELS[model][0])
    assert body == expected + "\n"


@pytest.mark.parametrize("fault, rs232, rs485", [
    ("ttyUSB0=extra", LINES, (0, 0)),     # an extra character before the CR
    ("ttyUSB0=garble", LINES, (0, 0)),
    ("ttymxc1=garble", 0, (0, LINES)),    # the RS-485 direction from port 5 to port 2
])
def test_a_changed_answer_is_a_mismatch(console, fault, rs232, rs485):
    _, body = single(console, "KR-3350", 4, "--serial", fault)
    expected, result = serial_port_test(29, rs232, rs485)
    assert result == -1
    assert body == expected + "\n"


@pytest.mark.slow
def test_one_dead_rs485_direction(console):
    # Every one of the 1000 lines waits out its time-out: about 100 s.
    _, body = single(console, "KR-3350", 4, "--serial", "ttyUSB2=dead")
    expected, _ = serial_port_test(29, 0, (LINES, 0))
    assert body == expected + "\n"


@pytest.mark.slow
def test_missing_plug_on_com_port_1_fails_the_io_row(live_console):
    live = live_console(options=["--model", "KR-7x60", "--fast", "--serial", "ttymxc1=dead"])
    live.answer("1")
    live.turn(FULL_TURN)
    session = live.finish()
    assert session.status == 0
    assert io_test(LINES) in session.text
    assert "QB Port 'ttymxc2'(RS232) test(total = 1000, error = 1000) ... [ Error ]\n" in session.text
    assert "(6)IO ..... [ Error ]\n" in session.text
