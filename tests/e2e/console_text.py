"""What the console prints, written out from the product's console texts."""

# bench model: (identity code, model name)
MODELS = {
    "KR-3350": (29, "KR-3350"),
    "KR-3350-4G": (13, "KR-3350-4G"),
    "KR-7x60": (25, "KR-7x60"),
    "KRE-7x60": (26, "KRE-7x60"),
}

SEPARATOR = "=" * 88 + "\n"
UNKNOWN_DEVICE = "QC Test Fail(Unknown Device)!\n"
SINGLE_PROMPT = "\nPlease choose 'Single test' item, then type 'Enter' : "

_AUTO_MENU = {
    13: [
        "    MicroSD Card / Rotary Switch / RTC              / COM Test      / Battery / Buzzer /",
        "    LED Test     / IO Test       / EEPROM           / Serial Number / GPS     / 3G/4G  /",
        "    PCIE         / Audio         / Ethernet Default / Ethernet Factory MAC\n",
    ],
    29: [
        "    MicroSD Card     / Rotary Switch / RTC    / COM Test      / Battery / Buzzer /",
        "    LED Test\t     / IO Test       / EEPROM / Serial Number / PCIE    / Audio  /",
        "    Ethernet Default / Ethernet Factory MAC\n",
    ],
    "other": [
        "    MicroSD Card / Rotary Switch / RTC    / COM Test      / Battery          / Buzzer /",
        "    LED Test     / IO Test       / EEPROM / Serial Number / Ethernet Default / Ethernet Factory MAC\n",
    ],
}

_SINGLE_MENU = [
    "2 ) Single Test",
    "    (1)MicroSD Card.\t\t(11)GPS.",
    "    (2)Rotary Switch.\t\t(12)3G/4G.",
    "    (3)RTC.\t\t\t(13)PCIE.",
    "    (4)Serial Port.\t\t(14)Audio.",
    "    (5)Battery.\t\t\t(15)Ethernet Default.",
    "    (6)Buzzer.\t\t\t(16)Ethernet DHCP.",
    "    (7)LED.\t\t\t(17)Ethernet Factory MAC.",
    "    (8)I/O.\t\t\t(18)HW WDT.",
    "    (9)EEPROM.                  (19)Show Device Information.",
    "    (10)Serial Number",
]

# test banners by single-test number, each printed with the display number
BANNERS = {
    1: "\n################  (%d)MicroSD Card  ################\n",
    2: "\n################  (%d)Rotary Switch  ################\n",
    3: "\n################  (%d)RTC  ################\n",
    4: "\n################  (%d)Serial Port ################\n",
    5: "\n################  (%d)Battery  ################\n",
    6: "\n################  (%d)Buzzer  ################\n",
    7: "\n################  (%d)LED  ################\n",
    8: "\n################  (%d)I/O ################\n",
    9: "\n################  (%d)EEPROM  ################\n",
    10: "\n################  (%d)Serial Number  ################\n",
    11: "\n################  (%d)GPS Test  ################\n",
    12: "\n################  (%d)3G/4G Test  ################\n",
    13: "\n################  (%d)PCIE  ################\n",
    14: "\n################  (%d)Audio  ################\n",
    15: "\n################  (%d)Ethernet eth0/eth1(Default IP) ################\n\r",
    16: "\n################  (%d)Ethernet eth0/eth1(DHCP) ################\n\r",
    17: "\n################  (%d)Ethernet eth0/eth1 Factory MAC ################\n\r",
    18: "\n################  (%d)Watchdog  ################\n",
}

# automatic sequence: (single-test number, display number, result slot)
_COMMON_SEQUENCE = [
    (1, 1, 1), (2, 2, 2), (3, 3, 3), (4, 4, 4), (5, 5, 5),
    (6, 6, None), (7, 7, None), (8, 8, 7), (9, 9, 8), (10, 10, 9),
]
SEQUENCES = {
    13: _COMMON_SEQUENCE + [
        (11, 11, 11), (12, 12, 12), (13, 13, 13),
        (14, 14, 14), (15, 15, 15), (17, 16, 16),
    ],
    29: _COMMON_SEQUENCE + [(13, 11, 13), (14, 12, 14), (15, 13, 15), (17, 14, 16)],
    25: _COMMON_SEQUENCE,
    26: _COMMON_SEQUENCE,
}

