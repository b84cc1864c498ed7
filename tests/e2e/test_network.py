"""The delivery set-up: Ethernet Default and DHCP rewriting the interfaces
file, Ethernet Factory MAC handing out the card's next address pair."""

import stat

import pytest

from conftest import card_file, read_trace, seed_card
from console_text import (BANNERS, MAC_LENGTH_ERROR, MAC_OVER_RANGE, MODELS, SINGLE_PROMPT, YES_NO_END,
                          ethernet_dhcp_test, ethernet_default_test, factory_mac_test, opening)

DEFAULT, DHCP, FACTORY_MAC = 15, 16, 17

# Longer than 79 characters, with its keyword only past the 79th: judged in
# pieces, its tail would be taken for a line of its own.
LONG = "up ip route add 10.20.0.0/16 via 192.168.0.254 dev eth0 metric 100 table 7 # then address 192.168.0.1"
assert len(LONG) > 79 and LONG.index("address") > 79

DHCP_FILE = ("iface eth0 inet dhcp\n"
             "#iface eth0 inet static\n"
             "#address 192.168.0.1\n"
             "#netmask 255.255.255.0\n"
             "#gateway 192.168.0.254\n"
             "\n"
             "#" + LONG + "\n")
STATIC_FILE = ("#iface eth0 inet dhcp\n"
               "iface eth0 inet static\n"
               "address 192.168.0.1\n"
               "netmask 255.255.255.0\n"
               "#gateway 192.168.0.254\n"
               "\n"
               + LONG + "\n")


def run_single(live_console, number, answer="y", **kwargs):
    """Single test number, its [y/n] question answered (None: not asked)."""
    options = kwargs.pop("options", ["--model", "KR-3350", "--fast"])
    live = live_console(options=options, **kwargs)
    live.answer("2")
    live.answer(str(number))
    if answer is not None:
        live.expect(YES_NO_END)
        live.type(answer)
    return live.finish()


def single_text(number, body):
    return opening(*MODELS["KR-3350"]) + SINGLE_PROMPT + BANNERS[number] % number + body + "\n"


def seed_interfaces(text, mode=0o640):
    def prepare(state):
        path = state / "fs" / "etc" / "network" / "interfaces"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(mode)
    return prepare


def interfaces(state):
    return (state / "fs" / "etc" / "network" / "interfaces").read_text()


def network_folder(state):
    return sorted(p.name for p in (state / "fs" / "etc" / "network").iterdir())


def iface(state, name):
    path = state / "net" / name
    return dict(line.split(" ", 1) for line in path.read_text().splitlines()) if path.exists() else None


def test_default_then_dhcp_each_twice(live_console, tmp_path):
    state = tmp_path / "controller"
    steps = [
        (DEFAULT, ethernet_default_test(), STATIC_FILE, "192.168.0.1"),
        (DEFAULT, ethernet_default_test(), STATIC_FILE, "192.168.0.1"),
        (DHCP, ethernet_dhcp_test(), DHCP_FILE, "10.20.0.100"),
        (DHCP, ethernet_dhcp_test(), DHCP_FILE, "10.20.0.100"),
    ]
    for i, (number, body, expected, inet) in enumerate(steps):
        before = len(read_trace(state, "tools.log"))
        session = run_single(live_console, number, state=state,
                             prepare=seed_interfaces(DHCP_FILE) if i == 0 else None)
        assert session.text == single_text(number, body)
        assert interfaces(state) == expected, f"step {i}"
        # The same file, the same permissions; no backup or temporary file left.
        mode = stat.S_IMODE((state / "fs" / "etc" / "network" / "interfaces").stat().st_mode)
        assert mode == 0o640
        assert network_folder(state) == ["interfaces"]
        # Networking restarted on the new file: eth0 has its address.
        calls = [c for c in session.trace("tools.log")[before:] if not c.startswith("sleep")]
        ifconfigs = ["ifconfig eth0", "ifconfig eth1"] if number == DEFAULT else []
        assert calls == ifconfigs + ["/etc/init.d/networking restart"]
        assert iface(state, "eth0")["inet"] == inet


