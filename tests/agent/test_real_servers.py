"""The question on real notification servers from Debian (notification-daemon,
xfce4-notifyd) on a virtual X display, on the private session bus, answered
by a real click on its buttons."""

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
from test_agent import QUESTION

# name: (program, Debian package)
SERVERS = {
    "notification-daemon": ("/usr/lib/notification-daemon/notification-daemon", "notification-daemon"),
    "xfce4-notifyd": ("/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd", "xfce4-notifyd"),
}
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


def grab(display, window, png):
    """Grabs the window's part of the screen into png; its geometry and RGB
    pixels, or None while it is not viewable."""
    geometry = viewable_geometry(display, window)
    if geometry is None:
        return None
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
    return geometry, pixels


def painted(width, height, pixels):
    """True when every row is painted. The outermost rows are the bubble's
    transparent edge, black without a compositor."""
    row = width * 3
    inner = range(row, len(pixels) - row, row)
    return height > 2 and all(pixels[i:i + row].strip(b"\0") for i in inner)


def bottom_words(width, height, pixels, dark=110, edge=12):
    """The words of the lowest line of text in the image: (x0, x1, y0, y1)
    of each cluster of dark pixels, left to right. Both servers draw the
    actions as a row of labels below the body."""
    row = width * 3

    def is_dark(x, y):
        i = y * row + x * 3
        r, g, b = pixels[i], pixels[i + 1], pixels[i + 2]
        return 0 < (r * 299 + g * 587 + b * 114) // 1000 < dark

    # Clear of the frame and its rounded corners.
    inside = range(edge, width - edge)
    rows = [y for y in range(edge, height - edge) if any(is_dark(x, y) for x in inside)]
    if not rows:
        return []
    bottom = [rows[-1]]
    for y in reversed(rows[:-1]):
        if y != bottom[-1] - 1:
            break
        bottom.append(y)
    y0, y1 = bottom[-1], bottom[0]
    columns = [x for x in inside if any(is_dark(x, y) for y in range(y0, y1 + 1))]
    words = []
    for x in columns:
        if words and x - words[-1][1] <= 6:
            words[-1][1] = x
        else:
            words.append([x, x])
    return [(a, b, y0, y1) for a, b in words]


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



def start_server(world, name, log):
    """Xvfb and the named server in place of the mock one: (Xvfb, server,
    display, a session-bus connection)."""
    program, package = SERVERS[name]
    needed(program, package)
    world.notifier.stop()
    xvfb, display = start_xvfb(log)
    # The agent's data directory holds only desktop entries; GTK needs the
    # system's icons and MIME data.
    env = world.env(DISPLAY=display, XDG_DATA_DIRS="/usr/local/share:/usr/share")
    del env["XDG_DATA_HOME"]
    server = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    client = world.session.connect()
    owned = lambda: client.call_sync(  # noqa: E731
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        GLib.Variant("(s)", (NOTIFY_NAME,)), None, Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
    iterate_until(lambda: owned() or server.poll() is not None, f"{name} on the bus")
    assert server.poll() is None, Path(log.name).read_text()
    capabilities = client.call_sync(NOTIFY_NAME, NOTIFY_PATH, NOTIFY_NAME, "GetCapabilities", None,
                                    None, Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
    assert "actions" in capabilities
    return xvfb, server, display, client


@pytest.mark.parametrize("choice, answer", [("Yes", True), ("No", False)], ids=["yes", "no"])
@pytest.mark.parametrize("server_name", list(SERVERS))
def test_click_on_a_real_server(world, server_name, choice, answer):
    needed("Xvfb", "xvfb")
    needed("xwininfo", "x11-utils")
    needed("xwd", "x11-apps")
    needed("xdotool", "xdotool")
    needed(CONVERT, "imagemagick")
    artefacts = Path(os.environ.get("AGENT_ARTEFACTS") or world.tmp)

    with open(world.tmp / "x.log", "wb") as log:
        xvfb = server = None
        try:
            xvfb, server, display, client = start_server(world, server_name, log)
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
            screenshot = artefacts / f"{server_name}-question-{choice.lower()}.png"
            found = {}

            def buttons_drawn():
                # The window maps before GTK has painted all of it, and a
                # cold first run may show the summary alone for a while. The
                # labels "Yes" and "No" sit alone on the lowest line, right
                # of the body's left edge; the body's lines start there.
                grabbed = grab(display, window, screenshot)
                if grabbed is None:
                    return False
                (x, y, width, height), pixels = grabbed
                words = bottom_words(width, height, pixels)
                if painted(width, height, pixels) and len(words) == 2 and words[0][0] > width // 3:
                    found.update(origin=(x, y), words=words)
                    return True
                return False

            iterate_until(buttons_drawn, f"{server_name}'s bubble with its two buttons drawn")
            assert not call.done
            criticals = len(world.agent.log_lines("CRITICAL"))

            x0, x1, y0, y1 = found["words"][0 if choice == "Yes" else 1]
            x = found["origin"][0] + (x0 + x1) // 2
            y = found["origin"][1] + (y0 + y1) // 2
            env = dict(os.environ, DISPLAY=display)
            # Moved there first: GTK takes a click only on a button the pointer has entered.
            subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], env=env, check=True)
            subprocess.run(["xdotool", "click", "1"], env=env, check=True)

            assert call.value() == (answer, 7)
            world.barrier()
            debug = world.agent.log_lines("DEBUG")
            answered = [line for line in debug if "Maps Demo" in line]
            assert answered == ["Authorized 'Maps Demo'" if answer else "'Maps Demo' not authorized"]
            assert len(world.agent.log_lines("CRITICAL")) == criticals == 0, world.agent.stderr()
        finally:
            world.stop()
            if server is not None:
                stop_process(server)
            if xvfb is not None:
                stop_process(xvfb)
