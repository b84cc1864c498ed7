"""The QC console's dialogue: identification, menus, the automatic sequence
of each model, the single-test dispatch and the reading of answers."""

import pytest

from conftest import card_file, seed_card
from console_text import (AUDIO_TEST, AUDIO_WAITS, BANNERS, BUZZER_TEST, EEPROM_WAITS, FULL_TURN, GPS_TEST,
                          MOBILE_TEST, MODELS, RTC_TEST, SEQUENCES, SINGLE_PROMPT, UNKNOWN_DEVICE, YES_NO_END,
                          battery_test, eeprom_test, ethernet_default_test, ethernet_dhcp_test, factory_mac_test,
                          heading, io_test, led_test, mark, normalize_clock, opening, pcie_test, product_test,
                          rsw_test, sd_test, serial_port_test, sn_test)

# What a test prints when the input ends at its [y/n] question.
AT_END_OF_INPUT = {16: ethernet_dhcp_test(asked=False)}

READ_ERROR = "pacid(3) : Karvo ID read error\n"
NO_MODEL_NUMBER = "unknown device!\n"

END = None  # end of input at a prompt


@pytest.mark.parametrize("model, options", [
    ("KR-3350", []),
    ("KR-3350-4G", []),
    ("KR-7x60", []),
    ("KRE-7x60", []),
    # 3380 is a model number of the 3350 family
    ("KR-3350", ["--pac-name", "3380"]),
    ("KR-3350-4G", ["--pac-name", "3380"]),
], ids=["KR-3350", "KR-3350-4G", "KR-7x60", "KRE-7x60", "KR-3350-as-3380", "KR-3350-4G-as-3380"])
def test_menu_of_each_model_then_a_choice_that_ends(console, model, options):
    session = console("3", options=["--model", model, *options])
    assert session.text == opening(*MODELS[model])
    assert session.status == 0


@pytest.mark.parametrize("options, before_banner, name", [
    (["--model", "board-28"], "", "UNKNOWN"),
    (["--model", "KR-7x60", "--pacid", "28"], "", "UNKNOWN"),
    (["--model", "unknown"], NO_MODEL_NUMBER + READ_ERROR, ""),
    (["--model", "KR-3350", "--no-pac-name"], NO_MODEL_NUMBER + READ_ERROR, ""),
    (["--model", "KR-3350", "--pac-name", "abc"], NO_MODEL_NUMBER + READ_ERROR, ""),
    (["--model", "KR-3350", "--pacid", "0"], READ_ERROR, ""),
    (["--model", "KR-3350", "--pacid", "31"], READ_ERROR, ""),
    (["--model", "KRE-7x60", "--pacid", "0"], READ_ERROR, ""),
    # An identity line that gives no level is a failed read, never a bit: read
    # as 2 these would have made the board a KR-3350-4G, a KR-7x60 and a
    # KR-3350.
    (["--model", "KR-3350", "--no-value-file", "500"], READ_ERROR, ""),
    (["--model", "KR-3350", "--no-value-file", "498"], READ_ERROR, ""),
    (["--model", "KR-7x60", "--no-value-file", "505"], READ_ERROR, ""),
    (["--model", "KR-3350", "--value-text", "497=garbage"], READ_ERROR, ""),
], ids=["board-28", "code-28-on-7860", "unknown-model-number", "no-model-file",
        "model-file-not-a-number", "code-0", "code-31", "code-0-on-7860",
        "line-500-missing", "line-498-missing", "line-505-missing", "line-497-garbage"])
def test_start_up_fails_on_a_board_without_model(console, options, before_banner, name):
    session = console(options=options)
    assert session.text == before_banner + heading(name) + UNKNOWN_DEVICE
    assert session.status == 255


@pytest.mark.parametrize("answer", [
    "0", "3", "-1",
    "4294967297", "4294967298", "-4294967294",  # 1 and 2 modulo 2**32
    "99999999999999999999", "-99999999999999999999",
    "abc", "", " \t", "+", "-x1",
    END,
], ids=repr)
def test_main_answer_that_is_no_choice_ends_quietly(console, answer):
    session = console(answer, options=["--model", "KR-3350"])
    assert session.text == opening(*MODELS["KR-3350"])
    assert session.status == 0


@pytest.mark.parametrize("answer", [
    "0", "20", "-1",
    "4294967297", "4294967314", "4294967315",  # 1, 18 and 19 modulo 2**32
    "99999999999999999999", "-99999999999999999999",
    "abc", "", "+",
    END,
], ids=repr)
def test_single_answer_that_is_no_test_prints_one_line_feed(console, answer):
    session = console("2", answer, options=["--model", "KR-3350"])
    assert session.text == opening(*MODELS["KR-3350"]) + SINGLE_PROMPT + "\n"
    assert session.status == 0


def answered_then_ended(live_console, answers, options):
    """The prompts answered, then the input ended (a test's own question
    gets no answer)."""
    live = live_console(options=options)
    for answer in answers:
        live.answer(answer)
    live.type(END)
    return live.finish()


