"""wayfix-demo-agent against a mock location service and a mock notification
server on private buses.

Each test also runs, in the same order, inside one long-lived agent under
memcheck (test_memcheck.py), so a test brings the world into the state it
needs instead of assuming a fresh agent, and counts relative to marks."""

import subprocess
from xml.etree import ElementTree

import pytest
from gi.repository import Gio, GLib

from conftest import (AGENT_IFACE, IN_USE, NOT_IN_USE, NOTIFY_NAME, NOTIFY_PATH, PROPERTIES_IFACE, iterate_until,
                      log_messages, tool)

QUESTION = "Allow 'Maps Demo' to access your location information?"
ACTIONS = ["yes", "Yes", "NO", "No"]


def agent_up(world):
    if world.agent is None:
        world.start_agent()


def service_down(world):
    if world.service.conn is not None:
        world.service.stop()


def pending_question(world, desktop_id="maps", level=8):
    """An AuthorizeApp call from the service that is waiting on its open
    notification."""
    agent_up(world)
    world.service_up()
    mark = len(world.notifier.notes)
    call = world.service.authorize(desktop_id, level)
    note = world.notifier.wait_notes(mark + 1)[mark]
    # The agent has the server's reply too: a server that leaves after this
    # leaves with the question shown.
    world.barrier()
    return call, note


def debug_lines(world):
    return world.agent.log_lines("DEBUG")


# -- the command line ---------------------------------------------------------

@pytest.mark.parametrize("args, status, stdout, critical", [
    (["--version"], 0, "2.5.6\n", None),
    (["--version", "--bogus"], 255, "", "option parsing failed: Unknown option --bogus"),
    ([], 254, "", "Failed to get connection to system bus: "),
    (["--question-timeout=0"], 255, "",
     "option parsing failed: --question-timeout takes a number of seconds from 1 to 3600: 0"),
    (["--question-timeout=3601"], 255, "",
     "option parsing failed: --question-timeout takes a number of seconds from 1 to 3600: 3601"),
], ids=["version", "unknown-option", "no-system-bus", "no-time-limit", "time-limit-too-long"])
def test_exits_before_the_main_loop(tmp_path, args, status, stdout, critical):
    # No bus is listening at this address: --version must not need one, and
    # without options the agent has to give up on it.
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8",
           "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus",
           "DBUS_SESSION_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus"}
    done = subprocess.run([tool("AGENT"), *args], env=env, capture_output=True, timeout=60)
    assert (done.returncode, done.stdout.decode()) == (status, stdout)
    if critical is None:
        assert done.stderr == b""
    else:
        criticals = log_messages(done.stderr.decode(), "CRITICAL")
        assert len(criticals) == 1 and criticals[0].startswith(critical), done.stderr


# -- export and registration --------------------------------------------------

def test_started_before_the_service(world):
    agent_up(world)
    assert world.exports == [(world.agent_name, GLib.Variant(
        "(sa{sv}as)", (AGENT_IFACE, {"MaxAccuracyLevel": GLib.Variant("u", 8)}, [])))]

    value = world.max_accuracy(world.observer)
    assert (value.get_type_string(), value.unpack()) == ("u", 8)
    get_all = world.call_agent(world.observer, "GetAll", GLib.Variant("(s)", (AGENT_IFACE,)),
                               iface=PROPERTIES_IFACE)
    get_all.value()
    every = get_all.reply.get_child_value(0)
    assert every.keys() == ["MaxAccuracyLevel"]
    assert every.lookup_value("MaxAccuracyLevel", None).get_type_string() == "u"
    assert every.unpack() == {"MaxAccuracyLevel": 8}

    write = world.call_agent(world.observer, "Set", GLib.Variant(
        "(ssv)", (AGENT_IFACE, "MaxAccuracyLevel", GLib.Variant("u", 3))), iface=PROPERTIES_IFACE)
    assert write.error_name() is not None
    assert world.max_accuracy(world.observer).unpack() == 8

    assert world.agent.stdout() == ""
    assert world.service.add_agent == []

    world.service.start(in_use=False)
    assert world.wait_lines(1) == [NOT_IN_USE]
    world.barrier()
    assert world.service.add_agent == [(world.agent_name, "wayfix-demo-agent")]
    assert world.agent.lines() == [NOT_IN_USE]
    assert len(world.exports) == 1


