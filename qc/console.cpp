#include "krim8qc.h"

#include "answer.h"
#include "armplat.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace krim8qc {

int pac_id = 0;
char pac_type[16] = "";
int test_result[kResultSlots] = {};
int mode = 0;
int id = 0;

namespace {

struct ModelName {
    int code;
    const char *name;
};

// Board 28 is a valid identity for board support but no model of this
// console, so it falls through to "UNKNOWN" with every other code.
constexpr ModelName model_names[] = {
    {KARVO_ID_3350, "KR-3350"},
    {KARVO_ID_3350_4G, "KR-3350-4G"},
    {KARVO_ID_7X60, "KR-7x60"},
    {KARVO_ID_E7X60, "KRE-7x60"},
};

constexpr int not_stored = -1;

// The slots whose test really ran and judged in this run: an initial 0, or the
// 0 of a test that had nothing to test here, is no pass.
bool judged[kResultSlots] = {};
bool tested_nothing = false;

struct SequenceStep {
    int (*test)(int);
    int number; // what the banner shows
    int slot;   // where the result goes, fixed per test whatever the number
};

// The buzzer and LED are judged by the operator's eyes and ears, so the
// list has nothing to show for them.
constexpr SequenceStep common_sequence[] = {
    {karvo_sd_test, 1, 1},
    {karvo_rsw_test, 2, 2},
    {karvo_rtc_test, 3, 3},
    {karvo_tty_test, 4, 4},
    {karvo_battery_test, 5, 5},
    {karvo_buzzer_test, 6, not_stored},
    {karvo_led_test, 7, not_stored},
    {karvo_io_test, 8, 7},
    {karvo_eeprom_test, 9, 8},
    {karvo_sn_test, 10, 9},
};

constexpr SequenceStep kr3350_4g_sequence[] = {
    {qualcomm_gps_test, 11, 11},
    {qualcomm_3g_test, 12, 12},
    {karvo_pcie_test, 13, 13},
    {karvo_audio_test, 14, 14},
    {ethernet_default, 15, 15},
    {ethernet_factory_mac, 16, 16},
};

// No modem on the plain KR-3350: the numbers close up, the slots do not, so
// the result list reads the same on both boards of the family.
constexpr SequenceStep kr3350_sequence[] = {
    {karvo_pcie_test, 11, 13},
    {karvo_audio_test, 12, 14},
    {ethernet_default, 13, 15},
    {ethernet_factory_mac, 14, 16},
};

template <std::size_t N>
void run_sequence(const SequenceStep (&steps)[N])
{
    for (const SequenceStep &step : steps) {
        tested_nothing = false;
        int result = step.test(step.number);
        if (step.slot != not_stored) {
            test_result[step.slot] = result;
            judged[step.slot] = !tested_nothing;
        }
        std::printf("\n");
        // The operator watches the run: what a test printed is on screen
        // before the pause, not after it.
        std::fflush(stdout);
        sleep(1);
    }
}

int show_device_information(int)
{
    return show_soft_version();
}

// Indexed by single-test number; entry 0 is no test.
constexpr int (*single_tests[])(int) = {
    nullptr,
    karvo_sd_test,
    karvo_rsw_test,
    karvo_rtc_test,
    karvo_tty_test,
    karvo_battery_test,
    karvo_buzzer_test,
    karvo_led_test,
    karvo_io_test,
    karvo_eeprom_test,
    karvo_sn_test,
    qualcomm_gps_test,
    qualcomm_3g_test,
    karvo_pcie_test,
    karvo_audio_test,
    ethernet_default,
    ethernet_dhcp,
    ethernet_factory_mac,
    karvo_hw_wdt_test,
    show_device_information,
};
constexpr int last_single_test = sizeof single_tests / sizeof single_tests[0] - 1;

constexpr char kNotTestedMark[] = "[ N/A ]\n";

void show_mark(int slot)
{
    if (judged[slot])
        show_test_result(test_result[slot]);
    else
        std::printf("%s", kNotTestedMark);
}

void show_row(const char *label, int slot)
{
    std::printf("%s", label);
    show_mark(slot);
}

void show_model_row(int row, const char *what, int slot)
{
    std::printf("(%d)%s %s ..... ", row, pac_type, what);
    show_mark(slot);
}

} // namespace

int karvo_init()
{
    int r = karvo_read_pacid(&pac_id);
    if (r != 0) {
        std::printf("pacid(%d) : Karvo ID read error\n", r);
        return -1;
    }
    for (const ModelName &model : model_names) {
        if (model.code == pac_id) {
            std::snprintf(pac_type, sizeof pac_type, "%s", model.name);
            return 0;
        }
    }
    std::snprintf(pac_type, sizeof pac_type, "%s", "UNKNOWN");
    return -1;
}

