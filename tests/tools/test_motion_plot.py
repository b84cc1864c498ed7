"""The path plots: a move run through the interpolator against the motion
card model, drawn next to its ideal curve; a path that misses its end point
or has no steps is a failure, not a picture."""
import os
import subprocess
import sys

import pytest

MOTION_PATH = os.environ.get("MOTION_PATH", "")
PLOT = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "motion-plot", "plot_motion.py")


def path(*args):
    assert MOTION_PATH, "MOTION_PATH names the motion_path program (set by ctest)"
    r = subprocess.run([MOTION_PATH, *args], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def plot(text, out):
    return subprocess.run([sys.executable, PLOT, "--out", str(out)], input=text, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("move, end", [
    (["line", "1000", "-400", "60"], "(1000, -400)"),
    (["circle", "200", "0", "0", "20"], "(0, 0)"),
    (["circle", "-50", "80", "1", "15"], "(0, 0)"),
    (["arc", "300", "100", "250", "1", "12"], "(300, 100)"),
    (["arc", "-100", "100", "-100", "0", "10"], "(-100, 100)"),
])
def test_a_move_is_drawn_and_ends_on_its_end_point(tmp_path, move, end):
    r = plot(path(*move), tmp_path / "p")
    assert r.returncode == 0, r.stderr
    assert "ended exactly at %s" % end in r.stdout
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert b"<svg" in (tmp_path / "p.svg").read_bytes()[:400]


def test_a_path_that_misses_its_end_point_fails(tmp_path):
    lines = path("line", "1000", "-400", "60").splitlines()
    r = plot("\n".join(lines[:-1]) + "\n", tmp_path / "p")
    assert r.returncode == 1
    assert "not at the end point (1000, -400)" in r.stderr


def test_a_path_without_steps_fails(tmp_path):
    header = path("line", "30", "-7", "100").splitlines()[:2]
    r = plot("\n".join(header) + "\n", tmp_path / "p")
    assert (r.returncode, r.stderr) == (1, "plot_motion.py: the card executed no step\n")
