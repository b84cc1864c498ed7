"""The board tests that judge shell tools, on the bench: MicroSD Card, RTC,
EEPROM, PCIE and Audio; and the bench's models of the card, the EEPROM and
the clock that they rely on."""
import os
import subprocess

import pytest

from console_text import (AUDIO_TEST, BANNERS, MODELS, SINGLE_PROMPT, eeprom_test, normalize_clock, opening,
                          pcie_test, rtc_test, sd_test)
from conftest import Live

SLEEPS = "sleep "


def calls(session):
    """The tool calls of a run, without the waits between them."""
    return [line for line in session.trace("tools.log") if not line.startswith(SLEEPS)]


def single(console, model, number, *options):
    session = console("2", str(number), options=["--model", model, "--fast", *options])
    assert session.status == 0, session.stderr
    return session


def expected(model, number, body):
    return opening(*MODELS[model]) + SINGLE_PROMPT + BANNERS[number] % number + body + "\n"


def prepared(tmp_path, setup, options, *answers):
    """A session of krim8qc that starts after the shell lines setup ran on
    the same controller, as someone at the controller would run them."""
    wrapper = tmp_path / "set-up-then-krim8qc"
    wrapper.write_text("#!/bin/sh\n" + setup + "\nexec \"$KRIM8QC\"\n")
    wrapper.chmod(0o755)
    live = Live(os.environ["KARVO_BENCH"], str(wrapper), tmp_path, options)
    for answer in answers:
        live.answer(answer)
    return live.finish()


def inside(state, script, *options):
    """A shell script run on the bench, as the controller's own root shell."""
    bench = os.environ["KARVO_BENCH"]
    return subprocess.run([bench, "--state", str(state), *options, "--", "sh", "-c", script],
                          capture_output=True, text=True, check=False)


# ---- MicroSD Card -------------------------------------------------------

@pytest.mark.parametrize("card, result, tools", [
    # No card: the test looks no further, nothing is mounted.
    ("none", -1, []),
    ("empty", 0, ["mount /dev/mmcblk1p1 /mnt/sd", "umount /mnt/sd"]),
    ("files", 0, ["mount /dev/mmcblk1p1 /mnt/sd", "umount /mnt/sd"]),
    # Listed, but its file system does not mount: no working card.
    ("unmountable", -1, ["mount /dev/mmcblk1p1 /mnt/sd"]),
])
def test_microsd_card(console, tmp_path, card, result, tools):
    if card == "files":
        card = tmp_path / "card"
        card.mkdir()
        (card / "karvo_mac.conf").write_text("02:A7:3D:C0:00:10\n02:A7:3D:C0:00:11\n")
    session = single(console, "KR-3350", 1, "--sd", str(card))
    assert session.text == expected("KR-3350", 1, sd_test(result))
    assert calls(session) == tools


def test_microsd_card_the_system_mounted_already(tmp_path):
    # mount fails, as the card is there already: a working card all the same.
    session = prepared(tmp_path, "mount /dev/mmcblk1p1 /mnt/sd", ["--model", "KR-3350", "--fast"], "2", "1")
    assert session.text == expected("KR-3350", 1, sd_test(0))
    assert calls(session) == ["mount /dev/mmcblk1p1 /mnt/sd"] * 2 + ["umount /mnt/sd"]
    assert b"already mounted" in session.stderr


