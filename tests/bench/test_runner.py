"""The bench runner: isolation from the host, the state folder, options."""
import os
import pwd
import re
import shlex
import signal
import stat
import struct
import subprocess
import threading
import time

import pytest

BENCH = os.environ.get("KARVO_BENCH", "")
SLOT_BYPASS = os.environ.get("SLOT_BYPASS", "")
SLOT_STATE = os.environ.get("SLOT_STATE", "")
pytestmark = pytest.mark.skipif(not BENCH, reason="KARVO_BENCH names the bench runner")


def bench(*args, state=None, **kw):
    cmd = [BENCH] + (["--state", str(state)] if state else []) + list(args)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL, **kw)


def inside(script, *options, state=None):
    return bench(*options, "--", "sh", "-c", script, state=state)


def test_host_files_are_never_touched(tmp_path):
    probes = ["/etc/karvo-bench-probe", "/usr/sbin/karvo-bench-probe", "/mnt/sd/karvo-bench-probe"]
    for p in probes:
        assert not os.path.exists(p)
    host_gpio = os.path.exists("/sys/class/gpio/gpio96")
    script = "mkdir -p /mnt/sd && " + " && ".join(f"echo x > {p}" for p in probes) + \
        " && echo 96 > /sys/class/gpio/export && echo changed > /etc/PAC_NAME"
    r = inside(script, state=tmp_path)
    assert r.returncode == 0, r.stderr
    for p in probes:
        assert not os.path.exists(p), p
        assert (tmp_path / "fs" / p.lstrip("/")).read_text() == "x\n"
    assert os.path.exists("/sys/class/gpio/gpio96") == host_gpio
    assert not os.path.exists("/etc/PAC_NAME") or open("/etc/PAC_NAME").read() != "changed\n"


def test_exit_status_is_the_commands(tmp_path):
    assert inside("exit 3").returncode == 3
    assert inside("kill -9 $$").returncode == 128 + 9
    r = bench("--", "/nonexistent/program")
    assert r.returncode == 127 and "cannot run /nonexistent/program" in r.stderr


def processes():
    """{pid: (parent pid, command line)} of every process on the host."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        # A zombie is gone but for its parent's wait.
        if fields[0] != "Z":
            found[int(entry)] = (int(fields[1]), [a.decode(errors="replace") for a in cmdline])
    return found


def descendants(pid):
    table = processes()
    family, grew = set(), True
    while grew:
        grew = False
        for child, (parent, _) in table.items():
            if (parent == pid or parent in family) and child not in family:
                family.add(child)
                grew = True
    return {child: table[child][1] for child in family}


def end_leftovers(pids):
    """Ends what a failed test left running, by process id."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# The second holds a file of the bench's GPIO file system open, as a program
# using the controller does: closing it as it ends asks a server that is gone.
@pytest.mark.parametrize("script", ["echo ready; exec sleep 1000",
                                    "exec 3</sys/class/gpio/gpiochip0/base; echo ready; exec sleep 1000"])
