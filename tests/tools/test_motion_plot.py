"""The path plots: a move run through the interpolator against the motion
card model, drawn next to its ideal curve, and a real run on the bench drawn
from its motion trace; a path that misses its end point, has no steps or
went through broken frames is a failure, not a picture. The script runs as
the README runs it: executed itself, fed by motion_path through a pipe."""
import csv
import os
import subprocess

import pytest

MOTION_PATH = os.environ.get("MOTION_PATH", "")
BENCH = os.environ.get("KARVO_BENCH", "")
PLOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "motion-plot", "plot_motion.py")

# A controller application's short line on the card in slot 2, pumped until
# the job ends and then until the card has run its FIFO. Every loop has a
# bound and the alarm ends any wait of the library, so the test cannot hang.
LINE_PROGRAM = r"""
#include "slot.h"

#include <signal.h>
#include <unistd.h>

static volatile sig_atomic_t give_up;

static void on_alarm(int sig)
{
    (void)sig;
    give_up = 1;
}

int main(void)
{
    long n;

    signal(SIGALRM, on_alarm);
    MOT_SetAbortFlag(&give_up);
    alarm(30);
    if (Open_Slot(2) != 0)
        return 10;
    if (MOT_REGISTRATION(2, 0) != 1)
        return 11;
    MOT_INTP_LINE02(2, 300, -120, 20, 0);
    for (n = 0; MOT_INTP_STOP(); ++n)
        if (n == 100000 || give_up)
            return 12;
    for (n = 0; !(MOT_IS_X_STOP(2) && MOT_IS_Y_STOP(2)); ++n)
        if (n == 100000 || give_up)
            return 13;
    Close_Slot(2);
    return give_up ? 14 : 0;
}
"""


