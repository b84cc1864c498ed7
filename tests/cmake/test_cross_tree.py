"""A cross tree with the defaults, only the toolchain file given: it
configures, says once how to get the tests that need a native tree's bench,
leaves those out and keeps the rest, and builds."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

HANG_GUARD_SECONDS = 240
COMPILER = {"armhf": "arm-linux-gnueabihf-g++", "arm64": "aarch64-linux-gnu-g++"}
MACHINE = {"armhf": "Machine:                           ARM", "arm64": "Machine:                           AArch64"}


def from_ctest(variable):
    value = os.environ.get(variable)
    if not value or not os.path.isabs(value):
        pytest.fail(f"{variable} must be an absolute path (set by ctest): {value!r}")
    return Path(value)


def run(*args):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=HANG_GUARD_SECONDS)
    assert done.returncode == 0, f"{args} exited {done.returncode}:\n{done.stdout}{done.stderr}"
    return done.stdout + done.stderr


@pytest.mark.parametrize("arch", ["armhf", "arm64"])
def test_cross_tree_without_a_native_bench(tmp_path, arch):
    if shutil.which(COMPILER[arch]) is None:
        pytest.fail(f"{COMPILER[arch]} is missing (scripts/install-deps --cross)")
    source, tree = from_ctest("KARVO_SOURCE_DIR"), tmp_path / arch
    cmake = from_ctest("CMAKE_COMMAND")
    output = run(cmake, "-S", source, "-B", tree, "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={source}/cmake/{arch}.cmake",
                 "-DKARVO_WERROR=ON")
    assert output.count("-DKARVO_NATIVE_BUILD=") == 1, output

    tests = run("ctest", "--test-dir", tree, "-N")
    # The unit tests that need no bench stay; the bench's do not come.
    assert "qc_unit" in tests and "serial_port" in tests, tests
    assert "c_link" not in tests and "console_e2e" not in tests and "board_unit" not in tests, tests

    run(cmake, "--build", tree, "--target", "board")
    # Built by the cross compiler: the objects are the controller's.
    headers = run("readelf", "--file-header", tree / "board" / "libkarvo-board.a")
    assert MACHINE[arch] in headers, headers