def test_answer_is_the_number_that_begins_its_own_line(live_console):
    # The rest of the main answer must not reach the single-test prompt: if
    # it did, test 19 would run instead of 16.
    session = answered_then_ended(live_console, [" \t+2 19", "016 dhcp"], ["--model", "KR-7x60"])
    assert session.text == (opening(*MODELS["KR-7x60"]) + SINGLE_PROMPT
                            + BANNERS[16] % 16 + AT_END_OF_INPUT[16] + "\n")
    assert session.status == 0


DISPATCHED = [n for n in range(1, 19) if n != 2]  # Rotary Switch waits for the operator's turn


@pytest.mark.parametrize("number", DISPATCHED)
def test_single_test_runs_the_test_of_its_number(live_console, number):
    # Each test's own texts are checked in its own file; here only that the
    # number reaches its test, which then ends, whatever it judged.
    session = answered_then_ended(live_console, ["2", str(number)], ["--model", "KR-7x60", "--fast"])
    start = opening(*MODELS["KR-7x60"]) + SINGLE_PROMPT + BANNERS[number] % number
    assert session.text.startswith(start)
    assert session.text.endswith("\n")
    for other in BANNERS:
        if other != number:
            assert BANNERS[other] % number not in session.text
    assert session.status == 0


def test_single_test_dhcp_ends_at_its_question_with_the_input(live_console):
    session = answered_then_ended(live_console, ["2", "16"], ["--model", "KR-3350-4G"])
    assert session.text == (opening(*MODELS["KR-3350-4G"]) + SINGLE_PROMPT
                            + BANNERS[16] % 16 + AT_END_OF_INPUT[16] + "\n")
    assert session.status == 0


@pytest.mark.parametrize("model", ["KR-3350", "KRE-7x60"])
def test_single_test_19_shows_the_controllers_version_file(console, model):
    session = console("2", "19", options=["--model", model])
    version = (session.state / "fs" / "etc" / "version").read_bytes().decode("latin-1")
    assert version
    assert session.text == opening(*MODELS[model]) + SINGLE_PROMPT + version + "\n"
    assert session.status == 0


@pytest.mark.parametrize("model, tests_run", [
    ("KR-3350", 14),
    ("KR-3350-4G", 16),
    ("KR-7x60", 10),
    ("KRE-7x60", 10),
])
def test_product_test_runs_the_models_sequence(live_console, model, tests_run):
    code, name = MODELS[model]
    card = {"karvo_mac.conf": "02:A7:3D:C0:00:10\n02:A7:3D:C0:00:11\n"}
    live = live_console(options=["--model", model, "--fast"], prepare=lambda state: seed_card(state, card))
    live.answer("1")
    # The operator turns the rotary switch as the test asks.
    live.turn(FULL_TURN)
    network = code in (29, 13)
    if network:
        # and says yes to the interfaces file and to the factory MAC.
        for _ in range(2):
            live.expect(YES_NO_END)
            live.type("y")
    session = live.finish()
    serial_port, serial_port_result = serial_port_test(code)
    # Only the KRE-7x60 has no serial number of its own, and only the
    # KR-3350 family the board EEPROM: nothing to test reads N/A.
    sn_result = None if code == 26 else 0
    eeprom_result = 0 if code in (29, 13) else None
    results = {1: 0, 2: 0, 3: 0, 4: serial_port_result, 5: 0, 6: 0, 7: 0, 8: 0,
               9: eeprom_result, 10: sn_result, 11: 0, 12: 0, 13: 0, 14: 0, 15: 0, 17: 0}
    bodies = {1: sd_test(0), 2: rsw_test(FULL_TURN, 0), 3: RTC_TEST, 4: serial_port, 5: battery_test(0),
              6: BUZZER_TEST, 7: led_test(code), 8: io_test(), 9: eeprom_test(code, eeprom_result),
              10: sn_test(sn_result), 11: GPS_TEST + mark(0), 12: MOBILE_TEST + mark(0),
              13: pcie_test(0), 14: AUDIO_TEST,
              15: ethernet_default_test(),
              17: factory_mac_test(eth0="02:A7:3D:C0:00:10", eth1="02:A7:3D:C0:00:11")}
    assert normalize_clock(session.text) == opening(code, name) + product_test(code, name, results, bodies)
    assert session.status == 0
    if network:
        assert card_file(session.state, "karvo_mac.conf") == "02:A7:3D:C0:00:12\n02:A7:3D:C0:00:13\n"
    # The waits of a second and more: one after each test, the Buzzer's
    # second between its beeps, the LED test's two pauses, the EEPROM's
    # write and read, and the Audio test's recording, pause and playback.
    # (The Rotary Switch test polls every 20 ms as long as the operator takes.)
    waits = [w for w in (session.state / "trace" / "time.log").read_text().splitlines()
             if float(w.split()[1]) >= 1]
    second = "sleep 1.000000000"
    # GPS: its start-up and its capture window; 3G/4G: the time to connect.
    own = {6: [second], 7: ["sleep 2.000000000", "sleep 3.000000000"], 14: AUDIO_WAITS,
           11: ["sleep 5.000000000", "sleep 3.000000000"], 12: ["sleep 40.000000000"]}
    if code in (29, 13):
        own[9] = EEPROM_WAITS
    assert len(SEQUENCES[code]) == tests_run
    assert waits == [w for number, _, _ in SEQUENCES[code] for w in own.get(number, []) + [second]]
