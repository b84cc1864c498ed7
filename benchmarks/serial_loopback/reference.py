"""The reference side of the serial loopback benchmark: the same exchange
with python3-serial (flush, write the line, read to CR), checked and timed
the same way as ours: the first echo that does not match ends the run with
exit status 1; wall time on CLOCK_MONOTONIC, CPU time on
CLOCK_PROCESS_CPUTIME_ID, the exchanges alone.

usage: reference.py [--progress] [--device PATH] [LINES]
"""
import os
import sys
import time


# The command-line habits the project's Python programs share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from karvo_cli import ArgumentParser, project_version  # noqa: E402


def main():
    parser = ArgumentParser(description="The I/O test's exchange with python3-serial; writes "
                                     "'result lines=N wall_ns=W cpu_ns=C' to standard error.")
    parser.add_argument("--progress", action="store_true",
                        help="print the I/O test's progress line after each exchange, as the console does")
    parser.add_argument("--device", default="/dev/ttymxc2", help="COM port 1 of the board (default /dev/ttymxc2)")
    parser.add_argument("lines", nargs="?", type=int, default=1000)
    parser.add_argument("-V", "--version", action="version", version="%(prog)s " + project_version())
    args = parser.parse_args()
    if not 0 <= args.lines <= 1000000:
        parser.error("LINES must be 0-1000000")
    try:
        import serial
    except ImportError:
        print("reference.py: needs python3-serial (apt-get install python3-serial)", file=sys.stderr)
        return 1
    try:
        return exchange(serial.Serial, args)
    except (serial.SerialException, OSError) as e:
        print("reference.py: %s: %s" % (args.device, e), file=sys.stderr)
        return 1


def exchange(open_port, args):
    port = open_port(args.device, 115200, bytesize=8, parity="N", stopbits=1, timeout=0.1)
    out = sys.stdout
    cpu0, wall0 = time.process_time_ns(), time.monotonic_ns()
    for counter in range(args.lines, 0, -1):
        command = b"ttymxc2_test%d\r" % counter
        port.reset_input_buffer()
        port.write(command)
        answer = port.read_until(b"\r")
        if args.progress:
            out.write("QB Port 'ttymxc2' test(%d) ...\r" % counter)
            out.flush()
        if answer != command:
            print("reference.py: line %d: sent %r, came back %r" % (args.lines - counter + 1, command, answer),
                  file=sys.stderr)
            port.close()
            return 1
    wall = time.monotonic_ns() - wall0
    cpu = time.process_time_ns() - cpu0
    port.close()
    print("result lines=%d wall_ns=%d cpu_ns=%d" % (args.lines, wall, cpu), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