def test_card_files_are_at_mnt_sd_only_while_mounted(tmp_path):
    seed = tmp_path / "seed"
    seed.mkdir()
    (seed / "counter").write_text("1\n")
    state = tmp_path / "controller"
    # While mounted, the kernel's table names the card's partition as the
    # source of the topmost mount at /mnt/sd, as the console reads it.
    script = ("ls /mnt/sd; echo ---; mount /dev/mmcblk1p1 /mnt/sd"
              " && awk '$5 == \"/mnt/sd\" {source = $(NF - 1)} END {print source}' /proc/self/mountinfo"
              " && cat /mnt/sd/counter && echo 2 > /mnt/sd/counter && echo new > /mnt/sd/made; echo ---;"
              " (cd /mnt/sd && umount /mnt/sd; echo busy $?); umount /mnt/sd; echo $?; ls /mnt/sd; echo ---;"
              " umount /mnt/sd; echo again $?")
    r = inside(state, script, "--sd", str(seed))
    assert r.stdout == "---\n/dev/mmcblk1p1\n1\n---\nbusy 32\n0\n---\nagain 32\n", r.stderr
    assert "umount: /mnt/sd: target is busy." in r.stderr
    # What was written while mounted is on the card, and the card is the
    # same card in the next run; the folder it was copied from is untouched.
    assert (state / "sd/card/counter").read_text() == "2\n"
    assert (seed / "counter").read_text() == "1\n"
    assert not (state / "fs/mnt/sd/made").exists()
    r = inside(state, "mount /dev/mmcblk1p1 /mnt/sd && cat /mnt/sd/counter /mnt/sd/made; umount /mnt/sd",
               "--sd", str(seed))
    assert r.stdout == "2\nnew\n", r.stderr
    # Taken out: the slot is empty, and nothing mounts.
    r = inside(state, "ls /sys/class/block; mount /dev/mmcblk1p1 /mnt/sd; echo $?", "--sd", "none")
    assert "mmcblk1p1" not in r.stdout and r.stdout.endswith("32\n")
    assert "special device /dev/mmcblk1p1 does not exist" in r.stderr


# ---- RTC ------------------------------------------------------------------

CLOCK_TOOLS = ["/etc/init.d/ntp stop", "dpkg-reconfigure --frontend noninteractive tzdata", "hwclock -w", "sync"]


def clock_tools(server):
    tools = list(CLOCK_TOOLS)
    if server:
        tools.insert(1, "ntpdate -s " + server)
    return tools


@pytest.mark.parametrize("settings, server", [
    (None, "tw.pool.ntp.org"),
    ("NTP_SERVER=ntp.factory.example\n", "ntp.factory.example"),
    ("# the line's own server\n  NTP_SERVER = 192.0.2.10  \n", "192.0.2.10"),
    ("NTP_SERVER=2001:db8::123\n", "2001:db8::123"),
    ("OTHER=1\n", "tw.pool.ntp.org"),
    # Anything that is no host name or address never reaches the shell.
    ("NTP_SERVER=pool.ntp.org;touch /etc/injected\n", None),
    ("NTP_SERVER=$(touch /etc/injected)\n", None),
    ("NTP_SERVER=-q\n", None),
    ("NTP_SERVER=two words\n", None),
    ("NTP_SERVER=\n", None),
    ("NTP_SERVER=bad_host.example\n", None),
    ("NTP_SERVER=" + "a" * 64 + ".example\n", None),
])
def test_rtc_sets_the_clock_from_the_configured_server(tmp_path, settings, server):
    (tmp_path / "settings").write_text(settings or "")
    setup = f"cp {tmp_path}/settings /etc/krim8qc.conf" if settings is not None else "rm -f /etc/krim8qc.conf"
    session = prepared(tmp_path, setup, ["--model", "KR-3350", "--fast", "--ntp", server or "reachable"], "2", "3")
    assert session.status == 0
    # A clock that was set prints no mark: the line ends with the time-zone
    # set-up's output. With no server to ask, the clock was not set.
    assert normalize_clock(session.text) == expected("KR-3350", 3, rtc_test(0 if server else -1))
    assert calls(session) == clock_tools(server)
    assert not (session.state / "fs/etc/injected").exists()
    assert (session.state / "fs/etc/timezone").read_text() == "Asia/Taipei\n"
    assert os.readlink(session.state / "fs/etc/localtime") == "/usr/share/zoneinfo/Asia/Taipei"
    rtc = session.trace("clock.log")[-1]
    if server:
        assert rtc.endswith(" from ntp " + server)
    else:
        assert rtc.endswith(" from the unset system clock")


