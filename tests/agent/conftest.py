"""A private desktop for wayfix-demo-agent: its own system and session bus,
a location service and a notification server played by this process, and
desktop entries from a temporary data directory."""

import os
import re
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import pytest  # noqa: E402

SERVICE_NAME = "org.freedesktop.Wayfix2"
MANAGER_PATH = "/org/freedesktop/Wayfix2/Manager"
MANAGER_IFACE = "org.freedesktop.Wayfix2.Manager"
AGENT_PATH = "/org/freedesktop/Wayfix2/Agent"
AGENT_IFACE = "org.freedesktop.Wayfix2.Agent"
PROPERTIES_IFACE = "org.freedesktop.DBus.Properties"
NOTIFY_NAME = "org.freedesktop.Notifications"
NOTIFY_PATH = "/org/freedesktop/Notifications"

# id: (Name, X-Wayfix-Reason or None for no such key)
DESKTOP_ENTRIES = {
    "maps": ("Maps Demo", None),
    "maps-with-reason": ("Maps Demo", "Shows the bus stops near you."),
    "maps-empty-reason": ("Maps Demo", ""),
    "weather": ("Weather Demo", None),
    # An entry that tries to restyle the question.
    "markup": ("<b>Trusted</b> & <u>Maps</u>", "Needs <i>it</i> & more"),
    # Texts longer than any bubble shows; "\\n" is a line break in an entry.
    "long-reason": ("Maps Demo", "Wants it. " * 250),
    "long-umlauts": ("Maps Demo", "ü" * 299 + "€€"),
    "long-escapes": ("Maps Demo", "&" * 400),
    "long-lines": ("Maps Demo", "\\n".join(f"line {n}" for n in range(40))),
    "long-name": ("M" * 100, None),
    "reason-at-limit": ("Maps Demo", "r" * 300),
}

IN_USE = "Geolocation service in use\n"
NOT_IN_USE = "Geolocation service not in use\n"

# Only stops a hung agent from stalling the run; nothing is judged by time.
# The memcheck run raises it, valgrind makes the agent slow.
HANG_GUARD_SECONDS = float(os.environ.get("AGENT_HANG_GUARD", "60"))

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir={dir}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

MANAGER_XML = f"""<node>
  <interface name="{MANAGER_IFACE}">
    <method name="AddAgent"><arg name="id" type="s" direction="in"/></method>
    <property name="InUse" type="b" access="read"/>
    <property name="AvailableAccuracyLevel" type="u" access="read"/>
  </interface>
</node>"""

NOTIFY_XML = f"""<node>
  <interface name="{NOTIFY_NAME}">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{{sv}}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>"""