@pytest.mark.parametrize("options, body", [
    (["--eth0", "absent"], ethernet_default_test(eth0=False)),
    (["--eth1", "absent"], ethernet_default_test(eth1=False)),
], ids=["no-eth0", "no-eth1"])
def test_default_without_an_interface_asks_nothing_and_changes_nothing(live_console, options, body):
    session = run_single(live_console, DEFAULT, answer=None, options=["--model", "KR-3350", "--fast", *options],
                         prepare=seed_interfaces(DHCP_FILE))
    assert session.text == single_text(DEFAULT, body)
    assert interfaces(session.state) == DHCP_FILE
    assert not any("networking" in c for c in session.trace("tools.log"))


COUNTER = "02:A7:3D:C0:00:10\n02:A7:3D:C0:00:11\n"


@pytest.mark.parametrize("number, body", [
    (DEFAULT, ethernet_default_test(asked=False)),
    (DHCP, ethernet_dhcp_test(asked=False)),
    (FACTORY_MAC, factory_mac_test(asked=False)),
], ids=["default", "dhcp", "factory-mac"])
def test_any_answer_but_y_changes_nothing(live_console, number, body):
    def prepare(state):
        seed_interfaces(DHCP_FILE)(state)
        return seed_card(state, {"karvo_mac.conf": COUNTER})
    session = run_single(live_console, number, answer="n", prepare=prepare)
    assert session.text == single_text(number, body)
    assert interfaces(session.state) == DHCP_FILE
    assert card_file(session.state, "karvo_mac.conf") == COUNTER
    assert [c for c in session.trace("tools.log") if not c.startswith(("sleep", "ifconfig"))] == []


def mac(low):
    return "02:A7:3D:C0:%02X:%02X" % (low >> 8, low & 0xFF)


def pair(first):
    return mac(first) + "\n" + mac(first + 1) + "\n"


MARKER_TWICE = "XX:XX:XX:XX:XX:XX\nXX:XX:XX:XX:XX:XX\n"


def applied(state):
    """What the controller received: the boot loader's ethaddr, the eth1
    controller's MAC and EEPROM (None where nothing was set)."""
    bootenv = state / "bootenv"
    env = dict(line.split("=", 1) for line in bootenv.read_text().splitlines()) if bootenv.exists() else {}
    mac_file = state / "ax88179" / "mac"
    eeprom = state / "ax88179" / "eeprom"
    return (env.get("ethaddr"), mac_file.read_text().strip() if mac_file.exists() else None,
            eeprom.read_bytes() if eeprom.exists() else None)


@pytest.mark.parametrize("first, after", [
    (0x010, pair(0x012)),
    (0x0FE, pair(0x100)),
    # 04:FF is free but makes no pair: never handed out.
    (0x4FD, MARKER_TWICE),
    (0x4FE, MARKER_TWICE),
], ids=["00:10", "00:FE", "04:FD", "04:FE"])
def test_factory_mac_hands_out_the_pair_and_counts_on(live_console, tmp_path, first, after):
    state = tmp_path / "controller"
    session = run_single(live_console, FACTORY_MAC, state=state,
                         prepare=lambda s: seed_card(s, {"karvo_mac.conf": pair(first)}))
    assert session.text == single_text(FACTORY_MAC, factory_mac_test(eth0=mac(first), eth1=mac(first + 1)))
    assert card_file(state, "karvo_mac.conf") == after
    image = (state / "fs" / "etc" / "vornex" / "ax88179_eeprom").read_bytes()
    assert len(image) == 256
    assert applied(state) == (mac(first), mac(first + 1), image)
    calls = [c for c in session.trace("tools.log") if not c.startswith(("sleep", "mount", "umount"))]
    assert calls == ["fw_setenv ethaddr " + mac(first),
                     "ax8817x_ioctl weeprom 0 /etc/vornex/ax88179_eeprom 256",
                     "ax8817x_ioctl chgmac 0 %s 12" % mac(first + 1)]

    # The same card on the next controller.
    before = len(read_trace(state, "tools.log"))
    session = run_single(live_console, FACTORY_MAC, state=state)
    if after == MARKER_TWICE:
        assert session.text == single_text(FACTORY_MAC, factory_mac_test(failure=MAC_OVER_RANGE))
        assert card_file(state, "karvo_mac.conf") == MARKER_TWICE
        assert applied(state)[:2] == (mac(first), mac(first + 1))
        assert [c for c in session.trace("tools.log")[before:] if not c.startswith(("sleep", "mount", "umount"))] == []
    else:
        assert applied(state)[:2] == (mac(first + 2), mac(first + 3))
        assert card_file(state, "karvo_mac.conf") == pair(first + 4)


