"""The GPIO file system behaves as the kernel's sysfs GPIO interface does."""
import os

import pytest

from conftest import GPIO, Trace, control, read, refused, write


def test_lines_start_unexported_and_appear_at_once(board):
    assert sorted(n for n in os.listdir(GPIO) if n.startswith("gpio") and "chip" not in n) == []
    assert write(f"{GPIO}/export", b"150\n") == "ok"
    assert os.path.isdir(f"{GPIO}/gpio150")
    assert sorted(os.listdir(f"{GPIO}/gpio150")) == ["direction", "value"]
    assert "gpio150" in os.listdir(GPIO)
    assert write(f"{GPIO}/unexport", b"150") == "ok"
    assert not os.path.exists(f"{GPIO}/gpio150")


@pytest.mark.parametrize("data, result", [
    (b"96", "ok"),
    (b"0x60\n", "ok"),       # the kernel takes any base kstrtol does
    (b"300\n", "EINVAL"),    # no such line on this board
    (b"abc\n", "EINVAL"),
    (b"96\n\n", "EINVAL"),
    (b"\n", "EINVAL"),
])
def test_export_numbers(board, data, result):
    assert write(f"{GPIO}/export", data) == result


def test_export_twice_and_unexport_unexported(board):
    assert write(f"{GPIO}/export", b"7\n") == "ok"
    assert write(f"{GPIO}/export", b"7\n") == "EBUSY"
    assert write(f"{GPIO}/unexport", b"7\n") == "ok"
    assert write(f"{GPIO}/unexport", b"7\n") == "EINVAL"


@pytest.mark.parametrize("word, result, direction, value", [
    (b"in", "ok", b"in\n", b"1\n"),
    (b"out", "ok", b"out\n", b"0\n"),
    (b"low\n", "ok", b"out\n", b"0\n"),
    (b"high\n", "ok", b"out\n", b"1\n"),
    (b"OUT", "EINVAL", b"in\n", b"1\n"),
    (b"up", "EINVAL", b"in\n", b"1\n"),
    (b"out\n\n", "EINVAL", b"in\n", b"1\n"),
])
def test_direction_words(board, word, result, direction, value):
    # Line 150 is the rotary switch's bit 0: high at position 0.
    assert write(f"{GPIO}/export", b"150") == "ok"
    assert write(f"{GPIO}/gpio150/direction", word) == result
    assert read(f"{GPIO}/gpio150/direction") == direction
    assert read(f"{GPIO}/gpio150/value") == value


def test_values(board):
    write(f"{GPIO}/export", b"106")
    assert write(f"{GPIO}/gpio106/value", b"1") == "EPERM", "an input cannot be driven"
    assert write(f"{GPIO}/gpio106/direction", b"out") == "ok"
    assert write(f"{GPIO}/gpio106/value", b"1") == "ok"
    assert read(f"{GPIO}/gpio106/value") == b"1\n"
    assert write(f"{GPIO}/gpio106/value", b"0\n") == "ok"
    assert read(f"{GPIO}/gpio106/value") == b"0\n"
    assert write(f"{GPIO}/gpio106/value", b"on") == "EINVAL"
    assert control("line 106") == "exported out 0"


def test_input_level_changes_are_seen_on_the_next_read(board):
    write(f"{GPIO}/export", b"7")
    fd = os.open(f"{GPIO}/gpio7/value", os.O_RDONLY)
    try:
        assert os.read(fd, 16) == b"0\n"
        control("level 7 1")
        os.lseek(fd, 0, os.SEEK_SET)
        assert os.read(fd, 16) == b"1\n"
        control("level 7 0")
        assert os.pread(fd, 16, 0) == b"0\n"
    finally:
        os.close(fd)


@pytest.mark.parametrize("model, chips, expander", [
    ("KR-3350", [0, 32, 64, 96, 128, 496, 504], "pca9534"),
    ("KR-7x60", [0, 32, 64, 96, 128, 504], "tca6408"),
])
def test_chips(model, chips, expander):
    control("model " + model)
    names = sorted(int(n[8:]) for n in os.listdir(GPIO) if n.startswith("gpiochip"))
    assert names == chips
    assert read(f"{GPIO}/gpiochip504/base") == b"504\n"
    assert read(f"{GPIO}/gpiochip504/ngpio") == b"8\n"
    assert read(f"{GPIO}/gpiochip504/device/name") == expander.encode() + b"\n"
    assert not os.path.exists(f"{GPIO}/gpiochip0/device")


