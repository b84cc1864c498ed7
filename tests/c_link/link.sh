#!/bin/sh
# Compiles and links a C program against the static libraries with the C
# compiler alone, pulling in every object of each archive so that any
# function an application may call must resolve without the C++ runtime;
# then runs it (through $KARVO_EMULATOR, if set, for another architecture).
# Usage: link.sh NAME SOURCE "CC [FLAGS...]" INCLUDE_DIRS -- ARCHIVES...
# The program NAME is made in the bench's state folder, the one place of the
# host a command on the bench writes to.
set -eu
out=${KARVO_BENCH_STATE:?runs on the bench}/$1 source=$2 cc=$3
shift 3
includes=""
while [ "$1" != "--" ]; do
    includes="$includes -I$1"
    shift
done
shift
# shellcheck disable=SC2086 # the compiler, its flags and the include list are word lists
$cc -std=c11 -Wall -Wextra -Werror -pedantic $includes -o "$out" "$source" \
    -Wl,--whole-archive "$@" -Wl,--no-whole-archive -lm
# shellcheck disable=SC2086
exec ${KARVO_EMULATOR:-} "$out"