def test_service_restarts(world, restarts=3):
    agent_up(world)
    world.service_up()
    registered = len(world.service.add_agent)
    lines = len(world.agent.lines())
    for n in range(1, restarts + 1):
        in_use = n % 2 == 1
        world.service.restart(in_use)
        iterate_until(lambda: len(world.service.add_agent) >= registered + n, f"AddAgent after restart {n}")
        assert world.wait_lines(lines + n)[-1] == (IN_USE if in_use else NOT_IN_USE)
    world.barrier()
    assert world.service.add_agent[registered:] == [(world.agent_name, "wayfix-demo-agent")] * restarts
    # A proxy kept from an earlier run of the service would follow the new
    # owner too and print a second line for this notice.
    world.service.notice([("InUse", GLib.Variant("b", False))])
    world.service.notice([("InUse", GLib.Variant("b", True))])
    assert world.wait_lines(lines + restarts + 2)[lines + restarts:] == [NOT_IN_USE, IN_USE]
    world.barrier()
    assert len(world.agent.lines()) == lines + restarts + 2
    assert len(world.exports) == 1


@pytest.mark.parametrize("changed, invalidated, printed", [
    ([("AvailableAccuracyLevel", GLib.Variant("u", 4)), ("InUse", GLib.Variant("b", False)),
      ("Note", GLib.Variant("s", "InUse"))], [], [NOT_IN_USE]),
    ([], ["InUse"], []),
    ([("AvailableAccuracyLevel", GLib.Variant("u", 4))], [], []),
    ([("AvailableAccuracyLevel", GLib.Variant("u", 2))], ["InUse"], []),
], ids=["in-use-among-several", "only-invalidated", "other-keys", "other-keys-and-invalidated"])
def test_change_notices(world, changed, invalidated, printed):
    agent_up(world)
    world.service_up()
    mark = len(world.agent.lines())
    world.service.notice(changed, invalidated)
    # This one always prints; the agent handles notices in order, so its
    # line comes after anything the first notice printed.
    world.service.notice([("InUse", GLib.Variant("b", True))])
    lines = world.wait_lines(mark + len(printed) + 1)[mark:]
    world.barrier()
    assert world.agent.lines()[mark:] == printed + [IN_USE], lines


# -- authorization ------------------------------------------------------------

@pytest.mark.parametrize("service_present", [True, False], ids=["stranger", "service-absent"])
def test_callers_other_than_the_service_are_refused(world, service_present):
    agent_up(world)
    if service_present:
        world.service_up()
    else:
        service_down(world)
    mark = len(world.notifier.notes)
    stranger = world.system.connect()
    try:
        refused = world.service.authorize("maps", 8, conn=stranger)
        assert refused.error_name() == "org.freedesktop.DBus.Error.AccessDenied"
    finally:
        stranger.close_sync(None)
    # The service's own call is the barrier: its notification is the only one.
    call, note = pending_question(world)
    assert world.notifier.notes[mark:] == [note]
    world.notifier.closed(note.id, 2)
    assert call.value() == (False, 8)


def test_missing_desktop_entry_is_answered_at_once(world):
    agent_up(world)
    world.service_up()
    mark = len(world.notifier.notes)
    assert world.service.authorize("no-such-app", 4294967295).value() == (False, 4294967295)
    world.barrier()
    assert world.notifier.notes[mark:] == []
    assert "Failed to find no-such-app.desktop" in debug_lines(world)


@pytest.mark.parametrize("desktop_id, body", [
    ("maps", QUESTION),
    ("maps-with-reason", QUESTION + "\n\nShows the bus stops near you."),
    ("maps-empty-reason", QUESTION + "\n\n"),
])
def test_question(world, desktop_id, body):
    call, note = pending_question(world, desktop_id)
    assert (note.summary, note.body, note.icon, note.actions) == ("Geolocation", body, "dialog-question", ACTIONS)
    world.notifier.closed(note.id, 2)
    assert call.value() == (False, 8)


@pytest.mark.parametrize("outcome, level, authorized", [
    ("yes", 4294967295, True),
    ("NO", 0, False),
    ("dismissed", 8, False),
    ("expired", 4294967295, False),
])
def test_answers(world, outcome, level, authorized):
    call, note = pending_question(world, level=level)
    if outcome in ("dismissed", "expired"):
        world.notifier.closed(note.id, 2 if outcome == "dismissed" else 1)
    else:
        # Hold the closed signal back: the answer must wait for it, not for
        # the action or the close request.
        world.notifier.close_emits_closed = False
        try:
            world.notifier.invoke(note.id, outcome)
            iterate_until(lambda: note.id in world.notifier.closes, "the agent closing the notification")
            world.barrier()
            assert not call.done, "answered before the notification closed"
        finally:
            world.notifier.close_emits_closed = True
        world.notifier.closed(note.id, 3)
    assert call.value() == (authorized, level)
    expected = "Authorized 'Maps Demo'" if authorized else "'Maps Demo' not authorized"
    assert expected in debug_lines(world)