def test_attributes_refuse_what_they_have_no_handler_for(board):
    with pytest.raises(PermissionError):
        open(f"{GPIO}/export", "rb")
    assert write(f"{GPIO}/gpiochip504/base", b"1") == "EACCES"
    with pytest.raises(OSError):
        open(f"{GPIO}/newfile", "wb")
    with pytest.raises(FileNotFoundError):
        open(f"{GPIO}/gpio96/value", "rb")


def test_value_file_missing_after_export(board):
    control("value-missing 153 1")
    assert write(f"{GPIO}/export", b"153") == "ok"
    assert os.path.exists(f"{GPIO}/gpio153/direction")
    assert not os.path.exists(f"{GPIO}/gpio153/value")


def test_shell_redirection_exports(board):
    # The product exports through the shell, which truncates before writing.
    assert os.system(f"echo 96 > {GPIO}/export") == 0
    assert os.path.isdir(f"{GPIO}/gpio96")


def test_every_write_is_traced_in_order(board):
    trace = Trace()
    write(f"{GPIO}/export", b"96\n")
    write(f"{GPIO}/export", b"96\n")
    write(f"{GPIO}/gpio96/direction", b"out")
    write(f"{GPIO}/gpio96/value", b"1")
    write(f"{GPIO}/gpio96/direction", b"sideways")
    assert trace.lines() == [
        'export "96\\n" ok',
        'export "96\\n" EBUSY',
        'gpio96/direction "out" ok',
        'gpio96/value "1" ok',
        'gpio96/direction "sideways" EINVAL',
    ]


def line_values(lines):
    for line in lines:
        write(f"{GPIO}/export", str(line).encode())
    return "".join(read(f"{GPIO}/gpio{line}/value").decode().strip() for line in lines)


@pytest.mark.parametrize("position, levels", [
    (0, "1111"), (1, "0111"), (15, "0000"), (9, "0110"),
])
def test_rotary_switch_positions_are_active_low(board, position, levels):
    control("rsw 6")
    control(f"rsw {position}")
    assert line_values(range(150, 154)) == levels
    assert control("rsw") == str(position)


def test_rotary_switch_reads_what_the_lines_give(board):
    # Set line by line, the switch reads back from the same levels.
    control("level 151 0")
    control("level 153 0")
    assert control("rsw") == "10"


@pytest.mark.parametrize("command", ["rsw 16", "rsw -1", "rsw x"])
def test_rotary_switch_positions_outside_0_to_15_are_refused(board, command):
    assert "positions 0-15" in refused(command)
    assert control("rsw") == "0"


def test_chip_names_change_and_go(board):
    control("chip-name 504 tca6416")
    assert read(f"{GPIO}/gpiochip504/device/name") == b"tca6416\n"
    control("chip-name 0 gpio-soc")
    assert read(f"{GPIO}/gpiochip0/device/name") == b"gpio-soc\n"
    control("chip-name 504 none")
    assert not os.path.exists(f"{GPIO}/gpiochip504/device")
    assert sorted(os.listdir(f"{GPIO}/gpiochip504")) == ["base", "label", "ngpio"]
    assert "no chip at base 300" in refused("chip-name 300 x")
    control("model KR-3350")
    assert read(f"{GPIO}/gpiochip504/device/name") == b"pca9534\n"


@pytest.mark.parametrize("model, reply", [
    ("KR-3350", "96=off 106=on 107=off 116=off"),
    ("KR-3350-4G", "96=off 106=on 107=off 116=off"),
    ("board-28", "96=off"),
    ("KR-7x60", "106=on 107=off 116=off"),
    ("KRE-7x60", "106=on 107=off 116=off"),
    ("unknown", ""),
])
def test_leds_are_lit_by_outputs_at_0(model, reply):
    control("model " + model)
    assert control("leds") == reply.replace("=on", "=off"), "all dark at power-up"
    # 96 driven high, 106 driven low, 107 an input reading 0, 116 untouched.
    for line, direction in [(96, b"high"), (106, b"low"), (107, b"in")]:
        assert write(f"{GPIO}/export", str(line).encode()) == "ok"
        assert write(f"{GPIO}/gpio{line}/direction", direction) == "ok"
    assert control("line 107") == "exported in 0"
    assert control("leds") == reply