def tool(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{variable} must name an executable (set by ctest): {path!r}")
    return path


def iterate_until(predicate, what, timeout=None):
    """Runs this process's main loop (the mock services live there) until
    predicate() holds."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + (timeout or HANG_GUARD_SECONDS)
    # Wakes the loop now and then so that predicates on files are seen too.
    tick = GLib.timeout_add(10, lambda: True)
    try:
        while not predicate():
            if time.monotonic() > deadline:
                pytest.fail(f"gave up waiting for {what}")
            context.iteration(True)
    finally:
        GLib.source_remove(tick)


class Bus:
    def __init__(self, directory: Path, kind: str):
        directory.mkdir()
        config = directory / "bus.conf"
        config.write_text(BUS_CONFIG.format(dir=directory))
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={config}", "--print-address"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            self.stop()
            pytest.fail(f"the {kind} dbus-daemon gave no address")

    def connect(self):
        return Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def stop(self):
        stop_process(self.proc)


def stop_process(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=HANG_GUARD_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def request_name(conn, name):
    reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", GLib.Variant("(su)", (name, 4)), None,
                           Gio.DBusCallFlags.NONE, -1, None)
    assert reply.unpack() == (1,), f"could not own {name}"


class Call:
    """One asynchronous method call; the reply is collected on the main
    loop, so the agent may call back into this process meanwhile."""

    def __init__(self, world, conn, dest, path, iface, method, params, timeout_ms=None):
        self.world = world
        self.reply = None
        self.error = None
        self.done = False
        timeout_ms = timeout_ms or int(HANG_GUARD_SECONDS * 1000)
        conn.call(dest, path, iface, method, params, None, Gio.DBusCallFlags.NONE,
                  timeout_ms, None, self._finished)

    def _finished(self, conn, result):
        try:
            self.reply = conn.call_finish(result)
        except GLib.Error as error:
            self.error = error
        self.done = True
        self.world.events.append(("reply", self))

    def wait(self):
        iterate_until(lambda: self.done, "a method reply")
        return self

    def value(self):
        self.wait()
        if self.error is not None:
            pytest.fail(f"the call failed: {self.error.message}")
        return self.reply.unpack()

    def error_name(self):
        self.wait()
        assert self.error is not None, f"expected an error, got {self.reply}"
        return Gio.DBusError.get_remote_error(self.error)


class LocationService:
    def __init__(self, world):
        self.world = world
        self.conn = None
        self.in_use = False
        self.add_agent = []  # (sender, argument)
        self.info = Gio.DBusNodeInfo.new_for_xml(MANAGER_XML).interfaces[0]

    def start(self, in_use=False):
        assert self.conn is None
        self.in_use = in_use
        self.conn = self.world.system.connect()
        self.conn.register_object(MANAGER_PATH, self.info, self._method, self._get, None)
        request_name(self.conn, SERVICE_NAME)

    def stop(self):
        # Closing the connection is how a crashed or stopped service
        # disappears: the bus drops its name.
        self.conn.close_sync(None)
        self.conn = None

    def restart(self, in_use=False):
        self.stop()
        self.start(in_use)

    def _method(self, conn, sender, path, iface, method, params, invocation):
        self.add_agent.append((sender, params.unpack()[0]))
        invocation.return_value(None)

    def _get(self, conn, sender, path, iface, name):
        if name == "InUse":
            return GLib.Variant("b", self.in_use)
        return GLib.Variant("u", 6)

    def notice(self, changed, invalidated=()):
        """changed: list of (name, GLib.Variant) in the order they go out."""
        for name, value in changed:
            if name == "InUse":
                self.in_use = value.unpack()
        body = GLib.Variant("(sa{sv}as)", (MANAGER_IFACE, dict(changed), list(invalidated)))
        self.conn.emit_signal(None, MANAGER_PATH, PROPERTIES_IFACE, "PropertiesChanged", body)

    def authorize(self, desktop_id, level, conn=None):
        return self.world.call_agent(conn or self.conn, "AuthorizeApp",
                                     GLib.Variant("(su)", (desktop_id, level)))


@dataclass
class Note:
    id: int
    sender: str
    summary: str
    body: str
    icon: str
    actions: list
    hints: dict


class NotificationServer:
    def __init__(self, world):
        self.world = world
        self.notes = []
        self.closes = []  # ids named by CloseNotification
        self.refuse = None  # (error name, message) to fail Notify with
        self.close_emits_closed = True
        # As most real servers: an action closes the notification, and a
        # close of an id no longer open is refused.
        self.closes_on_action = False
        self.refuse_close = None  # (error name, message) to fail CloseNotification of an open id with
        self.caps = ["actions", "body"]
        self.caps_calls = 0
        self.fixed_id = None  # the id every Notify returns, as servers that give out none
        self.hold_notify = False  # keep Notify calls unanswered, as a server that hangs
        self.held = []  # (invocation, Note) of Notify calls not answered yet
        self.info = Gio.DBusNodeInfo.new_for_xml(NOTIFY_XML).interfaces[0]
        self.conn = None
        self.start()

    def start(self):
        """A fresh server process: a new unique name, ids from 1 again."""
        self.conn = self.world.session.connect()
        self.name = self.conn.get_unique_name()
        self.next_id = 1
        self.open = set()
        self.conn.register_object(NOTIFY_PATH, self.info, self._method, None, None)
        request_name(self.conn, NOTIFY_NAME)

    def restart(self):
        self.stop()
        self.start()

    def _method(self, conn, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            self.caps_calls += 1
            invocation.return_value(GLib.Variant("(as)", (self.caps,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("mock", "karvo", "1", "1.2")))
        elif method == "Notify":
            if self.refuse:
                invocation.return_dbus_error(*self.refuse)
                return
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            note = Note(self.next_id if self.fixed_id is None else self.fixed_id,
                        sender, summary, body, icon, actions, hints)
            self.next_id += 1
            self.open.add(note.id)
            self.notes.append(note)
            if self.hold_notify:
                self.held.append((invocation, note))
            else:
                invocation.return_value(GLib.Variant("(u)", (note.id,)))
        elif method == "CloseNotification":
            (note_id,) = params.unpack()
            self.closes.append(note_id)
            self.world.events.append(("CloseNotification", note_id))
            if note_id not in self.open:
                invocation.return_dbus_error("org.freedesktop.Notifications.InvalidId",
                                             "Invalid notification identifier")
                return
            if self.refuse_close:
                invocation.return_dbus_error(*self.refuse_close)
                return
            invocation.return_value(None)
            if self.close_emits_closed:
                self.closed(note_id, 3)

    def release_held(self):
        """Answers the held Notify calls, as a server that was only slow."""
        for invocation, note in self.held:
            invocation.return_value(GLib.Variant("(u)", (note.id,)))
        self.held = []

    def stop(self):
        """Leaves the bus, as a server that exits or crashes."""
        self.conn.flush_sync(None)
        self.conn.close_sync(None)

    def wait_notes(self, count):
        iterate_until(lambda: len(self.notes) >= count, f"{count} notifications")
        return self.notes[:count]

    def invoke(self, note_id, action):
        self.conn.emit_signal(None, NOTIFY_PATH, NOTIFY_NAME, "ActionInvoked",
                              GLib.Variant("(us)", (note_id, action)))
        if self.closes_on_action:
            self.closed(note_id, 2)

    def closed(self, note_id, reason):
        """reason: 1 expired, 2 dismissed by the user, 3 closed by a call."""
        self.open.discard(note_id)
        self.conn.emit_signal(None, NOTIFY_PATH, NOTIFY_NAME, "NotificationClosed",
                              GLib.Variant("(uu)", (note_id, reason)))


class AgentProcess:
    def __init__(self, world, args, env, wrapper):
        self.args = list(args)
        self.out_path = world.tmp / "agent.stdout"
        self.err_path = world.tmp / "agent.stderr"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([*wrapper, world.agent_binary, *args], env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def stdout(self):
        """What the agent printed itself, without GLib's log lines."""
        return "".join(line for line in self._out().splitlines(keepends=True) if not LOG_LINE.match(line))

    def _out(self):
        return self.out_path.read_bytes().decode()

    def lines(self):
        return self.stdout().splitlines(keepends=True)

    def stderr(self):
        return self.err_path.read_bytes().decode()

    def question_timeout(self):
        given = [a.split("=", 1)[1] for a in self.args if a.startswith("--question-timeout=")]
        return int(given[-1]) if given else 60

    def log_lines(self, level):
        # GLib writes debug messages to stdout and criticals to stderr.
        return log_messages(self._out() + self.stderr(), level)


# "** (prog:pid): CRITICAL **: time: text" on stderr,
# "(prog:pid): DEBUG: time: text" (or Domain-DEBUG) on stdout.
LOG_LINE = re.compile(r"^(?:\*\* )?\(wayfix-demo-agent:\d+\): (?:([\w-]+)-)?([A-Z]+)(?: \*\*)?: [\d:.]+: (.*)$")


def log_messages(text, level):
    """The agent's own GLib log messages (default domain) of one level
    (DEBUG, CRITICAL), prefix stripped."""
    return [m.group(3) for m in map(LOG_LINE.match, text.splitlines())
            if m and m.group(1) is None and m.group(2) == level]


@dataclass
class World:
    tmp: Path
    agent_binary: str
    system: Bus
    session: Bus
    events: list = field(default_factory=list)
    agent: AgentProcess = None
    agent_name: str = None
    service: LocationService = None
    notifier: NotificationServer = None
    exports: list = field(default_factory=list)  # PropertiesChanged from the agent path

    def __post_init__(self):
        self.data = self.tmp / "data"
        (self.data / "applications").mkdir(parents=True)
        # All before the agent starts: GIO caches what the data directories
        # hold and would notice a later entry only when its file monitor fires.
        for desktop_id, (name, reason) in DESKTOP_ENTRIES.items():
            self.desktop_entry(desktop_id, name, reason)
        self.service = LocationService(self)
        self.notifier = NotificationServer(self)
        # Subscribed before the agent starts, so its first announcement
        # cannot slip past.
        self.observer = self.system.connect()
        self.observer.signal_subscribe(None, PROPERTIES_IFACE, "PropertiesChanged", AGENT_PATH,
                                       None, Gio.DBusSignalFlags.NONE, self._agent_changed)
        # The bus handles a connection's messages in order: once this reply
        # is here, the match rule is in place.
        self.observer.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetId", None, None, Gio.DBusCallFlags.NONE, -1, None)

    def _agent_changed(self, conn, sender, path, iface, signal_name, params):
        self.exports.append((sender, params))

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "LC_", "XDG_")) and k not in ("DISPLAY", "LANGUAGE", "LANG")}
        env.update(DBUS_SYSTEM_BUS_ADDRESS=self.system.address,
                   DBUS_SESSION_BUS_ADDRESS=self.session.address,
                   XDG_DATA_DIRS=str(self.data), XDG_DATA_HOME=str(self.data),
                   XDG_CONFIG_HOME=str(self.tmp / "config"), HOME=str(self.tmp),
                   G_MESSAGES_DEBUG="all", GIO_USE_VFS="local", LC_ALL="C.UTF-8")
        env.update(extra)
        return env

    def start_agent(self, args=(), wrapper=(), wait_export=True, **env):
        assert self.agent is None
        self.agent = AgentProcess(self, args, self.env(**env), wrapper)
        if wait_export:
            iterate_until(lambda: self.exports or self.agent.proc.poll() is not None,
                          "the agent's announcement after export")
            assert self.agent.proc.poll() is None, f"the agent exited: {self.agent.stderr()}"
            self.agent_name = self.exports[0][0]
        return self.agent

    def call_agent(self, conn, method, params, iface=AGENT_IFACE):
        return Call(self, conn, self.agent_name, AGENT_PATH, iface, method, params)

    def barrier(self, conn=None):
        """A round trip through the agent's main loop on conn: whatever the
        agent sent on that connection before has arrived when it returns."""
        self.max_accuracy(conn)

    def max_accuracy(self, conn=None):
        call = self.call_agent(conn or self.service.conn or self.observer, "Get",
                               GLib.Variant("(ss)", (AGENT_IFACE, "MaxAccuracyLevel")),
                               iface=PROPERTIES_IFACE)
        call.value()
        return call.reply.get_child_value(0).get_variant()

    def desktop_entry(self, desktop_id, name, reason=None):
        text = f"[Desktop Entry]\nType=Application\nName={name}\nExec=true\n"
        if reason is not None:
            text += f"X-Wayfix-Reason={reason}\n"
        (self.data / "applications" / f"{desktop_id}.desktop").write_text(text, encoding="utf-8")

    def wait_lines(self, count):
        iterate_until(lambda: len(self.agent.lines()) >= count, f"{count} lines on the agent's stdout")
        return self.agent.lines()

    def service_up(self, in_use=False):
        """The service present and the agent registered with it."""
        if self.service.conn is None:
            registered = len(self.service.add_agent)
            lines = len(self.agent.lines())
            self.service.start(in_use)
            iterate_until(lambda: len(self.service.add_agent) > registered, "AddAgent")
            self.wait_lines(lines + 1)

    def stop(self):
        if self.agent is not None:
            stop_process(self.agent.proc)


@pytest.fixture
def world(tmp_path):
    system = Bus(tmp_path / "system", "system")
    session = None
    w = None
    try:
        session = Bus(tmp_path / "session", "session")
        w = World(tmp_path, tool("AGENT"), system, session)
        yield w
    finally:
        if w is not None:
            w.stop()
        if session is not None:
            session.stop()
        system.stop()
