#!/bin/bash
# Benchmark of the I/O test's serial loopback exchange with our serial
# library against a python3-serial reference doing the same: both sides in
# one bench, alternated round after round, unpaced and paced at 115200 8N1.
# Exits non-zero when either side failed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
usage() {
    cat <<EOF
usage: benchmarks/serial_loopback/run.sh [--build DIR] [--lines N] [--rounds N] [BENCH-OPTION...]
       benchmarks/serial_loopback/run.sh --help | --version

Runs benchmarks/serial_loopback/bench.py inside one karvo-bench (a KR-3350,
COM port 1 on /dev/ttymxc2 with its loopback plug). Every other option goes to
karvo-bench, e.g. --serial ttymxc2=garble to see a failed run.

  --build DIR   the build tree (default: build/ at the top of the clone)
  --lines N     lines a run (default 1000, as the I/O test)
  --rounds N    rounds (default 5)
  -h, --help    this text
  -V, --version the version

Exit status 1 when either side failed, 2 for a wrong command line.
EOF
}
# The version of the clone this script belongs to: its top CMakeLists.txt's project().
version() {
    local v
    v=$(sed -n 's/^project(karvo VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt" 2>/dev/null) || true
    echo "run.sh ${v:-unknown}"
}
# A count, or the run stops before the bench starts, naming it.
count() {
    case $2 in
    '' | *[!0-9]* | 0*) echo "run.sh: $1 wants a whole number, at least 1, not '$2' (see --help)" >&2; exit 2 ;;
    esac
}
build=$here/../../build
lines=1000
rounds=5
bench_options=()
while [ $# -gt 0 ]; do
    case $1 in
    -h | --help) usage; exit 0 ;;
    -V | --version) version; exit 0 ;;
    --build | --lines | --rounds)
        [ $# -ge 2 ] || { echo "run.sh: $1 needs a value (see --help)" >&2; exit 2; }
        case $1 in --build) build=$2 ;; --lines) count "$1" "$2"; lines=$2 ;; --rounds) count "$1" "$2"; rounds=$2 ;; esac
        shift 2 ;;
    *) bench_options+=("$1"); shift ;;
    esac
done
bench="$build/bench/karvo-bench"
ours="$build/benchmarks/serial_loopback/serial_loopback"
for tool in "$bench" "$ours"; do
    [ -x "$tool" ] || { echo "run.sh: build $tool first (ninja -C $build serial_loopback karvo-bench)" >&2; exit 1; }
done
/usr/bin/python3 -c "import serial" 2>/dev/null || { echo "run.sh: needs python3-serial (apt-get install python3-serial)" >&2; exit 1; }
strace=$(command -v strace) || { echo "run.sh: needs strace (apt-get install strace)" >&2; exit 1; }
for option in "${bench_options[@]}"; do
    [ "$option" != "--" ] || { echo "run.sh: takes bench options only; the command is its own, so no -- (see --help)" >&2; exit 2; }
done
# The bench reads its options in order and answers --version only when all
# of them read well: a wrong one is told now, in the bench's own line.
"$bench" "${bench_options[@]}" --version >/dev/null || exit 2

status=0
"$bench" --model KR-3350 "${bench_options[@]}" -- /usr/bin/python3 "$here/bench.py" --bench "$bench" \
    --ours "$ours" --reference "$here/reference.py" --lines "$lines" --rounds "$rounds" --strace "$strace" || status=$?
if [ "$status" -ne 0 ]; then
    echo "run.sh: the serial loopback benchmark failed (exit status $status)" >&2
fi
exit "$status"
