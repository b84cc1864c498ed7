"""karvo-io on a virtual KR-7x60 with a module of each kind: what it prints,
its exit status, and the requests the backplane saw."""
import os
import re
import subprocess
import time

import pytest

BENCH = os.environ.get("KARVO_BENCH", "")
KARVO_IO = os.environ.get("KARVO_IO", "")

# A module of each kind. Slot 8 answers with an ID the catalogue lacks.
MODULES = ["1=zb", "2=do16", "3=aim", "4=di16-inv", "5=enc", "6=dio8", "8=di32:200"]


def bench_cmd(state, *args, options=()):
    assert BENCH and KARVO_IO, "KARVO_BENCH and KARVO_IO name the bench runner and karvo-io"
    cmd = [BENCH, "--model", "KR-7x60", "--state", str(state)]
    for m in MODULES:
        cmd += ["--slot-module", m]
    return cmd + list(options) + ["--", KARVO_IO, *args]


def run(state, *args, options=()):
    return subprocess.run(bench_cmd(state, *args, options=options), capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def backplane_log(state):
    return (state / "trace" / "backplane.log").read_text().splitlines()


def requests(state, slot):
    """The slot's register requests, without the trace's open/close notes."""
    return [line.split(" ", 1)[1] for line in backplane_log(state)
            if line.startswith("slot%d " % slot) and not line.endswith((" open", " close"))]


def test_list_shows_every_slot(tmp_path):
    r = run(tmp_path, "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "slot  id   type  model  module",
        "0     -    -     -      empty",
        "1     -    -     411    zb expansion board",
        "2     44   0x22  6063   digital output, 16 points",
        "3     3    0x40  6017   analog input",
        "4     35   0x12  6054   digital input, 16 points",
        "5     13   0x61  6033   counter/encoder",
        "6     51   0x31  6070   digital input/output, 8 points",
        "7     -    -     -      empty",
        "8     200  -     -      unknown module ID",
    ]
    log = backplane_log(tmp_path)
    assert "slot1 READ_REG offset=129 -> data=1" in log
    assert "slot2 READ_REG offset=0 -> data=0x2c" in log


def test_list_without_a_backplane_fails(tmp_path):
    # The KR-3350 has no slot devices at all.
    cmd = [BENCH, "--model", "KR-3350", "--state", str(tmp_path), "--", KARVO_IO, "list"]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert r.stdout.count("no device") == 9
    assert "no slot device could be opened" in r.stderr


def test_do_writes_and_reads_back_the_latch(tmp_path):
    r = run(tmp_path, "do", "2", "0x1234")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "slot 2: outputs 0x1234, read back 0x1234"
    reqs = requests(tmp_path, 2)
    writes = [q for q in reqs if q.startswith(("WRITE_REG", "READ_DO"))]
    assert writes == [
        "WRITE_REG offset=0 data=0x34",
        "WRITE_REG offset=1 data=0x12",
        "READ_DO offset=0 -> data=0x34",
        "READ_DO offset=1 -> data=0x12",
    ]


def test_di_reads_the_terminals_of_an_inverting_module(tmp_path):
    r = run(tmp_path, "di", "4", options=["--backplane", "inputs 4 0x00a5"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "slot 4: inputs 0x00a5 (16 inputs)"
    # The inverting stage shows the complement in the registers.
    assert [q for q in requests(tmp_path, 4) if q.startswith("READ_REG offset=1") or q.startswith("READ_REG offset=2")] == [
        "READ_REG offset=1 -> data=0x5a",
        "READ_REG offset=2 -> data=0xff",
    ]


def test_aim_converts_one_channel(tmp_path):
    r = run(tmp_path, "aim", "3", "0", "0", options=["--backplane", "aim-reading 3 0 4095"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines == [
        "slot 3: no calibration in the module's EEPROM, shown with gain 1.0 and offset 0",
        "slot 3 channel 0: raw 4095 calibrated 4095 value 1.249695 V",
    ]
    reqs = requests(tmp_path, 3)
    assert "WRITE_REG offset=1 data=0" in reqs  # channel 0, range 0
    first_trigger = reqs.index("WRITE_REG offset=0 data=0x80")
    assert reqs[first_trigger + 1] == "WRITE_REG offset=0 data=0"


@pytest.mark.parametrize("args, options, status, message", [
    (["aim", "3", "8", "0"], [], 2, "channel 8 is not on this module's wiring"),
    (["aim", "3", "0", "5"], [], 2, "range 5 is not 0-4"),
    (["aim", "2", "0", "0"], [], 2, "slot 2 holds no analog-input module"),
    (["aim", "3", "0", "0"], ["--backplane", "aim-busy-reads 3 -1"], 1, "slot 3: the conversion did not finish"),
    (["aim", "9", "0", "0"], [], 2, "a slot is 0-8, not '9'"),
    (["do", "4", "1"], [], 2, "slot 4 holds no digital output module (ID 35, type 0x12, model 6054)"),
    (["do", "2", "0x10000"], [], 2, "VALUE must be a number 0-65535, not '0x10000'"),
    (["di", "7"], [], 2, "slot 7 holds no digital input module (empty)"),
    (["enc", "2"], [], 2, "slot 2 holds no encoder card"),
    (["enc", "5", "4"], [], 2, "an axis is 1-3, not '4'"),
    (["frobnicate"], [], 2, "no command 'frobnicate'"),
])
def test_errors(tmp_path, args, options, status, message):
    r = run(tmp_path, *args, options=options)
    assert r.returncode == status, (r.stdout, r.stderr)
    assert message in r.stderr


def test_enc_follows_a_turning_axis(tmp_path):
    proc = subprocess.Popen(bench_cmd(tmp_path, "enc", "5", "1", "--watch", "--interval", "100", "--samples", "80"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        first = proc.stdout.readline()
        assert first.startswith("slot 5  axis 1 count 0 position 0"), (first, proc.stderr.read() if proc.poll() is not None else "")

        def ctl(*words):
            out = subprocess.run([BENCH, "ctl", "--state", str(tmp_path), *words], capture_output=True, text=True, timeout=30)
            assert out.returncode == 0, out.stderr
            return out.stdout

        # The card runs since karvo-io started it, so the turn counts.
        assert ctl("encoder", "5", "1", "-100") == "count=65436\n"
        seen = []
        for line in proc.stdout:
            seen.append(line)
            if re.search(r"count 65436 position -100\b", line):
                break
        else:
            pytest.fail("never saw the turn: %r" % seen)
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait(timeout=30)
    assert proc.returncode == 0, proc.stderr.read()
    # Started, then read byte by byte: low, high, idle.
    reqs = requests(tmp_path, 5)
    assert reqs[:3] == ["READ_REG offset=0 -> data=0xd", "WRITE_REG offset=0 data=3", "WRITE_REG offset=1 data=3"]


def test_help_and_version():
    for args in (["--help"], ["list", "--help"]):
        r = subprocess.run([KARVO_IO, *args], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0 and r.stdout.startswith("Usage: karvo-io COMMAND")
    r = subprocess.run([KARVO_IO, "--version"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and re.fullmatch(r"karvo-io \d+\.\d+\n", r.stdout)
    r = subprocess.run([KARVO_IO], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and "no command" in r.stderr