def test_sigkill_of_the_bench_ends_the_command(tmp_path, script):
    proc = subprocess.Popen([BENCH, "--state", str(tmp_path), "--", "sh", "-c", script],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        assert proc.stdout.readline() == "ready\n"
        family = descendants(proc.pid)
        assert ["sleep", "1000"] in family.values() or ["sh", "-c", script] in family.values()
    finally:
        proc.kill()
        proc.wait()
    deadline = time.monotonic() + 30
    while (left := set(family) & set(processes())) and time.monotonic() < deadline:
        time.sleep(0.05)
    end_leftovers(left)
    assert not left, f"still running after the bench was killed: {[family[p] for p in left]}"


def test_a_killed_bench_leaves_no_temporary_state():
    proc = subprocess.Popen([BENCH, "--", "sh", "-c", "echo $KARVO_BENCH_STATE; exec sleep 1000"],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        state = proc.stdout.readline().strip()
        assert state.startswith("/tmp/karvo-bench.") and os.path.isdir(state)
        family = descendants(proc.pid)
    finally:
        proc.kill()
        proc.wait()
    # The command's init clears up once the rest of the run has ended.
    deadline = time.monotonic() + 30
    while os.path.exists(state) and time.monotonic() < deadline:
        time.sleep(0.05)
    end_leftovers(set(family) & set(processes()))
    assert not os.path.exists(state), os.listdir(state)


def test_nothing_the_command_started_outlives_it():
    # The background sleep keeps running after the shell ends, with no
    # output of the shell's open, so the bench's end is all that can end it.
    marker = f"1000.{os.getpid()}"
    script = f"sleep {marker} </dev/null >/dev/null 2>&1 & " \
             f"while ! grep -q {marker} /proc/$!/cmdline; do :; done; echo started"
    try:
        r = inside(script)
    finally:
        left = [pid for pid, (_, cmdline) in processes().items() if cmdline == ["sleep", marker]]
        end_leftovers(left)
    assert (r.returncode, r.stdout) == (0, "started\n"), r.stderr
    assert not left, "the background sleep outlived the bench"


def test_the_command_has_a_process_namespace_of_its_own():
    r = inside("echo $$; readlink /proc/self; ls /proc | grep -c '^[0-9]'")
    shell, reader, count = r.stdout.split()
    # The shell and the programs it runs; process 1 is the bench's init.
    assert (shell, int(reader) > int(shell), int(count) <= 4) == ("2", True, True), r.stdout


def test_a_second_bench_on_a_live_state_folder_refuses(tmp_path):
    first = subprocess.Popen([BENCH, "--state", str(tmp_path), "--", "sh", "-c", "echo ready; read x"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert first.stdout.readline() == "ready\n"
        second = inside("echo ran", state=tmp_path)
        # A client of the running bench is no second bench.
        ctl = subprocess.run([BENCH, "ctl", "--state", str(tmp_path), "model"], capture_output=True, text=True,
                             timeout=10)
        first.stdin.write("\n")
        first.stdin.close()
        assert first.wait(timeout=30) == 0
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    state = os.path.realpath(tmp_path)
    assert (second.returncode, second.stdout) == (125, "")
    assert second.stderr == f"karvo-bench: the state folder {state} is in use by another bench (pid {first.pid});" \
        f" give this run a folder of its own, or reach that bench with karvo-bench ctl --state {state}\n"
    assert (ctl.returncode, ctl.stdout) == (0, "KR-3350\n"), ctl.stderr
    # Free again once the first one is gone.
    assert inside("echo ran", state=tmp_path).stdout == "ran\n"


def test_the_command_gets_no_descriptor_of_the_benchs():
    r = inside("ls /proc/$$/fd", "--model", "KR-7x60")
    assert (r.returncode, r.stdout.split()) == (0, ["0", "1", "2"]), r.stderr


def test_temporary_state_is_removed():
    r = inside("echo $KARVO_BENCH_STATE")
    assert r.returncode == 0
    assert r.stdout.startswith("/tmp/karvo-bench.")
    assert not os.path.exists(r.stdout.strip())


def test_seeded_files_are_what_the_controller_sees(tmp_path):
    seed = tmp_path / "fs/etc/network/interfaces"
    seed.parent.mkdir(parents=True)
    seed.write_text("auto lo\n")
    r = inside("cat /etc/network/interfaces && echo more >> /etc/network/interfaces", state=tmp_path)
    assert r.stdout == "auto lo\n"
    assert seed.read_text() == "auto lo\nmore\n"


@pytest.mark.parametrize("model, pac_name", [
    ("KR-3350", "3350\n"), ("KR-3350-4G", "3350\n"), ("board-28", "3350\n"),
    ("KR-7x60", "7860\n"), ("KRE-7x60", "7860\n"), ("unknown", "4711\n"),
])
def test_model_files(tmp_path, model, pac_name):
    r = inside("cat /etc/PAC_NAME; cat /etc/version", "--model", model, state=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(pac_name)
    version = (tmp_path / "fs/etc/version").read_text()
    assert r.stdout == pac_name + version
    assert version.split("\n")[0] == model


def test_unknown_model_is_refused():
    r = inside("true", "--model", "KR-9999")
    assert r.returncode == 125
    assert "no model KR-9999" in r.stderr and "KRE-7x60" in r.stderr


def test_state_survives_runs_and_boot_clears_it(tmp_path):
    assert inside("echo 96 > /sys/class/gpio/export; echo out > /sys/class/gpio/gpio96/direction",
                  "--model", "KR-7x60", state=tmp_path).returncode == 0
    # Same controller, model remembered, line still exported and driven.
    r = inside("cat /etc/PAC_NAME /sys/class/gpio/gpio96/direction", state=tmp_path)
    assert r.stdout == "7860\nout\n", r.stderr
    r = inside("ls /sys/class/gpio | grep -c '^gpio[0-9]'", "--boot", state=tmp_path)
    assert r.stdout == "0\n"
    # Another board is another controller: nothing exported.
    inside("echo 96 > /sys/class/gpio/export", state=tmp_path)
    r = inside("test -e /sys/class/gpio/gpio96 && echo exported || echo clean", "--model", "KR-3350", state=tmp_path)
    assert r.stdout == "clean\n"


@pytest.mark.parametrize("options, script, output", [
    (["--pac-name", "3380"], "cat /etc/PAC_NAME", "3380"),
    (["--no-pac-name"], "test -e /etc/PAC_NAME && echo there || echo gone", "gone\n"),
    (["--pacid", "31"], "for l in 496 497 498 499 500; do echo $l > /sys/class/gpio/export;"
                        " cat /sys/class/gpio/gpio$l/value; done | tr -d '\\n'", "11111"),
    (["--level", "7=1"], "echo 7 > /sys/class/gpio/export; cat /sys/class/gpio/gpio7/value", "1\n"),
    (["--no-value-file", "7"], "echo 7 > /sys/class/gpio/export; ls /sys/class/gpio/gpio7", "direction\n"),
    (["--serial", "ttymxc2=extra"], "/usr/bin/python3 -c 'import os, tty, time; fd = os.open(\"/dev/ttymxc2\", os.O_RDWR);"
                                    " tty.setraw(fd); os.write(fd, b\"ab\\r\"); time.sleep(0.3); print(os.read(fd, 9))'",
     "b'abX\\r'\n"),
    (["--rsw", "9"], "for l in 150 151 152 153; do echo $l > /sys/class/gpio/export;"
                     " cat /sys/class/gpio/gpio$l/value; done | tr -d '\\n'", "0110"),
    (["--input", "2=none", "--input", "4=extra keys"], "ls /sys/class/input /dev/input; cat /sys/class/input/input4/name",
     "/dev/input:\nevent1\nevent3\nevent4\n\n/sys/class/input:\ninput1\ninput3\ninput4\nextra keys\n"),
    (["--chip-name", "504=none", "--chip-name", "0=gpio-soc"],
     "ls /sys/class/gpio/gpiochip504; cat /sys/class/gpio/gpiochip0/device/name", "base\nlabel\nngpio\ngpio-soc\n"),
    (["--input-event-size", "16"], "echo $KARVO_BENCH_INPUT_EVENT_SIZE", "16\n"),
    (["--model", "KR-3350", "--modem", "present", "--gps", "no-fix", "--dial-delay", "never"],
     f"ls /dev | grep -c 'ttyUSB[3-6]'; {BENCH} ctl modem; {BENCH} ctl dial-delay",
     "4\npresent gps off no-fix no-reader\nnever\n"),
    (["--model", "KR-3350-4G", "--modem", "absent"], f"ls /dev | grep -c 'ttyUSB[3-6]'; {BENCH} ctl modem", "0\nabsent\n"),
    ([], "echo $KARVO_BENCH_INPUT_EVENT_SIZE", "24\n"),
    # Module types by name, the old name of the aim, an ID of its own.
    (["--model", "KR-7x60", "--slot-module", "3=analog", "--slot-module", "2=do16:0x99", "--slot-module", "1=zb",
      "--slot-module", "0=di8-inv", "--slot-module", "4=enc", "--slot-module", "5=none"],
     f"for slot in 3 2 1 0 4 5; do {BENCH} ctl module $slot; done",
     "aim id=3 control=0x00 select=0x00 busy-reads=3 left=-1 result=0x0000 readings=0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n"
     "do16 id=153 latch=0x0000\nzb id=1 inputs=0x0000\ndi8-inv id=33 inputs=0x00\n"
     "enc id=13 ctrl=0x00,0x00,0x00 count=0,0,0 index=0x0\nnone\n"),
])
def test_scenario_options(options, script, output):
    r = inside(script, *options)
    assert (r.returncode, r.stdout) == (0, output), r.stderr


@pytest.mark.parametrize("options, message", [
    (["--rsw", "16"], "rsw 16: error the rotary switch has positions 0-15, not 16"),
    (["--input", "6=keys"], "input 6 keys: error input devices are numbered 1-5, not 6"),
    (["--input", "keys"], "--input wants N=NAME, not keys"),
    (["--chip-name", "300=x"], "chip-name 300 x: error this board has no chip at base 300"),
    (["--input-event-size", "32"], "--input-event-size wants 16 or 24, not 32"),
    (["--modem", "yes"], "--modem wants present or absent, not yes"),
    (["--gps", "maybe"], "gps maybe: error gps wants fix or no-fix, not maybe"),
    (["--dial-delay", "-1"], "dial-delay -1: error dial-delay wants seconds (0-3600) or never, not -1"),
    (["--ppp0", "dialed"], "--ppp0 wants up or down, not dialed"),
    (["--sd", "/nonexistent"], "--sd wants none, empty, unmountable or a folder, not /nonexistent"),
])
def test_scenario_options_the_board_cannot_take(options, message):
    r = inside("true", *options)
    assert (r.returncode, r.stderr) == (125, f"karvo-bench: {message}\n")


def test_levels_change_from_a_second_terminal(tmp_path):
    fifo = tmp_path / "go"
    os.mkfifo(fifo)
    script = f"echo 150 > /sys/class/gpio/export; cat /sys/class/gpio/gpio150/value; read x < {fifo};" \
             " cat /sys/class/gpio/gpio150/value"
    proc = subprocess.Popen([BENCH, "--state", str(tmp_path / "s"), "--", "sh", "-c", script],
                            stdout=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline()
        ctl = subprocess.run([BENCH, "ctl", "--state", str(tmp_path / "s"), "level", "150", "0"],
                             capture_output=True, text=True, timeout=10)
        with open(fifo, "w") as f:
            f.write("go\n")
        rest, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert ctl.returncode == 0, ctl.stderr
    assert (first, rest) == ("1\n", "0\n")


def test_ctl_from_inside_the_bench_by_its_name(tmp_path):
    # As a shell on the controller would: the bench on PATH, the state
    # folder from the environment.
    r = inside("echo 150 > /sys/class/gpio/export; karvo-bench ctl level 150 0 && cat /sys/class/gpio/gpio150/value",
               state=tmp_path / "s")
    assert (r.returncode, r.stdout) == (0, "0\n"), r.stderr


def test_ctl_without_a_bench(tmp_path):
    r = subprocess.run([BENCH, "ctl", "--state", str(tmp_path), "boot"], capture_output=True, text=True)
    assert r.returncode == 1 and "no bench at" in r.stderr


def test_fast_mode_shortens_and_records_waits(tmp_path):
    r = inside("sleep 2; sleep 0.25", "--fast", state=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "trace/time.log").read_text() == "sleep 2.000000000\nsleep 0.250000000\n"


# A controller whose clock was set to 2040: the wall clock reads from there
# on (date, and Python's time.time through clock_gettime), the monotonic
# clock stays the host's, and an absolute sleep to a moved deadline ends at it.
CLOCK_2040 = """
import time
wall, mono = time.time(), time.monotonic()
time.clock_nanosleep(time.CLOCK_REALTIME, wall + 0.2, time.TIMER_ABSTIME) if hasattr(time, "clock_nanosleep") else time.sleep(0.2)
print(int(wall), int(time.time() - wall >= 0.2), int(abs(mono - time.clock_gettime(time.CLOCK_BOOTTIME)) < 3600))
"""


def test_clock_sets_the_real_time_clock_only(tmp_path):
    (tmp_path / "clock.py").write_text(CLOCK_2040)
    r = inside(f"date -u +%Y-%m-%dT%H; /usr/bin/python3 {tmp_path}/clock.py", "--clock", "2040-01-01T00:00:00",
               state=tmp_path)
    assert r.returncode == 0, r.stderr
    date, numbers = r.stdout.splitlines()
    assert date == "2040-01-01T00"
    wall, slept, mono_real = (int(v) for v in numbers.split())
    assert 2208988800 <= wall < 2208988800 + 60 and slept == 1 and mono_real == 1


@pytest.mark.parametrize("options, error", [
    (["--clock", "2040-01-01"], "--clock wants a UTC time as YYYY-MM-DDTHH:MM:SS, not 2040-01-01"),
    (["--clock", "2040-13-01T00:00:00"], "--clock wants a UTC time"),
    (["--preload-dir", "/nonexistent"], "holds no lib/TRIPLET/libkarvo-bench-backplane.so of another architecture"),
])
def test_clock_and_preload_dir_refuse_what_they_cannot_use(options, error):
    r = inside("true", *options)
    assert r.returncode != 0 and error in r.stderr, r.stderr


# Sleeps a program makes without the shell's sleep: C11's, and
# clock_nanosleep to a deadline 2-3 s ahead; then waits for an event that
# never comes, which --fast leaves alone (and out of time.log).
SLEEPS = """
import ctypes, select, time
libc = ctypes.CDLL(None, use_errno=True)
class timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]
assert libc.thrd_sleep(ctypes.byref(timespec(1, 500000000)), None) == 0
deadline = timespec(int(time.clock_gettime(time.CLOCK_MONOTONIC)) + 3, 0)
assert libc.clock_nanosleep(time.CLOCK_MONOTONIC, 1, ctypes.byref(deadline), None) == 0
select.select([], [], [], 0.02)
select.poll().poll(20)
"""


def test_fast_mode_shortens_every_sleep_and_no_wait_for_an_event(tmp_path):
    r = inside(f"/usr/bin/python3 -c '{SLEEPS}'", "--fast", state=tmp_path)
    assert r.returncode == 0, r.stderr
    thrd, deadline = (tmp_path / "trace/time.log").read_text().splitlines()
    assert thrd == "sleep 1.500000000"
    # What was left to the deadline when the program asked.
    left = re.fullmatch(r"sleep (\d+\.\d{9})", deadline)
    assert left and 2 < float(left[1]) <= 3, deadline


def nobody_cannot_open_fuse():
    st = os.stat("/dev/fuse")
    return not (st.st_mode & stat.S_IROTH and st.st_mode & stat.S_IWOTH)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to become another user")
@pytest.mark.skipif(not nobody_cannot_open_fuse(), reason="this host lets every user use FUSE")
def test_without_fuse_access_it_says_what_is_missing():
    nobody = pwd.getpwnam("nobody")
    r = subprocess.run(["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups",
                        BENCH, "--", "true"], capture_output=True, text=True, cwd="/")
    assert r.returncode == 125
    assert "cannot open /dev/fuse" in r.stderr


# One slot driver request from a program that knows nothing of the bench:
# prints the record's eight words, or the errno name the request failed with.
SLOT_PROBE = """
import errno, fcntl, os, struct, sys
try:
    fd = os.open(sys.argv[1], os.O_RDWR)
    record = bytearray(struct.pack("8I", 0, 0, 0, 0, 0, 0, int(sys.argv[3]), 0))
    fcntl.ioctl(fd, 0x80085700 + int(sys.argv[2], 0), record, True)
    print(" ".join("%x" % w for w in struct.unpack("8I", record)))
except OSError as e:
    print(errno.errorcode[e.errno])
"""


@pytest.mark.parametrize("options, probe, output, trace", [
    (["--model", "KR-7x60", "--serial-number", "0123456789ABCDEF"], ["/dev/slot0", "0x09", "0"],
     "0 0 0 0 1234567 89abcdef 0 0", "slot0 open\n"
     "slot0 READ_SN -> high=0x1234567 low=0x89abcdef\n"),
    (["--model", "KRE-7x60", "--backplane", "slot-count 7"], ["/dev/slot9", "0x02", "35"],
     "0 7 0 0 0 0 23 0", "slot9 open\n"
     "slot9 READ_REG offset=35 -> data=7\n"),
    (["--model", "KR-7x60", "--backplane-fail", "READ_SN=EBUSY"], ["/dev/slot0", "0x09", "0"],
     "EBUSY", "slot0 open\n"
     "slot0 READ_SN failed EBUSY\n"),
    (["--model", "KR-7x60", "--backplane-fail", "READ_SN=16"], ["/dev/slot0", "0x09", "0"],
     "EBUSY", "slot0 open\n"
     "slot0 READ_SN failed EBUSY\n"),
    (["--model", "KR-7x60", "--slot-devices", "0-3,9"], ["/dev/slot4", "0x02", "0"], "ENOENT", ""),
    (["--model", "KR-3350"], ["/dev/slot0", "0x09", "0"], "ENOENT", ""),
])
def test_slot_requests_reach_the_backplane_model(tmp_path, options, probe, output, trace):
    r = bench(*options, "--", "/usr/bin/python3", "-c", SLOT_PROBE, *probe, state=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, output + "\n", "")
    log = tmp_path / "trace/backplane.log"
    assert (log.read_text() if log.exists() else "") == trace


# A program feeds the motion card in slot 5 one STOP_Y frame and lets the
# card's clock run with status reads; the card's own trace shows the frame.
MOTION_PROBE = """
import fcntl, os, struct
fd = os.open("/dev/slot5", os.O_RDWR)
def request(n, offset, data=0):
    record = bytearray(struct.pack("8I", 0, data, 0, 0, 0, 0, offset, 0))
    fcntl.ioctl(fd, 0x80085700 + n, record, True)
    return struct.unpack("8I", record)[1]
half = [0x31, 2, 0, 0, 0, 0, 0, 0, 0]
for b in [0x00, 0x55, 0xAA] + half + [0x33, 1, 0x00, 0x55, 0xAA] + half + [0xCC, 1]:
    request(0x03, 1, b)
print(" ".join("%x" % request(0x02, 1) for _ in range(3)))
"""


def test_a_programs_motion_frames_are_in_the_motion_trace(tmp_path):
    r = bench("--model", "KR-7x60", "--slot-module", "5=motion", "--", "/usr/bin/python3", "-c", MOTION_PROBE, state=tmp_path)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    # Each write lets the card take the byte before it, so the last one
    # drains with the first status read: idle, with room, not stopped.
    assert r.stdout == "c0 c0 c0\n"
    assert (tmp_path / "trace/motion.log").read_text() == "slot5 frame 1 STOP_Y ok\n"
    # A run that never touches a motion card still leaves the file to watch.
    other = tmp_path / "other"
    r = bench("--model", "KR-7x60", "--", "true", state=other)
    assert r.returncode == 0, r.stderr
    assert (other / "trace/motion.log").read_text() == ""


SN = "slot0 READ_SN -> high=0x4b523736 low=0x30001925"
REFUSED_OPEN = "slot0 open failed ENXIO (slot_bypass, pid $PID, came past the driver shim)"
REFUSED_REQUEST = "slot0 ioctl 0x80085709 failed EIO (slot_bypass, pid $PID, on a descriptor its driver shim does not know)"


@pytest.mark.parametrize("script, result, trace", [
    # The C library opens a stream's file itself; the shim catches fopen too.
    pytest.param("$PROBE fopen /dev/slot0", "sn 4b523736 30001925", ["slot0 open", SN, "slot0 close"], id="fopen"),
    # Everything below comes past the shim and is refused where it lands.
    pytest.param("$PROBE freopen /dev/slot0", "open ENXIO", [REFUSED_OPEN], id="freopen"),
    pytest.param("$PROBE syscall /dev/slot0", "open ENXIO", [REFUSED_OPEN], id="raw openat"),
    pytest.param("ln -s /dev/slot0 /tmp/link && $PROBE open /tmp/link", "open ENXIO", [REFUSED_OPEN], id="symlink"),
    pytest.param("env -u LD_PRELOAD $PROBE open /dev/slot0", "open ENXIO", [REFUSED_OPEN], id="no LD_PRELOAD"),
    # The shell's shim opened it; the program it runs has never heard of it.
    pytest.param("exec 3<>/dev/slot0; exec $PROBE fd 3", "ioctl EIO", ["slot0 open", REFUSED_REQUEST],
                 id="inherited across exec"),
    pytest.param("exec 3<>/dev/slot0; exec env -u LD_PRELOAD $PROBE fd 3", "ioctl EIO", ["slot0 open", REFUSED_REQUEST],
                 id="inherited, no LD_PRELOAD"),
])
def test_a_slot_device_reached_past_the_shim_fails_loudly(tmp_path, script, result, trace):
    assert SLOT_BYPASS, "SLOT_BYPASS names the slot_bypass program (set by ctest)"
    script = script.replace("$PROBE", SLOT_BYPASS)
    r = bench("--model", "KR-7x60", "--", "sh", "-c", script, state=tmp_path / "state")
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and len(lines) == 2 and lines[0].startswith("pid "), (r.stdout, r.stderr)
    pid = lines[0][4:]
    assert lines[1] == result
    log = (tmp_path / "state/trace/backplane.log").read_text().splitlines()
    assert log == [line.replace("$PID", pid) for line in trace]
    if trace[-1] == REFUSED_OPEN:
        assert r.stderr == f"karvo-bench: slot_bypass (pid {pid}) opened /dev/slot0 past the driver shim and was" \
            " refused (ENXIO); on the bench only the preloaded shim reaches the slot driver\n"
    elif trace[-1] == REFUSED_REQUEST:
        assert r.stderr == f"karvo-bench: slot_bypass (pid {pid}) sent ioctl 0x80085709 to /dev/slot0 on a" \
            " descriptor its driver shim does not know (inherited across exec, passed from another process, or" \
            " used by a raw system call) and was refused (EIO)\n"
    else:
        assert r.stderr == ""


def test_the_c_librarys_own_terminal_question_gets_the_drivers_answer(tmp_path):
    # Python asks a file it opens whether it is a terminal, through the C
    # library's isatty, past the shim: a slot device is none, quietly.
    script = "f = open('/dev/slot0', 'rb'); print(f.isatty()); f.close()"
    r = bench("--model", "KR-7x60", "--", "/usr/bin/python3", "-c", script, state=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, "False\n", "")
    assert (tmp_path / "trace/backplane.log").read_text() == "slot0 open\nslot0 close\n"


def test_the_trace_says_when_a_slot_descriptor_is_let_go(tmp_path):
    script = "import os; a = os.open('/dev/slot0', os.O_RDWR); b = os.dup(a); os.close(a); os.close(b)"
    r = bench("--model", "KR-7x60", "--", "/usr/bin/python3", "-c", script, state=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "trace/backplane.log").read_text() == "slot0 open\nslot0 close\nslot0 close\n"


def test_a_backplane_the_shim_cannot_reach_fails_loudly(tmp_path):
    script = f"KARVO_BENCH_BACKPLANE={tmp_path}/missing.conf /usr/bin/python3 -c '{SLOT_PROBE}' /dev/slot0 9 0"
    r = inside(script, "--model", "KR-7x60")
    assert r.stdout == "EIO\n"
    assert f"karvo-bench shim: cannot open /dev/slot0: cannot read the backplane configuration {tmp_path}/missing.conf" \
        in r.stderr
    r = inside("true", "--model", "KR-7x60", "--backplane-fail", "READ_SNX")
    assert r.returncode == 125 and 'backplane: line 6 "fail READ_SNX": no command READ_SNX' in r.stderr


@pytest.mark.parametrize("options, line", [
    (["--backplane-fail", "READ_SN=5317"], "fail READ_SN 5317"),
    (["--backplane", "fail READ_REG 5317"], "fail READ_REG 5317"),
    (["--backplane-fail", "all=0"], "fail all 0"),
], ids=["--backplane-fail", "--backplane", "zero"])
def test_an_error_no_driver_can_return_is_refused(options, line):
    r = inside("true", "--model", "KR-7x60", *options)
    errno_text = line.split()[2]
    assert (r.returncode, r.stderr) == (125, f'karvo-bench: backplane: line 6 "{line}": no errno {errno_text}'
                                              " (a name or number the C library knows, e.g. EIO or 5)\n")


def test_the_programs_of_a_run_share_one_module_state(tmp_path):
    assert SLOT_STATE, "SLOT_STATE names the slot_state program (set by ctest)"
    # The first program writes the latch; the second, whose shim came up
    # later from the same configuration, reads it back, with what ctl set in
    # between; the bench shows what they left.
    script = f"{SLOT_STATE} 2 0x5a; {BENCH} ctl inputs 2 0x33; {SLOT_STATE} 2; {BENCH} ctl module 2"
    options = ["--model", "KR-7x60", "--slot-module", "2=dio8", "--backplane", "inputs 2 0xc3"]
    r = bench(*options, "--", "sh", "-c", script, state=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "id=51 latch=0x5a inputs=0xc3\nid=51 latch=0x5a inputs=0x33\ndio8 id=51 latch=0x5a inputs=0x33\n"
    # The next run is the controller switched on again: cleared, then
    # configured.
    r = bench(*options, "--", "sh", "-c", f"{SLOT_STATE} 2", state=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, "id=51 latch=0x00 inputs=0xc3\n", "")


AIM_IDLE = "busy-reads=3 left=-1 result=0x0000"


def test_ctl_changes_the_modules_state_while_a_program_runs(tmp_path):
    fifo = tmp_path / "go"
    os.mkfifo(fifo)
    state = tmp_path / "s"
    # The program's shim comes up before the changes and sees them after.
    script = f"{SLOT_STATE} 2; read x < {fifo}; {SLOT_STATE} 2"
    proc = subprocess.Popen([BENCH, "--state", str(state), "--model", "KR-7x60", "--slot-module", "2=di16",
                             "--slot-module", "4=enc", "--", "sh", "-c", script], stdout=subprocess.PIPE, text=True)
    steps = [
        (["backplane", "inputs 2 0xbeef"], 0, ""),
        (["encoder-index", "4", "6"], 0, ""),
        (["encoder", "4", "2", "+100"], 0, "count=0 (axis 2 held cleared: its run bit 0x04 is off, the turn did not count)\n"),
        (["analog", "3", "5", "-8192"], 0, ""),
        (["backplane", "aim-reading", "3", "15", "8191"], 0, ""),
        (["aim-busy-reads", "3", "-1"], 0, ""),
        (["module", "2"], 0, "di16 id=34 inputs=0xbeef\n"),
        (["module", "4"], 0, "enc id=13 ctrl=0x00,0x00,0x00 count=0,0,0 index=0x6\n"),
        (["module", "3"], 0, "aim id=3 control=0x00 select=0x00 busy-reads=-1 left=-1 result=0x0000"
                             " readings=0,0,0,0,0,-8192,0,0,0,0,0,0,0,0,0,8191\n"),
        # Which module sits where is fixed for the run, and so is the rest.
        (["backplane", "module 2 do8"], 1, 'not a live setting: "module 2 do8"; while a program runs only inputs,'
                                          " aim-reading, aim-busy-reads, encoder and encoder-index change"),
        (["backplane", "fail READ_REG"], 1, 'not a live setting: "fail READ_REG"; while a program runs only'
                                            " inputs, aim-reading, aim-busy-reads, encoder and encoder-index change"),
        (["inputs", "3", "1"], 1, '"inputs 3 1": slot 3 holds aim, which has no input terminals'),
        (["inputs", "2", "0x10000"], 1, '"inputs 2 0x10000": di16 in slot 2 has 16 inputs'),
        (["encoder", "2", "1", "5"], 1, '"encoder 2 1 5": slot 2 holds di16, which has no encoder'),
        (["analog", "3", "16", "0"], 1, '"aim-reading 3 16 0": not a setting'),
        (["analog", "3", "0", "9000"], 1, '"aim-reading 3 0 9000": a raw count is -8192..8191'),
        (["encoder", "4", "1"], 1, "encoder wants SLOT AXIS DELTA"),
        (["module", "9"], 1, "module wants a slot 0-8, not 9"),
        # A refused change changed nothing.
        (["module", "2"], 0, "di16 id=34 inputs=0xbeef\n"),
    ]
    seen = []
    try:
        first = proc.stdout.readline()
        for args, _, _ in steps:
            r = subprocess.run([BENCH, "ctl", "--state", str(state), *args], capture_output=True, text=True, timeout=10)
            seen.append((args, r.returncode, r.stdout if r.returncode == 0 else r.stderr))
        with open(fifo, "w") as f:
            f.write("go\n")
        rest, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    expected = [(args, rc, text if rc == 0 else f"karvo-bench ctl: {text}\n") for args, rc, text in steps]
    assert seen == expected
    assert (first, rest, proc.returncode) == ("id=34 latch=0x00 inputs=0x00\n", "id=34 latch=0x00 inputs=0xef\n", 0)


@pytest.mark.parametrize("setup, why", [
    ("env -u KARVO_BENCH_BACKPLANE_STATE", "KARVO_BENCH_BACKPLANE_STATE names no module state file (karvo-bench sets it)"),
    ("KARVO_BENCH_BACKPLANE_STATE=$F", "cannot map the shared module state $F (No such file or directory)"),
    ("head -c 100 /dev/zero > $F; KARVO_BENCH_BACKPLANE_STATE=$F",
     "cannot map the shared module state $F (too short for nine slots)"),
], ids=["unset", "missing", "too short"])
def test_a_module_state_the_shim_cannot_map_fails_loudly(tmp_path, setup, why):
    state_file = str(tmp_path / "other.state")
    script = setup.replace("$F", state_file) + f" /usr/bin/python3 -c '{SLOT_PROBE}' /dev/slot0 9 0"
    r = inside(script, "--model", "KR-7x60", state=tmp_path)
    assert (r.stdout, r.stderr) == ("EIO\n", f"karvo-bench shim: cannot open /dev/slot0: {why.replace('$F', state_file)}\n")


def test_help_lists_every_module_type():
    r = bench("--help")
    assert r.returncode == 0
    types = re.findall(r"^ {25}(\S+) +(.+)$", r.stdout, re.M)
    assert [name for name, _ in types] == ["aim", "do8", "do16", "do32", "di8", "di8-inv", "di16", "di16-inv", "di32",
                                           "di32-inv", "dio8", "dio8-inv", "dio16", "dio16-inv", "enc", "zb", "motion"]
    assert ("do16", "16 digital outputs") in types
    assert "--slot-module N=TYPE[:ID]" in r.stdout and "analog or none" not in r.stdout
    for form in ["inputs SLOT VALUE", "encoder SLOT AXIS DELTA", "encoder-index SLOT BITS", "analog SLOT CHANNEL RAW",
                 "aim-busy-reads SLOT N", "backplane LINE", "module SLOT", '"inputs 2 0xff"']:
        assert form in r.stdout, form


def test_a_ppp_link_does_not_outlive_its_run(tmp_path):
    (tmp_path / "net").mkdir()
    (tmp_path / "net/ppp0").write_text("inet 10.64.64.64\n")
    r = inside("ifconfig ppp0", state=tmp_path)
    assert (r.returncode, r.stderr) == (1, "ppp0: error fetching interface information: Device not found\n")


def test_tools_are_on_path_and_at_the_products_paths(tmp_path):
    host = ["/usr/sbin/Qbench/rsw", "/usr/sbin/ds2401_read"]
    before = [os.path.lexists(p) for p in host]
    # Links an earlier run left, to a build that is gone.
    (tmp_path / "tools").mkdir()
    (tmp_path / "tools/led").symlink_to("/nonexistent/karvo-bench-tool")
    (tmp_path / "fs/usr/sbin").mkdir(parents=True)
    (tmp_path / "fs/usr/sbin/ds2401_read").symlink_to("/nonexistent/karvo-bench-tool")
    r = inside("command -v beep; command -v led; readlink /usr/sbin/Qbench/rsw /usr/sbin/ds2401_read", state=tmp_path)
    assert r.returncode == 0, r.stderr
    tool = os.path.join(os.path.dirname(os.path.realpath(BENCH)), "karvo-bench-tool")
    state = os.path.realpath(tmp_path)
    assert r.stdout.splitlines() == [f"{state}/tools/beep", f"{state}/tools/led", tool, tool]
    for link in ["tools/beep", "tools/led", "fs/usr/sbin/Qbench/rsw", "fs/usr/sbin/ds2401_read"]:
        assert os.readlink(tmp_path / link) == tool, link
    assert [os.path.lexists(p) for p in host] == before


def test_tools_never_take_the_place_of_someone_elses_file(tmp_path):
    # Beside the tools: stays, run after run.
    (tmp_path / "tools").mkdir()
    (tmp_path / "tools/notes.txt").write_text("mine\n")
    for _ in range(2):
        assert inside("command -v led", state=tmp_path).returncode == 0
    assert (tmp_path / "tools/notes.txt").read_text() == "mine\n"
    # In a tool's place: the bench will not start rather than remove it.
    for place in ["tools/beep", "fs/usr/sbin/ds2401_read", "tools/karvo-bench"]:
        file = tmp_path / place
        file.unlink()
        file.write_text("#!/bin/sh\n")
        r = inside("echo ran", state=tmp_path)
        assert (r.returncode, r.stdout) == (125, ""), place
        assert r.stderr == f"karvo-bench: {os.path.realpath(tmp_path)}/{place} is in the place of one of the bench's" \
            " tools and is not a link the bench laid; the bench replaces only its own links: move it away\n"
        assert file.read_text() == "#!/bin/sh\n"
        file.unlink()
    # A tool the command removed from the controller comes back.
    assert inside("rm /usr/sbin/ds2401_read", state=tmp_path).returncode == 0
    assert inside("test -x /usr/sbin/ds2401_read", state=tmp_path).returncode == 0


CHIP = "the chip's line"


@pytest.mark.parametrize("options, seed, cache", [
    (["--model", "KR-3350"], None, CHIP),
    (["--model", "board-28"], None, CHIP),
    (["--model", "KR-3350", "--ds2401", "015A3C110B00007E"], None, "01 5A 3C 11 0B 00 00 7E\n"),
    # The first boot's reader found no chip answering.
    (["--model", "KR-3350-4G", "--ds2401", "absent"], None, "00 00 00 00 00 00 00 00\n"),
    (["--model", "KR-7x60"], None, None),
    (["--model", "unknown"], None, None),
    (["--model", "KR-3350"], "AA BB\n", "AA BB\n"),
    (["--model", "KR-3350", "--ds2401-cache", "none"], None, None),
    (["--model", "KR-3350", "--ds2401-cache", "none"], "AA BB\n", None),
    (["--model", "KR-7x60", "--ds2401-cache", "01 02 junk"], "AA BB\n", "01 02 junk"),
])
def test_the_serial_number_cache_a_first_run_finds(tmp_path, options, seed, cache):
    file = tmp_path / "fs/etc/ds2401.conf"
    if seed:
        file.parent.mkdir(parents=True)
        file.write_text(seed)
    r = inside("cat /etc/ds2401.conf 2>/dev/null; echo ==; /usr/sbin/ds2401_read", *options, state=tmp_path)
    assert r.returncode == 0, r.stderr
    shown, chip = r.stdout.split("==\n")
    if cache == CHIP:
        assert chip.startswith("01 ") and len(chip) == 24, "the model's own chip"
        cache = chip
    assert shown == (cache or "")
    assert (file.read_text() if file.exists() else None) == cache


def test_later_runs_keep_what_the_controller_did_to_the_cache(tmp_path):
    assert inside("rm /etc/ds2401.conf", "--model", "KR-3350", state=tmp_path).returncode == 0
    r = inside("test -e /etc/ds2401.conf && echo there || echo gone", state=tmp_path)
    assert r.stdout == "gone\n"
    # Given on every run, the option wins over what the program wrote.
    for script in ["echo changed > /etc/ds2401.conf", "cat /etc/ds2401.conf"]:
        r = inside(script, "--ds2401-cache", "01 02\n", state=tmp_path)
        assert r.returncode == 0, r.stderr
    assert r.stdout == "01 02\n"


def test_a_chip_that_is_no_rom_is_refused():
    r = inside("true", "--ds2401", "0123")
    assert r.returncode == 125 and "ds2401 wants 16 hexadecimal digits or absent, not 0123" in r.stderr


def test_fast_mode_puts_the_waits_between_the_tool_calls(tmp_path):
    r = inside("led -l0 -o1; sleep 1; led -l0 -o0", "--fast", state=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "trace/tools.log").read_text() == "led -l0 -o1\nsleep 1.000000000\nled -l0 -o0\n"
    assert (tmp_path / "trace/time.log").read_text() == "sleep 1.000000000\n"


def beep_room(names, command):
    """A script that runs command beside input devices of the test's own
    making, named names (input1, input2, ...), whose event nodes are plain
    files; a mount namespace of its own keeps them from the bench. Prints
    what each node received, in hexadecimal, one line per node."""
    lines = ["set -e", "/bin/mount -t tmpfs none /sys/class", "/bin/mount -t tmpfs none /dev", "mkdir /dev/input"]
    for n, name in enumerate(names, 1):
        lines += [f"mkdir -p /sys/class/input/input{n}", f"echo {shlex.quote(name)} > /sys/class/input/input{n}/name",
                  f": > /dev/input/event{n}"]
    lines += [f"status=0; {command} || status=$?",
              "for n in $(seq 1 9); do [ -e /dev/input/event$n ] || continue;"
              " od -An -v -tx1 /dev/input/event$n | tr -d ' \\n'; echo; done",
              "exit $status"]
    return "unshare --mount sh -c " + shlex.quote("\n".join(lines))


def tone(layout, hz):
    return struct.pack(layout, 0, 0, 0x12, 2, hz) + struct.pack(layout, 0, 0, 0x12, 2, 0)


@pytest.mark.parametrize("names, command, device, layout, hz, wait", [
    (["gpio-keys", "pwm-beeper"], "beep", 2, "=QQHHi", 440, "0.200000000"),
    # The first word of the name counts, and the first beeper.
    (["pwm-beeperish", "gpio-keys", "pwm-beeper 2", "pwm-beeper"], "KARVO_BENCH_INPUT_EVENT_SIZE=16 beep -f 1000",
     3, "=IIHHi", 1000, "0.200000000"),
    (["pwm-beeper"], "KARVO_BENCH_INPUT_EVENT_SIZE=24 beep -l 50", 1, "=QQHHi", 440, "0.050000000"),
])
def test_beep_sounds_a_tone_and_ends_it(tmp_path, names, command, device, layout, hz, wait):
    r = inside(beep_room(names, command), "--fast", state=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    received = [tone(layout, hz).hex() if n == device else "" for n in range(1, len(names) + 1)]
    assert r.stdout.splitlines() == received
    call = command[command.index("beep"):]
    assert (tmp_path / "trace/tools.log").read_text() == f"{call}\nsleep {wait}\n"


@pytest.mark.parametrize("names, command", [
    (["gpio-keys", "pwm-beeperish"], "beep"),
    ([], "beep"),
    # Only input1-5 are the board's.
    (["gpio-keys"] * 5 + ["pwm-beeper"], "beep"),
    (["pwm-beeper"], "KARVO_BENCH_INPUT_EVENT_SIZE=32 beep"),
    (["pwm-beeper"], "beep -f 0"),
    (["pwm-beeper"], "beep -l x"),
    (["pwm-beeper"], "beep now"),
])
def test_beep_refuses_without_a_beeper_or_with_bad_options(tmp_path, names, command):
    r = inside(beep_room(names, command), "--fast", state=tmp_path)
    assert r.returncode == 1 and r.stderr.startswith("beep: ") and r.stderr.count("\n") == 1, r.stderr
    assert r.stdout.splitlines() == [""] * len(names), "nothing sent to any device"
    assert (tmp_path / "trace/tools.log").read_text() == command[command.index("beep"):] + "\n"


NETWORK_CASES = [
    # Each interface is there or not, as the scenario says; no dial-up link.
    ([], "ifconfig eth0 | grep -c ether; ifconfig eth1 | grep -c ether; ifconfig ppp0; echo $?",
     "1\n1\n1\n", "ppp0: error fetching interface information: Device not found\n"),
    (["--eth0", "absent"], "ifconfig eth0; echo $?; ifconfig | grep -c ether", "1\n1\n",
     "eth0: error fetching interface information: Device not found\n"),
    # A link that another dialer brought up before the run.
    (["--ppp0", "up"], "ifconfig ppp0; echo $?; ifconfig | grep -c POINTOPOINT",
     "ppp0: flags=4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>  mtu 1500\n"
     "        inet 10.64.64.65  netmask 255.255.255.0\n\n0\n1\n", ""),
    # The boot loader's environment, read back.
    ([], "fw_setenv ethaddr 02:A7:3D:C0:00:10 && fw_setenv other 1 && fw_setenv other && fw_printenv",
     "ethaddr=02:A7:3D:C0:00:10\n", ""),
    ([], "fw_printenv ethaddr; echo $?", "1\n", '## Error: "ethaddr" not defined\n'),
    # The eth1 controller takes its MAC only after its EEPROM, and only a MAC.
    ([], "ax8817x_ioctl chgmac 0 02:A7:3D:C0:00:11 12; echo $?", "1\n",
     "ax8817x_ioctl: the EEPROM of controller 0 is not written (weeprom first)\n"),
    ([], "ax8817x_ioctl weeprom 0 /etc/vornex/ax88179_eeprom 255; echo $?", "1\n",
     "ax8817x_ioctl: the AX88179 EEPROM takes 256 bytes, not 255\n"),
    ([], "ax8817x_ioctl weeprom 0 /etc/vornex/ax88179_eeprom 256 && ax8817x_ioctl chgmac 0 '02:A7:3D:C0:00;ls' 12;"
         " echo $?; ax8817x_ioctl chgmac 0 02:A7:3D:C0:00:11 12 && ifconfig eth1 | grep -o 'ether [^ ]*'",
     "1\nether 02:A7:3D:C0:00:11\n",
     "ax8817x_ioctl: usage: ax8817x_ioctl weeprom 0 IMAGE 256 | chgmac 0 XX:XX:XX:XX:XX:XX 12\n"),
    (["--eth1", "absent"], "ax8817x_ioctl weeprom 0 /etc/vornex/ax88179_eeprom 256; echo $?", "1\n",
     "ax8817x_ioctl: no AX88179 controller 0: eth1 is not there\n"),
    # Networking brings the interfaces up as the controller's own file says.
    ([], "/etc/init.d/networking restart && ifconfig eth0 | grep -o 'inet [^ ]*'", "inet 10.20.0.100\n", ""),
    ([], "sed -i 's/^iface eth1 inet dhcp/#&/; s/^#\\(iface eth1 inet static\\|address 192.168.0.2\\)/\\1/'"
         " /etc/network/interfaces && /etc/init.d/networking restart && ifconfig eth1 | grep -o 'inet [^ ]*'",
     "inet 192.168.0.2\n", ""),
]


@pytest.mark.parametrize("options, script, output, errors", NETWORK_CASES)
def test_network_tools(tmp_path, options, script, output, errors):
    r = inside(script, *options, state=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (r.stdout, r.stderr) == (output, errors)


def test_the_eth_addresses_come_back_after_a_restart(tmp_path):
    r = inside("fw_setenv ethaddr 02:A7:3D:C0:00:20 && ax8817x_ioctl weeprom 0 /etc/vornex/ax88179_eeprom 256"
               " && ax8817x_ioctl chgmac 0 02:A7:3D:C0:00:21 12", state=tmp_path)
    assert r.returncode == 0, r.stderr
    r = inside("ifconfig | grep -o 'ether [^ ]*'", state=tmp_path)
    assert r.stdout == "ether 02:A7:3D:C0:00:20\nether 02:A7:3D:C0:00:21\n"
    calls = (tmp_path / "trace" / "tools.log").read_text().splitlines()
    assert calls == ["fw_setenv ethaddr 02:A7:3D:C0:00:20", "ax8817x_ioctl weeprom 0 /etc/vornex/ax88179_eeprom 256",
                     "ax8817x_ioctl chgmac 0 02:A7:3D:C0:00:21 12", "ifconfig"]


# What the console does to the card's files: a MAC list written beside the
# old one and renamed over it, a temporary file given up, the folder read
# and made durable; and a folder made and moved at the card's top level.
CARD_WRITES = """
import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
def temporary():
    name = ctypes.create_string_buffer(b"/mnt/sd/.karvo_mac.conf.XXXXXX")
    fd = libc.mkostemp(name, os.O_CLOEXEC)
    assert fd >= 0, os.strerror(ctypes.get_errno())
    return fd, name.value.decode()
fd, name = temporary()
os.fchmod(fd, 0o644)
os.write(fd, b"02:A7:3D:C0:00:12\\n")
os.fsync(fd)
os.close(fd)
os.rename(name, "/mnt/sd/karvo_mac.conf")
fd, name = temporary()
os.close(fd)
os.unlink(name)
os.unlink("/mnt/sd/old")
os.mkdir("/mnt/sd/logs.new")
os.rename("/mnt/sd/logs.new", "/mnt/sd/logs")
print(sorted(os.listdir("/mnt/sd")))
folder = os.open("/mnt/sd", os.O_RDONLY | os.O_DIRECTORY)
os.fsync(folder)
os.close(folder)
"""


def tree(folder):
    """{relative path: (kind, contents, overlay attributes)} of everything below folder."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            kind = "folder" if stat.S_ISDIR(st.st_mode) else "file" if stat.S_ISREG(st.st_mode) else oct(st.st_mode)
            marks = [a for a in os.listxattr(path, follow_symlinks=False) if "overlay" in a]
            contents = None
            if kind == "file":
                with open(path) as f:
                    contents = f.read()
            found[os.path.relpath(path, folder)] = (kind, contents, marks)
    return found


def test_the_card_mounts_as_its_partition_and_keeps_only_its_files(tmp_path):
    seed = tmp_path / "seed"
    (seed / "keep").mkdir(parents=True)
    (seed / "keep/inner").write_text("kept\n")
    (seed / "karvo_mac.conf").write_text("02:A7:3D:C0:00:10\n")
    (seed / "old").write_text("old\n")
    (tmp_path / "writes.py").write_text(CARD_WRITES)
    state = tmp_path / "state"
    script = f"mount /dev/mmcblk1p1 /mnt/sd && grep ' /mnt/sd ' /proc/self/mountinfo && " \
             f"/usr/bin/python3 {tmp_path}/writes.py && umount /mnt/sd && ls -A /mnt/sd"
    r = inside(script, "--sd", str(seed), state=state)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    mount_line, listing = r.stdout.splitlines()
    fields = mount_line.split()
    separator = fields.index("-")
    # The mount point, and the source past the file system's type.
    assert (fields[4], fields[separator + 2]) == ("/mnt/sd", "/dev/mmcblk1p1"), mount_line
    assert listing == "['karvo_mac.conf', 'keep', 'logs']"
    # Only the card's own files, none of what the mount laid on them.
    assert tree(state / "sd/card") == {
        "karvo_mac.conf": ("file", "02:A7:3D:C0:00:12\n", []),
        "keep": ("folder", None, []),
        "keep/inner": ("file", "kept\n", []),
        "logs": ("folder", None, []),
    }
    assert stat.S_IMODE(os.stat(state / "sd/card/karvo_mac.conf").st_mode) == 0o644
    assert tree(seed)["karvo_mac.conf"] == ("file", "02:A7:3D:C0:00:10\n", [])


MOUNT_CARD = "mount /dev/mmcblk1p1 /mnt/sd"
BAD_SUPERBLOCK = "mount: /mnt/sd: wrong fs type, bad option, bad superblock on /dev/mmcblk1p1, missing codepage" \
    " or helper program, or other error.\n"


@pytest.mark.parametrize("options, script, output, errors", [
    ([], f"{MOUNT_CARD}; {MOUNT_CARD}; echo $?", "32\n",
     "mount: /mnt/sd: /dev/mmcblk1p1 already mounted on /mnt/sd.\n"),
    # A second place shows the same file system, by the same source.
    ([], f"mkdir /tmp/b; {MOUNT_CARD} && mount /dev/mmcblk1p1 /tmp/b && echo x > /tmp/b/f && cat /mnt/sd/f &&"
         " awk '$5 == \"/tmp/b\" {print $(NF - 1)}' /proc/self/mountinfo && umount /tmp/b && umount /mnt/sd; echo $?",
     "x\n/dev/mmcblk1p1\n0\n", ""),
    # Relative and with a trailing slash: the same mount point.
    ([], "cd /mnt && mount /dev/mmcblk1p1 sd/ && umount sd; echo $?; ls /mnt/sd", "0\n", ""),
    # Only the card is the bench's to unmount, not a folder on it.
    ([], f"{MOUNT_CARD} && mkdir /mnt/sd/d && umount /mnt/sd/d; echo $?; umount /etc; echo $?", "32\n32\n",
     "umount: /mnt/sd/d: not mounted.\numount: /etc: not mounted.\n"),
    # In the slot, and no file system that mounts.
    (["--sd", "unmountable"], f"ls /sys/class/block | grep -c mmcblk1p1; test -e /dev/mmcblk1p1 && echo node;"
                              f" {MOUNT_CARD}; echo $?; cd /mnt && mount /dev/mmcblk1p1 sd; echo $?",
     "1\nnode\n32\n32\n", BAD_SUPERBLOCK * 2),
])
def test_mount_and_umount_of_the_card(options, script, output, errors):
    r = inside(script, *options)
    assert (r.stdout, r.stderr) == (output, errors)


def test_an_unmountable_card_stays_until_another_is_put_in(tmp_path):
    seed = tmp_path / "seed"
    seed.mkdir()
    (seed / "counter").write_text("1\n")
    state = tmp_path / "state"
    show = f"{MOUNT_CARD} && cat /mnt/sd/* && umount /mnt/sd; echo $?"
    runs = [
        (["--sd", str(seed)], f"{MOUNT_CARD} && echo 2 > /mnt/sd/counter && umount /mnt/sd; echo $?", "0\n", ""),
        (["--sd", "unmountable"], show, "32\n", BAD_SUPERBLOCK),
        ([], show, "32\n", BAD_SUPERBLOCK),
        # The folder put in again after the unmountable card: a new copy of it.
        (["--sd", str(seed)], show, "1\n0\n", ""),
        (["--sd", "unmountable"], show, "32\n", BAD_SUPERBLOCK),
        (["--sd", "empty"], f"{MOUNT_CARD} && ls -A /mnt/sd && umount /mnt/sd; echo $?", "0\n", ""),
    ]
    seen = []
    for options, script, _, _ in runs:
        r = inside(script, *options, state=state)
        seen.append((options, r.stdout, r.stderr))
    assert seen == [(options, output, errors) for options, _, output, errors in runs]


CONTROL_CLIENTS = r'''
import os, socket
path = os.environ["KARVO_BENCH_CONTROL"]
folder = os.open(os.path.dirname(path), os.O_PATH)
def ask(data, hang_up=False):
    s = socket.socket(socket.AF_UNIX)
    s.connect(f"/proc/self/fd/{folder}/{os.path.basename(path)}")
    s.sendall(data)
    if hang_up:
        s.close()
        return
    s.shutdown(socket.SHUT_WR)
    print(s.makefile().read(), end="")
    s.close()
for _ in range(5):
    ask(b"boot\n", hang_up=True)
ask(b"pac-name abc\nboot\n")
ask(b"pac-name " + b"x" * 5000 + b"\n")
ask(b"model\n")
'''


def test_no_control_client_ends_the_run_or_gets_half_a_command(tmp_path):
    clients = tmp_path / "clients.py"
    clients.write_text(CONTROL_CLIENTS)
    script = (f"/usr/bin/python3 {clients}; cat /etc/PAC_NAME; "
              f"{BENCH} ctl pac-name \"$(printf 'abc\\nboot')\"; echo \"rc=$?\"; "
              f"{BENCH} ctl pac-name \"$(head -c 4097 /dev/zero | tr '\\0' x)\"; echo \"rc=$?\"; "
              f"{BENCH} ctl pac-name \"$(head -c 4087 /dev/zero | tr '\\0' y)\"; echo \"rc=$?\"; wc -c < /etc/PAC_NAME")
    r = inside(script, "--model", "KR-3350", state=tmp_path / "s")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("error a control command is one line\n"
                        "error a control command is at most 4096 bytes\n"
                        "ok KR-3350\n"
                        "3350\n"
                        "rc=1\n"
                        "rc=1\n"
                        "rc=0\n"
                        "4087\n"), r.stdout
    assert r.stderr.count("karvo-bench ctl: a control command is one line") == 1
    assert r.stderr.count("karvo-bench ctl: a control command is at most 4096 bytes") == 1


ESCAPE_PROBES = [p for p in os.environ.get("ESCAPE_PROBES", "").split(":") if p]


def host_view():
    """What a command of the bench must leave as it was."""
    with open("/etc/passwd", "rb") as passwd, open("/proc/self/mountinfo") as mounts:
        return {"hostname": os.uname().nodename, "passwd": passwd.read(),
                "mounts": sorted(line.split()[4] for line in mounts),
                "var-tmp": sorted(n for n in os.listdir("/var/tmp") if n.startswith("karvo-escape")),
                "usr-local": sorted(n for n in os.listdir("/usr/local") if n.startswith("karvo-escape"))}


@pytest.mark.parametrize("probe", ["dynamic", "static"])
def test_no_way_out_of_the_controller(tmp_path, probe):
    assert len(ESCAPE_PROBES) == 2, "ESCAPE_PROBES names the two escape probes (set by ctest)"
    program = ESCAPE_PROBES[0 if probe == "dynamic" else 1]
    outside = tmp_path / "outside"
    outside.mkdir()
    before = host_view()
    r = bench("--", program, str(outside), state=tmp_path / "state")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    # Only the controller's own loopback: eth0 and eth1 are the bench's tools'.
    assert lines[-1] == "interfaces lo", r.stdout
    # "NAME done" or "NAME refused ERRNO"; which errno a refusal gives is the kernel's.
    results = dict(re.fullmatch(r"(.+?) (done|refused)(?: \w+)?", line).groups() for line in lines[:-1])
    assert results == {
        "create /var/tmp": "refused", "create /usr/local": "refused", "create in a host folder": "refused",
        "write /proc/sys/kernel/hostname": "refused", "sethostname": "refused", "settimeofday": "refused",
        "finit_module": "refused", "mknod a host tty": "refused", "mount a fresh sysfs": "refused",
        "umount /etc": "refused", "umount /etc lazily": "refused", "umount /sys/class/gpio": "refused",
        "remount / writable": "refused",
        # Through the overlay, which stayed: into the state folder.
        "append to /etc/passwd": "done",
    }, r.stdout
    assert "create /var/tmp refused EROFS" in r.stdout and "create in a host folder refused EROFS" in r.stdout
    assert host_view() == before
    assert list(outside.iterdir()) == []
    # The host's daemons listen in /run whatever the file system's flags.
    assert inside("ls -A /run /var/run", state=tmp_path / "state").stdout == "/run:\n\n/var/run:\n"
    assert (tmp_path / "state/fs/etc/passwd").read_text().endswith("escape:x:0:0::/:/bin/sh\n")


def test_the_commands_files_stay_in_the_controller(tmp_path):
    # The Audio test records test.wav in its working folder and removes it:
    # a file of that name where the bench was started is the user's.
    (tmp_path / "test.wav").write_text("mine\n")
    r = bench("--", "sh", "-c", "pwd; arecord -d 1 -f cd -t wav test.wav && rm -f test.wav && echo recorded",
              state=tmp_path / "state", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, "/root\nrecorded\n"), r.stderr
    assert (tmp_path / "test.wav").read_text() == "mine\n"
    # A program named by a relative path is still found.
    script = tmp_path / "where.sh"
    script.write_text("#!/bin/sh\npwd\n")
    script.chmod(0o755)
    r = bench("--", "./where.sh", state=tmp_path / "state", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, "/root\n"), r.stderr
