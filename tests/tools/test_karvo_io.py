"""karvo-io on a virtual KR-7x60 with a module of each kind: what it prints,
its exit status, and the requests the backplane saw."""
import os
import queue
import re
import shlex
import signal
import subprocess
import threading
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


def run_script(state, script, options=()):
    """A shell script inside one bench run, so that its karvo-io calls meet
    the same module state; $IO and $BENCH name the programs."""
    cmd = bench_cmd(state, options=options)[:-1]
    env = "IO=%s BENCH=%s; " % (shlex.quote(KARVO_IO), shlex.quote(BENCH))
    return subprocess.run(cmd + ["/bin/sh", "-c", env + script], capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)


def ctl(state, *words):
    out = subprocess.run([BENCH, "ctl", "--state", str(state), *words], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout


def backplane_log(state):
    return (state / "trace" / "backplane.log").read_text().splitlines()


def requests(state, slot):
    """The slot's register requests, without the trace's open/close notes."""
    return [line.split(" ", 1)[1] for line in backplane_log(state)
            if line.startswith("slot%d " % slot) and not line.endswith((" open", " close"))]


def last_program_requests(state, slot):
    """The slot's requests since the last program opened it."""
    log = backplane_log(state)
    start = max(i for i, line in enumerate(log) if line == "slot%d open" % slot)
    return [line.split(" ", 1)[1] for line in log[start:]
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
        "slot 3 channel 0: raw 4095 calibrated 16380 value 4.998779 V",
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
    (["do", "2", "16=1"], [], 2, "output '16' is not on this module (outputs 0-15)"),
    (["do", "6", "3=2"], [], 2, "an output is set with BIT=1 and cleared with BIT=0, not '3=2'"),
    (["do", "2", "0x12", "3=1"], [], 2, "do wants one VALUE"),
    (["mot", "2", "status"], [], 2, "slot 2 holds no motion card"),
    (["mot", "7", "go"], ["--slot-module", "7=motion"], 2, "mot does status, stop or emg-stop, not 'go'"),
    # A card that takes nothing from its FIFO: the waits end at the time-out.
    (["mot", "7", "stop", "--timeout", "200"], ["--slot-module", "7=motion", "--backplane", "motion-fifo 7 1",
                                                "--backplane", "motion-rate 7 0"],
     1, "slot 7: the stop did not reach the card within 200 ms (its FIFO had no room)"),
    (["mot", "7", "stop", "--timeout", "200"], ["--slot-module", "7=motion", "--backplane", "motion-rate 7 0"],
     1, "slot 7: the stop was sent, but the card did not come to rest within 200 ms (busy, status A 0xe0, status B 0x00)"),
    (["mot", "7", "emg-stop", "--timeout", "200"], ["--slot-module", "7=motion", "--backplane", "motion-fifo 7 1",
                                                    "--backplane", "motion-rate 7 0"],
     1, "slot 7: the stop was sent, but the card did not come to rest within 200 ms"),
    (["frobnicate"], [], 2, "no command 'frobnicate'"),
])
def test_errors(tmp_path, args, options, status, message):
    r = run(tmp_path, *args, options=options)
    assert r.returncode == status, (r.stdout, r.stderr)
    assert message in r.stderr


