"""Power lost at any instant of the delivery set-up: the console is killed
at every file-system call of the interfaces rewrite and of the MAC update
(strace's fault injection, one call at a time), or its writes fail with
ENOSPC from some call on. Whatever the instant, the interfaces file is the
whole old file or the whole new one, the card holds the old pair or the
next one, and no address the controller received is still on the card."""

import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import _tool, card_file, seed_card

# Every call the console makes that reads, writes, names or syncs a file.
FILE_CALLS = ["openat", "read", "write", "close", "newfstatat", "fstat", "statx", "lseek", "fsync", "fdatasync",
              "fchmod", "fchown", "rename", "renameat", "renameat2", "unlink", "unlinkat", "access", "sync",
              "pread64", "getdents64"]

OLD_INTERFACES = ("auto eth0\n"
                  "iface eth0 inet dhcp\n"
                  "#iface eth0 inet static\n"
                  "#address 192.168.0.1\n"
                  "#netmask 255.255.255.0\n"
                  "#gateway 192.168.0.254\n"
                  + "".join("# padding line %d of the controller's network configuration\n" % i
                            for i in range(200)))
NEW_INTERFACES = OLD_INTERFACES.replace("iface eth0 inet dhcp\n#iface eth0 inet static\n#address 192.168.0.1\n"
                                        "#netmask 255.255.255.0\n",
                                        "#iface eth0 inet dhcp\niface eth0 inet static\naddress 192.168.0.1\n"
                                        "netmask 255.255.255.0\n")
assert NEW_INTERFACES != OLD_INTERFACES

OLD_COUNTER = "02:A7:3D:C0:00:10\n02:A7:3D:C0:00:11\n"
NEXT_COUNTER = "02:A7:3D:C0:00:12\n02:A7:3D:C0:00:13\n"
AFTER_NEXT_COUNTER = "02:A7:3D:C0:00:14\n02:A7:3D:C0:00:15\n"

TESTS = {"interfaces": "15", "mac": "17", "mac-on-a-mounted-card": "17"}

# What earlier rewrites that were cut short left, and names beside them
# that are nobody's leftovers: the first go with the next rewrite of their
# folder's file, the others stay.
CARD_LEFTOVERS = {".karvo_mac.conf.Qw12Er": "02:A7:3D:C0:00:10\n"}
CARD_OTHERS = {"karvo_mac.conf.orig": OLD_COUNTER}
NETWORK_LEFTOVERS = {".interfaces.Ty34Ui": "iface eth0 inet dhcp\n"}
NETWORK_OTHERS = {".interfaces.orig": OLD_INTERFACES}


def own_leftovers(folder, base):
    """The temporary files of base's rewrite in folder."""
    return [p.name for p in folder.iterdir()
            if p.name.startswith("." + base + ".") and len(p.name) == len(base) + 8 and p.name[-6:].isalnum()]


def command(which, log, inject, krim8qc):
    """The command the bench runs: on a card the system mounted before the
    console started, the console's own mount fails and it must find the
    card mounted."""
    traced = ["strace", "-o", str(log), "-e", "inject=" + inject, krim8qc]
    if which == "mac-on-a-mounted-card":
        return ["sh", "-c", 'mount /dev/mmcblk1p1 /mnt/sd && exec "$0" "$@"', *traced]
    return traced


# A sanitizer build's leak check cannot run under a tracer: it gives up with
# an exit that loses the console's buffered output. Nothing else changes.
UNDER_A_TRACER = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def run(bench, krim8qc, state, which, inject):
    """One run of the single test under strace with the injection given
    (None: a plain run on the controller as it is); True when the console
    was killed."""
    if inject is None:
        out = subprocess.run([bench, "--model", "KR-3350", "--fast", "--state", str(state), "--", krim8qc],
                             input="2\n%s\ny\n" % TESTS[which], capture_output=True, text=True, timeout=120)
        return False, out.stdout
    interfaces = state / "fs" / "etc" / "network" / "interfaces"
    interfaces.parent.mkdir(parents=True)
    interfaces.write_text(OLD_INTERFACES)
    for name, text in {**NETWORK_LEFTOVERS, **NETWORK_OTHERS}.items():
        (interfaces.parent / name).write_text(text)
    card = seed_card(state, {"karvo_mac.conf": OLD_COUNTER, **CARD_LEFTOVERS, **CARD_OTHERS})
    log = state / "strace.log"
    out = subprocess.run([bench, "--model", "KR-3350", "--fast", "--state", str(state), *card, "--",
                          *command(which, log, inject, krim8qc)],
                         input="2\n%s\ny\n" % TESTS[which], capture_output=True, text=True, timeout=120,
                         env=UNDER_A_TRACER)
    trace = log.read_text()
    assert "+++ exited with" in trace or "+++ killed by SIGKILL" in trace, (inject, out.stderr, trace[-2000:])
    return "+++ killed by SIGKILL" in trace, out.stdout


