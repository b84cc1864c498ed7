"""The HW WDT test: the operator keeps the watchdog alive with Enter and
switches it off with any other key, on the expander of the KR-3350 family
and through the backplane of the KR-7x60 family."""
import time

import pytest

from console_text import BANNERS, DISABLE, EXPANDER_INTRO, MODELS, REFRESH, SINGLE_PROMPT, SLOT_INTRO, START, opening

ESC = "\x1b"
END = None


def start(live_console, model, *options):
    live = live_console(options=["--model", model, *options])
    live.answer("2")
    live.answer("18")
    return live


def prefix(model):
    return opening(*MODELS[model]) + SINGLE_PROMPT + BANNERS[18] % 18


def states(live):
    """The expander watchdog's changes, without their time stamps."""
    return [line.split(" ", 1)[1] for line in live.trace("watchdog.log")]


RUNNING = "running code 2 time-out 8s"


@pytest.mark.parametrize("model", ["KR-3350", "KR-3350-4G"])
@pytest.mark.parametrize("last_key", ["x", ESC, END])
def test_expander_watchdog_refreshed_twice_then_switched_off(live_console, model, last_key):
    live = start(live_console, model)
    live.expect(EXPANDER_INTRO)
    for _ in range(2):
        live.type("")
        live.expect(REFRESH)
    live.type(last_key)
    session = live.finish()
    assert session.text == prefix(model) + EXPANDER_INTRO + REFRESH * 2 + "\n"
    # A refresh holds the watchdog for a moment and lets it go again.
    assert states(live) == [RUNNING, "stopped"] * 3


def test_expander_watchdog_left_alone_past_its_time_out_expires(live_console):
    live = start(live_console, "KR-3350")
    live.expect(EXPANDER_INTRO)
    # Twice the announced time-out, only so that a slow machine cannot stop
    # the test before the bench's watchdog had its chance.
    deadline = time.monotonic() + 16
    while not any(s.startswith("expired") for s in states(live)) and time.monotonic() < deadline:
        time.sleep(0.2)
    live.type("x")
    session = live.finish()
    assert session.text == prefix("KR-3350") + EXPANDER_INTRO + "\n"
    assert states(live) == [RUNNING, "expired code 2 after 8s", "stopped"]


@pytest.mark.parametrize("model", ["KR-7x60", "KRE-7x60"])
def test_slot_watchdog_switched_off_at_once_was_never_started(live_console, model):
    live = start(live_console, model)
    live.expect(SLOT_INTRO)
    live.type("x")
    session = live.finish()
    assert session.text == prefix(model) + SLOT_INTRO + DISABLE + "\n"
    assert session.trace("backplane.log") == ["slot0 open", "slot0 WDT_DISABLE wdt_cfg=0x5a3c", "slot0 close"]


def test_slot_watchdog_started_afresh_on_every_enter(live_console):
    live = start(live_console, "KR-7x60")
    live.expect(SLOT_INTRO)
    for _ in range(2):
        live.type("")
        live.expect(START)
    live.type(ESC)
    session = live.finish()
    assert session.text == prefix("KR-7x60") + SLOT_INTRO + START * 2 + DISABLE + "\n"
    enable = "slot0 WDT_ENABLE data=4000 wdt_cfg=0x5a3c"
    assert session.trace("backplane.log") == ["slot0 open", enable, enable, "slot0 WDT_DISABLE wdt_cfg=0x5a3c", "slot0 close"]


def test_slot_watchdog_without_the_slot_device(console):
    session = console("2", "18", options=["--model", "KR-7x60", "--slot-devices", "1-9"])
    assert session.text == prefix("KR-7x60") + "open Slot 0 failed!\n" + "\n"
    assert session.trace("backplane.log") == []
    assert session.status == 0


@pytest.mark.parametrize("chip, rc", [("none", 2), ("pca9535", 3)])
def test_expander_watchdog_that_cannot_start_ends_the_test_at_once(console, chip, rc):
    # No dialogue for a watchdog that is not running: the operator would
    # refresh nothing and wait for a reset that cannot come.
    session = console("2", "18", options=["--model", "KR-3350", "--chip-name", f"504={chip}"])
    assert session.text == (prefix("KR-3350") + "To enable KR-3350's HW WDT and time out is 8 secs.\n"
                            + f"enable_wdt({rc}) : HW WDT enable error\n" + "\n")
    assert session.trace("watchdog.log") == []
    assert session.status == 0