@pytest.mark.parametrize("counter, failure", [
    ("02:A7:3D:C0:00:1\n02:A7:3D:C0:00:11\n", MAC_LENGTH_ERROR),
    ("02:A7:3D:C0:00;ls\n02:A7:3D:C0:00:11\n", MAC_LENGTH_ERROR),
    # A bad second line fails before eth0 is set.
    ("02:A7:3D:C0:00:10\n02:A7:3D:C0:00;ls\n", MAC_LENGTH_ERROR),
    # The very pair the counter would hold, but for one separator.
    ("02:A7:3D:C0:00:10\n02:A7:3D:C0:00;11\n", MAC_LENGTH_ERROR),
    ("02:A7:3D:C0:00:10\n", MAC_LENGTH_ERROR),
    ("02:A7:3D:C0:00:10\n02:A7:3D:C0:00:30\n", MAC_LENGTH_ERROR),
    ("00:11:22:33:00:10\n00:11:22:33:00:11\n", MAC_LENGTH_ERROR),
    # Judged by its lines, however long the file: a first line of 10,000
    # characters is no address.
    ("A" * 10000 + "\n02:A7:3D:C0:00:11\n", MAC_LENGTH_ERROR),
    ("02:A7:3D:C0:00:10" + "0" * 10000 + "\n02:A7:3D:C0:00:11\n", MAC_LENGTH_ERROR),
    (MARKER_TWICE, MAC_OVER_RANGE),
    ("02:A7:3D:C0:00:10\nXX:XX:XX:XX:XX:XX\n", MAC_OVER_RANGE),
    (None, ""),
], ids=["16-characters", "17-characters-not-an-address", "bad-second-line", "bad-separator", "one-line",
        "not-a-pair", "outside-the-block", "10000-characters", "address-then-10000", "marker", "marker-second",
        "no-counter-file"])
def test_factory_mac_refuses_before_anything_is_applied(live_console, counter, failure):
    files = {"karvo_mac.conf": counter} if counter is not None else {"other": ""}
    session = run_single(live_console, FACTORY_MAC, prepare=lambda s: seed_card(s, files))
    assert session.text == single_text(FACTORY_MAC, factory_mac_test(failure=failure))
    assert card_file(session.state, "karvo_mac.conf") == counter
    assert applied(session.state) == (None, None, None)
    assert [c for c in session.trace("tools.log") if not c.startswith(("sleep", "mount", "umount"))] == []


@pytest.mark.parametrize("tail", [4000, 8000, 100000])
def test_factory_mac_reads_the_two_lines_whatever_follows(live_console, tail):
    counter = COUNTER + "#" * tail
    session = run_single(live_console, FACTORY_MAC, prepare=lambda s: seed_card(s, {"karvo_mac.conf": counter}))
    assert session.text == single_text(FACTORY_MAC, factory_mac_test(eth0=mac(0x10), eth1=mac(0x11)))
    assert card_file(session.state, "karvo_mac.conf") == pair(0x12)


def cloned_image(state):
    """A system image that carries a counter file in the card's mount-point
    folder, as one cloned from a controller whose card was mounted would."""
    folder = state / "fs" / "mnt" / "sd"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "karvo_mac.conf").write_text(COUNTER)


