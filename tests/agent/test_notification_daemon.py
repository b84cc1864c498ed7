"""The question on a real notification server: Debian's notification-daemon
on a virtual X display, on the private session bus."""

import os
import re
import select
import shutil
import subprocess
import threading
from pathlib import Path

import pytest
from gi.repository import Gio, GLib

from conftest import HANG_GUARD_SECONDS, NOTIFY_NAME, NOTIFY_PATH, iterate_until, stop_process
from test_agent import QUESTION, pending_question

DAEMON = "/usr/lib/notification-daemon/notification-daemon"
CONVERT = "/usr/bin/convert"  # ImageMagick's; other converts may shadow it on PATH


def needed(path, package):
    if not (shutil.which(path) or os.access(path, os.X_OK)):
        pytest.fail(f"{path} is missing (Debian package {package})")


def start_xvfb(log):
    # Xvfb picks a free display itself and names it on the pipe once it
    # accepts clients.
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                             "-screen", "0", "1024x768x24"],
                            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    os.close(write_end)
    text = b""
    while not text.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], HANG_GUARD_SECONDS)
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            os.close(read_end)
            stop_process(xvfb)
            pytest.fail("Xvfb did not name its display")
        text += chunk
    os.close(read_end)
    return xvfb, f":{int(text)}"


def top_windows(display):
    tree = subprocess.run(["xwininfo", "-root", "-children", "-display", display],
                          capture_output=True, text=True, check=True).stdout
    return re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M)


def viewable_geometry(display, window):
    info = subprocess.run(["xwininfo", "-id", window, "-display", display],
                          capture_output=True, text=True).stdout
    if "Map State: IsViewable" not in info:
        return None
    field = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))  # noqa: E731
    return field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")


def painted(display, window, png):
    """Grabs the window's part of the screen into png; true when every row
    of it is painted."""
    geometry = viewable_geometry(display, window)
    if geometry is None:
        return False
    x, y, width, height = geometry
    grab = subprocess.run(f"xwd -root -silent -display {display} | {CONVERT} xwd:- "
                          f"-crop {width}x{height}+{x}+{y} +repage -depth 8 rgb:-",
                          shell=True, capture_output=True)
    assert grab.returncode == 0, grab.stderr
    row = width * 3
    pixels = grab.stdout
    assert len(pixels) == row * height
    subprocess.run([CONVERT, "-size", f"{width}x{height}", "-depth", "8", "rgb:-", f"png:{png}"],
                   input=pixels, check=True)
    # The outermost rows are the bubble's transparent edge, black without a
    # compositor.
    inner = range(row, len(pixels) - row, row)
    return height > 2 and all(pixels[i:i + row].strip(b"\0") for i in inner)


class NotifyReplies:
    """Watches the session bus as a monitor for the ids that Notify returns."""

    def __init__(self, bus):
        self.lock = threading.Lock()
        self.calls = {}  # (sender, serial) -> body
        self.ids = []  # (body of the call, returned id)
        self.conn = bus.connect()
        self.conn.add_filter(self._message)
        rules = [f"type='method_call',interface='{NOTIFY_NAME}',member='Notify'", "type='method_return'"]
        self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                            "BecomeMonitor", GLib.Variant("(asu)", (rules, 0)), None,
                            Gio.DBusCallFlags.NONE, -1, None)

    def _message(self, conn, message, incoming):
        # Runs in GDBus's worker thread, for outgoing messages too.
        if not incoming:
            return message
        kind = message.get_message_type()
        with self.lock:
            if kind == Gio.DBusMessageType.METHOD_CALL and message.get_member() == "Notify":
                self.calls[(message.get_sender(), message.get_serial())] = message.get_body().unpack()
            elif kind == Gio.DBusMessageType.METHOD_RETURN:
                call = self.calls.pop((message.get_destination(), message.get_reply_serial()), None)
                if call is not None:
                    self.ids.append((call, message.get_body().unpack()[0]))
        # A monitor may not send anything, not even the error GDBus would
        # answer a call it sees with.
        return None if kind == Gio.DBusMessageType.METHOD_CALL else message

    def wait(self):
        iterate_until(lambda: self.ids, "notification-daemon's reply to Notify")
        with self.lock:
            return self.ids[0]


def test_question_on_notification_daemon(world):
    needed(DAEMON, "notification-daemon")
    needed("Xvfb", "xvfb")
    needed("xwininfo", "x11-utils")
    needed("xwd", "x11-apps")
    needed(CONVERT, "imagemagick")
    artefacts = Path(os.environ.get("AGENT_ARTEFACTS") or world.tmp)

    world.notifier.stop()
    with open(world.tmp / "x.log", "wb") as log:
        xvfb, display = start_xvfb(log)
        daemon = None
        try:
            # The agent's data directory holds only desktop entries; GTK needs
            # the system's icons and MIME data.
            env = world.env(DISPLAY=display, XDG_DATA_DIRS="/usr/local/share:/usr/share")
            del env["XDG_DATA_HOME"]
            daemon = subprocess.Popen([DAEMON], env=env, stdin=subprocess.DEVNULL,
                                      stdout=log, stderr=log)
            client = world.session.connect()
            owned = lambda: client.call_sync(  # noqa: E731
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                GLib.Variant("(s)", (NOTIFY_NAME,)), None, Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
            iterate_until(lambda: owned() or daemon.poll() is not None, "notification-daemon on the bus")
            assert daemon.poll() is None, (world.tmp / "x.log").read_text()
            capabilities = client.call_sync(NOTIFY_NAME, NOTIFY_PATH, NOTIFY_NAME, "GetCapabilities", None,
                                            None, Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
            assert "actions" in capabilities

            before = set(top_windows(display))
            replies = NotifyReplies(world.session)
            world.start_agent()
            world.service_up()
            call = world.service.authorize("maps-with-reason", 7)
            sent, note_id = replies.wait()
            assert sent[3:6] == ("Geolocation", QUESTION + "\n\nShows the bus stops near you.",
                                 ["yes", "Yes", "NO", "No"])

            shown = {}

            def notification_window():
                for window in set(top_windows(display)) - before:
                    geometry = viewable_geometry(display, window)
                    if geometry and geometry[2] > 1 and geometry[3] > 1:
                        shown[window] = geometry
                return shown

            iterate_until(notification_window, "the notification window on the display")
            window = next(iter(shown))
            screenshot = artefacts / "notification-daemon-question.png"
            # The window maps before GTK has painted all of it; an unpainted
            # row is pure black, the bubble's are not.
            iterate_until(lambda: painted(display, window, screenshot), "the notification painted in full")
            assert not call.done

            client.call_sync(NOTIFY_NAME, NOTIFY_PATH, NOTIFY_NAME, "CloseNotification",
                             GLib.Variant("(u)", (note_id,)), None, Gio.DBusCallFlags.NONE, -1, None)
            assert call.value() == (False, 7)
            assert "'Maps Demo' not authorized" in world.agent.log_lines("DEBUG")
        finally:
            world.stop()
            if daemon is not None:
                stop_process(daemon)
            stop_process(xvfb)
