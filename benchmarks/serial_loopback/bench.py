"""Runs both sides of the serial loopback benchmark, alternately, round after
round, inside one bench (run.sh starts it there), and prints min, median and
max of each figure with the ratio of ours to the reference.

Variants, each run by both sides in every round:
  exchange, unpaced   the fixture carries bytes as fast as it can: what the
                      serial library itself costs
  exchange, paced     the fixture paces the loopback plug at the line's
                      speed, 115200 8N1
  I/O test, paced     as above, with the console's progress line written to
                      a terminal after every exchange: what the I/O test takes

A side that fails (an echo that did not match, a time-out, a crash, a
missing result, a paced run quicker than its wire time) fails the benchmark:
it says so and exits 1.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading

# Only stops a side that hangs; a healthy paced run of 1000 lines takes 2 s.
HANG_GUARD_SECONDS = 120
BAUD = 115200
BITS_PER_CHARACTER = 10  # 8N1: start, 8 data bits, stop
PROGRESS = "QB Port 'ttymxc2' test(%d) ...\r"


class Failure(Exception):
    pass


# The command-line habits the project's Python programs share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from karvo_cli import ArgumentParser, project_version  # noqa: E402


def wire_seconds(lines):
    """What the lines of one run take on the wire at 115200 8N1."""
    sent = sum(len("ttymxc2_test%d\r" % n) for n in range(1, lines + 1))
    return sent * BITS_PER_CHARACTER / BAUD


class Terminal:
    """A pseudo-terminal for a side's standard output, as the console's
    terminal is; keeps what came out to check the progress lines."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.output = bytearray()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:  # EIO: the last writer closed the terminal
                return
            if not data:
                return
            self.output += data

    def close(self):
        os.close(self.slave)
        self.reader.join()
        os.close(self.master)
        return bytes(self.output)


class Side:
    def __init__(self, name, command):
        self.name = name
        self.command = command

    def run(self, lines, progress, prefix=()):
        terminal = Terminal() if progress else None
        argv = [*prefix, *self.command, *(["--progress"] if progress else []), str(lines)]
        with tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stderr=err,
                                    stdout=terminal.slave if terminal else subprocess.DEVNULL)
            try:
                status = proc.wait(timeout=HANG_GUARD_SECONDS)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                status = None
            output = terminal.close() if terminal else b""
            err.seek(0)
            stderr = err.read().decode(errors="replace")
        messages = "\n".join("    " + l for l in stderr.splitlines() if not l.startswith("result ")) or "    (no message)"
        if status is None:
            raise Failure(f"{self.name} timed out after {HANG_GUARD_SECONDS} s\n{messages}")
        if status < 0:
            raise Failure(f"{self.name} crashed (signal {-status})\n{messages}")
        if status != 0:
            raise Failure(f"{self.name} exited with status {status}\n{messages}")
        result = [l for l in stderr.splitlines() if l.startswith("result ")]
        try:
            fields = dict(kv.split("=", 1) for kv in result[-1].split()[1:])
            figures = {k: int(fields[k]) for k in ("lines", "wall_ns", "cpu_ns")}
        except (IndexError, KeyError, ValueError):
            raise Failure(f"{self.name} gave no result line\n{messages}") from None
        if figures["lines"] != lines:
            raise Failure(f"{self.name} exchanged {figures['lines']} lines, not {lines}")
        if progress:
            shown = output.count(b" ...\r")
            last = (PROGRESS % 1).encode()
            if lines and (shown != lines or not output.endswith(last)):
                raise Failure(f"{self.name} printed {shown} progress lines for {lines} exchanges"
                              f" (last output {bytes(output[-40:])!r})")
        return figures