@pytest.mark.parametrize("card", ["none", "unmountable"])
def test_factory_mac_takes_the_counter_only_from_the_card(live_console, tmp_path, card):
    # The first controller takes the pair from its card.
    first = run_single(live_console, FACTORY_MAC, state=tmp_path / "first",
                       prepare=lambda s: seed_card(s, {"karvo_mac.conf": COUNTER}))
    assert applied(first.state)[:2] == (mac(0x10), mac(0x11))
    # Two more, cloned from the same image, without a working card: neither
    # gets that pair, nor any other.
    for name in ("second", "third"):
        def prepare(state):
            cloned_image(state)
            return ["--sd", card]
        session = run_single(live_console, FACTORY_MAC, state=tmp_path / name, prepare=prepare)
        assert session.text == single_text(FACTORY_MAC, factory_mac_test(failure=""))
        assert applied(session.state) == (None, None, None)
        assert [c for c in session.trace("tools.log") if not c.startswith("sleep")] == ["mount /dev/mmcblk1p1 /mnt/sd"]
        assert (session.state / "fs" / "mnt" / "sd" / "karvo_mac.conf").read_text() == COUNTER


def test_factory_mac_on_a_card_the_system_mounted_already(live_console):
    # mount fails, as the card is there already: its counter is the one to use.
    session = run_single(live_console, FACTORY_MAC, prepare=lambda s: seed_card(s, {"karvo_mac.conf": COUNTER}),
                         wrapper=["sh", "-c", 'mount /dev/mmcblk1p1 /mnt/sd && exec "$0"'])
    assert session.text == single_text(FACTORY_MAC, factory_mac_test(eth0=mac(0x10), eth1=mac(0x11)))
    assert applied(session.state)[:2] == (mac(0x10), mac(0x11))
    assert card_file(session.state, "karvo_mac.conf") == pair(0x12)


def test_factory_mac_fails_when_an_address_does_not_take(live_console):
    # No eth1: its controller's tool fails. The pair stays given away, so
    # the next controller never gets the address eth0 already has.
    session = run_single(live_console, FACTORY_MAC, options=["--model", "KR-3350", "--fast", "--eth1", "absent"],
                         prepare=lambda s: seed_card(s, {"karvo_mac.conf": COUNTER}))
    assert session.text == single_text(FACTORY_MAC, factory_mac_test(eth0=mac(0x10), eth1=mac(0x11), failure=""))
    assert applied(session.state) == (mac(0x10), None, None)
    assert card_file(session.state, "karvo_mac.conf") == pair(0x12)
    calls = [c for c in session.trace("tools.log") if not c.startswith(("sleep", "mount", "umount"))]
    assert calls == ["fw_setenv ethaddr " + mac(0x10), "ax8817x_ioctl weeprom 0 /etc/vornex/ax88179_eeprom 256"]


def test_rewrites_clear_their_own_leftovers_only(live_console, tmp_path):
    """What a rewrite cut short left (its temporary file) goes with the next
    rewrite of the same file; nothing else in the folder does."""
    state = tmp_path / "controller"
    others = ["notes.txt", ".karvo_mac.conf.keep", ".karvo_mac.conf.ab12cd3", "karvo_mac.conf.Ab12Cd"]
    card = {"karvo_mac.conf": COUNTER, ".karvo_mac.conf.Ab12Cd": "02:A7:3D:C0:00:12\n", **{n: "x" for n in others}}
    session = run_single(live_console, FACTORY_MAC, state=state, prepare=lambda s: seed_card(s, card))
    assert session.text.endswith("[ OK ]\n\n")
    assert sorted(p.name for p in (state / "sd" / "card").iterdir()) == sorted(["karvo_mac.conf", *others])

    network = state / "fs" / "etc" / "network"
    network.mkdir(parents=True, exist_ok=True)
    for name in [".interfaces.Zz09aA", ".interfaces.old", ".o_interfaces.Zz09aA"]:
        (network / name).write_text("x")
    session = run_single(live_console, DEFAULT, state=state, prepare=seed_interfaces(DHCP_FILE))
    assert session.text == single_text(DEFAULT, ethernet_default_test())
    assert network_folder(state) == [".interfaces.old", ".o_interfaces.Zz09aA", "interfaces"]