def path(*args):
    assert MOTION_PATH, "MOTION_PATH names the motion_path program (set by ctest)"
    r = subprocess.run([MOTION_PATH, *args], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def path_steps(text):
    """motion_path's steps as (dx, dy, x, y)."""
    return [tuple(int(v) for v in line.split(",")[1:]) for line in text.splitlines()[2:]]


def piped(move, *options):
    """motion_path MOVE | plot_motion.py OPTIONS, as the README has it."""
    assert MOTION_PATH, "MOTION_PATH names the motion_path program (set by ctest)"
    source = subprocess.Popen([MOTION_PATH, *move], stdout=subprocess.PIPE)
    try:
        r = subprocess.run([PLOT, *options], stdin=source.stdout, capture_output=True, text=True, timeout=120)
    finally:
        source.stdout.close()
        assert source.wait(timeout=60) == 0
    return r


def plot(*options, text=""):
    return subprocess.run([PLOT, *options], input=text, capture_output=True, text=True, timeout=120)


def csv_steps(file):
    with open(file, newline="") as f:
        rows = list(csv.DictReader(f))
    return [tuple(int(row[k]) for k in ("dx", "dy", "x", "y")) for row in rows], rows


def assert_drawn(out):
    png, svg = (out.parent / (out.name + ".png")), (out.parent / (out.name + ".svg"))
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and png.stat().st_size > 10000
    assert b"<svg" in svg.read_bytes()[:400]


def assert_velocity_adds_up(steps, start=(0, 0)):
    x, y = start
    for dx, dy, after_x, after_y in steps:
        x, y = x + dx, y + dy
        assert (x, y) == (after_x, after_y)


def test_the_script_runs_as_the_readme_runs_it():
    # A script without its run bit fails the README's pipe with "Permission
    # denied" however well it would draw.
    assert os.access(PLOT, os.X_OK), "plot_motion.py lacks its run bit"
    with open(PLOT) as f:
        assert f.readline() == "#!/usr/bin/python3\n"


@pytest.mark.parametrize("move, end", [
    (["line", "1000", "-400", "60"], "(1000, -400)"),
    (["circle", "200", "0", "0", "20"], "(0, 0)"),
    (["circle", "-50", "80", "1", "15"], "(0, 0)"),
    (["arc", "300", "100", "250", "1", "12"], "(300, 100)"),
    (["arc", "-100", "100", "-100", "0", "10"], "(-100, 100)"),
])
def test_a_move_is_drawn_and_ends_on_its_end_point(tmp_path, move, end):
    r = piped(move, "--out", str(tmp_path / "p"), "--csv", str(tmp_path / "p.csv"))
    assert r.returncode == 0, r.stderr
    assert "ended exactly at %s" % end in r.stdout
    assert_drawn(tmp_path / "p")
    steps, rows = csv_steps(tmp_path / "p.csv")
    assert steps == path_steps(path(*move))
    assert {row["command"] for row in rows} == {"INTP_PULSE"}


def test_a_path_that_misses_its_end_point_fails(tmp_path):
    lines = path("line", "1000", "-400", "60").splitlines()
    r = plot("--out", str(tmp_path / "p"), text="\n".join(lines[:-1]) + "\n")
    assert r.returncode == 1
    assert "not at the end point (1000, -400)" in r.stderr


def test_a_path_without_steps_fails(tmp_path):
    header = path("line", "30", "-7", "100").splitlines()[:2]
    r = plot("--out", str(tmp_path / "p"), text="\n".join(header) + "\n")
    assert (r.returncode, r.stderr) == (1, "plot_motion.py: the card executed no step\n")
    assert not (tmp_path / "p.png").exists()


def test_a_real_run_on_the_bench_is_drawn_from_its_trace(tmp_path):
    assert BENCH, "KARVO_BENCH names the bench runner (set by ctest)"
    cc = os.environ.get("MOTION_CC", "").split()
    includes = ["-I" + d for d in os.environ.get("MOTION_INCLUDES", "").split(":") if d]
    archives = [a for a in os.environ.get("MOTION_ARCHIVES", "").split(":") if a]
    assert cc and includes and archives, "MOTION_CC, MOTION_INCLUDES and MOTION_ARCHIVES are set by ctest"
    source, program, state = tmp_path / "line.c", tmp_path / "line", tmp_path / "state"
    source.write_text(LINE_PROGRAM)
    r = subprocess.run([*cc, "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic", *includes, "-o", str(program),
                        str(source), "-Wl,--whole-archive", *archives, "-Wl,--no-whole-archive", "-lm"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    r = subprocess.run([BENCH, "--model", "KR-7x60", "--state", str(state), "--slot-module", "2=motion", "--",
                        str(program)], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, (r.returncode, r.stderr)
    trace = state / "trace" / "motion.log"

    out = tmp_path / "run"
    r = plot("--trace", str(trace), "--end", "300,-120", "--out", str(out), "--csv", str(tmp_path / "run.csv"))
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert "slot 2: 33 steps from (0, 0), ended exactly at (300, -120)" in r.stdout
    assert_drawn(out)
    steps, rows = csv_steps(tmp_path / "run.csv")
    # The card ran what the interpolator computes for this line, step for
    # step, and each row is the step its trace line reports.
    assert steps == path_steps(path("line", "300", "-120", "20"))
    assert_velocity_adds_up(steps)
    log = trace.read_text().splitlines()
    for (dx, dy, x, y), row in zip(steps, rows):
        line = log[int(row["trace_line"]) - 1]
        assert line.startswith("slot2 frame ")
        assert line.endswith(" INTP_PULSE x=%s y=%s ok pos=(%d,%d)" % ("%+d" % dx if dx else "0", "%+d" % dy if dy else "0",
                                                                            x, y))

    # Without --end there is no point to miss: the end is reported.
    r = plot("--trace", str(trace), "--out", str(tmp_path / "again"))
    assert r.returncode == 0, r.stderr
    assert "ended at (300, -120)" in r.stdout


TWO_CARDS = """\
slot2 frame 1 SET_VAR var=10 acc=1 low=10 high=100 ok
slot2 frame 2 INTP_PULSE x=+1 y=0 ok pos=(1,0)
slot5 frame 1 HSP_PULSE_MOVE axis=Y pulses=-40 speed=100 ok pos=(0,-40)
slot2 frame 3 INTP_PULSE x=+2 y=-1 ok pos=(3,-1)
slot5 frame ? broken (check byte 0x13, expected 0x12)
slot5 frame 3 INTP_PULSE x=+5 y=+7 ok pos=(5,-33)
slot5 byte 0x55 lost (FIFO full)
slot5 frame 4 command 0x7f unknown, not executed
slot5 fifo reset (3 bytes in the FIFO, 5 of a frame dropped)
slot5 frame 5 LSP_ORG dir=- axis=Y ok pos=(5,0)
slot5 frame 6 STOP_ALL ok
slot2 frame 4 INTP_PULSE x=+1 y=-1 ok pos=(4,-2)
"""
SLOT2 = [(1, 0, 1, 0), (2, -1, 3, -1), (1, -1, 4, -2)]
# The bench keeps one log across programs, and each program's card starts
# at (0, 0).
TWO_PROGRAMS = """\
slot2 frame 1 INTP_PULSE x=+1 y=0 ok pos=(1,0)
slot2 frame 2 INTP_PULSE x=+2 y=-1 ok pos=(3,-1)
slot2 frame 1 INTP_PULSE x=0 y=-2 ok pos=(0,-2)
"""


@pytest.mark.parametrize("log, options, status, stdout, stderr, steps", [
    (TWO_CARDS, [], 2, None, ["holds the motion cards of slots 2, 5: choose one with --slot"], None),
    (TWO_CARDS, ["--slot", "2"], 0, "slot 2: 3 steps from (0, 0), ended at (4, -2)", [], SLOT2),
    (TWO_CARDS, ["--slot", "2", "--end", "4,-2"], 0, "ended exactly at (4, -2)", [], SLOT2),
    (TWO_CARDS, ["--slot", "2", "--end", "5,5"], 1, None,
     ["slot 2: the card ended at (4, -2), not at the end point (5, 5)"], SLOT2),
    # Broken and refused frames are counted and never drawn; the origin
    # search moves by what it took to reach 0 on its axis.
    (TWO_CARDS, ["--slot", "5"], 1, None,
     ["slot 5: not drawn: 1 broken frame (trace lines 5); 1 refused frame with an unknown command (trace lines 8)\n",
      "slot 5: 1 byte lost (FIFO full)\n", "slot 5: the card did not execute every frame it was sent\n"],
     [(0, -40, 0, -40), (5, 7, 5, -33), (0, 33, 5, 0)]),
    (TWO_CARDS, ["--slot", "7"], 1, None, ["holds no line of slot 7\n"], None),
    ("slot3 frame 1 SET_NC setting=0x01 ok\nslot3 frame ? broken (command copy 0x11, expected 0x10)\n", [], 1, None,
     ["slot 3: not drawn: 1 broken frame (trace lines 2)\n", "slot 3: the card executed no step"], None),
    ("", [], 1, None, ["holds no motion card line\n"], None),
    (TWO_PROGRAMS, [], 0, "ended at (0, -2)", ["trace line 3 starts at (0, 0), not at (3, -1)"],
     [(1, 0, 1, 0), (2, -1, 3, -1), (0, -2, 0, -2)]),
    # A line cut short is no move the script can draw.
    ("slot2 frame 1 INTP_PULSE x=+1 y=0 ok pos=(1,0)\nslot2 frame 2 INTP_PULSE x=+2 y=-1 ok pos=(3,\n", [], 1, None,
     ["slot 2: not drawn: 1 line not understood (trace lines 2)\n"], [(1, 0, 1, 0)]),
], ids=["ambiguous", "slot2", "slot2-end", "slot2-missed-end", "slot5-broken-refused", "absent-slot", "no-step", "empty",
        "two-programs", "cut-line"])
def test_the_trace_is_read_card_by_card(tmp_path, log, options, status, stdout, stderr, steps):
    trace = tmp_path / "motion.log"
    trace.write_text(log)
    out = tmp_path / "p"
    r = plot("--trace", str(trace), "--out", str(out), "--csv", str(tmp_path / "p.csv"), *options)
    assert r.returncode == status, (r.stdout, r.stderr)
    if stdout is not None:
        assert stdout in r.stdout
    for message in stderr:
        assert message in r.stderr
    if not stderr:
        assert r.stderr == ""
    if steps is None:
        assert not (tmp_path / "p.png").exists() and not (tmp_path / "p.csv").exists()
    else:
        assert_drawn(out)
        assert csv_steps(tmp_path / "p.csv")[0] == steps