void show_test_option()
{
    std::printf("1 ) %s Product Auto Test\n", pac_type);
    if (pac_id == KARVO_ID_3350_4G) {
        std::printf("    MicroSD Card / Rotary Switch / RTC              / COM Test      / Battery / Buzzer /\n");
        std::printf("    LED Test     / IO Test       / EEPROM           / Serial Number / GPS     / 3G/4G  /\n");
        std::printf("    PCIE         / Audio         / Ethernet Default / Ethernet Factory MAC\n\n");
    } else if (pac_id == KARVO_ID_3350) {
        std::printf("    MicroSD Card     / Rotary Switch / RTC    / COM Test      / Battery / Buzzer /\n");
        std::printf("    LED Test\t     / IO Test       / EEPROM / Serial Number / PCIE    / Audio  /\n");
        std::printf("    Ethernet Default / Ethernet Factory MAC\n\n");
    } else {
        std::printf("    MicroSD Card / Rotary Switch / RTC    / COM Test      / Battery          / Buzzer /\n");
        std::printf("    LED Test     / IO Test       / EEPROM / Serial Number / Ethernet Default / Ethernet Factory MAC\n\n");
    }
    std::printf("2 ) Single Test\n");
    std::printf("    (1)MicroSD Card.\t\t(11)GPS.\n");
    std::printf("    (2)Rotary Switch.\t\t(12)3G/4G.\n");
    std::printf("    (3)RTC.\t\t\t(13)PCIE.\n");
    std::printf("    (4)Serial Port.\t\t(14)Audio.\n");
    std::printf("    (5)Battery.\t\t\t(15)Ethernet Default.\n");
    std::printf("    (6)Buzzer.\t\t\t(16)Ethernet DHCP.\n");
    std::printf("    (7)LED.\t\t\t(17)Ethernet Factory MAC.\n");
    std::printf("    (8)I/O.\t\t\t(18)HW WDT.\n");
    std::printf("    (9)EEPROM.                  (19)Show Device Information.\n");
    std::printf("    (10)Serial Number\n");
}

int show_test_result(int flag)
{
    return std::printf("%s\n", flag != 0 ? "[ Error ]" : "[ OK ]");
}

void show_karvo_test_list()
{
    std::printf("Karvo '%s' Test List \n\n", pac_type);
    show_row("(1)Micro SD ...................... ", 1);
    show_row("(2)Rotary Switch ................. ", 2);
    show_row("(3)RTC ........................... ", 3);
    show_row("(4)Serial Port .... ", 4);
    show_row("(5)Ethernet Default ..... ", 15);
    show_row("(6)IO ..... ", 7);
    show_row("(7)EEPROM ..... ", 8);
    show_row("(8)Serial Number ..... ", 9);
    if (pac_id == KARVO_ID_3350 || pac_id == KARVO_ID_3350_4G) {
        // The plain KR-3350 has no modem, yet its list keeps the GPS and
        // 3G/4G rows, which show that they were not tested.
        show_model_row(9, "GPS", 11);
        show_model_row(10, "3G/4G", 12);
        show_model_row(11, "PCIE", 13);
        show_model_row(12, "Ethernet Factory MAC", 16);
    }
}

void note_not_tested()
{
    tested_nothing = true;
}

int show_not_tested()
{
    note_not_tested();
    std::printf("%s", kNotTestedMark);
    return 0;
}

int show_soft_version()
{
    // cat writes straight to the terminal; what this process still holds in
    // its buffer must come out first.
    std::fflush(stdout);
    // The operator reads the file off the screen; a missing file is already
    // told by cat's own message, so its status says nothing more.
    int status = std::system("cat /etc/version");
    (void)status;
    return 0;
}

int run_product_test()
{
    std::printf("%s Auto Testing ... Start\n", pac_type);
    run_sequence(common_sequence);
    if (pac_id == KARVO_ID_3350_4G)
        run_sequence(kr3350_4g_sequence);
    else if (pac_id == KARVO_ID_3350)
        run_sequence(kr3350_sequence);
    std::printf("%s Auto Testing ... END\n\n\n", pac_type);
    show_karvo_test_list();
    return 0;
}

int run_single_test()
{
    std::printf("\nPlease choose 'Single test' item, then type 'Enter' : ");
    std::fflush(stdout);
    read_answer(stdin, &id);
    // A test runs on whatever board this is: each test knows what to do on
    // boards it has no path for.
    if (id >= 1 && id <= last_single_test)
        single_tests[id](id);
    std::printf("\n");
    return 0;
}

} // namespace krim8qc
