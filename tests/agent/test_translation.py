"""The agent speaks German to a German user: LANG=de_DE.UTF-8 and nothing
else, with a de_DE.UTF-8 locale the test generates itself, from the build
tree and from an install into a prefix other than the configured one."""

import gettext
import os
import shutil
import subprocess
from pathlib import Path

import pytest
from gi.repository import GLib

from conftest import IN_USE, NOT_IN_USE
from test_agent import QUESTION, pending_question


def from_ctest(variable):
    value = os.environ.get(variable)
    if not value or not os.path.isabs(value):
        pytest.fail(f"{variable} must be an absolute path (set by ctest): {value!r}")
    return Path(value)


def german_locale(tmp):
    """A folder for LOCPATH that holds de_DE.UTF-8, made with localedef: the
    machine's own locales are neither needed nor changed."""
    if shutil.which("localedef") is None or not Path("/usr/share/i18n/locales/de_DE").is_file():
        pytest.fail("localedef and the locale sources are missing (Debian package locales)")
    locpath = tmp / "locales"
    locpath.mkdir()
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(locpath / "de_DE.UTF-8")],
                          capture_output=True, text=True)
    # localedef exits 1 for warnings alone; the locale is there all the same.
    assert (locpath / "de_DE.UTF-8" / "LC_CTYPE").is_file(), made.stderr
    return locpath


def installed_agent(tmp):
    """The agent's part of the build installed under DESTDIR into a prefix
    the build was not configured for."""
    root = tmp / "root"
    done = subprocess.run([str(from_ctest("CMAKE_COMMAND")), "--install", str(from_ctest("AGENT_BUILD_DIR")),
                           "--component", "agent", "--prefix", "/opt/wayfix"],
                          env=dict(os.environ, DESTDIR=str(root)), capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return root / "opt/wayfix/bin/wayfix-demo-agent"


@pytest.mark.parametrize("where", ["build-tree", "installed"])
def test_german_user(world, where):
    mo = from_ctest("AGENT_LOCALE") / "de" / "LC_MESSAGES" / "wayfix.mo"
    with open(mo, "rb") as f:
        de = gettext.GNUTranslations(f).gettext
    for text in (NOT_IN_USE, "Geolocation"):
        assert de(text) != text, f"the German catalogue does not translate {text!r}"
    if where == "installed":
        world.agent_binary = str(installed_agent(world.tmp))

    # An empty LC_ALL counts as unset: LANG alone chooses.
    world.start_agent(LANG="de_DE.UTF-8", LC_ALL="", LOCPATH=str(german_locale(world.tmp)))
    call, note = pending_question(world)
    assert world.agent.lines() == [de(NOT_IN_USE)]
    world.service.notice([("InUse", GLib.Variant("b", True))])
    assert world.wait_lines(2)[1] == de(IN_USE)
    assert note.summary == de("Geolocation")
    assert note.body == de(QUESTION.replace("Maps Demo", "%s")) % "Maps Demo"
    assert note.actions == ["yes", de("Yes"), "NO", de("No")]
    world.notifier.closed(note.id, 2)
    assert call.value() == (False, 8)