# result list: (row label, slot)
_LIST_ROWS = [
    ("(1)Micro SD ...................... ", 1),
    ("(2)Rotary Switch ................. ", 2),
    ("(3)RTC ........................... ", 3),
    ("(4)Serial Port .... ", 4),
    ("(5)Ethernet Default ..... ", 15),
    ("(6)IO ..... ", 7),
    ("(7)EEPROM ..... ", 8),
    ("(8)Serial Number ..... ", 9),
]
_MODEL_LIST_ROWS = [
    ("(9)%s GPS ..... ", 11),
    ("(10)%s 3G/4G ..... ", 12),
    ("(11)%s PCIE ..... ", 13),
    ("(12)%s Ethernet Factory MAC ..... ", 16),
]


def heading(name):
    return "              QC(ver %s, %s) for %s \n" % ("1.3", "2023/6/5", name) + SEPARATOR


def opening(code, name):
    """Everything up to and including the main prompt."""
    menu = _AUTO_MENU.get(code, _AUTO_MENU["other"])
    lines = ["1 ) %s Product Auto Test" % name] + menu + _SINGLE_MENU
    return (heading(name) + "\n\n" + "".join(line + "\n" for line in lines)
            + "\nPlease choose %s Product/Single test item, then type 'Enter' : " % name)


def mark(result):
    return "[ Error ]\n" if result != 0 else "[ OK ]\n"


NOT_TESTED = "[ N/A ]\n"


def product_test(code, name, results, bodies=None):
    """The automatic sequence, given what each test returns by its
    single-test number (None: it tested nothing on this board), from the
    start line to the end of the result list. bodies holds what a test
    prints after its banner, by number. A row whose test did not run, or
    tested nothing, reads N/A."""
    bodies = bodies or {}
    slots = [None] * 17
    text = "%s Auto Testing ... Start\n" % name
    for number, shown, slot in SEQUENCES[code]:
        text += BANNERS[number] % shown + bodies.get(number, "") + "\n"
        if slot is not None:
            slots[slot] = results[number]
    text += "%s Auto Testing ... END\n\n\n" % name
    text += "Karvo '%s' Test List \n\n" % name
    rows = list(_LIST_ROWS)
    if code in (29, 13):
        rows += [(label % name, slot) for label, slot in _MODEL_LIST_ROWS]
    for label, slot in rows:
        text += label + (NOT_TESTED if slots[slot] is None else mark(slots[slot]))
    return text


LINES = 1000


def _countdown(progress):
    return "".join(progress % counter for counter in range(LINES, 0, -1))


def io_test(errors=0):
    """What the I/O test prints after its banner."""
    return ("\nQB Port 'ttymxc2' test ... \r" + _countdown("QB Port 'ttymxc2' test(%d) ...\r")
            + "QB Port 'ttymxc2'(RS232) test(total = %d, error = %d) ... " % (LINES, errors) + mark(errors))


def serial_port_test(code, rs232_errors=0, rs485_errors=(0, 0)):
    """What the Serial Port test prints after its banner, and its result
    (None: the board has no port on the fixture, nothing was tested)."""
    if code not in (29, 13):
        return "", None
    rs232 = ("\nttyO4(RS232) test ... \r" + _countdown("ttyO4(RS232) test(%d) ...\r")
             + "ttyO4(RS232) test(total = %d, error = %d) ... " % (LINES, rs232_errors) + mark(rs232_errors))
    e1, e2 = rs485_errors
    rs485 = ("\nttyO2(RS485) and ttyO5(RS485) test ... \r"
             + _countdown("ttyO2(RS485) and ttyO5(RS485) test(%d) ... \r")
             + "ttyO2(RS485) and ttyO5(RS485) test(total = %d, error1 = %d, error2 = %d) ... " % (LINES, e1, e2)
             + mark(e1 or e2))
    return rs232 + rs485, -1 if rs232_errors or e1 or e2 else 0


def battery_test(status):
    return "\nBattery test  ... " + mark(status)


BUZZER_TEST = "\nBuzzer test ... \n" + mark(0)


def led_test(code):
    names = "RUN, L1, L2 and L3" if code in (29, 13) else "RUN, L1, L2"
    return "Turn on %s\nTurn off %s\n" % (names, names)


RSW_PROMPT = "\nPlease change the Rotary ID( 0,1,2,3,4,5,6,7,8,9,0 )\n\r"
FULL_TURN = list(range(10)) + [0]


def rsw_position(position):
    return "Rotary Switch = %d\n\r" % position


def rsw_test(accepted, result):
    """What the Rotary Switch test prints after its banner: the positions it
    took in turn, then its verdict (None: still waiting)."""
    text = RSW_PROMPT + "".join(rsw_position(p) for p in accepted)
    if result is not None:
        text += "Rotary Switch Test ... " + mark(result)
    return text


