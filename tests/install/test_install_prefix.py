"""An install of every component into a fresh prefix, with DESTDIR and
without, puts every file inside that prefix and nothing anywhere else; the
agent finds its catalogue where its program's folder says (../share/locale)."""

import os
import subprocess
from pathlib import Path

import pytest

HANG_GUARD_SECONDS = 120


def from_ctest(variable):
    value = os.environ.get(variable)
    if not value or not os.path.isabs(value):
        pytest.fail(f"{variable} must be an absolute path (set by ctest): {value!r}")
    return Path(value)


def install(prefix, destdir=None):
    """Installs the whole tree; returns every path cmake says it installed."""
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    done = subprocess.run([str(from_ctest("CMAKE_COMMAND")), "--install", str(from_ctest("KARVO_BUILD_DIR")),
                           "--prefix", str(prefix)], env=env, capture_output=True, text=True,
                          timeout=HANG_GUARD_SECONDS)
    assert done.returncode == 0, done.stdout + done.stderr
    listed = [line.split(": ", 1)[1] for line in done.stdout.splitlines()
              if line.startswith(("-- Installing: ", "-- Up-to-date: "))]
    assert listed, done.stdout
    return {Path(p) for p in listed}


def files_below(folder):
    return {p for p in folder.rglob("*") if p.is_symlink() or not p.is_dir()}


@pytest.mark.parametrize("destdir", [False, True], ids=["prefix", "destdir"])
def test_everything_lands_inside_the_prefix(tmp_path, destdir):
    if destdir:
        root, prefix = tmp_path / "staging", Path("/opt/karvo")
        inside = root / "opt" / "karvo"
    else:
        root = prefix = inside = tmp_path / "prefix"
    listed = install(prefix, root if destdir else None)

    outside = sorted(str(p) for p in listed if inside not in p.parents)
    assert outside == [], "installed outside the prefix"
    # What cmake reported is what arrived: nothing else below the root either.
    assert files_below(root) == listed
    for program in ("sbin/krim8qc", "bin/karvo-io"):
        assert (inside / program).is_file(), program

    agent = inside / "bin" / "wayfix-demo-agent"
    if agent in listed:
        assert (agent.parent / ".." / "share" / "locale" / "de" / "LC_MESSAGES" / "wayfix.mo").is_file()
        autostart = (inside / "etc" / "xdg" / "autostart" / "wayfix-demo-agent.desktop").read_text()
        assert "\nExec=wayfix-demo-agent\n" in autostart
