#!/usr/bin/python3
"""Draws the path a motion card moved, and its velocity per axis.

Two inputs:
  - what `motion_path` printed (the move's parameters, then one line per step
    the in-process card executed), from a file or standard input; the path is
    drawn next to the ideal line, circle or arc;
  - with --trace, the bench's DIR/trace/motion.log of a real run: the moves
    one card executed, as the log reports them.

Writes OUT.png and OUT.svg: the path in X/Y, the step length over the
interpolation periods (ramp, cruise, braking) and the velocity of each axis
(dx and dy of each step, pulses per period), where a stuttering profile or a
step the card never got shows up.
"""
import argparse
import csv
import math
import os
import re
import sys

PROG = "plot_motion.py"

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # noqa: E402
except ImportError:
    sys.exit("%s: needs python3-matplotlib (apt-get install python3-matplotlib)" % PROG)

EPILOG = """\
the trace (--trace FILE):
  Every line of DIR/trace/motion.log names its slot ("slot2 frame 12 ...").
  The card whose lines are drawn is the one of --slot, or the only one in
  the log. The moves are the executed frames that report a position
  ("... ok pos=(X,Y)"): INTP_PULSE and INTP_LINE steps, pulse moves and
  origin searches. Their dx and dy are what the line says the frame moved
  (the change of position for an origin search). The path starts where the
  first move started. A log the bench kept across several programs holds a
  fresh card (at 0, 0) for each one: where the position does not continue,
  the path is broken there and stderr says so.
  Broken frames, frames with an unknown command and lines that are no
  motion-card line of a known form are never drawn; stderr says how many
  there were, with the lost FIFO bytes.

the CSV (--csv FILE):
  step,dx,dy,x,y,command,trace_line: one row per drawn step, its move in
  pulses and the position after it (trace_line empty for motion_path's
  input).

exit status:
  0  the plots were written and the run is sound: motion_path's card ended
     exactly on the move's end point; a trace's card executed every frame it
     was sent (no broken or refused frame, every line understood) and, with
     --end, its last position is that point
  1  the plots were written, but the run is not sound as above; or nothing
     was drawn: no step, an unreadable input
  2  a wrong command line, or a trace with several cards and no --slot

The log tells no end point: give the one the program moved to with --end.
"""


class InputError(Exception):
    pass


# The command-line habits the project's Python programs share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from karvo_cli import ArgumentParser, project_version  # noqa: E402


# The numbers the '# kind=...' line of motion_path gives for each move.
MOVE_NUMBERS = {"line": ("x", "y"), "circle": ("cx", "cy", "dir"), "arc": ("x", "y", "r", "dir")}


def move_number(move, key):
    """One number of the move's '# kind=...' line, or an InputError that names it."""
    if key not in move:
        raise InputError("the '# kind=%s' line has no %s=" % (move["kind"], key))
    try:
        return int(move[key])
    except ValueError:
        raise InputError("%s=%s in the '# kind=%s' line is no whole number" % (key, move[key], move["kind"])) from None


def parse_motion_path(lines):
    move, steps = {}, []
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line:
            continue
        if line.startswith("#"):
            for word in line[1:].split():
                key, _, value = word.partition("=")
                move[key] = value
            continue
        if line.startswith("step"):
            continue  # the column header
        try:
            _, dx, dy, x, y = (int(v) for v in line.split(","))
        except ValueError:
            raise InputError("line %d is no step of motion_path: %r" % (number, line)) from None
        steps.append({"dx": dx, "dy": dy, "x": x, "y": y, "command": "INTP_PULSE", "line": ""})
    return move, steps


# The card model's lines (motion_module.cpp), without their slot prefix.
SLOT_LINE = re.compile(r"slot(\d+) (.*)")
MOVE = re.compile(r"frame \d+ (\S+)(.*) ok pos=\((-?\d+),(-?\d+)\)")
DONE = re.compile(r"frame \d+ \S+.* ok")
REFUSED = re.compile(r"frame \d+ command 0x[0-9a-f]{2} unknown, not executed")
BROKEN = re.compile(r"frame \? broken \(.*\)")
LOST = re.compile(r"byte 0x[0-9a-f]{2} lost \(FIFO full\)")
RESET = re.compile(r"fifo reset \(.*\)")
STEP_FIELDS = re.compile(r" x=([+-]?\d+) y=([+-]?\d+)")
PULSE_FIELDS = re.compile(r" axis=(X|Y|XY|none) pulses=([+-]?\d+)")


def slots_in(lines):
    found = set()
    for line in lines:
        m = SLOT_LINE.fullmatch(line.rstrip("\n"))
        if m:
            found.add(int(m.group(1)))
    return sorted(found)


