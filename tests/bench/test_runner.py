"""The bench runner: isolation from the host, the state folder, options."""
import os
import pwd
import stat
import subprocess
import threading

import pytest

BENCH = os.environ.get("KARVO_BENCH", "")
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
])
def test_scenario_options(options, script, output):
    r = inside(script, *options)
    assert (r.returncode, r.stdout) == (0, output), r.stderr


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


def test_ctl_without_a_bench(tmp_path):
    r = subprocess.run([BENCH, "ctl", "--state", str(tmp_path), "boot"], capture_output=True, text=True)
    assert r.returncode == 1 and "no bench at" in r.stderr


def test_fast_mode_shortens_and_records_waits(tmp_path):
    r = inside("sleep 2; sleep 0.25", "--fast", state=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "trace/time.log").read_text() == "sleep 2.000000000\nsleep 0.250000000\n"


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
     "0 0 0 0 1234567 89abcdef 0 0", "slot0 READ_SN -> high=0x1234567 low=0x89abcdef\n"),
    (["--model", "KRE-7x60", "--backplane", "slot-count 7"], ["/dev/slot9", "0x02", "35"],
     "0 7 0 0 0 0 23 0", "slot9 READ_REG offset=35 -> data=7\n"),
    (["--model", "KR-7x60", "--backplane-fail", "READ_SN=EBUSY"], ["/dev/slot0", "0x09", "0"],
     "EBUSY", "slot0 READ_SN failed EBUSY\n"),
    (["--model", "KR-7x60", "--slot-devices", "0-3,9"], ["/dev/slot4", "0x02", "0"], "ENOENT", ""),
    (["--model", "KR-3350"], ["/dev/slot0", "0x09", "0"], "ENOENT", ""),
])
def test_slot_requests_reach_the_backplane_model(tmp_path, options, probe, output, trace):
    r = bench(*options, "--", "/usr/bin/python3", "-c", SLOT_PROBE, *probe, state=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, output + "\n", "")
    log = tmp_path / "trace/backplane.log"
    assert (log.read_text() if log.exists() else "") == trace


def test_a_backplane_the_shim_cannot_reach_fails_loudly(tmp_path):
    script = f"KARVO_BENCH_BACKPLANE={tmp_path}/missing.conf /usr/bin/python3 -c '{SLOT_PROBE}' /dev/slot0 9 0"
    r = inside(script, "--model", "KR-7x60")
    assert r.stdout == "EIO\n"
    assert f"karvo-bench shim: cannot open /dev/slot0: cannot read the backplane configuration {tmp_path}/missing.conf" \
        in r.stderr
    r = inside("true", "--model", "KR-7x60", "--backplane-fail", "READ_SNX")
    assert r.returncode == 125 and 'backplane: line 6 "fail READ_SNX": no command READ_SNX' in r.stderr
