#!/usr/bin/python3
"""Draws the path a motion card moved next to the ideal curve.

Reads what `motion_path` printed (the move's parameters, then one line per
step the card executed) and writes PNG and SVG: the path in X/Y with the
ideal line, circle or arc, and the step lengths over the interpolation
periods (ramp, cruise, braking). Exits 1 when the card did not end exactly
on the move's end point, or when no step was executed.

    motion_path circle 100 0 0 50 | plot_motion.py --out docs/motion-circle
"""
import argparse
import math
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def parse(lines):
    move, steps = {}, []
    for line in lines:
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
        n, dx, dy, x, y = (int(v) for v in line.split(","))
        steps.append((n, dx, dy, x, y))
    return move, steps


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
    if kind == "line":
        return [0, int(move["x"])], [0, int(move["y"])], (int(move["x"]), int(move["y"]))
    samples = 720
    if kind == "circle":
        cx, cy = int(move["cx"]), int(move["cy"])
        r = math.hypot(cx, cy)
        a0 = math.atan2(-cy, -cx)
        sweep = -2 * math.pi if int(move["dir"]) == 0 else 2 * math.pi
        end = (0, 0)
    else:
        ex, ey, rr, direction = int(move["x"]), int(move["y"]), int(move["r"]), int(move["dir"])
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


def main():
    ap = argparse.ArgumentParser(description="Draw a motion card's path next to the ideal curve (PNG and SVG).")
    ap.add_argument("input", nargs="?", help="what motion_path printed (default: standard input)")
    ap.add_argument("--out", required=True, help="output path without extension; writes OUT.png and OUT.svg")
    args = ap.parse_args()
    text = open(args.input).read().splitlines() if args.input else sys.stdin.read().splitlines()
    move, steps = parse(text)
    if "kind" not in move:
        print("plot_motion.py: no move in the input (the '# kind=...' line is missing)", file=sys.stderr)
        return 1
    if not steps:
        print("plot_motion.py: the card executed no step", file=sys.stderr)
        return 1
    ix, iy, end = ideal_path(move)
    px = [0] + [s[3] for s in steps]
    py = [0] + [s[4] for s in steps]
    lengths = [math.hypot(s[1], s[2]) for s in steps]
    reached = (px[-1], py[-1])

    fig, (ax_path, ax_steps) = plt.subplots(1, 2, figsize=(12, 5.2), gridspec_kw={"width_ratios": [1.1, 1]})
    title = move.get("title", move["kind"])
    ax_path.plot(ix, iy, color="0.7", linewidth=3, label="ideal")
    ax_path.plot(px, py, color="tab:blue", linewidth=1, marker=".", markersize=3, label="card position after each step")
    ax_path.plot([0], [0], "o", color="tab:green", label="start")
    ax_path.plot([end[0]], [end[1]], "x", color="tab:red", markersize=10, label="end point %s" % (end,))
    ax_path.set_aspect("equal", adjustable="datalim")
    ax_path.set_xlabel("X (pulses)")
    ax_path.set_ylabel("Y (pulses)")
    ax_path.set_title("%s: ended at %s" % (title, reached))
    ax_path.grid(True, alpha=0.3)
    ax_path.legend(loc="best", fontsize=8)

    ax_steps.step(range(1, len(lengths) + 1), lengths, where="mid", color="tab:orange")
    ax_steps.set_xlabel("interpolation period (step)")
    ax_steps.set_ylabel("step length (pulses per period)")
    ax_steps.set_title("%d steps, %d pulses of path" % (len(steps), int(move.get("total", 0))))
    ax_steps.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(args.out + ".png", dpi=90)
    fig.savefig(args.out + ".svg")
    if reached != end:
        print("plot_motion.py: the card ended at %s, not at the end point %s" % (reached, end), file=sys.stderr)
        return 1
    print("%s: %d steps, ended exactly at %s; wrote %s.png and %s.svg" % (title, len(steps), end, args.out, args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
