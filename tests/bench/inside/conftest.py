"""Helpers for tests that run inside the virtual controller."""
import errno
import os
import socket

import pytest

GPIO = "/sys/class/gpio"


def control(command):
    """Sends one control command to the bench we run in; returns the reply."""
    reply = send(command)
    assert reply.startswith("ok"), f"{command}: {reply}"
    return reply[3:]


def refused(command):
    """Sends a command the bench must refuse; returns its message."""
    reply = send(command)
    assert reply.startswith("error "), f"{command}: {reply}"
    return reply[6:]


def send(command):
    path = os.environ["KARVO_BENCH_CONTROL"]
    folder, name = os.path.split(path)
    dir_fd = os.open(folder, os.O_PATH | os.O_DIRECTORY)
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            # sun_path is short; the folder's descriptor makes any path fit.
            s.connect(f"/proc/self/fd/{dir_fd}/{name}")
            s.sendall(command.encode() + b"\n")
            s.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := s.recv(256):
                reply += chunk
    finally:
        os.close(dir_fd)
    return reply.decode().rstrip("\n")


def write(path, data):
    """Writes data in one write(2); returns "ok" or the errno's name."""
    try:
        fd = os.open(path, os.O_WRONLY)
    except OSError as e:
        return errno.errorcode[e.errno]
    try:
        os.write(fd, data)
        return "ok"
    except OSError as e:
        return errno.errorcode[e.errno]
    finally:
        os.close(fd)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Trace:
    """One of the bench's records (GPIO writes by default), from the moment
    it was made."""

    def __init__(self, name="gpio.log"):
        self.path = os.path.join(os.environ["KARVO_BENCH_STATE"], "trace", name)
        self.start = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def lines(self):
        with open(self.path, "rb") as f:
            f.seek(self.start)
            return f.read().decode().splitlines()


@pytest.fixture
def board(request):
    """A board just powered up: the model named by the test's 'model' mark,
    KR-3350 by default."""
    mark = request.node.get_closest_marker("model")
    control("model " + (mark.args[0] if mark else "KR-3350"))
    return control


def pytest_configure(config):
    config.addinivalue_line("markers", "model(name): board model the test runs on")
