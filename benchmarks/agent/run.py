#!/usr/bin/python3
"""Benchmark of wayfix-demo-agent on private buses, in one run:

- the round trip of AuthorizeApp for an id without a desktop entry against a
  bare org.freedesktop.DBus.Peer.Ping to the agent on the same bus, the two
  interleaved call by call so that both see the same machine;
- the agent's resident memory (VmRSS) idle, with PENDING AuthorizeApp calls
  open at once (each with a desktop entry and a notification that the mock
  server never closes by itself), and after all of them have been answered;
- the time from the server closing the first of those notifications to the
  last answer, in all and a call (compare two --pending runs to see how it
  grows).

Usage: benchmarks/agent/run.py [--agent PATH] [--iterations N] [--pending N]
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

try:
    import gi

    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib  # noqa: E402
except (ImportError, ValueError):
    sys.exit("run.py: needs python3-gi and gir1.2-glib-2.0 (apt-get install python3-gi gir1.2-glib-2.0)")

HERE = os.path.dirname(os.path.abspath(__file__))


# The command-line habits the project's Python programs share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from karvo_cli import ArgumentParser, project_version  # noqa: E402


DEFAULT_AGENT = os.path.join(HERE, "..", "..", "build", "demo", "wayfix-demo-agent")

AGENT_PATH = "/org/freedesktop/Wayfix2/Agent"
AGENT_IFACE = "org.freedesktop.Wayfix2.Agent"
SERVICE_NAME = "org.freedesktop.Wayfix2"

# A bus of our own: no service activation, so nothing of the host's is ever
# started on it, and everyone may own and call anything.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <!-- The daemon's built-in limit would refuse a thousand open calls. -->
  <limit name="max_replies_per_connection">50000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

MANAGER_XML = """<node><interface name="org.freedesktop.Wayfix2.Manager">
  <method name="AddAgent"><arg name="id" type="s" direction="in"/></method>
  <property name="InUse" type="b" access="read"/>