def test_rtc_fails_when_the_clock_was_not_set(console, tmp_path):
    session = single(console, "KR-3350", 3, "--ntp", "unreachable")
    assert normalize_clock(session.text) == expected("KR-3350", 3, rtc_test(-1))
    assert calls(session) == clock_tools("tw.pool.ntp.org")
    # ntpd was stopped first, so the query went out and found no answer.
    assert session.trace("clock.log")[0] == "ntpdate tw.pool.ntp.org: no answer"
    # A hardware clock that cannot be written fails the test as well.
    setup = ("mkdir -p /tmp/broken && printf '#!/bin/sh\\necho \"hwclock: cannot access the RTC\" >&2\\nexit 1\\n'"
             " > /tmp/broken/hwclock && chmod +x /tmp/broken/hwclock && export PATH=/tmp/broken:$PATH")
    session = prepared(tmp_path, setup, ["--model", "KR-3350", "--fast"], "2", "3")
    assert normalize_clock(session.text) == expected("KR-3350", 3, rtc_test(-1))
    assert [c for c in calls(session) if c.startswith("ntpdate")] == ["ntpdate -s tw.pool.ntp.org"]
    assert not any(line.startswith("hwclock -w") for line in session.trace("clock.log"))


# ---- EEPROM -------------------------------------------------------------

WRITE = "eeprog -f -16 -i /tmp/dd64KB.dump -w 0x00 /dev/i2c-2 0x50"
READ = "eeprog -f /dev/i2c-2 0x50 -16 -r 0x00:0x10000 -o /tmp/ee64KB.dump"


def eeprom_image(session):
    return (session.state / "peripherals/eeprom-2-0x50.bin").read_bytes()


@pytest.mark.parametrize("model, chip, result, tools, log", [
    ("KR-3350", "ok", 0, [WRITE, READ], ["write 0x0000+65536: stored", "read 0x0000+65536"]),
    ("KR-3350-4G", "ok", 0, [WRITE, READ], ["write 0x0000+65536: stored", "read 0x0000+65536"]),
    # A write that does not take: both runs happen, the comparison fails.
    ("KR-3350", "stuck", -1, [WRITE, READ], ["write 0x0000+65536: did not take", "read 0x0000+65536"]),
    ("KR-3350", "absent", -1, [WRITE, READ],
     ["write /dev/i2c-2 0x50: no answer", "read /dev/i2c-2 0x50: no answer"]),
    # The KR-7x60 models have no such EEPROM: nothing is tried, nothing judged.
    ("KR-7x60", "ok", None, [], []),
    ("KRE-7x60", "ok", None, [], []),
])
def test_eeprom_write_read_compare(console, model, chip, result, tools, log):
    session = single(console, model, 9, "--eeprom", chip)
    assert session.text == expected(model, 9, eeprom_test(MODELS[model][0], result))
    assert calls(session) == tools
    assert session.trace("eeprom.log") == log
    image = eeprom_image(session)
    assert len(image) == 65536
    # 64 KiB of random data, or a new chip's ones where nothing took.
    assert (image == b"\xff" * 65536) == (chip != "ok" or not tools)


def test_eeprom_model_keeps_what_took_across_runs(tmp_path):
    state = tmp_path / "controller"
    write = "printf %s {} | eeprog -f -16 -w 0x10 /dev/i2c-2 0x50 && eeprog -f -16 -r 0x10:4 /dev/i2c-2 0x50"
    assert inside(state, write.format("abcd")).stdout == "abcd"
    # Writes that do not take are acknowledged all the same; the chip keeps
    # what the last run wrote.
    r = inside(state, write.format("wxyz"), "--eeprom", "stuck")
    assert (r.returncode, r.stdout) == (0, "abcd")
    # Another address, 8-bit addressing, no chip: the tool fails.
    for command, options in [("eeprog -f -16 -r 0:1 /dev/i2c-1 0x50", []),
                             ("eeprog -f -16 -r 0:1 /dev/i2c-2 0x51", []),
                             ("eeprog -f -r 0:1 /dev/i2c-2 0x50", []),
                             ("eeprog -f -16 -r 0:1 /dev/i2c-2 0x50", ["--eeprom", "absent"])]:
        r = inside(state, command, *options)
        assert r.returncode == 1 and r.stdout == "", command
    assert (state / "peripherals/eeprom-2-0x50.bin").read_bytes()[0x0e:0x16] == b"\xff\xffabcd\xff\xff"


