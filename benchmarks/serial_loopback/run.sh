#!/bin/sh
# Benchmark of the serial loopback exchange against a python3-serial
# reference doing the same, side by side in one run on the bench's loopback
# plug. Usage: benchmarks/serial_loopback/run.sh [BUILD_DIR] [LINES]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
lines=${2:-1000}
bench="$build/bench/karvo-bench"
ours="$build/benchmarks/serial_loopback/serial_loopback"
for tool in "$bench" "$ours"; do
    [ -x "$tool" ] || { echo "run.sh: build $tool first (ninja -C $build serial_loopback karvo-bench)" >&2; exit 1; }
done
/usr/bin/python3 -c "import serial" 2>/dev/null || { echo "run.sh: needs python3-serial (apt-get install python3-serial)" >&2; exit 1; }
command -v strace >/dev/null || { echo "run.sh: needs strace (apt-get install strace)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

measure() { # NAME COMMAND...
    name=$1
    shift
    # Timing first, without a tracer in the way; then the system calls.
    timing=$("$bench" --model KR-3350 -- "$@" "$lines")
    # Counted at LINES and at no line at all, so start-up and opening the
    # port drop out of the figure per exchange.
    "$bench" --model KR-3350 -- strace -f -c -o "$tmp/$name.strace" "$@" "$lines" >/dev/null
    "$bench" --model KR-3350 -- strace -f -c -o "$tmp/$name.base" "$@" 0 >/dev/null
    total() { awk '$NF == "total" { print $(NF-2) }' "$1"; }
    echo "$name $timing syscalls=$(($(total "$tmp/$name.strace") - $(total "$tmp/$name.base")))"
}

{
    measure krim8qc-serial "$ours"
    measure python3-serial /usr/bin/python3 "$here/reference.py"
} | tee "$tmp/results"

awk -v lines="$lines" '
    { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[$1, kv[1]] = kv[2] } names[++n] = $1 }
    END {
        a = names[1]; b = names[2]
        wire = 17 * 10 / 115200 * 1e6
        printf "\nper exchange        %14s %14s   ratio\n", a, b
        printf "wall time (us)      %14.1f %14.1f   %.2f\n", v[a, "wall_us_per_exchange"], v[b, "wall_us_per_exchange"], v[a, "wall_us_per_exchange"] / v[b, "wall_us_per_exchange"]
        printf "CPU time (us)       %14.1f %14.1f   %.2f\n", v[a, "cpu_us_per_exchange"], v[b, "cpu_us_per_exchange"], v[a, "cpu_us_per_exchange"] / v[b, "cpu_us_per_exchange"]
        printf "system calls        %14.1f %14.1f   %.2f\n", v[a, "syscalls"] / lines, v[b, "syscalls"] / lines, v[a, "syscalls"] / v[b, "syscalls"]
        printf "CPU / wire time at 115200 baud (17 bytes, %.0f us): %.3f and %.3f\n", wire, v[a, "cpu_us_per_exchange"] / wire, v[b, "cpu_us_per_exchange"] / wire
    }' "$tmp/results"