def check(state):
    """The invariants, whatever instant the console stopped at."""
    interfaces = state / "fs" / "etc" / "network" / "interfaces"
    assert interfaces.exists(), "no interfaces file"
    assert interfaces.read_text() in (OLD_INTERFACES, NEW_INTERFACES), "interfaces file neither old nor new"
    counter = card_file(state, "karvo_mac.conf")
    assert counter in (OLD_COUNTER, NEXT_COUNTER), "counter file neither the old pair nor the next: %r" % counter
    received = []
    bootenv = state / "bootenv"
    if bootenv.exists():
        received += [line.split("=", 1)[1] for line in bootenv.read_text().splitlines()
                     if line.startswith("ethaddr=")]
    mac = state / "ax88179" / "mac"
    if mac.exists():
        received.append(mac.read_text().strip())
    for address in received:
        assert address not in counter.splitlines(), "%s was set and is still on the card" % address
    return interfaces.read_text() == NEW_INTERFACES, counter == NEXT_COUNTER, received


def check_after_rerun(state, which):
    """After a killed run and a whole one: the interfaces file is the new
    one; the card has moved on by one pair or, when the killed run had given
    its pair away already, by two."""
    interfaces = (state / "fs" / "etc" / "network" / "interfaces").read_text()
    counter = card_file(state, "karvo_mac.conf")
    network, card = state / "fs" / "etc" / "network", state / "sd" / "card"
    # The whole rewrite took away what the killed one left, and only that.
    for folder, others in ((network, NETWORK_OTHERS), (card, CARD_OTHERS)):
        for name, text in others.items():
            assert (folder / name).read_text() == text, name
    if which == "interfaces":
        assert interfaces == NEW_INTERFACES
        assert own_leftovers(network, "interfaces") == []
    else:
        assert counter in (NEXT_COUNTER, AFTER_NEXT_COUNTER), counter
        assert own_leftovers(card, "karvo_mac.conf") == []
    mac = which != "interfaces"
    received = [line.split("=", 1)[1] for line in (state / "bootenv").read_text().splitlines()
                if line.startswith("ethaddr=")] if mac else []
    if mac:
        received.append((state / "ax88179" / "mac").read_text().strip())
        assert not set(received) & set(counter.splitlines())
    return interfaces == NEW_INTERFACES, counter, received


def sweep(tmp_path, which, injection):
    """Runs with N = 1, 2, ... for each call until a run is not killed;
    returns the number of kill points tried."""
    bench, krim8qc = _tool("KARVO_BENCH"), _tool("KRIM8QC")
    runs = iter(range(10 ** 6))

    def one(call, n):
        state = tmp_path / ("%s-%s-%d-%d" % (which, call, n, next(runs)))
        killed, stdout = run(bench, krim8qc, state, which, injection(call, n))
        try:
            rewritten, advanced, received = check(state)
            if killed:
                # The controller after the crash: the test run again does
                # the whole job, and hands out none of the addresses the
                # killed run had set already.
                _, again = run(bench, krim8qc, state, which, None)
                assert again.endswith("[ OK ]\n\n"), again[-300:]
                rewritten_again, _, received_again = check_after_rerun(state, which)
                assert rewritten_again or which != "interfaces"
                assert not set(received) & set(received_again) or received == received_again == [], \
                    "handed out twice: %s" % (set(received) & set(received_again))
        except AssertionError as e:
            raise AssertionError("%s at %s call %d: %s" % (which, call, n, e)) from None
        return killed, stdout, rewritten, advanced, received, state

    tried = 0
    with ThreadPoolExecutor(max_workers=4) as pool:
        for call in FILE_CALLS:
            n = 1
            while True:
                # Four at a time; the first run that was not killed ends the call.
                results = list(pool.map(lambda k: one(call, k), range(n, n + 4)))
                done = False
                for k, (killed, stdout, rewritten, advanced, received, state) in zip(range(n, n + 4), results):
                    if not killed:
                        done = True
                        # A run that went to its end did the whole job.
                        assert stdout.endswith("[ OK ]\n\n"), (which, call, k, stdout[-300:])
                        assert rewritten if which == "interfaces" else advanced and len(received) == 2
                        folder, base = ((state / "fs" / "etc" / "network", "interfaces") if which == "interfaces"
                                        else (state / "sd" / "card", "karvo_mac.conf"))
                        assert own_leftovers(folder, base) == [], (which, call, k)
                        break
                    tried += 1
                if done:
                    break
                n += 4
    return tried


@pytest.mark.parametrize("which", ["interfaces", "mac", "mac-on-a-mounted-card"])
def test_killed_at_every_file_call(tmp_path, which):
    tried = sweep(tmp_path, which, lambda call, n: "%s:signal=SIGKILL:when=%d" % (call, n))
    print("%s: %d kill points" % (which, tried))
    assert tried > 0


@pytest.mark.parametrize("which", ["interfaces", "mac"])
def test_disk_full_from_any_write_on(tmp_path, which):
    bench, krim8qc = _tool("KARVO_BENCH"), _tool("KRIM8QC")
    n = 1
    while True:
        state = tmp_path / ("%s-%d" % (which, n))
        # From the n-th write on every write fails, as on a card that filled up.
        run(bench, krim8qc, state, which, "write:error=ENOSPC:when=%d+" % n)
        rewritten, advanced, received = check(state)
        if which == "mac" and not advanced:
            assert received == [], "addresses set although the card kept the old pair"
        if (rewritten if which == "interfaces" else advanced and len(received) == 2):
            break
        n += 1
        assert n < 200
    print("%s: %d ENOSPC points" % (which, n))
