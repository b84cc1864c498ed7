"""The same exchange with python3-serial: flush, write the line, read to CR."""
import os
import sys
import time

import serial

lines = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
port = serial.Serial("/dev/ttymxc2", 115200, bytesize=8, parity="N", stopbits=1, timeout=0.1)
errors = 0
cpu0, t0 = os.times(), time.monotonic()
for counter in range(lines, 0, -1):
    command = b"ttymxc2_test%d\r" % counter
    port.reset_input_buffer()
    port.write(command)
    answer = port.read_until(b"\r")
    errors += answer != command
wall = time.monotonic() - t0
cpu1 = os.times()
cpu = (cpu1.user - cpu0.user) + (cpu1.system - cpu0.system)
port.close()
print("lines=%d errors=%d wall_us_per_exchange=%.1f cpu_us_per_exchange=%.1f"
      % (lines, errors, wall / max(lines, 1) * 1e6, cpu / max(lines, 1) * 1e6))
sys.exit(errors != 0)
