"""The question on real notification servers from Debian, on a virtual X
display and the private session bus. Where the server draws buttons, a real
click on them answers; on dunst its context menu, opened by dunstctl, does;
notify-osd offers no choice at all, so nothing may be asked there."""

import os
import re
import select
import shutil
import subprocess
import threading
from dataclasses import dataclass
from functools import partial
from pathlib import Path

import pytest
from gi.repository import Gio, GLib

from conftest import HANG_GUARD_SECONDS, NOTIFY_NAME, NOTIFY_PATH, iterate_until, stop_process
from test_agent import ACTIONS, QUESTION

CONVERT = "/usr/bin/convert"  # ImageMagick's; other converts may shadow it on PATH
SCREEN = (1024, 768)
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"

# How a person picks an action on each server.
CLICK = "click"  # the server draws the actions as buttons in its bubble
MENU = "menu"  # dunst lists them in a context menu it opens through its dmenu program


@dataclass(frozen=True)
class Server:
    program: str
    package: str
    choose: str = None  # CLICK, MENU, or None for a server without the "actions" capability
    args: tuple = ()  # "{config}" stands for the path of the config file
    config: str = None  # its config file; "{dmenu}" stands for the test's menu picker
    # Shows one bubble at a time; one that waits behind it may vanish
    # without NotificationClosed, so only the agent's time limit answers it.
    drops_waiting: bool = False


DUNSTRC = """[global]
    dmenu = {dmenu}
# The test ends each question itself; dunst's timer must not.
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
"""

SERVERS = {
    "notification-daemon": Server("/usr/lib/notification-daemon/notification-daemon", "notification-daemon", CLICK,
                                  drops_waiting=True),
    "xfce4-notifyd": Server("/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd", "xfce4-notifyd", CLICK),
    "mate-notification-daemon": Server("/usr/lib/mate-notification-daemon/mate-notification-daemon",
                                       "mate-notification-daemon", CLICK),
    "dunst": Server("/usr/bin/dunst", "dunst", MENU, args=("-config", "{config}"), config=DUNSTRC),
    "notify-osd": Server("/usr/lib/x86_64-linux-gnu/notify-osd", "notify-osd"),
}

# One line of dunst's context menu per action, as dunst 1.9 writes it.
DUNST_MENU_LINE = "#{label} ({summary}) [{id},{action}]"

# dunst runs its dmenu with the menu on stdin and takes the line it prints
# as the choice: this one keeps the menu for the test and prints the line
# the test has put in the choice file.
DUNST_PICKER = """#!/bin/sh
cat > '{menu}.part' && mv '{menu}.part' '{menu}'
exec grep -F -x -e "$(cat '{choice}')" '{menu}'
"""

# A short time limit where a waiting question may never be shown: long
# enough for the one shown to be clicked first.
DROPPED_QUESTION_TIMEOUT = 15


