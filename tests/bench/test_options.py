"""The runner's options: a value left out, empty or out of range is refused by name. And every
program's command line, the bench's and those of the benchmarks and the plot tools: --help,
--version, and a wrong one told in one line."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

BENCH = os.environ.get("KARVO_BENCH", "")
pytestmark = pytest.mark.skipif(not BENCH, reason="KARVO_BENCH names the bench runner")

MODELS = "one of KR-3350, KR-3350-4G, KR-7x60, KRE-7x60, board-28, unknown"
CLOCK = "--clock wants a UTC time as YYYY-MM-DDTHH:MM:SS, not "


def bench(*args):
    return subprocess.run([BENCH, *args], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


def refused(r, message):
    return (r.returncode, r.stderr) == (125, f"karvo-bench: {message}\n")


@pytest.mark.parametrize("options, message", [
    # Handed on as control lines, where an empty value turned into a query.
    (["--rsw", ""], '--rsw wants a position 0-15, not ""'),
    (["--dial-delay", ""], '--dial-delay wants seconds (0-3600) or never, not ""'),
    (["--ds2401", ""], '--ds2401 wants 16 hexadecimal digits or absent, not ""'),
    (["--gps", ""], '--gps wants fix or no-fix, not ""'),
    (["--serial-pace", ""], '--serial-pace wants on or off, not ""'),
    # A space would split the value into two words of the line.
    (["--rsw", "1 2"], '--rsw wants a position 0-15, not "1 2"'),
    (["--pacid", ""], '--pacid wants a code 0-31, not ""'),
    (["--pacid", "x"], "--pacid wants a code 0-31, not x"),
    (["--level", "7="], '--level wants LINE=LEVEL, a GPIO line number and 0 or 1, not ""'),
    (["--level", "=1"], '--level wants LINE=LEVEL, a GPIO line number and 0 or 1, not ""'),
    (["--serial", "ttymxc2="], '--serial wants DEVICE=FAULT, a fault ok, dead, extra, garble or slow:MS, not ""'),
    (["--chip-name", "504="], '--chip-name wants BASE=NAME or BASE=none, a gpiochip base and one word, not ""'),
    (["--input", "2="], '--input wants N=NAME or N=none, a device 1-5, not ""'),
    (["--value-text", "=x"], '--value-text wants LINE=TEXT, a GPIO line number, not ""'),
    (["--no-value-file", ""], '--no-value-file wants a GPIO line number, not ""'),
    # Taken as not given before.
    (["--model", ""], f'--model wants {MODELS}, not ""'),
    (["--state", ""], '--state wants a folder, not ""'),
    (["--preload-dir", ""], '--preload-dir wants a folder, not ""'),
    (["--slot-devices", ""], '--slot-devices wants numbers 0-9 and ranges like 0-3,9, or none; not ""'),
    (["--slot-devices", "0,"], "--slot-devices wants numbers 0-9 and ranges like 0-3,9, or none; not 0,"),
    (["--backplane", " "], "--backplane wants a line of the backplane's configuration, not \" \""),
    # Refused, but as a configuration line that was never written.
    (["--serial-number", ""], '--serial-number wants 16 hexadecimal digits, not ""'),
    (["--slot-module", "2="], '--slot-module wants N=TYPE[:ID], a slot 0-8 and a module type or none, not ""'),
    (["--backplane-fail", ""], '--backplane-fail wants COMMAND[=ERRNO], a request name or all, not ""'),
    (["--backplane-fail", "READ_SN="], '--backplane-fail wants COMMAND[=ERRNO], a request name or all, not ""'),
    (["--sd", ""], '--sd wants none, empty, unmountable or a folder, not ""'),
])
def test_a_value_the_option_cannot_take_is_refused(options, message):
    r = bench(*options, "--", "true")
    assert refused(r, message), r.stderr


@pytest.mark.parametrize("words, message", [
    (["--model", "--", "sh", "-c", "true"], f"--model wants a value: {MODELS}"),
    (["--rsw", "--fast", "--", "true"], "--rsw wants a value: a position 0-15"),
    (["--sd", "--", "true"], "--sd wants a value: none, empty, unmountable or a folder"),
    (["--state"], "--state wants a value: a folder"),
])
def test_an_option_without_its_value_says_so(words, message):
    assert refused(bench(*words), message)


@pytest.mark.parametrize("time, why", [
    ("2040-02-30T00:00:00", "February 2040 has 29 days"),
    ("2041-02-29T00:00:00", "February 2041 has 28 days"),
    ("2100-02-29T00:00:00", "February 2100 has 28 days"),
    ("2040-04-31T00:00:00", "April 2040 has 30 days"),
    ("2040-01-01T00:00:60", "seconds are 00-59"),
    ("2040-01-01T24:00:00", None),
    ("2040-01-01T00:60:00", None),
])
def test_a_clock_time_that_does_not_exist_is_refused(time, why):
    r = bench("--clock", time, "--", "true")
    assert refused(r, CLOCK + time + (f": {why}" if why else ""))


@pytest.mark.parametrize("time, date", [
    ("2040-02-29T12:00:00", "2040-02-29"),
    ("2000-02-29T12:00:00", "2000-02-29"),
])
def test_a_leap_day_is_a_clock_time(time, date):
    r = bench("--clock", time, "--", "date", "-u", "+%F")
    assert (r.returncode, r.stdout) == (0, date + "\n"), r.stderr


@pytest.mark.parametrize("line, message", [
    ("slot-count 99999999999", "slot-count is a 32-bit register (0-0xffffffff), not 99999999999"),
    ("dip-switch 0x100000000", "dip-switch is a 32-bit register (0-0xffffffff), not 0x100000000"),
    ("register 3 0 0x100000000", "a register's offset and value are 32 bits (0-0xffffffff), not 0x100000000"),
    ("register 3 0x100000000 1", "a register's offset and value are 32 bits (0-0xffffffff), not 0x100000000"),
    ("inputs 2 0x100000000", "input levels are 32 bits (0-0xffffffff), not 0x100000000"),
    ("encoder-index 4 8", "the index inputs are 3 bits (0-7, bit 0 = axis 1), not 8"),
])
def test_a_backplane_value_out_of_range_is_refused(line, message):
    r = bench("--model", "KR-7x60", "--backplane", line, "--", "true")
    assert refused(r, f'backplane: line 6 "{line}": {message}'), r.stderr


def test_the_largest_register_value_is_taken():
    r = bench("--model", "KR-7x60", "--backplane", "slot-count 0xffffffff", "--", "true")
    assert r.returncode == 0, r.stderr


def test_ctl_names_the_value_a_module_cannot_take():
    ctl = f"{BENCH} ctl"
    script = f"{ctl} encoder-index 4 0xff; echo $?; {ctl} backplane inputs 2 0x100000000; echo $?; " \
             f"{ctl} encoder-index 4 7; echo $?"
    r = bench("--model", "KR-7x60", "--slot-module", "4=enc", "--slot-module", "2=di32", "--",
              "sh", "-c", f"{{ {script}; }} 2>&1")
    assert (r.returncode, r.stdout) == (0, 'karvo-bench ctl: "encoder-index 4 0xff": the index inputs are 3 bits'
                                           " (0-7, bit 0 = axis 1), not 0xff\n1\n"
                                           'karvo-bench ctl: "inputs 2 0x100000000": input levels are 32 bits'
                                           " (0-0xffffffff), not 0x100000000\n1\n0\n"), r.stderr


MOUNT_AND_SHOW = "mount /dev/mmcblk1p1 /mnt/sd && cat /mnt/sd/seeded /mnt/sd/written && umount /mnt/sd"


@pytest.fixture
def card_from_a_folder(tmp_path):
    """A state whose card was put in with --sd from a folder, and written on."""
    seed = tmp_path / "seed"
    seed.mkdir()
    (seed / "seeded").write_text("seeded\n")
    state = tmp_path / "state"
    r = bench("--state", str(state), "--sd", str(seed), "--", "sh", "-c",
              "mount /dev/mmcblk1p1 /mnt/sd && echo written > /mnt/sd/written && umount /mnt/sd")
    assert r.returncode == 0, r.stderr
    return seed, state


def test_the_kept_card_outlives_the_folder_it_was_copied_from(card_from_a_folder):
    seed, state = card_from_a_folder
    shutil.rmtree(seed)
    r = bench("--state", str(state), "--", "sh", "-c", MOUNT_AND_SHOW)
    assert (r.returncode, r.stdout, r.stderr) == (0, "seeded\nwritten\n", "")


def test_a_card_gone_from_the_state_is_told_as_such(card_from_a_folder):
    seed, state = card_from_a_folder
    shutil.rmtree(seed)
    shutil.rmtree(state / "sd/card")
    r = bench("--state", str(state), "--", "true")
    assert refused(r, f"the card {state}/sd/card is gone, and so is {seed}, the folder it was copied from;"
                      " put a card in with --sd none, empty, unmountable or a folder")


def test_a_card_gone_from_the_state_is_made_again_from_its_folder(card_from_a_folder):
    seed, state = card_from_a_folder
    shutil.rmtree(state / "sd/card")
    r = bench("--state", str(state), "--", "sh", "-c", "mount /dev/mmcblk1p1 /mnt/sd && ls /mnt/sd && umount /mnt/sd")
    assert (r.returncode, r.stdout) == (0, "seeded\n"), r.stderr


# The programs beside the bench. A cross tree builds them for its target,
# which does not run here: its test leaves them out.
SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILT = {name: os.environ.get(variable, "") for name, variable in [
    ("io_modules", "IO_MODULES"), ("motion_steps", "MOTION_STEPS"), ("slot_requests", "SLOT_REQUESTS"),
    ("serial_loopback", "SERIAL_LOOPBACK"), ("motion_path", "MOTION_PATH"), ("karvo-bench-tool", "KARVO_BENCH_TOOL")]}
SCRIPTS = {
    "plot_motion.py": [str(SOURCE / "tools/motion-plot/plot_motion.py")],
    "bench.py": [sys.executable, str(SOURCE / "benchmarks/serial_loopback/bench.py")],
    "reference.py": [sys.executable, str(SOURCE / "benchmarks/serial_loopback/reference.py")],
    "run.py": [str(SOURCE / "benchmarks/agent/run.py")],
    "run.sh": [str(SOURCE / "benchmarks/serial_loopback/run.sh")],
}
PROGRAMS = ["karvo-bench", "karvo-bench ctl", *BUILT, *SCRIPTS]


def project_version():
    found = re.search(r"^project\(karvo VERSION ([0-9.]+)", (SOURCE / "CMakeLists.txt").read_text(), re.M)
    assert found, "the top CMakeLists.txt names no project version"
    return found.group(1)


def command_of(name):
    if name == "karvo-bench":
        return [BENCH]
    if name == "karvo-bench ctl":
        return [BENCH, "ctl"]
    if name in SCRIPTS:
        return SCRIPTS[name]
    if not BUILT[name]:
        pytest.skip(f"{name} is not in this tree's test environment")
    return [BUILT[name]]


def run_program(name, *args):
    # Not inside a bench, whatever the caller's shell was: ctl must not find one.
    environment = {k: v for k, v in os.environ.items() if k != "KARVO_BENCH_STATE"}
    return subprocess.run([*command_of(name), *args], capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL, env=environment)


@pytest.mark.parametrize("name", PROGRAMS)
def test_help_and_version_answer_on_standard_output(name):
    # A benchmark once took --help for its count and ran: no text, status 0.
    r = run_program(name, "--help")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert re.search(r"^usage: \S*%s " % re.escape(name.split()[0]), r.stdout, re.M | re.I), r.stdout
    r = run_program(name, "--version")
    program = "karvo-bench" if name == "karvo-bench ctl" else name
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{program} {project_version()}\n", "")


@pytest.mark.parametrize("name, args, status, named", [
    # The bench's own refusals keep its status of a bench that did not run
    # the command, 125, apart from any status of the command.
    ("karvo-bench", ["--bogus", "--", "true"], 125, "unknown option --bogus"),
    ("karvo-bench", ["true"], 125, "true is no option: the command comes after --"),
    ("karvo-bench ctl", ["rsw"], 2, "needs the state folder of a running bench: set KARVO_BENCH_STATE or give --state DIR"),
    ("karvo-bench ctl", ["--state"], 2, "--state wants the state folder of a running bench"),
    ("karvo-bench ctl", ["--state", "/nonexistent"], 2, "no control command given"),
    ("karvo-bench ctl", ["--bogus", "rsw"], 2, "unknown option --bogus"),
    ("io_modules", ["--bogus"], 2, "unknown option --bogus"),
    ("io_modules", ["0"], 2, "OPERATIONS is a whole number 1-100000000, not '0'"),
    ("io_modules", ["10x"], 2, "not '10x'"),
    ("io_modules", ["10", "20"], 2, "takes one OPERATIONS, not also '20'"),
    ("motion_steps", ["--bogus"], 2, "unknown option --bogus"),
    ("slot_requests", ["--bogus"], 2, "unknown option --bogus"),
    ("serial_loopback", ["--bogus"], 2, "unknown option --bogus"),
    ("serial_loopback", ["99999999999999999999"], 2, "LINES is a whole number 0-1000000"),
    ("motion_path", ["--bogus"], 2, "unknown option --bogus"),
    ("motion_path", ["line", "10", "5"], 2, "line wants X Y SPEED [ACC_STEP]"),
    # Cast to 32 and 8 bits, these ran another move than the one asked for.
    ("motion_path", ["line", "10", "5", "-1"], 2, "SPEED is a whole number 1-4294967295, not '-1'"),
    ("motion_path", ["circle", "10", "0", "256", "5"], 2, "DIR is a whole number 0 or 1, not '256'"),
    ("motion_path", ["line", "10", "y", "5"], 2, "Y is a whole number, not 'y'"),
    ("plot_motion.py", ["--bogus"], 2, "unrecognized arguments: --bogus"),
    ("plot_motion.py", [], 2, "--out OUT is needed"),
    ("bench.py", ["--bogus"], 2, "unrecognized arguments: --bogus"),
    ("reference.py", ["--bogus"], 2, "unrecognized arguments: --bogus"),
    ("run.py", ["--bogus"], 2, "unrecognized arguments: --bogus"),
    ("run.py", ["--pending", "0"], 2, "--pending wants at least 1 call, not 0"),
    ("run.sh", ["--lines", "x"], 2, "--lines wants a whole number, at least 1, not 'x'"),
    ("run.sh", ["--", "sh"], 2, "no --"),
])
def test_a_wrong_command_line_is_told_in_one_line(name, args, status, named):
    r = run_program(name, *args)
    assert (r.returncode, r.stdout) == (status, ""), (r.returncode, r.stdout, r.stderr)
    assert r.stderr.count("\n") == 1 and r.stderr.endswith("\n"), r.stderr
    assert named in r.stderr
    assert r.stderr.startswith(("karvo-bench: " if name == "karvo-bench" else name + ": ")), r.stderr


def test_the_serial_benchmark_refuses_a_wrong_bench_option_before_it_runs():
    if not BUILT["serial_loopback"]:
        pytest.skip("serial_loopback is not in this tree's test environment")
    if shutil.which("strace") is None:
        pytest.skip("run.sh needs strace")
    build = pathlib.Path(BENCH).resolve().parents[1]
    r = run_program("run.sh", "--build", str(build), "--bogus")
    assert (r.returncode, r.stdout, r.stderr) == (2, "", "karvo-bench: unknown option --bogus (see --help)\n")


@pytest.mark.parametrize("header, message", [
    # Each of these ended in a traceback.
    ("# kind=circle", "the '# kind=circle' line has no cx="),
    ("# kind=line x=10 y=zz", "y=zz in the '# kind=line' line is no whole number"),
    ("# kind=spiral x=1 y=1", "the move is a line, circle or arc, not 'spiral'"),
    ("# kind=arc x=0 y=0 r=5 dir=0", "an arc that ends where it starts has no ideal path (x=0 y=0)"),
    ("# kind=line x=1 y=1 total=many", "total=many in the '# kind=line' line is no whole number"),
])
def test_a_malformed_move_is_told_by_the_plot_in_one_line(tmp_path, header, message):
    r = subprocess.run([*SCRIPTS["plot_motion.py"], "--out", str(tmp_path / "plot")], input=header + "\n1,1,1,1,1\n",
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (1, f"plot_motion.py: {message}\n")
    assert not list(tmp_path.iterdir())