def test_two_pending_calls(world):
    first, first_note = pending_question(world, "maps", level=3)
    second, second_note = pending_question(world, "weather", level=5)
    assert first_note.id != second_note.id
    assert "'Weather Demo'" in second_note.body and "'Maps Demo'" in first_note.body

    world.notifier.invoke(second_note.id, "yes")
    assert second.value() == (True, 5)
    world.barrier()
    assert not first.done
    assert world.notifier.closes.count(first_note.id) == 0

    world.notifier.closed(first_note.id, 2)
    assert first.value() == (False, 3)


# GDBus knows the first name; the second reaches the caller only if the agent
# passes the server's name on instead of GDBus's encoding of an unknown error.
@pytest.mark.parametrize("error_name", ["org.freedesktop.DBus.Error.LimitsExceeded",
                                        "org.freedesktop.Notifications.MaxNotificationsExceeded"])
def test_notification_server_refuses(world, error_name):
    agent_up(world)
    world.service_up()
    world.notifier.refuse = (error_name, "Too many notifications")
    try:
        refused = world.service.authorize("maps", 8)
        assert refused.error_name() == error_name
        assert "Too many notifications" in refused.error.message
    finally:
        world.notifier.refuse = None
    criticals = world.agent.log_lines("CRITICAL")
    assert any(line.startswith("Failed to show notification: ") and "Too many notifications" in line
               for line in criticals), criticals
    # The agent keeps serving afterwards.
    call, note = pending_question(world)
    world.notifier.closed(note.id, 1)
    assert call.value() == (False, 8)


# -- real servers' ways: self-closing bubbles, restarts, strangers ------------

def answers_for(world, name):
    """How often the agent answered for the application, by its log."""
    lines = debug_lines(world)
    return lines.count(f"Authorized '{name}'") + lines.count(f"'{name}' not authorized")


@pytest.mark.parametrize("action, refuse_close, answer", [
    ("yes", None, (True, 6)),
    ("NO", None, (False, 6)),
    # The close fails while the notification is still open: that error is
    # the answer.
    ("yes", ("org.freedesktop.DBus.Error.NoMemory", "Out of memory"), "org.freedesktop.DBus.Error.NoMemory"),
], ids=["yes", "no", "close-fails-while-open"])
def test_server_closes_on_action(world, action, refuse_close, answer):
    call, note = pending_question(world, level=6)
    before = answers_for(world, "Maps Demo")
    criticals = len(world.agent.log_lines("CRITICAL"))
    world.notifier.closes_on_action = refuse_close is None
    world.notifier.refuse_close = refuse_close
    try:
        world.notifier.invoke(note.id, action)
        if isinstance(answer, tuple):
            assert call.value() == answer
            assert answers_for(world, "Maps Demo") == before + 1
        else:
            assert call.error_name() == answer
            assert answers_for(world, "Maps Demo") == before
            # A close that follows late finds nothing left to answer.
            world.notifier.closed(note.id, 2)
            world.barrier()
            assert answers_for(world, "Maps Demo") == before
    finally:
        world.notifier.closes_on_action = False
        world.notifier.refuse_close = None
    assert note.id in world.notifier.closes
    assert len(world.agent.log_lines("CRITICAL")) == criticals


@pytest.mark.parametrize("second_choice", ["yes", "dismissed"])
def test_notification_server_restarts(world, second_choice):
    # A fresh server, so that both questions get the same first id. The
    # agent's answer to the question left on the old one shows that the
    # agent has seen the old one go, and so sends the next question to the
    # name again, not to the server that left.
    warm_up, _ = pending_question(world, "weather", level=1)
    world.notifier.restart()
    assert warm_up.value() == (False, 1)
    first, first_note = pending_question(world, "maps", level=3)
    maps = answers_for(world, "Maps Demo")
    granted = debug_lines(world).count("Authorized 'Maps Demo'")
    world.notifier.restart()
    assert first.value() == (False, 3)
    assert answers_for(world, "Maps Demo") == maps + 1

    second, second_note = pending_question(world, "weather", level=5)
    # The new server hands out the same id again.
    assert second_note.id == first_note.id
    if second_choice == "yes":
        world.notifier.invoke(second_note.id, "yes")
        assert second.value() == (True, 5)
    else:
        world.notifier.closed(second_note.id, 2)
        assert second.value() == (False, 5)
    world.barrier()
    assert answers_for(world, "Maps Demo") == maps + 1
    assert debug_lines(world).count("Authorized 'Maps Demo'") == granted