def sentences(length):
    text = "Shows the bus stops near you. "
    return (text * (length // len(text) + 1))[:length]


def needed(path, package):
    if not (shutil.which(path) or os.access(path, os.X_OK)):
        pytest.fail(f"{path} is missing (Debian package {package})")


def start_xvfb(log):
    # Xvfb picks a free display itself and names it on the pipe once it
    # accepts clients.
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                             "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24"],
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


def on_screen(geometry):
    x, y, width, height = geometry
    return x >= 0 and y >= 0 and x + width <= SCREEN[0] and y + height <= SCREEN[1]


def grab_screen(display, png):
    subprocess.run(f"xwd -root -silent -display {display} | {CONVERT} xwd:- png:{png}", shell=True, check=True)


def grab(display, geometry):
    """The RGB pixels of that part of the screen."""
    x, y, width, height = geometry
    grabbed = subprocess.run(f"xwd -root -silent -display {display} | {CONVERT} xwd:- "
                             f"-crop {width}x{height}+{x}+{y} +repage -depth 8 rgb:-",
                             shell=True, capture_output=True)
    assert grabbed.returncode == 0, grabbed.stderr
    assert len(grabbed.stdout) == width * height * 3
    return grabbed.stdout


def save_png(width, height, pixels, png):
    subprocess.run([CONVERT, "-size", f"{width}x{height}", "-depth", "8", "rgb:-", f"png:{png}"],
                   input=pixels, check=True)


def painted(width, height, pixels):
    """True when every row is painted. The outermost rows are the bubble's
    transparent edge, black without a compositor."""
    row = width * 3
    inner = range(row, len(pixels) - row, row)
    return height > 2 and all(pixels[i:i + row].strip(b"\0") for i in inner)


def text_lines(width, height, pixels, dark=110, grey=48, edge=12):
    """The lines of text in a bubble, top to bottom, each a list of words
    (x0, x1, y0, y1) left to right. Text is dark and grey; icons and the
    coloured band some themes draw at the side are not, and neither are
    button frames."""
    row = width * 3

    def is_text(x, y):
        i = y * row + x * 3
        r, g, b = pixels[i], pixels[i + 1], pixels[i + 2]
        return 0 < (r * 299 + g * 587 + b * 114) // 1000 < dark and max(r, g, b) - min(r, g, b) < grey

    # Clear of the frame and its rounded corners.
    inside = range(edge, width - edge)
    marks = {y: [x for x in inside if is_text(x, y)] for y in range(edge, height - edge)}
    spans = []
    for y in sorted(y for y, xs in marks.items() if xs):
        if spans and y == spans[-1][1] + 1:
            spans[-1][1] = y
        else:
            spans.append([y, y])
    lines = []
    for y0, y1 in spans:
        columns = sorted({x for y in range(y0, y1 + 1) for x in marks[y]})
        words = []
        for x in columns:
            if words and x - words[-1][1] <= 6:
                words[-1][1] = x
            else:
                words.append([x, x])
        lines.append([(a, b, y0, y1) for a, b in words])
    return lines


def middle(origin, word):
    x0, x1, y0, y1 = word
    return origin[0] + (x0 + x1) // 2, origin[1] + (y0 + y1) // 2


class NotifyReplies:
    """Watches the session bus as a monitor: every Notify call, the id its
    reply carries, and which replies went by."""

    def __init__(self, bus):
        self.lock = threading.Lock()
        self.calls = {}  # (sender, serial) -> body
        self.sent = []  # bodies of the Notify calls, in order
        self.ids = []  # (body of the call, returned id)
        self.returns = set()  # (destination, reply serial) of every method return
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
                body = message.get_body().unpack()
                self.sent.append(body)
                self.calls[(message.get_sender(), message.get_serial())] = body
            elif kind == Gio.DBusMessageType.METHOD_RETURN:
                self.returns.add((message.get_destination(), message.get_reply_serial()))
                call = self.calls.pop((message.get_destination(), message.get_reply_serial()), None)
                if call is not None:
                    self.ids.append((call, message.get_body().unpack()[0]))
        # A monitor may not send anything, not even the error GDBus would
        # answer a call it sees with.
        return None if kind == Gio.DBusMessageType.METHOD_CALL else message

    def reply(self, index):
        iterate_until(lambda: len(self.ids) > index, "the server's reply to Notify")
        with self.lock:
            return self.ids[index]

    def saw_return(self, destination, serial):
        with self.lock:
            return (destination, serial) in self.returns

    def close(self):
        self.conn.close_sync(None)


@dataclass
class Question:
    desktop_id: str
    level: int
    call: object
    sent: tuple = None  # the Notify call's arguments, None where nothing was sent
    id: int = None
    window: str = None  # the bubble's X window, where one was seen
    shot: tuple = None  # ((x, y, width, height), lines of text) as last drawn


class Desktop:
    """Xvfb and one real notification server in place of the mock one, and
    the ways a person answers there."""

    def __init__(self, world, name):
        self.world = world
        self.name = name
        self.server = SERVERS[name]
        self.scenario = "question"
        self.artefacts = Path(os.environ.get("AGENT_ARTEFACTS") or world.tmp)
        self.xvfb = self.proc = self.log = self.replies = None
        self.known = set()  # windows that are no new question's bubble
        self.last_pixels = None  # of the last bubble drawn with its buttons

    def start(self):
        for path, package in [("Xvfb", "xvfb"), ("xwininfo", "x11-utils"), ("xwd", "x11-apps"),
                              ("xdotool", "xdotool"), (CONVERT, "imagemagick"), (self.server.program,
                                                                                  self.server.package)]:
            needed(path, package)
        if self.server.choose == MENU:
            needed("dunstctl", "dunst")
            needed("dbus-send", "dbus-bin")
        self.log = open(self.world.tmp / "x.log", "wb")
        self.world.notifier.stop()
        self.xvfb, self.display = start_xvfb(self.log)
        # The agent's data directory holds only desktop entries; GTK needs
        # the system's icons and MIME data. GSettings in memory: the
        # servers' defaults, whatever this machine's dconf holds.
        self.env = self.world.env(DISPLAY=self.display, XDG_DATA_DIRS="/usr/local/share:/usr/share",
                                  GSETTINGS_BACKEND="memory")
        del self.env["XDG_DATA_HOME"]
        self.client = self.world.session.connect()
        self.replies = NotifyReplies(self.world.session)
        self.start_server()

    def close(self):
        try:
            if self.proc is not None:
                stop_process(self.proc)
        finally:
            if self.xvfb is not None:
                stop_process(self.xvfb)
            if self.replies is not None:
                self.replies.close()
            if self.log is not None:
                self.log.close()

    def bus(self, method, *args, signature=None):
        params = GLib.Variant(signature, args) if signature else None
        return self.client.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, params, None, Gio.DBusCallFlags.NONE, -1, None).unpack()

    def pid_of(self, name):
        try:
            return self.bus("GetConnectionUnixProcessID", name, signature="(s)")[0]
        except GLib.Error:
            return None  # gone meanwhile, or never there

    def start_server(self):
        args = list(self.server.args)
        if self.server.config is not None:
            config = self.world.tmp / f"{self.name}.conf"
            config.write_text(self.server.config.format(dmenu=self.dunst_picker()))
            args = [arg.format(config=config) for arg in args]
        self.proc = subprocess.Popen([self.server.program, *args], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log)
        # After a restart the bus may still list the old owner for a moment.
        iterate_until(lambda: self.proc.poll() is not None or self.pid_of(NOTIFY_NAME) == self.proc.pid,
                      f"{self.name} on the bus")
        assert self.proc.poll() is None, (self.world.tmp / "x.log").read_text()
        caps = self.client.call_sync(NOTIFY_NAME, NOTIFY_PATH, NOTIFY_NAME, "GetCapabilities", None, None,
                                     Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
        assert ("actions" in caps) == (self.server.choose is not None), caps
        # A new server gets the ids of the old one's windows again.
        self.known = set(top_windows(self.display))

    def restart_server(self):
        stop_process(self.proc)
        self.start_server()

    def agent_up(self, args=()):
        self.world.start_agent(args=list(args))
        self.world.service_up()

    def answer(self, authorized, level):
        """The right answer where the server lets the user choose."""
        return (authorized and self.server.choose is not None, level)

    def png(self, what):
        return self.artefacts / f"{self.name}-{self.scenario}-{what}.png"

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display), check=True)

    # -- asking ---------------------------------------------------------------

    def ask(self, desktop_id, level, wait_shown=True):
        """The service asks; returns once the server has the question (and,
        with wait_shown, shows it), or, on a server without actions, once the
        agent has answered without asking anybody."""
        warnings = len(self.world.agent.log_lines("WARNING"))
        mark = len(self.replies.ids)
        sent = len(self.replies.sent)
        question = Question(desktop_id, level, self.world.service.authorize(desktop_id, level))
        if self.server.choose is None:
            # A question there could only be closed, never answered.
            iterate_until(lambda: question.call.done or len(self.replies.sent) > sent,
                          "the agent's answer, or its question")
            assert self.replies.sent[sent:] == [], "the agent asked on a server that offers no choice"
            assert question.call.value() == (False, level)
            self.world.barrier()
            self.session_barrier()
            assert self.replies.sent[sent:] == [], "the agent asked on a server that offers no choice"
            assert len(self.world.agent.log_lines("WARNING")) == warnings + 1, self.world.agent.stderr()
            grab_screen(self.display, self.png(desktop_id))
            assert self.new_windows() == [], "a window came up for a question that was not asked"
            return question
        question.sent, question.id = self.replies.reply(mark)
        if wait_shown:
            self.show(question)
        return question

    def session_barrier(self):
        """Whatever the agent sent on the session bus so far has reached the
        monitor: its reply to a ping comes after it on the same connection."""
        pid = self.world.agent.proc.pid
        for name in self.bus("ListNames")[0]:
            if name.startswith(":") and self.pid_of(name) == pid:
                ping = Gio.DBusMessage.new_method_call(name, "/", "org.freedesktop.DBus.Peer", "Ping")
                _, serial = self.client.send_message_with_reply_sync(
                    ping, Gio.DBusSendMessageFlags.NONE, int(HANG_GUARD_SECONDS * 1000), None)
                me = self.client.get_unique_name()
                iterate_until(lambda: self.replies.saw_return(me, serial), "the monitor seeing the agent's pong")

    def new_windows(self):
        return [window for window in set(top_windows(self.display)) - self.known
                if (geometry := viewable_geometry(self.display, window)) and min(geometry[2:]) > 1]

    def drawn(self, window):
        """(geometry, lines of text) once the window is painted with its two
        buttons alone on the lowest line, or None. The lines are those of
        the summary and the body above them."""
        geometry = viewable_geometry(self.display, window)
        if geometry is None:
            return None
        if not on_screen(geometry):
            grab_screen(self.display, self.png("off-screen"))
            pytest.fail(f"{self.name}'s bubble {geometry} reaches past the {SCREEN[0]}x{SCREEN[1]} screen: "
                        "its buttons are out of sight")
        width, height = geometry[2:]
        pixels = grab(self.display, geometry)
        lines = text_lines(width, height, pixels)
        # The window maps before GTK has painted all of it, and a cold first
        # run may show the summary alone for a while.
        if not (painted(width, height, pixels) and len(lines) > 1 and len(lines[-1]) == 2
                and lines[-1][0][0] > width // 3):
            return None
        self.last_pixels = pixels
        return geometry, lines

    def show(self, question, or_answered=False):
        """Waits for the question's bubble, a window that came after the
        known ones, drawn with its buttons."""
        if self.server.choose == MENU:
            # dunst draws every notification in its one window.
            iterate_until(lambda: any(viewable_geometry(self.display, window) for window in self.known),
                          "dunst's window")
            grab_screen(self.display, self.png(question.desktop_id))
            return
        if self.server.choose != CLICK:
            return

        def bubble():
            if or_answered and question.call.done:
                return True
            for window in self.new_windows():
                shot = self.drawn(window)
                if shot is not None:
                    question.window, question.shot = window, shot
                    return True
            return False

        try:
            iterate_until(bubble, f"{self.name}'s bubble for {question.desktop_id} with its buttons drawn")
        finally:
            if question.window is None and not (or_answered and question.call.done):
                grab_screen(self.display, self.png(f"{question.desktop_id}-not-found"))
        if question.window is None:
            return
        self.known.add(question.window)
        save_png(*question.shot[0][2:], self.last_pixels, self.png(question.desktop_id))
        # Where the pointer rests on a bubble, its server holds it open.
        (x, y, width, height), _ = question.shot
        self.xdotool("mousemove", "--sync", str(x + width // 2), str(y + height // 2))

    # -- choosing -------------------------------------------------------------

    def choose(self, question, label):
        """Clicks the button (Yes or No), or with None closes the bubble
        without an action."""
        if self.server.choose == CLICK and question.window is not None:
            self.click(question, label)
        elif self.server.choose == MENU:
            if label is None:
                subprocess.run(["dunstctl", "close"], env=self.env, check=True)
            else:
                self.pick(question, label)

    def click(self, question, label):
        settled = {}

        def still():
            # Bubbles move when one above them closes: only a bubble drawn
            # the same way twice in a row is where the click will land.
            shot = self.drawn(question.window)
            if shot is not None and shot == settled.get("shot"):
                return True
            settled["shot"] = shot
            return False

        iterate_until(still, f"{self.name}'s bubble for {question.desktop_id} at rest")
        (x, y, width, height), lines = settled["shot"]
        save_png(width, height, self.last_pixels, self.png(question.desktop_id))
        # The summary's first word is part of the bubble and no button.
        word = lines[0][0] if label is None else lines[-1][["Yes", "No"].index(label)]
        # Moved there first: GTK takes a click only on a button the pointer has entered.
        self.xdotool("mousemove", "--sync", *map(str, middle((x, y), word)))
        self.xdotool("click", "1")

    def dunst_picker(self):
        self.menu = self.world.tmp / "dunst-menu"
        self.choice = self.world.tmp / "dunst-choice"
        picker = self.world.tmp / "dunst-dmenu"
        picker.write_text(DUNST_PICKER.format(menu=self.menu, choice=self.choice))
        picker.chmod(0o755)
        return picker

    def pick(self, question, label):
        lines = {name: DUNST_MENU_LINE.format(label=name, summary=question.sent[3], id=question.id, action=key)
                 for key, name in zip(question.sent[5][::2], question.sent[5][1::2])}
        self.choice.write_text(lines[label] + "\n")
        self.menu.unlink(missing_ok=True)
        subprocess.run(["dunstctl", "context"], env=self.env, check=True)
        iterate_until(lambda: self.menu.exists() or question.call.done, "dunst's context menu")
        assert self.menu.exists(), "answered before dunst's menu was open"
        offered = self.menu.read_text().splitlines()
        assert set(lines.values()) <= set(offered), offered


def decisions(world, name):
    """The agent's debug lines of its answers for the application; a No it
    gave for want of a choice says why after a colon."""
    return [line for line in world.agent.log_lines("DEBUG")
            if line in (f"Authorized '{name}'", f"'{name}' not authorized")
            or line.startswith(f"'{name}' not authorized: ")]


def check_decisions(desktop, name, authorized):
    """The agent's debug lines for the application: one per answer, in order."""
    made = decisions(desktop.world, name)
    if desktop.server.choose is None:
        assert f"Authorized '{name}'" not in made
    else:
        assert [line.partition(":")[0] for line in made] == [
            f"Authorized '{name}'" if yes else f"'{name}' not authorized" for yes in authorized], made


# -- scenarios ----------------------------------------------------------------

def one_answer(desktop, label):
    desktop.agent_up()
    question = desktop.ask("maps-with-reason", 7)
    if question.sent is not None:
        assert question.sent[3:6] == ("Geolocation", QUESTION + "\n\nShows the bus stops near you.", ACTIONS)
        assert not question.call.done
    desktop.choose(question, label)
    assert question.call.value() == desktop.answer(label == "Yes", 7)
    check_decisions(desktop, "Maps Demo", [label == "Yes"])


def several_applications(desktop):
    desktop.agent_up([f"--question-timeout={DROPPED_QUESTION_TIMEOUT}"] if desktop.server.drops_waiting else [])
    maps = desktop.ask("maps-with-reason", 3)
    # Asked while the first is on screen; a server that shows one at a time
    # keeps this one waiting.
    weather = desktop.ask("weather", 5, wait_shown=False)
    desktop.choose(maps, "Yes")
    assert maps.call.value() == desktop.answer(True, 3)
    desktop.world.barrier()
    if desktop.server.choose is not None:
        assert not weather.call.done, "Yes on one question answered the other"
    # A bubble that nobody points at may have expired meanwhile (mate's
    # after 7 s, xfce's after 10 s) or vanished unannounced
    # (notification-daemon's): the agent's No is the right answer then too.
    desktop.show(weather, or_answered=True)
    desktop.choose(weather, "No")
    assert weather.call.value() == (False, 5)
    check_decisions(desktop, "Maps Demo", [True])
    check_decisions(desktop, "Weather Demo", [False])


def server_restart(desktop):
    desktop.agent_up()
    before = desktop.ask("maps", 2)
    desktop.restart_server()
    # Whatever the old server showed can no longer be answered.
    assert before.call.value() == (False, 2)
    # The new server may hand out the old question's id again.
    after = desktop.ask("weather", 4)
    desktop.choose(after, "Yes")
    assert after.call.value() == desktop.answer(True, 4)
    check_decisions(desktop, "Maps Demo", [False])
    check_decisions(desktop, "Weather Demo", [True])


def long_reason(desktop, reason):
    desktop_id = f"maps-{desktop.scenario}"
    # Before the agent starts: GIO caches what the data directories hold.
    # An entry writes a line break as a backslash and n.
    desktop.world.desktop_entry(desktop_id, "Maps Demo", reason.replace("\n", "\\n"))
    desktop.agent_up()
    # Fails at once where the bubble grows past the screen.
    question = desktop.ask(desktop_id, 9)
    if question.sent is not None:
        head = QUESTION + "\n\n"
        body = question.sent[4]
        assert body.startswith(head) and body.endswith("…"), body[:200] + " … " + body[-200:]
        kept = body[len(head):-1]
        assert len(kept) < len(reason) and reason.startswith(kept)
    desktop.choose(question, "Yes")
    assert question.call.value() == desktop.answer(True, 9)
    check_decisions(desktop, "Maps Demo", [True])


def stranger(desktop):
    desktop.agent_up()
    world = desktop.world
    other = world.system.connect()
    try:
        refused = world.service.authorize("weather", 8, conn=other)
        assert refused.error_name() == ACCESS_DENIED
    finally:
        other.close_sync(None)
    world.barrier()
    desktop.session_barrier()
    assert desktop.replies.sent == []
    question = desktop.ask("maps", 8)
    assert [sent[4] for sent in desktop.replies.sent] == ([QUESTION] if desktop.server.choose else [])
    desktop.choose(question, "Yes")
    assert question.call.value() == desktop.answer(True, 8)
    assert decisions(world, "Weather Demo") == []
    check_decisions(desktop, "Maps Demo", [True])


SCENARIOS = {
    "yes": partial(one_answer, label="Yes"),
    "no": partial(one_answer, label="No"),
    "dismiss": partial(one_answer, label=None),
    "several": several_applications,
    "restart": server_restart,
    "long-reason": partial(long_reason, reason=sentences(2500)),
    "huge-reason": partial(long_reason, reason=sentences(45000)),
    # Few characters, but a bubble as tall as the screen.
    "tall-reason": partial(long_reason, reason="\n".join(f"Stop {n}" for n in range(60))),
    "stranger": stranger,
}


@pytest.fixture(params=list(SERVERS))
def desktop(world, request):
    d = Desktop(world, request.param)
    try:
        d.start()
        yield d
    finally:
        d.close()


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_question_on_a_real_server(desktop, scenario):
    desktop.scenario = scenario
    SCENARIOS[scenario](desktop)
    assert desktop.world.agent.log_lines("CRITICAL") == [], desktop.world.agent.stderr()