def test_enc_follows_a_turning_axis(tmp_path):
    proc = subprocess.Popen(bench_cmd(tmp_path, "enc", "5", "1", "--init", "--watch", "--interval", "100", "--samples", "80"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        first = proc.stdout.readline()
        assert first.startswith("slot 5  axis 1 count 0 position 0"), (first, proc.stderr.read() if proc.poll() is not None else "")

        # The card runs since karvo-io started it, so the turn counts.
        assert ctl(tmp_path, "encoder", "5", "1", "-100") == "count=65436\n"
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
    for flag in ("--version", "-V"):
        r = subprocess.run([KARVO_IO, flag], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0 and re.fullmatch(r"karvo-io \d+\.\d+\n", r.stdout), (flag, r.stdout, r.stderr)
    r = subprocess.run([KARVO_IO], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and "no command" in r.stderr


# Without a calibration record the gain word is 32768: the 14-bit raw count
# then spans the whole calibrated range (a gain of 8192 showed a quarter).
@pytest.mark.parametrize("raw, rng, line", [
    (8191, 4, "slot 3 channel 0: raw 8191 calibrated 32764 value 19.997559 mA"),
    (-8192, 0, "slot 3 channel 0: raw -8192 calibrated -32768 value -10.000000 V"),
    (-4096, 3, "slot 3 channel 0: raw -4096 calibrated -16384 value -0.625000 V"),
])
def test_aim_uncalibrated_spans_the_range(tmp_path, raw, rng, line):
    r = run(tmp_path, "aim", "3", "0", str(rng), options=["--backplane", "aim-reading 3 0 %d" % raw])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == line


# Register 0 of the zb board is its input port: 0x2c there is the ID byte
# of a 16-point output module, which the zb board must not be taken for.
def test_di_reads_the_zb_board(tmp_path):
    r = run(tmp_path, "di", "1", options=["--backplane", "inputs 1 0x132c"])
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout == "slot 1: inputs 0x132c (16 inputs)\n"
    assert requests(tmp_path, 1) == [
        "READ_REG offset=129 -> data=1",
        "READ_REG offset=0 -> data=0x2c",
        "READ_REG offset=1 -> data=0x13",
    ]


@pytest.mark.parametrize("args", [["do", "1", "0x12"], ["do", "1", "3=1"], ["do", "1"]])
def test_do_leaves_the_zb_board_alone(tmp_path, args):
    r = run(tmp_path, *args, options=["--backplane", "inputs 1 0x002c"])
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert "slot 1 holds the zb expansion board (model 411), which has no outputs: nothing was written" in r.stderr
    assert r.stdout == ""
    assert [q for q in requests(tmp_path, 1) if not q.startswith("READ_REG")] == []


def test_enc_reads_a_running_card_without_stopping_it(tmp_path):
    r = run_script(tmp_path, "$IO enc 5 --init --interval 0 && $BENCH ctl encoder 5 1 -100 && "
                             "$BENCH ctl encoder 5 3 +300 && $IO enc 5 --interval 0 && $IO enc 5 1 --interval 0 && "
                             "$BENCH ctl module 5")
    assert r.returncode == 0, (r.stdout, r.stderr)
    lines = r.stdout.splitlines()
    assert lines[:5] == [
        "slot 5  axis 1 count 0 position 0  axis 2 count 0 position 0  axis 3 count 0 position 0  index 0",
        "count=65436",
        "count=300",
        "slot 5  axis 1 count 65436 position -100  axis 2 count 0 position 0  axis 3 count 300 position 300  index 0",
        "slot 5  axis 1 count 65436 position -100  index 0",
    ]
    assert "count=65436,0,300" in lines[5]
    # Only the explicit start ever wrote a control byte with the counter held.
    held = [q for q in requests(tmp_path, 5)
            if re.fullmatch(r"WRITE_REG offset=[012] data=(0x[0-9a-f]+|\d)", q) and not int(q.rsplit("=", 1)[1], 0) & 0x04]
    assert held == ["WRITE_REG offset=0 data=3", "WRITE_REG offset=1 data=3", "WRITE_REG offset=2 data=3"]


def test_enc_reading_keeps_the_mode_it_is_given(tmp_path):
    # Started in mode 0x40 by one program, read by another that names it: no
    # control byte the reading writes has other mode bits or the counter held.
    r = run_script(tmp_path, "$IO enc 5 --init --mode 0x40 --interval 0 && $BENCH ctl encoder 5 2 +7 && "
                             "$IO enc 5 2 --mode 0x40 --interval 0")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout.splitlines()[-1] == "slot 5  axis 2 count 7 position 7  index 0"
    writes = [int(q.rsplit("=", 1)[1], 0) for q in requests(tmp_path, 5)
              if re.fullmatch(r"WRITE_REG offset=[012] data=(0x[0-9a-f]+|\d+)", q)]
    assert writes[:6] == [0x43, 0x43, 0x43, 0x47, 0x47, 0x47]
    assert writes[6:] and all(w & 0xFC == 0x44 for w in writes[6:]), [hex(w) for w in writes]


# A request the driver refused is an error with the driver's cause, never a
# value: the readers answer 0 for it, which is also a good reading.
@pytest.mark.parametrize("args, failure, message", [
    (["do", "2", "0"], "fail READ_DO EBUSY", "slot 2: reading back the output latch failed: Device or resource busy"),
    (["do", "2"], "fail READ_DO ENXIO", "slot 2: reading back the output latch failed: No such device or address"),
    (["do", "2", "0x1234"], "fail WRITE_REG EIO", "slot 2: writing the outputs failed: Input/output error"),
    (["do", "2", "3=1"], "fail READ_DO EIO", "slot 2: setting output 3 failed: Input/output error"),
    (["di", "4"], "fail READ_REG ENODEV", "slot 4: reading the module ID failed: No such device"),
    (["di", "1"], "fail READ_REG EIO", "slot 1: reading the zb board ID failed: Input/output error"),
    (["aim", "3", "0", "0"], "fail READ_REG EIO", "slot 3: reading the module ID failed: Input/output error"),
    (["aim", "3", "0", "0"], "fail WRITE_REG EIO",
     "slot 3: reading the calibration from the module's EEPROM failed: Input/output error"),
    (["enc", "5", "--interval", "0"], "fail READ_REG EIO", "slot 5: reading the module ID failed: Input/output error"),
    (["enc", "5", "--interval", "0"], "fail WRITE_REG EIO", "slot 5: reading axis 1 failed: Input/output error"),
    (["mot", "7", "status"], "fail READ_REG EIO", "slot 7: reading the module ID failed: Input/output error"),
    (["mot", "7", "stop"], "fail WRITE_REG EIO", "slot 7: the stop did not reach the card: Input/output error"),
    (["mot", "7", "emg-stop"], "fail WRITE_REG EIO", "slot 7: the stop did not reach the card: Input/output error"),
])
def test_a_failed_request_is_an_error(tmp_path, args, failure, message):
    r = run(tmp_path, *args, options=["--slot-module", "7=motion", "--backplane", failure])
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert "karvo-io: " + message + "\n" in r.stderr
    assert r.stdout == ""
    if args[-1] == "3=1":
        # The bit writer could not read the latch back, so it wrote nothing.
        assert [q for q in requests(tmp_path, 2) if q.startswith("WRITE_REG")] == []


@pytest.mark.parametrize("failure, failed", [
    ("fail all ENODEV", list(range(9))),
    ("fail READ_REG EIO 1", [0]),
])
def test_list_shows_slots_whose_requests_failed(tmp_path, failure, failed):
    good = run(tmp_path / "good", "list").stdout.splitlines()
    r = run(tmp_path / "failing", "list", options=["--backplane", failure])
    assert r.returncode == 1, (r.stdout, r.stderr)
    cause = "No such device" if "ENODEV" in failure else "Input/output error"
    expected = [good[0]] + ["%-5d %-4s %-5s %-6s request failed (%s)" % (n, "-", "-", "-", cause) if n in failed else good[n + 1]
                            for n in range(9)]
    assert r.stdout.splitlines() == expected
    assert len(r.stderr.splitlines()) == len(failed) and cause in r.stderr


@pytest.mark.parametrize("args, options, out", [
    (["-q", "di", "4"], ["--backplane", "inputs 4 0x00a5"], "0x00a5\n"),
    (["di", "1", "--quiet"], ["--backplane", "inputs 1 0xbeef"], "0xbeef\n"),
    (["-q", "do", "2", "0x1234"], [], "0x1234\n"),
    (["-q", "aim", "3", "0", "0"], ["--backplane", "aim-reading 3 0 4095"], "4.998779\n"),
    (["-q", "aim", "3", "0", "0", "--samples", "3"], ["--backplane", "aim-reading 3 0 -4096"], "-5.000000\n"),
    (["-q", "enc", "5", "--interval", "0"], [], "0 0 0\n"),
    (["-q", "mot", "7", "status"], ["--slot-module", "7=motion"], "0xc0 0x00\n"),
])
def test_bare_values_for_scripts(tmp_path, args, options, out):
    r = run(tmp_path, *args, options=options)
    assert r.returncode == 0, r.stderr
    assert r.stdout == out


# Each bit write reads the latch back and writes the whole port; the last
# call reads the latch and writes nothing.
@pytest.mark.parametrize("module, value, bits, after, writes", [
    ("2=do16", "0x00ff", "3=0 8=1", "0x01f7",
     ["WRITE_REG offset=0 data=0xf7", "WRITE_REG offset=1 data=0", "WRITE_REG offset=0 data=0xf7", "WRITE_REG offset=1 data=1"]),
    ("6=dio8", "0x0f", "7=1 0=0", "0x8e", ["WRITE_REG offset=0 data=0x8f", "WRITE_REG offset=0 data=0x8e"]),
    ("0=do32", "0x000000ff", "31=1", "0x800000ff",
     ["WRITE_REG offset=0 data=0xff", "WRITE_REG offset=1 data=0", "WRITE_REG offset=2 data=0", "WRITE_REG offset=3 data=0x80"]),
])
def test_do_sets_single_outputs_and_reads_the_latch(tmp_path, module, value, bits, after, writes):
    slot = int(module.split("=")[0])
    width = 4 * (len(after) - 2)
    r = run_script(tmp_path, "$IO do %d %s && $IO do %d %s && $IO do %d" % (slot, value, slot, bits, slot),
                   options=["--slot-module", module])
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout.splitlines() == [
        "slot %d: outputs %s, read back %s" % (slot, value, value),
        "slot %d: outputs %s, read back %s" % (slot, bits, after),
        "slot %d: outputs %s (%d outputs)" % (slot, after, width),
    ]
    assert [q for q in last_program_requests(tmp_path, slot) if q.startswith("WRITE_REG")] == []
    port_bytes = (len(value) - 2) // 2
    bit_writes = [q for q in requests(tmp_path, slot) if q.startswith("WRITE_REG")][port_bytes:]
    assert bit_writes == writes, requests(tmp_path, slot)


def test_di_watch_prints_changes_until_terminated(tmp_path):
    proc = subprocess.Popen(bench_cmd(tmp_path, "di", "4", "--watch", "--interval", "20"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True)
    reader.start()

    def next_line():
        try:
            return lines.get(timeout=30)
        except queue.Empty:
            pytest.fail("no line from di --watch")

    try:
        assert next_line() == "slot 4: inputs 0x0000 (16 inputs)\n"
        ctl(tmp_path, "inputs", "4", "0x000f")
        assert next_line() == "slot 4: inputs 0x000f (16 inputs)\n"
        # The same levels again are no change; the next line is the next one.
        ctl(tmp_path, "inputs", "4", "0x000f")
        time.sleep(0.2)
        ctl(tmp_path, "inputs", "4", "0xa5a5")
        assert next_line() == "slot 4: inputs 0xa5a5 (16 inputs)\n"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
    reader.join(timeout=30)
    assert lines.empty(), lines.get()


@pytest.mark.parametrize("what, line, frames", [
    ("status", "slot 7: status A 0xc0, status B 0x00: X at rest, Y at rest, FIFO has room", []),
    ("stop", "slot 7: stopped, X at rest, Y at rest", ["slot7 frame 1 STOP_ALL ok"]),
    ("emg-stop", "slot 7: emergency stop sent, X at rest, Y at rest", ["slot7 frame 1 STOP_ALL ok"]),
])
def test_mot_status_and_stops(tmp_path, what, line, frames):
    r = run(tmp_path, "mot", "7", what, options=["--slot-module", "7=motion"])
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout == line + "\n"
    motion = tmp_path / "trace" / "motion.log"
    assert [f for f in (motion.read_text().splitlines() if motion.exists() else []) if f.startswith("slot7 frame ")] == frames
    if not frames:
        assert [q for q in requests(tmp_path, 7) if q.startswith("WRITE_REG")] == []
