"""The agent speaks German from the catalogue the build compiled.

The agent reads its catalogue from the locale folder of the prefix it was
built for (AGENT_LOCALEDIR, from the build), so the test shows it the built
one there inside a private mount namespace; the host's locale folders are
never written."""

import gettext
import os
import shutil
import subprocess
from pathlib import Path

import pytest
from gi.repository import GLib

from conftest import IN_USE, NOT_IN_USE
from test_agent import QUESTION, pending_question



def agent_localedir():
    localedir = os.environ.get("AGENT_LOCALEDIR")
    if not localedir or not os.path.isabs(localedir):
        pytest.fail(f"AGENT_LOCALEDIR must name the agent's locale folder (set by ctest): {localedir!r}")
    return Path(localedir)


def german_catalogue():
    locale = os.environ.get("AGENT_LOCALE")
    mo = Path(locale or "", "de", "LC_MESSAGES", "wayfix.mo")
    if not locale or not mo.is_file():
        pytest.fail(f"AGENT_LOCALE must name the built locale tree with de/LC_MESSAGES/wayfix.mo: {locale!r}")
    return mo


def namespace_wrapper(tmp, mo):
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here (unshare -m: {probe.stderr.decode().strip()})")
    host_de = agent_localedir() / "de" / "LC_MESSAGES"
    if host_de.is_dir():
        source, target = mo.parent, host_de
    else:
        # Nothing to cover at the German folder: cover the nearest folder
        # that exists with one that holds just the path to our catalogue.
        target = host_de
        while not target.is_dir():
            target = target.parent
        source = tmp / "locale-root"
        inner = source / host_de.relative_to(target)
        inner.mkdir(parents=True)
        shutil.copy(mo, inner)
    script = 'mount --bind "$1" "$2" && exec "$3"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", str(source), str(target)]


def test_german(world):
    mo = german_catalogue()
    with open(mo, "rb") as f:
        de = gettext.GNUTranslations(f).gettext
    for text in (NOT_IN_USE, "Geolocation"):
        assert de(text) != text, f"the German catalogue does not translate {text!r}"

    # C.UTF-8 is present everywhere and lets LANGUAGE choose the catalogue.
    world.start_agent(wrapper=namespace_wrapper(world.tmp, mo), LANGUAGE="de", LC_ALL="C.UTF-8")
    call, note = pending_question(world)
    assert world.agent.lines() == [de(NOT_IN_USE)]
    world.service.notice([("InUse", GLib.Variant("b", True))])
    assert world.wait_lines(2)[1] == de(IN_USE)
    assert note.summary == de("Geolocation")
    assert note.body == de(QUESTION.replace("Maps Demo", "%s")) % "Maps Demo"
    assert note.actions == ["yes", de("Yes"), "NO", de("No")]
    world.notifier.closed(note.id, 2)
    assert call.value() == (False, 8)