def parse_trace(lines, slot):
    """The moves of one card in the log, and what was not drawn."""
    steps, jumps = [], []
    faults = {"broken": [], "refused": [], "unreadable": [], "lost": 0}
    pos = None
    for number, raw in enumerate(lines, 1):
        line = raw.rstrip("\n")
        m = SLOT_LINE.fullmatch(line)
        if not m:
            # A line of no card: the log is not what this script knows.
            if line.strip():
                faults["unreadable"].append(number)
            continue
        if int(m.group(1)) != slot:
            continue
        rest = m.group(2)
        move = MOVE.fullmatch(rest)
        if move:
            command, fields = move.group(1), move.group(2)
            x, y = int(move.group(3)), int(move.group(4))
            delta = None
            step = STEP_FIELDS.search(fields)
            pulses = PULSE_FIELDS.search(fields)
            if command in ("INTP_PULSE", "INTP_LINE") and step:
                delta = int(step.group(1)), int(step.group(2))
            elif command.endswith("PULSE_MOVE") and pulses:
                n = int(pulses.group(2))
                delta = (n if "X" in pulses.group(1) else 0, n if "Y" in pulses.group(1) else 0)
            if delta is None:
                # An origin search says only where it ended.
                before = pos if pos is not None else (0, 0)
                delta = x - before[0], y - before[1]
            start = x - delta[0], y - delta[1]
            if pos is not None and start != pos:
                jumps.append((number, pos, start))
            if pos is None or start != pos:
                steps.append(None)  # a new stretch of path begins here
                steps.append({"x": start[0], "y": start[1], "start": True})
            steps.append({"dx": delta[0], "dy": delta[1], "x": x, "y": y, "command": command, "line": number})
            pos = (x, y)
        elif REFUSED.fullmatch(rest):
            faults["refused"].append(number)
        elif BROKEN.fullmatch(rest):
            faults["broken"].append(number)
        elif LOST.fullmatch(rest):
            faults["lost"] += 1
        elif RESET.fullmatch(rest) or DONE.fullmatch(rest):
            pass  # no move: settings, stops, FIFO resets
        else:
            faults["unreadable"].append(number)
    return steps, jumps, faults


def arc_centre(ex, ey, r, direction):
    """The centre of the arc from the start (0, 0) to (ex, ey) with signed
    radius r (positive: the shorter arc) turning clockwise for direction 0."""
    mx, my = ex / 2, ey / 2
    chord = math.hypot(ex, ey)
    h = chord / 2
    d = math.sqrt(max(r * r - h * h, 0.0))
    ux, uy = ex / chord, ey / chord
    # The centre of a clockwise shorter arc lies right of the chord.
    right = (uy, -ux)
    side = 1 if (r > 0) == (direction == 0) else -1
    return mx + side * d * right[0], my + side * d * right[1]


def ideal_path(move):
    kind = move["kind"]
    if kind not in MOVE_NUMBERS:
        raise InputError("the move is a line, circle or arc, not %r" % kind)
    n = {key: move_number(move, key) for key in MOVE_NUMBERS[kind]}
    if kind == "line":
        return [0, n["x"]], [0, n["y"]], (n["x"], n["y"])
    samples = 720
    if kind == "circle":
        cx, cy = n["cx"], n["cy"]
        r = math.hypot(cx, cy)
        a0 = math.atan2(-cy, -cx)
        sweep = -2 * math.pi if n["dir"] == 0 else 2 * math.pi
        end = (0, 0)
    else:
        ex, ey, rr, direction = n["x"], n["y"], n["r"], n["dir"]
        if (ex, ey) == (0, 0):
            raise InputError("an arc that ends where it starts has no ideal path (x=0 y=0)")
        cx, cy = arc_centre(ex, ey, rr, direction)
        r = abs(rr)
        a0 = math.atan2(-cy, -cx)
        a1 = math.atan2(ey - cy, ex - cx)
        sweep = a1 - a0
        if direction == 0:  # clockwise: the angle decreases
            while sweep > 0:
                sweep -= 2 * math.pi
        else:
            while sweep < 0:
                sweep += 2 * math.pi
        # The longer arc goes the long way round.
        if rr < 0 and abs(sweep) < math.pi:
            sweep += 2 * math.pi if sweep < 0 else -2 * math.pi
        end = (ex, ey)
    xs = [cx + r * math.cos(a0 + sweep * i / samples) for i in range(samples + 1)]
    ys = [cy + r * math.sin(a0 + sweep * i / samples) for i in range(samples + 1)]
    return xs, ys, end