def test_signals_from_others_than_the_server(world):
    call, note = pending_question(world, "maps", level=2)
    other, other_note = pending_question(world, "weather", level=4)
    stranger = world.session.connect()
    try:
        for destination in (None, note.sender):  # broadcast, and sent to the agent alone
            stranger.emit_signal(destination, NOTIFY_PATH, NOTIFY_NAME, "ActionInvoked",
                                 GLib.Variant("(us)", (note.id, "yes")))
            stranger.emit_signal(destination, NOTIFY_PATH, NOTIFY_NAME, "NotificationClosed",
                                 GLib.Variant("(uu)", (note.id, 2)))
        # Once the bus answers this, it has passed the stranger's signals on,
        # ahead of whatever the server sends next.
        stranger.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetId", None, None, Gio.DBusCallFlags.NONE, -1, None)
    finally:
        stranger.close_sync(None)
    world.notifier.closed(other_note.id, 2)
    assert other.value() == (False, 4)
    assert not call.done
    assert note.id not in world.notifier.closes
    world.notifier.invoke(note.id, "NO")
    assert call.value() == (False, 2)


MARKUP_NAME, MARKUP_REASON = "<b>Trusted</b> & <u>Maps</u>", "Needs <i>it</i> & more"


@pytest.mark.parametrize("caps", [["actions", "body", "body-markup"], ["actions", "body"]],
                         ids=["markup", "plain"])
def test_entry_text_shown_literally(world, caps):
    agent_up(world)
    world.service_up()
    call, note = pending_question_on(world, caps, "markup")
    literal = QUESTION.replace("Maps Demo", MARKUP_NAME) + "\n\n" + MARKUP_REASON
    if "body-markup" in caps:
        # What a markup reader makes of the body: text only, no element.
        parsed = ElementTree.fromstring(f"<body>{note.body}</body>")
        assert list(parsed) == []
        assert "".join(parsed.itertext()) == literal
    else:
        assert note.body == literal
    world.notifier.closed(note.id, 2)
    assert call.value() == (False, 8)


# -- servers that cannot ask, texts of any length, questions left open --------

PLAIN = ["actions", "body"]


def pending_question_on(world, caps, desktop_id="maps", level=8):
    """A question on a fresh server with these capabilities: the agent reads
    them once for each server."""
    agent_up(world)
    world.service_up()
    world.notifier.caps = caps
    world.notifier.restart()
    try:
        return pending_question(world, desktop_id, level)
    finally:
        world.notifier.caps = PLAIN


def warnings(world):
    return world.agent.log_lines("WARNING")


def test_server_without_actions_is_not_asked(world):
    agent_up(world)
    world.service_up()
    world.notifier.caps = ["body", "body-markup"]
    world.notifier.restart()
    try:
        reads, notes, warned = world.notifier.caps_calls, len(world.notifier.notes), len(warnings(world))
        for level in (0, 9):
            assert world.service.authorize("maps", level).value() == (False, level)
        assert world.notifier.notes[notes:] == []
        assert warnings(world)[warned:] == [
            "'Maps Demo' not authorized: the notification server cannot show the buttons Yes and No"] * 2
        assert world.notifier.caps_calls == reads + 1
    finally:
        world.notifier.caps = PLAIN
    # Its successor can ask, and is asked; the capabilities are read again
    # only because the server changed.
    world.notifier.restart()
    for level in (1, 2):
        call, note = pending_question(world, level=level)
        world.notifier.closed(note.id, 2)
        assert call.value() == (False, level)
    assert world.notifier.caps_calls == reads + 2


def test_notification_without_id_is_never_held(world):
    # As a server that shows every question as a dialog under id 0: a Yes in
    # the first one's dialog must not authorize the second application.
    agent_up(world)
    world.service_up()
    granted = [line for line in debug_lines(world) if line.startswith("Authorized")]
    warned = len(warnings(world))
    world.notifier.fixed_id = 0
    try:
        first = world.service.authorize("maps", 1)
        second = world.service.authorize("weather", 2)
        assert (first.value(), second.value()) == ((False, 1), (False, 2))
    finally:
        world.notifier.fixed_id = None
    assert warnings(world)[warned:] == [
        f"'{name}' not authorized: the notification server gave the question no id"
        for name in ("Maps Demo", "Weather Demo")]
    world.notifier.invoke(0, "yes")
    world.notifier.closed(0, 2)
    # The server's signals come in order: this question's answer comes after
    # the agent has seen the ones for id 0.
    call, note = pending_question(world, "weather", level=3)
    world.notifier.invoke(note.id, "yes")
    assert call.value() == (True, 3)
    assert [line for line in debug_lines(world) if line.startswith("Authorized")] == granted + [
        "Authorized 'Weather Demo'"]


