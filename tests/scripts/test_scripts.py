"""scripts/test and scripts/install-deps read their command lines before
they do anything: --help prints the usage, a wrong option or tree is a
one-line error with status 2, and scripts/test hands its job limit and its
choice of trees to cmake and ctest. scripts/test runs from a copy whose
install-deps, cmake and ctest only record their calls, so no test here
installs or builds anything."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
HANG_GUARD_SECONDS = 30
RECORDER = '#!/bin/sh\necho "$(basename "$0") $*" >> "$CALLS"\n'


@pytest.fixture
def copy(tmp_path):
    """scripts/test in a tree of its own, with recording tools on PATH."""
    (tmp_path / "scripts").mkdir()
    shutil.copy2(TOP / "scripts" / "test", tmp_path / "scripts" / "test")
    tools = tmp_path / "tools"
    tools.mkdir()
    for path in (tmp_path / "scripts" / "install-deps", tools / "cmake", tools / "ctest"):
        path.write_text(RECORDER)
        path.chmod(0o755)
    return tmp_path


def run_test_script(copy, *args, jobs=None):
    calls = copy / "calls"
    env = dict(os.environ, PATH=f"{copy / 'tools'}:{os.environ['PATH']}", CALLS=str(calls))
    env.pop("KARVO_JOBS", None)
    if jobs is not None:
        env["KARVO_JOBS"] = jobs
    done = subprocess.run([str(copy / "scripts" / "test"), *args], env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=HANG_GUARD_SECONDS)
    return done, calls.read_text().splitlines() if calls.exists() else []


@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_prints_the_usage_and_starts_nothing(copy, option):
    done, calls = run_test_script(copy, option)
    assert (done.returncode, done.stderr, calls) == (0, "", [])
    assert done.stdout.startswith("Builds everything"), done.stdout
    for word in ("Usage: scripts/test", "-j N", "KARVO_JOBS", "native", "asan", "release", "armhf", "arm64",
                 "fuzz", "packages"):
        assert word in done.stdout, word


@pytest.mark.parametrize("args, jobs, named", [
    (["--bogus"], None, "--bogus"),
    (["native", "nosuch"], None, "nosuch"),
    (["build"], None, "build"),         # a folder, not a tree's name
    (["-j"], None, "-j"),
    (["-j", "0"], None, "'0'"),
    (["--jobs=x"], None, "'x'"),
    (["native"], "many", "'many'"),
])
def test_a_wrong_command_line_is_one_line_and_status_2(copy, args, jobs, named):
    done, calls = run_test_script(copy, *args, jobs=jobs)
    assert (done.returncode, done.stdout, calls) == (2, "", [])
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("test: ") and named in done.stderr, done.stderr


def test_the_job_limit_and_the_trees_reach_cmake_and_ctest(copy):
    done, calls = run_test_script(copy, "-j", "3", "asan", "native")
    assert done.returncode == 0, done.stdout + done.stderr
    # In the order of the whole run, whatever order they were named in.
    assert calls == ["install-deps --cross",
                     "cmake --preset native -DKARVO_WERROR=ON", "cmake --build --preset native -j 3",
                     "cmake --preset asan -DKARVO_WERROR=ON", "cmake --build --preset asan -j 3",
                     "ctest --preset native -j 3", "ctest --preset asan -j 3"]


def test_a_cross_tree_alone_builds_the_bench_it_runs_on(copy):
    done, calls = run_test_script(copy, "arm64", jobs="2")
    assert done.returncode == 0, done.stdout + done.stderr
    assert calls == ["install-deps --cross",
                     "cmake --preset native -DKARVO_WERROR=ON", "cmake --build --preset native -j 2 --target karvo-bench",
                     "cmake --preset arm64 -DKARVO_WERROR=ON", "cmake --build --preset arm64 -j 2",
                     "ctest --preset arm64 -j 2"]


def test_without_a_limit_every_processor_is_used(copy):
    done, calls = run_test_script(copy, "release")
    assert done.returncode == 0, done.stdout + done.stderr
    processors = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
    assert f"cmake --build --preset release -j {processors}" in calls, calls
    assert not [c for c in calls if c.startswith("ctest")], calls


@pytest.mark.parametrize("args, status, stream, text", [
    (["--help"], 0, "stdout", "Usage: scripts/install-deps [--try | --cross | --package]"),
    (["--bogus"], 2, "stderr", "install-deps: unknown option --bogus (see --help)\n"),
    (["--try", "--cross"], 2, "stderr", "install-deps: one option at most"),
])
def test_install_deps_command_line(args, status, stream, text):
    done = subprocess.run([str(TOP / "scripts" / "install-deps"), *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=HANG_GUARD_SECONDS)
    assert done.returncode == status, done.stdout + done.stderr
    output = getattr(done, stream)
    assert text in output and output.count("\n") >= 1, output
    if status:
        assert output.count("\n") == 1 and done.stdout == "", output