def draw(out, title, path_points, steps, ideal=None, end=None, subtitle=""):
    """path_points: (x, y) with None where the path breaks."""
    px = [p[0] if p else math.nan for p in path_points]
    py = [p[1] if p else math.nan for p in path_points]
    fig = plt.figure(figsize=(13, 6))
    grid = fig.add_gridspec(2, 2, width_ratios=[1.1, 1])
    ax_path = fig.add_subplot(grid[:, 0])
    ax_len = fig.add_subplot(grid[0, 1])
    ax_vel = fig.add_subplot(grid[1, 1], sharex=ax_len)
    if ideal:
        ax_path.plot(ideal[0], ideal[1], color="0.7", linewidth=3, label="ideal")
    ax_path.plot(px, py, color="tab:blue", linewidth=1, marker=".", markersize=3, label="card position after each step")
    first = next(p for p in path_points if p)
    ax_path.plot([first[0]], [first[1]], "o", color="tab:green", label="start %s" % (first,))
    if end is not None:
        ax_path.plot([end[0]], [end[1]], "x", color="tab:red", markersize=10, label="end point %s" % (end,))
    ax_path.set_aspect("equal", adjustable="datalim")
    ax_path.set_xlabel("X (pulses)")
    ax_path.set_ylabel("Y (pulses)")
    ax_path.set_title(title)
    ax_path.grid(True, alpha=0.3)
    ax_path.legend(loc="best", fontsize=8)

    periods = range(1, len(steps) + 1)
    ax_len.step(periods, [math.hypot(s["dx"], s["dy"]) for s in steps], where="mid", color="tab:orange")
    ax_len.set_ylabel("step length\n(pulses per period)")
    ax_len.set_title(subtitle)
    ax_len.grid(True, alpha=0.3)
    ax_vel.step(periods, [s["dx"] for s in steps], where="mid", color="tab:blue", label="dx (X)")
    ax_vel.step(periods, [s["dy"] for s in steps], where="mid", color="tab:purple", label="dy (Y)")
    ax_vel.axhline(0, color="0.5", linewidth=0.8)
    ax_vel.set_xlabel("interpolation period (step)")
    ax_vel.set_ylabel("velocity per axis\n(pulses per period)")
    ax_vel.grid(True, alpha=0.3)
    ax_vel.legend(loc="best", fontsize=8)
    fig.tight_layout()
    fig.savefig(out + ".png", dpi=90)
    fig.savefig(out + ".svg")
    plt.close(fig)


def write_csv(path, steps):
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["step", "dx", "dy", "x", "y", "command", "trace_line"])
        for n, s in enumerate(steps, 1):
            w.writerow([n, s["dx"], s["dy"], s["x"], s["y"], s["command"], s["line"]])


def plural(n, word):
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def lines_text(numbers):
    shown = ", ".join(str(n) for n in numbers[:10])
    return shown + (", ..." if len(numbers) > 10 else "")


def point(text):
    try:
        x, y = text.split(",")
        return int(x), int(y)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is no point X,Y in pulses" % text) from None


def read_lines(name):
    try:
        if name is None or name == "-":
            return sys.stdin.read().splitlines()
        with open(name, errors="replace") as f:
            return f.read().splitlines()
    except OSError as e:
        raise InputError("cannot read %s: %s" % (name, e.strerror)) from None


def plot_motion_path(args):
    move, steps = parse_motion_path(read_lines(args.input))
    if "kind" not in move:
        raise InputError("no move in the input (the '# kind=...' line is missing)")
    if not steps:
        raise InputError("the card executed no step")
    ix, iy, end = ideal_path(move)
    total = move_number(move, "total") if "total" in move else 0
    reached = (steps[-1]["x"], steps[-1]["y"])
    title = move.get("title", move["kind"])
    draw(args.out, "%s: ended at %s" % (title, reached), [(0, 0)] + [(s["x"], s["y"]) for s in steps], steps,
         ideal=(ix, iy), end=end, subtitle="%d steps, %d pulses of path" % (len(steps), total))
    if args.csv:
        write_csv(args.csv, steps)
    if reached != end:
        print("%s: the card ended at %s, not at the end point %s" % (PROG, reached, end), file=sys.stderr)
        return 1
    print("%s: %d steps, ended exactly at %s; wrote %s.png and %s.svg" % (title, len(steps), end, args.out, args.out))
    return 0