MARKUP = ["actions", "body", "body-markup"]


@pytest.mark.parametrize("desktop_id, caps, name, reason", [
    ("long-reason", PLAIN, "Maps Demo", "Wants it. " * 29 + "Wants it.\u2026"),
    # A cut between the bytes of a character would not even reach the server.
    ("long-umlauts", PLAIN, "Maps Demo", "\u00fc" * 299 + "\u2026"),
    # Counted as sent: an escape is five characters, and never cut in two.
    ("long-escapes", MARKUP, "Maps Demo", "&amp;" * 59 + "\u2026"),
    ("long-escapes", PLAIN, "Maps Demo", "&" * 299 + "\u2026"),
    ("long-lines", PLAIN, "Maps Demo", "\n".join(f"line {n}" for n in range(8)) + "\u2026"),
    ("long-name", PLAIN, "M" * 63 + "\u2026", None),
    ("reason-at-limit", PLAIN, "Maps Demo", "r" * 300),
], ids=["words", "umlauts", "escapes-markup", "escapes-plain", "lines", "name", "at-limit"])
def test_long_texts_are_cut(world, desktop_id, caps, name, reason):
    call, note = pending_question_on(world, caps, desktop_id)
    question = QUESTION.replace("Maps Demo", name)
    assert note.body == (question if reason is None else f"{question}\n\n{reason}")
    world.notifier.closed(note.id, 2)
    assert call.value() == (False, 8)


def test_unanswered_question_is_answered_no(world):
    if world.agent is None:
        world.start_agent(["--question-timeout=2"])
    world.service_up()
    limit = world.agent.question_timeout()
    answered, answered_note = pending_question(world, "weather", level=4)
    world.notifier.closed(answered_note.id, 2)
    assert answered.value() == (False, 4)
    weather = answers_for(world, "Weather Demo")
    maps = answers_for(world, "Maps Demo")
    granted = debug_lines(world).count("Authorized 'Maps Demo'")
    late = f"'Maps Demo' not authorized: no answer within {limit} seconds"
    timed_out = debug_lines(world).count(late)

    closes = len(world.notifier.closes)
    call, note = pending_question(world, "maps", level=6)
    assert call.value() == (False, 6)
    assert debug_lines(world).count(late) == timed_out + 1
    iterate_until(lambda: note.id in world.notifier.closes[closes:], "the agent closing the question's bubble")
    # A Yes that comes after the answer answers nothing.
    world.notifier.invoke(note.id, "yes")
    after, after_note = pending_question(world, "weather", level=7)
    world.notifier.invoke(after_note.id, "NO")
    assert after.value() == (False, 7)
    # Neither the answered question (whose time was up before this one's)
    # nor the late Yes gave a second answer.
    assert answers_for(world, "Maps Demo") == maps
    assert answers_for(world, "Weather Demo") == weather + 1
    assert debug_lines(world).count("Authorized 'Maps Demo'") == granted


def test_server_that_hangs(world):
    agent_up(world)
    world.service_up()
    criticals = len(world.agent.log_lines("CRITICAL"))
    world.notifier.hold_notify = True
    try:
        call = world.service.authorize("maps", 5)
        # libnotify gives up after the D-Bus default time-out.
        assert call.error_name() == "org.freedesktop.DBus.Error.NoReply"
        (invocation, note), = world.notifier.held
    finally:
        world.notifier.hold_notify = False
    assert len(world.agent.log_lines("CRITICAL")) == criticals + 1
    # The server was only slow: what it shows now has nobody to answer it.
    closes = len(world.notifier.closes)
    world.notifier.release_held()
    iterate_until(lambda: note.id in world.notifier.closes[closes:], "the agent closing the late notification")
    assert (f"Closed notification {note.id} that {world.notifier.name} showed after its time-out"
            in debug_lines(world))
    call, note = pending_question(world, level=5)
    world.notifier.invoke(note.id, "yes")
    assert call.value() == (True, 5)
