"""Acceptance of one healthy controller at its QC console: the banner and
menu, the device information and every single test, each judged by its mark
and the whole transcript of its run."""

import re

import pytest

from console_text import (AUDIO_TEST, BANNERS, BUZZER_TEST, DISABLE, EXPANDER_INTRO, FULL_TURN, GPS_TEST, MOBILE_TEST,
                          SINGLE_PROMPT, SLOT_INTRO, YES_NO_END, eeprom_test, ethernet_default_test, factory_mac_test,
                          led_test, mark, opening, pcie_test, rsw_test, sn_test)

KR3350_FAMILY = (29, 13)
KR3350_4G = 13

MARK = re.compile(r"\[ (OK|Error|N/A) \]")
BANNER = re.compile(r"QC\(ver ([^,]*), ([^)]*)\) for (\S*) \n")
MAC_SET = re.compile(r"set (eth[01])'s MAC = (\S+)\n")


def single(console, number, *answers):
    """Single test number run; each answer typed at the test's [y/n]
    question. Returns the run after the console has ended."""
    run = console()
    run.answer("2")
    run.answer(str(number))
    for answer in answers:
        run.expect(YES_NO_END)
        run.type(answer)
    run.finish()
    return run


def single_text(model, number, body):
    return opening(*model) + SINGLE_PROMPT + BANNERS[number] % number + body + "\n"


def note_marks(record, name, run, model):
    """Records the marks the test's block shows, whatever they are, before
    the test judges them: the record is what the operator saw."""
    start = opening(*model) + SINGLE_PROMPT
    block = run.text[len(start):] if run.text.startswith(start) else run.text
    record["marks"][name] = MARK.findall(block)


def test_banner_and_menu(console, model, record):
    run = console()
    run.expect(opening(*model))
    banner = BANNER.search(run.text)
    record["console_version"] = f"{banner.group(1)} ({banner.group(2)})"
    record["model"] = banner.group(3)
    # A choice that is neither test ends the console without a word.
    run.type("3")
    assert run.finish() == opening(*model)
    assert run.status == 0


def test_show_device_information(console, model, record):
    run = single(console, 19)
    start = opening(*model) + SINGLE_PROMPT
    assert run.text.startswith(start)
    shown = run.text[len(start):]
    record["device_information"] = shown.strip("\n")
    # The version file's text, then the single test's line feed: a file
    # that names the model of the banner.
    assert shown.endswith("\n\n") and model[1] in shown
    assert run.status == 0


def _sn(code):
    # Only the KRE-7x60 has no serial number of its own.
    return sn_test(None if code == 26 else 0)


# (name in the record, single-test number, the models it is for, body)
NO_HANDS = [
    ("Serial Number", 10, None, _sn),
    ("EEPROM", 9, None, lambda code: eeprom_test(code, 0)),
    ("PCIE", 13, None, lambda code: pcie_test(0)),
    ("Audio", 14, None, lambda code: AUDIO_TEST),
    ("GPS", 11, (KR3350_4G,), lambda code: GPS_TEST + mark(0)),
    ("3G/4G", 12, (KR3350_4G,), lambda code: MOBILE_TEST + mark(0)),
]


@pytest.mark.parametrize("name, number, models, body", NO_HANDS, ids=[n for n, *_ in NO_HANDS])
def test_single_test_on_a_healthy_controller(console, model, record, name, number, models, body):
    if models is not None and model[0] not in models:
        pytest.skip(f"{model[1]} has no {name}")
    run = single(console, number)
    note_marks(record, name, run, model)
    assert run.text == single_text(model, number, body(model[0]))
    assert run.status == 0


def test_ethernet_default_declined_changes_nothing(console, model, record):
    run = single(console, 15, "n")
    note_marks(record, "Ethernet Default (declined)", run, model)
    assert run.text == single_text(model, 15, ethernet_default_test(asked=False))
    assert run.status == 0


def test_ethernet_default_accepted_sets_the_default_addresses(console, model, record, lasting):
    run = single(console, 15, "y")
    note_marks(record, "Ethernet Default", run, model)
    assert run.text == single_text(model, 15, ethernet_default_test())
    assert run.status == 0


def test_factory_mac_declined_hands_out_nothing(console, model, record):
    run = single(console, 17, "n")
    note_marks(record, "Ethernet Factory MAC (declined)", run, model)
    assert run.text == single_text(model, 17, factory_mac_test(asked=False))
    assert run.status == 0


def _mac(first, offset):
    value = int(first.replace(":", ""), 16) + offset
    return ":".join(f"{value:012X}"[i:i + 2] for i in range(0, 12, 2))


BENCH_FIRST_MAC = "02:A7:3D:C0:00:10"


def test_factory_mac_hands_out_the_cards_next_pair(request, console, model, record, bench, lasting):
    if bench is not None:
        first = BENCH_FIRST_MAC
        bench.insert_card({"karvo_mac.conf": f"{_mac(first, 0)}\n{_mac(first, 1)}\n"})
        # The same card twice: the second pair is the one after the first,
        # which only a counter that was written back can give.
        offsets = (0, 2)
    else:
        first = request.config.getoption("--mac-card")
        if first is None:
            pytest.skip("hands out addresses for good: needs a card you seeded (--mac-card FIRST_MAC)")
        offsets = (0,)
    record.setdefault("mac_pairs", [])
    for offset in offsets:
        run = single(console, 17, "y")
        note_marks(record, "Ethernet Factory MAC", run, model)
        shown = dict(MAC_SET.findall(run.text))
        if shown:
            pair = [shown.get("eth0"), shown.get("eth1")]
            record["mac_pair"] = pair
            record["mac_pairs"].append(pair)
        eth0, eth1 = _mac(first, offset), _mac(first, offset + 1)
        assert run.text == single_text(model, 17, factory_mac_test(eth0=eth0, eth1=eth1))
        assert run.status == 0


def test_hw_wdt_switched_off_at_once(console, model, record):
    run = console()
    run.answer("2")
    run.answer("18")
    if model[0] in KR3350_FAMILY:
        # Running from here: a real controller resets 8 s on.
        run.expect(EXPANDER_INTRO, timeout=30)
        run.type("x")
        body = EXPANDER_INTRO
    else:
        run.expect(SLOT_INTRO, timeout=30)
        run.type("x")
        body = SLOT_INTRO + DISABLE
    run.finish()
    note_marks(record, "HW WDT", run, model)
    assert run.text == single_text(model, 18, body)
    assert run.status == 0


# ---- what needs the operator's hands (on the bench: karvo-bench ctl) ----

def test_rotary_switch_turned_through_every_position(console, model, record, hands):
    run = console()
    run.answer("2")
    run.answer("2")
    for i, position in enumerate(FULL_TURN):
        if i and hands is not None:
            hands.ctl(f"rsw {position}")
        # The operator's own pace at a real controller.
        run.expect("Rotary Switch = %d\n\r" % position, timeout=300 if hands is None else 30)
    run.finish()
    note_marks(record, "Rotary Switch", run, model)
    assert run.text == single_text(model, 2, rsw_test(FULL_TURN, 0))
    assert run.status == 0


@pytest.mark.parametrize("name, number, body", [
    ("LED", 7, led_test),
    ("Buzzer", 6, lambda code: BUZZER_TEST),
], ids=["LED", "Buzzer"])
def test_test_the_operator_watches_or_hears(console, model, record, hands, name, number, body):
    # The console cannot see a LED or hear a tone: the operator judges
    # them; what the suite judges is the console's side.
    run = single(console, number)
    note_marks(record, name, run, model)
    assert run.text == single_text(model, number, body(model[0]))
    assert run.status == 0