def control(bench, command):
    r = subprocess.run([bench, "ctl", *command.split()], capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure(f"karvo-bench ctl {command}: {r.stderr.strip()}")


def syscalls(side, lines, progress, strace, tmp):
    """System calls per exchange: counted at LINES and at no line at all, so
    that start-up and opening the port drop out."""
    def count(n):
        path = os.path.join(tmp, "strace")
        side.run(n, progress, prefix=[strace, "-f", "-c", "-o", path])
        with open(path) as f:
            totals = [l.split() for l in f if l.split() and l.split()[-1] == "total"]
        if not totals:
            raise Failure(f"strace left no total for {side.name}")
        return int(totals[-1][3])
    return (count(lines) - count(0)) / max(lines, 1)


def spread(values):
    return "%9.1f %9.1f %9.1f" % (min(values), statistics.median(values), max(values))


def main():
    parser = ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    # Needed, but checked after parsing: argparse would name a missing one
    # before an option it does not know.
    parser.add_argument("--bench", help="the karvo-bench program (for ctl); needed")
    parser.add_argument("--ours", help="the serial_loopback program; needed")
    parser.add_argument("--reference", help="reference.py; needed")
    parser.add_argument("--lines", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--strace", help="strace, to count system calls (none: not counted)")
    parser.add_argument("-V", "--version", action="version", version="%(prog)s " + project_version())
    args = parser.parse_args()
    missing = [o for o in ("bench", "ours", "reference") if getattr(args, o) is None]
    if missing:
        parser.error("needs " + ", ".join("--" + o for o in missing) + " (run.sh gives them)")
    if args.lines < 1 or args.rounds < 1:
        parser.error("--lines and --rounds must be at least 1")
    if "KARVO_BENCH_STATE" not in os.environ:
        parser.error("runs inside karvo-bench: start it with run.sh")
    model = os.environ.get("KARVO_BENCH_MODEL", "")
    if model not in ("KR-3350", "KR-3350-4G"):
        parser.error(f"runs on the KR-3350 family, whose COM port 1 is /dev/ttymxc2; this bench is {model!r}")

    sides = [Side("krim8qc-serial", [args.ours]),
             Side("python3-serial", [sys.executable, args.reference, "--device", "/dev/ttymxc2"])]
    variants = [("exchange, unpaced", "off", False), ("exchange, paced", "on", False),
                ("I/O test, paced", "on", True)]
    wire = wire_seconds(args.lines)
    figures = {(v[0], s.name): [] for v in variants for s in sides}
    failures = []

    print(f"serial loopback on {model}: {args.lines} lines a run, {args.rounds} round(s), both sides alternated"
          f" in every round; wire time at 115200 8N1: {wire / args.lines * 1e6:.1f} us an exchange", flush=True)
    for round_number in range(1, args.rounds + 1):
        for variant, pace, progress in variants:
            control(args.bench, "serial-pace " + pace)
            # Who goes first changes every round, so neither side always
            # finds the machine warmed by the other.
            for side in sides if round_number % 2 else reversed(sides):
                try:
                    f = side.run(args.lines, progress)
                    if pace == "on" and f["wall_ns"] < wire * 1e9:
                        raise Failure(f"{side.name} took {f['wall_ns'] / 1e9:.3f} s for a paced run whose wire"
                                      f" time is {wire:.3f} s: the line was not paced")
                except Failure as e:
                    failures.append(f"{variant}, round {round_number}: {e}")
                    continue
                figures[variant, side.name].append(f)
                print(f"round {round_number}  {variant:18} {side.name:15} wall {f['wall_ns'] / 1e3 / args.lines:8.1f} us"
                      f"  CPU {f['cpu_ns'] / 1e3 / args.lines:7.1f} us an exchange", flush=True)
            if failures:
                break
        if failures:
            break
    control(args.bench, "serial-pace on")
    if failures:
        for f in failures:
            print("FAILED: " + f, flush=True)
        print("serial loopback benchmark FAILED: no figures", flush=True)
        return 1

    counts = {}
    if args.strace:
        with tempfile.TemporaryDirectory() as tmp:
            for variant, pace, progress in variants:
                control(args.bench, "serial-pace " + pace)
                for side in sides:
                    try:
                        counts[variant, side.name] = syscalls(side, args.lines, progress, args.strace, tmp)
                    except Failure as e:
                        print(f"FAILED: {variant}, counting system calls: {e}", flush=True)
                        print("serial loopback benchmark FAILED", flush=True)
                        return 1
        control(args.bench, "serial-pace on")

    ours, ref = (s.name for s in sides)
    print(f"\nper exchange, {args.rounds} rounds              min    median       max")
    for variant, _, _ in variants:
        print(variant)
        for name in (ours, ref):
            runs = figures[variant, name]
            print(f"  {name:15} wall us      {spread([r['wall_ns'] / 1e3 / args.lines for r in runs])}")
            print(f"  {'':15} CPU us       {spread([r['cpu_ns'] / 1e3 / args.lines for r in runs])}")
            if (variant, name) in counts:
                print(f"  {'':15} system calls {counts[variant, name]:9.1f}")
        # The two runs of a round were made side by side: their ratios.
        for label, key in (("wall", "wall_ns"), ("CPU", "cpu_ns")):
            ratios = [a[key] / b[key] for a, b in zip(figures[variant, ours], figures[variant, ref])]
            print(f"  {'ours/reference' if key == 'wall_ns' else '':15} {label:12} "
                  f"{min(ratios):9.2f} {statistics.median(ratios):9.2f} {max(ratios):9.2f}")
    unpaced = "exchange, unpaced"
    print(f"\nCPU an exchange / its wire time at 115200 8N1 ({wire / args.lines * 1e6:.0f} us), median:"
          f" {ours} {statistics.median(r['cpu_ns'] for r in figures[unpaced, ours]) / 1e9 / wire:.3f},"
          f" {ref} {statistics.median(r['cpu_ns'] for r in figures[unpaced, ref]) / 1e9 / wire:.3f}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:  # the bench itself would not do what was asked
        print(f"FAILED: {e}\nserial loopback benchmark FAILED", flush=True)
        sys.exit(1)