def plot_trace(args, ap):
    lines = read_lines(args.trace)
    slot = args.slot
    if slot is None:
        found = slots_in(lines)
        if not found:
            raise InputError("%s holds no motion card line" % args.trace)
        if len(found) > 1:
            ap.error("%s holds the motion cards of slots %s: choose one with --slot" %
                     (args.trace, ", ".join(str(s) for s in found)))
        slot = found[0]
    entries, jumps, faults = parse_trace(lines, slot)
    steps = [e for e in entries if e and not e.get("start")]
    where = "slot %d" % slot
    notes = []
    if faults["broken"]:
        notes.append("%s (trace lines %s)" % (plural(len(faults["broken"]), "broken frame"), lines_text(faults["broken"])))
    if faults["refused"]:
        notes.append("%s with an unknown command (trace lines %s)" %
                     (plural(len(faults["refused"]), "refused frame"), lines_text(faults["refused"])))
    if faults["unreadable"]:
        notes.append("%s not understood (trace lines %s)" %
                     (plural(len(faults["unreadable"]), "line"), lines_text(faults["unreadable"])))
    if notes:
        print("%s: %s: not drawn: %s" % (PROG, where, "; ".join(notes)), file=sys.stderr)
    if faults["lost"]:
        print("%s: %s: %s lost (FIFO full)" % (PROG, where, plural(faults["lost"], "byte")), file=sys.stderr)
    for number, before, start in jumps:
        print("%s: %s: trace line %d starts at %s, not at %s where the card was: the path breaks there "
              "(another program's card?)" % (PROG, where, number, start, before), file=sys.stderr)
    if not steps:
        if slot not in slots_in(lines):
            raise InputError("%s holds no line of slot %d" % (args.trace, slot))
        raise InputError("%s: the card executed no step (%s)" % (where, args.trace))
    reached = (steps[-1]["x"], steps[-1]["y"])
    points = [(e["x"], e["y"]) if e else None for e in entries]
    title = "trace of %s: ended at %s" % (where, reached)
    draw(args.out, title, points, steps, end=args.end, subtitle="%d steps, %d pulses to the axes" %
         (len(steps), sum(abs(s["dx"]) + abs(s["dy"]) for s in steps)))
    if args.csv:
        write_csv(args.csv, steps)
    sound = not (faults["broken"] or faults["refused"] or faults["unreadable"])
    if not sound:
        print("%s: %s: the card did not execute every frame it was sent" % (PROG, where), file=sys.stderr)
    if args.end is not None and reached != args.end:
        print("%s: %s: the card ended at %s, not at the end point %s" % (PROG, where, reached, args.end),
              file=sys.stderr)
        return 1
    exactly = "exactly " if args.end is not None else ""
    print("%s: %d steps from %s, ended %sat %s; wrote %s.png and %s.svg" %
          (where, len(steps), points[1], exactly, reached, args.out, args.out))
    return 0 if sound else 1


def main():
    ap = ArgumentParser(
        prog=PROG, formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EPILOG,
        description="Draw the path a motion card moved (PNG and SVG): next to the ideal curve from what "
        "motion_path printed, or from the bench's trace of a real run; beside it the step length and the "
        "velocity of each axis.",
        usage="%(prog)s [--csv FILE] --out OUT [INPUT]\n"
        "       %(prog)s --trace FILE [--slot N] [--end X,Y] [--csv FILE] --out OUT")
    ap.add_argument("input", nargs="?", help="what motion_path printed (default: standard input)")
    # Needed, but checked after parsing: argparse would name it missing
    # before an option it does not know.
    ap.add_argument("--out", help="output path without extension; writes OUT.png and OUT.svg (needed)")
    ap.add_argument("--trace", metavar="FILE", help="the bench's DIR/trace/motion.log of a run, instead of motion_path")
    ap.add_argument("--slot", type=int, metavar="N",
                    help="with --trace: the card of slot N (needed when the log holds several cards)")
    ap.add_argument("--end", type=point, metavar="X,Y",
                    help="with --trace: the end point the program moved to; exit 1 when the card did not end there")
    ap.add_argument("--csv", metavar="FILE", help="also write each step's dx, dy and position to FILE")
    ap.add_argument("-V", "--version", action="version", version="%(prog)s " + project_version())
    args = ap.parse_args()
    if args.out is None:
        ap.error("--out OUT is needed: the plots go to OUT.png and OUT.svg")
    if args.trace is None and (args.slot is not None or args.end is not None):
        ap.error("--slot and --end go with --trace")
    if args.trace is not None and args.input is not None:
        ap.error("give either --trace or motion_path's output, not both")
    try:
        return plot_trace(args, ap) if args.trace is not None else plot_motion_path(args)
    except InputError as e:
        print("%s: %s" % (PROG, e), file=sys.stderr)
        return 1
    except OSError as e:
        print("%s: cannot write %s: %s" % (PROG, e.filename, e.strerror), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