</interface></node>"""

NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""


class PrivateBus:
    def __init__(self, workdir, name):
        folder = os.path.join(workdir, name)
        os.mkdir(folder)
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=folder))
        self.process = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def connect(self):
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        return Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def own_name(connection, name):
    (result,) = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "RequestName", GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                                     Gio.DBusCallFlags.NONE, -1, None).unpack()
    if result != 1:
        raise RuntimeError("could not own " + name)


def interface_info(xml):
    return Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]


class LocationService:
    """Owns the service name, so it is the one peer the agent answers."""

    def __init__(self, bus):
        self.connection = bus.connect()
        self.agent = None
        self.connection.register_object("/org/freedesktop/Wayfix2/Manager", interface_info(MANAGER_XML),
                                        self._method, self._get, None)
        own_name(self.connection, SERVICE_NAME)

    def _method(self, connection, sender, path, iface, method, params, invocation):
        self.agent = sender
        invocation.return_value(None)

    def _get(self, connection, sender, path, iface, prop):
        return GLib.Variant("b", False)


class NotificationServer:
    """Shows every notification and never closes one by itself."""

    def __init__(self, bus):
        self.connection = bus.connect()
        self.shown = []
        self.connection.register_object("/org/freedesktop/Notifications", interface_info(NOTIFICATIONS_XML),
                                        self._method, None, None)
        own_name(self.connection, "org.freedesktop.Notifications")

    def _method(self, connection, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("bench", "karvo", "1", "1.2")))
        elif method == "Notify":
            self.shown.append(len(self.shown) + 1)
            invocation.return_value(GLib.Variant("(u)", (self.shown[-1],)))
        elif method == "CloseNotification":
            invocation.return_value(None)
            self.close(params.unpack()[0], 3)

    def close(self, notification_id, reason):
        self.connection.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                    "NotificationClosed", GLib.Variant("(uu)", (notification_id, reason)))


def iterate_until(done, what, timeout=60.0):
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        context.iteration(False) or time.sleep(0.0005)


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def settle(service):
    # Properties.Get is answered on the agent's main loop, behind every call
    # it is still working through, so the reply means the agent is idle.
    service.connection.call_sync(service.agent, AGENT_PATH, "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", (AGENT_IFACE, "MaxAccuracyLevel")), None,
                                 Gio.DBusCallFlags.NONE, -1, None)


def round_trips(service, iterations):
    ping = GLib.Variant("()", ())
    authorize = GLib.Variant("(su)", ("bench-missing", 8))
    results = {"ping": [], "authorize": []}
    call = service.connection.call_sync
    for _ in range(iterations):
        start = time.perf_counter_ns()
        call(service.agent, AGENT_PATH, "org.freedesktop.DBus.Peer", "Ping", ping, None,
             Gio.DBusCallFlags.NONE, -1, None)
        middle = time.perf_counter_ns()
        reply = call(service.agent, AGENT_PATH, AGENT_IFACE, "AuthorizeApp", authorize, GLib.VariantType("(bu)"),
                     Gio.DBusCallFlags.NONE, -1, None)
        end = time.perf_counter_ns()
        if reply.unpack() != (False, 8):
            raise RuntimeError("unexpected answer %r" % (reply.unpack(),))
        results["ping"].append((middle - start) / 1000)
        results["authorize"].append((end - middle) / 1000)
    return results


def pending_calls(service, notifications, count, pid):
    answers = []

    def answered(connection, result):
        try:
            answers.append(connection.call_finish(result).unpack())
        except GLib.Error as error:
            answers.append(error.message)

    base = len(notifications.shown)
    for i in range(count):
        service.connection.call(service.agent, AGENT_PATH, AGENT_IFACE, "AuthorizeApp",
                                GLib.Variant("(su)", ("bench-app-%04d" % i, 8)), GLib.VariantType("(bu)"),
                                Gio.DBusCallFlags.NONE, GLib.MAXINT, None, answered)
    iterate_until(lambda: len(notifications.shown) - base == count or answers, "the notifications")
    settle(service)
    if answers:
        raise RuntimeError("answered before the notification closed: %r" % answers[0])
    pending = vm_rss_kib(pid)

    start = time.perf_counter_ns()
    for notification_id in notifications.shown[base:]:
        notifications.close(notification_id, 2)
    iterate_until(lambda: len(answers) == count, "the answers")
    answering_us = (time.perf_counter_ns() - start) / 1000
    settle(service)
    wrong = [answer for answer in answers if answer != (False, 8)]
    if wrong:
        raise RuntimeError("unexpected answer %r" % (wrong[0],))
    return pending, vm_rss_kib(pid), answering_us


def write_desktop_entries(folder, count):
    applications = os.path.join(folder, "applications")
    os.makedirs(applications)
    for i in range(count):
        with open(os.path.join(applications, "bench-app-%04d.desktop" % i), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Bench App %d\nExec=true\n"
                    "X-Wayfix-Reason=Measuring the agent\n" % i)


def main():
    parser = ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", default=DEFAULT_AGENT)
    parser.add_argument("--iterations", type=int, default=2000)
    parser.add_argument("--pending", type=int, default=1000)
    parser.add_argument("-V", "--version", action="version", version="%(prog)s " + project_version())
    args = parser.parse_args()
    # The 90th percentile needs two round trips, the figures per pending
    # call one pending call.
    if args.iterations < 2:
        parser.error("--iterations wants at least 2 calls, not %d" % args.iterations)
    if args.pending < 1:
        parser.error("--pending wants at least 1 call, not %d" % args.pending)
    if not os.access(args.agent, os.X_OK):
        sys.exit("run.py: build the agent first (ninja -C build wayfix-demo-agent), or give --agent")
    if shutil.which("dbus-daemon") is None:
        sys.exit("run.py: needs dbus-daemon (apt-get install dbus)")

    workdir = tempfile.mkdtemp(prefix="wayfix-bench-")
    buses, agent = [], None
    try:
        system_bus = PrivateBus(workdir, "system")
        buses.append(system_bus)
        session_bus = PrivateBus(workdir, "session")
        buses.append(session_bus)
        notifications = NotificationServer(session_bus)
        write_desktop_entries(os.path.join(workdir, "data"), args.pending)
        os.mkdir(os.path.join(workdir, "nodata"))

        service = LocationService(system_bus)
        environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address,
                           DBUS_SESSION_BUS_ADDRESS=session_bus.address, XDG_DATA_HOME=os.path.join(workdir, "data"),
                           XDG_DATA_DIRS=os.path.join(workdir, "nodata"), LC_ALL="C")
        environment.pop("G_MESSAGES_DEBUG", None)
        environment.pop("DISPLAY", None)
        agent = subprocess.Popen([args.agent], env=environment, stdout=subprocess.DEVNULL)
        iterate_until(lambda: service.agent is not None, "AddAgent")
        settle(service)
        idle = vm_rss_kib(agent.pid)

        times = round_trips(service, args.iterations)
        after_round_trips = vm_rss_kib(agent.pid)
        pending, answered, answering_us = pending_calls(service, notifications, args.pending, agent.pid)
    finally:
        if agent is not None:
            agent.send_signal(signal.SIGTERM)
            agent.wait()
        for bus in buses:
            bus.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    ping = statistics.median(times["ping"])
    authorize = statistics.median(times["authorize"])

    def p90(values):
        return statistics.quantiles(values, n=10)[-1]

    print("round trip, %d calls of each, interleaved      median µs   p90 µs" % args.iterations)
    print("  org.freedesktop.DBus.Peer.Ping                %9.1f %8.1f" % (ping, p90(times["ping"])))
    print("  AuthorizeApp, no desktop entry                %9.1f %8.1f" % (authorize, p90(times["authorize"])))
    print("  ratio AuthorizeApp / Ping (medians)           %9.2f" % (authorize / ping))
    print()
    print("agent VmRSS                                          KiB")
    print("  idle, registered                              %9d" % idle)
    print("  after the round trips                         %9d" % after_round_trips)
    print("  %4d AuthorizeApp pending                      %9d" % (args.pending, pending))
    print("  after all %4d answered                        %9d" % (args.pending, answered))
    print("  per pending call                              %9.1f" % ((pending - after_round_trips) / args.pending))
    print()
    print("answering %4d pending (first close to last answer)  total ms   µs a call" % args.pending)
    print("  AuthorizeApp closed by the server             %9.1f %11.1f"
          % (answering_us / 1000, answering_us / args.pending))


if __name__ == "__main__":
    main()