def sn_test(result):
    """result None: the board has no serial number to test."""
    return "\nSerial Number test ... " + (NOT_TESTED if result is None else mark(result))


# HW WDT: the expander's watchdog (KR-3350 family) and the backplane's.
EXPANDER_INTRO = ("To enable KR-3350's HW WDT and time out is 8 secs.\n"
                  "Press Enter to refresh hardware watch dog (ESC to Disable)\n")
SLOT_INTRO = "WDT Time out set 8 secs.\nPress Enter to start hardware watch dog (ESC to Disable)\n"
REFRESH = "Refresh watchdog timer\n"
START = "Start watchdog timer\n"
DISABLE = "Disable watchdog timer\n"


# The delivery set-up's [y/n] questions end so; the console reads the answer
# right after.
YES_NO_END = "[y/n]:"


def ethernet_default_test(eth0=True, eth1=True, asked=True, result=0):
    """What Ethernet Default prints after its banner: the two interfaces,
    then (asked: the operator said y) the rewrite's verdict."""
    text = "\nEthernet eth0 test ... " + mark(0 if eth0 else -1)
    if not eth0:
        return text
    text += "Ethernet eth1 test ... " + mark(0 if eth1 else -1)
    if not eth1:
        return text
    text += "\nSetting Ethernet eth0/eth1 default IP [y/n]:"
    if asked:
        text += "\nSet eth0(IP 192.168.0.1) and eth1(IP 192.168.0.2) ... " + mark(result)
    return text


def ethernet_dhcp_test(asked=True, result=0):
    text = "\nSetting Ethernet eth0/eth1 DHCP[y/n]:"
    if asked:
        text += "\nSet eth0/eth1 DHCP ... " + mark(result)
    return text


MAC_OVER_RANGE = "MAC over range! ... "
MAC_LENGTH_ERROR = "MAC length error! ... "
PPP_ALREADY_UP = "\nppp0 is up before dialing! ... "


def factory_mac_test(asked=True, eth0=None, eth1=None, failure=None):
    """What Ethernet Factory MAC prints after its banner: the addresses it
    set, or the failure text (MAC_OVER_RANGE, MAC_LENGTH_ERROR, "" for a
    card or file that is not there) and "[ Error ]". With the addresses and
    a failure, the lines of those it set and then "[ Error ]"."""
    text = "\nSetting Ethernet eth0/eth1 Factory MAC[y/n]:"
    if not asked:
        return text
    text += "\nSet eth0/eth1 Factory MAC ... \n"
    if eth0 is not None:
        text += "set eth0's MAC = %s\n" % eth0
    if eth1 is not None:
        text += "set eth1's MAC = %s\n" % eth1
    if failure is not None:
        return text + failure + mark(-1)
    return text + mark(0)


# ---- the shell-driven board tests ----

def sd_test(result):
    return "\nMicroSD Card test ... " + mark(result)


# What the time-zone set-up prints, with its clock readings as normalize_clock
# leaves them.
TZDATA_OUTPUT = ("\nCurrent default time zone: 'Asia/Taipei'\nLocal time is now:      <time>.\n"
                 "Universal Time is now:  <time>.\n\n")
RTC_TEST = "\nRTC time setting ... " + TZDATA_OUTPUT


def rtc_test(result):
    """A clock that was set prints no mark; one that was not, "[ Error ]"."""
    return RTC_TEST + ("" if result == 0 else mark(result))


def normalize_clock(text):
    """The transcript with the clock readings of the time-zone set-up
    replaced by <time>, so that it compares whenever it ran."""
    import re
    return re.sub(r"(Local time is now:      |Universal Time is now:  )[^\n]*\.\n", r"\1<time>.\n", text)


def eeprom_test(code, result):
    if code not in (29, 13):
        return NOT_TESTED
    return "\n\nEEPROM test(about 60~90s) ... " + mark(result)


def pcie_test(result):
    return "\nPCIe test ... " + mark(result)


AUDIO_TEST = "\nMic Testing(5 secs) ... end\n\nHeadphone Testing ... end\n"

# The waits of a second and more the tests make on a working KR-3350 family
# board: the EEPROM's write and read, the recording, the pause, the playback.
EEPROM_WAITS = ["sleep 65.536000000", "sleep 6.553600000"]
AUDIO_WAITS = ["sleep 5.000000000", "sleep 1.000000000", "sleep 5.000000000"]


# What the GPS and 3G/4G tests print after their banners, before their mark.
GPS_TEST = "GPS test(about 5~10s) ... "
MOBILE_TEST = "3G/4G test(about 40~50s) ... "