def test_eeprom_dumps_never_follow_a_link_planted_in_tmp(tmp_path):
    """Someone with a shell on the controller leaves links in /tmp under the
    dump files' names, pointing at files root can write; the test must
    neither overwrite those files nor be fooled into a pass."""
    setup = ("echo 'precious 1' > /etc/victim1; echo 'precious 2' > /etc/victim2\n"
             "ln -s /etc/victim1 /tmp/dd64KB.dump\nln -s /etc/victim2 /tmp/ee64KB.dump\nls -l /tmp > /etc/tmp-before")
    session = prepared(tmp_path, setup, ["--model", "KR-3350", "--fast"], "2", "9")
    victims = session.state / "fs" / "etc"
    assert "dd64KB.dump -> /etc/victim1" in (victims / "tmp-before").read_text()
    assert (victims / "victim1").read_bytes() == b"precious 1\n"
    assert (victims / "victim2").read_bytes() == b"precious 2\n"
    assert session.text == expected("KR-3350", 9, eeprom_test(29, 0))
    assert calls(session) == [WRITE, READ]


# ---- PCIE ---------------------------------------------------------------

LSPCI = ["lspci -n -d 14e4: | grep 43ec", "lspci -n -d 168c: | grep 002a", "lspci -n -d 168c: | grep 0034"]


@pytest.mark.parametrize("cards, result, tried", [
    ("14e4:43ec", 0, 1),
    ("168c:002a", 0, 2),
    # Only the third command finds it.
    ("168c:0034", 0, 3),
    ("none", -1, 3),
    # The right vendors with other devices.
    ("14e4:4329,168c:0030", -1, 3),
])
def test_pcie_card_by_vendor_and_device(console, cards, result, tried):
    session = single(console, "KR-3350", 13, "--pcie", cards)
    assert session.text == expected("KR-3350", 13, pcie_test(result))
    # The tool sees the part before the pipe.
    assert calls(session) == [line.split(" |")[0] for line in LSPCI[:tried]]


# ---- Audio --------------------------------------------------------------

RECORDED = "record test.wav: Signed 16 bit Little Endian, Rate 44100 Hz, Stereo, 5 s"
PLAYED = "play test.wav: Signed 16 bit Little Endian, Rate 44100 Hz, Stereo, 5.000 s"


@pytest.mark.parametrize("options, audio_log", [
    (["--cwd", "/mnt/sd"], [RECORDED, PLAYED]),
    # Run from a folder it cannot write: no recording, nothing to play.
    (["--read-only", "/mnt/operator", "--cwd", "/mnt/operator"],
     ["record test.wav: cannot create it (Read-only file system)", "play test.wav: No such file or directory"]),
    (["--cwd", "/mnt/sd", "--audio", "absent"],
     ["record test.wav: no sound card", "play test.wav: no sound card"]),
])
def test_audio_records_and_plays_back(console, options, audio_log):
    session = single(console, "KR-3350", 14, *options)
    # No mark either way: the operator listens.
    assert session.text == expected("KR-3350", 14, AUDIO_TEST)
    assert calls(session) == ["arecord -d 5 -f cd -t wav test.wav", "aplay test.wav"]
    assert session.trace("audio.log") == audio_log
    assert "sleep 1.000000000" in session.trace("time.log")
    # The recording is gone again.
    assert not (session.state / "fs/mnt/sd/test.wav").exists()


# ---- in the automatic test ------------------------------------------------

def test_product_test_fails_exactly_the_rows_of_the_broken_parts(live_console):
    from console_text import FULL_TURN, YES_NO_END, product_test
    live = live_console(options=["--model", "KR-3350", "--fast", "--sd", "none", "--eeprom", "stuck",
                                 "--pcie", "none", "--ntp", "unreachable", "--audio", "absent"])
    live.answer("1")
    live.turn(FULL_TURN)
    # Yes to the interfaces file and to the factory MAC, which without a
    # card has no counter to take its addresses from.
    for _ in range(2):
        live.expect(YES_NO_END)
        live.type("y")
    session = live.finish()
    results = {number: 0 for number in BANNERS}
    results.update({1: -1, 3: -1, 9: -1, 13: -1, 17: -1})
    expected_list = product_test(29, "KR-3350", results).split("Karvo 'KR-3350' Test List \n\n")[1]
    got = session.text.split("Karvo 'KR-3350' Test List \n\n")[1]
    assert got == expected_list
