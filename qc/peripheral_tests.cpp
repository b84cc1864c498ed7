#include "krim8qc.h"
#include "shell_run.h"

#include "armplat.h"
#include "slot.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Tests of the controller's small on-board peripherals. Battery and Serial
// Number judge what they read; Buzzer and LED only drive the hardware
// through the board's tools while the operator watches and listens.

namespace krim8qc {
namespace {

constexpr char kRotaryTool[] = "/usr/sbin/Qbench/rsw";
constexpr useconds_t kRotaryPollUs = 20000;

// The leading decimal number of the tool's text, 0 when it has none.
int leading_number(const char *text)
{
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

void lights(const char *const *commands, int count)
{
    for (int i = 0; i < count; ++i)
        run_tool(commands[i]);
}

} // namespace

int karvo_battery_test(int n)
{
    std::printf("\n################  (%d)Battery  ################\n", n);
    std::printf("\nBattery test  ... ");
    std::fflush(stdout);
    int status = 0;
    // The battery signal is on the same line on every board.
    if (read_battery(KARVO_TYPE_3350, &status) != 0 || status == 1) {
        show_test_result(1);
        return -1;
    }
    show_test_result(0);
    return 0;
}

int karvo_buzzer_test(int n)
{
    std::printf("\n################  (%d)Buzzer  ################\n", n);
    std::printf("\nBuzzer test ... \n");
    run_tool("beep");
    sleep(1);
    run_tool("beep");
    show_test_result(0);
    return 0;
}

int karvo_led_test(int n)
{
    std::printf("\n################  (%d)LED  ################\n", n);
    static const char *const off[] = {"led -l0 -o0", "led -l1 -o0", "led -l2 -o0", "led -l3 -o0"};
    static const char *const on[] = {"led -l0 -o1", "led -l1 -o1", "led -l2 -o1", "led -l3 -o1"};
    bool four = pac_id == KARVO_ID_3350 || pac_id == KARVO_ID_3350_4G;
    int count = four ? 4 : 3;
    const char *names = four ? "RUN, L1, L2 and L3" : "RUN, L1, L2";
    lights(off, count);
    sleep(2);
    std::printf("Turn on %s\n", names);
    lights(on, count);
    sleep(3);
    lights(off, count);
    std::printf("Turn off %s\n", names);
    return 0;
}

int karvo_rsw_test(int n)
{
    std::printf("\n################  (%d)Rotary Switch  ################\n", n);
    std::printf("\nPlease change the Rotary ID( 0,1,2,3,4,5,6,7,8,9,0 )\n\r");
    std::fflush(stdout);

    // 10 is no position of the test's, so the first reading is never taken
    // for the one before it.
    int last = 10;
    int expected = 0;
    bool wrapped = false;
    int misses = 0;
    // A tool that prints nothing leaves the text of the reading before.
    char text[7] = "";
    for (;;) {
        std::FILE *tool = popen(kRotaryTool, "r");
        if (!tool)
            return -1;
        char line[sizeof text];
        if (std::fgets(line, sizeof line, tool))
            std::snprintf(text, sizeof text, "%s", line);
        pclose(tool);
        int reading = leading_number(text);

        if (reading == last) {
            // The operator has not turned yet; wait as long as it takes.
            usleep(kRotaryPollUs);
            continue;
        }
        if (reading == expected) {
            std::printf("Rotary Switch = %d\n\r", reading);
            last = reading;
            misses = 0;
            if (wrapped) {
                std::printf("Rotary Switch Test ... ");
                show_test_result(0);
                return 0;
            }
            if (expected == 9) {
                expected = 0;
                wrapped = true;
            } else {
                ++expected;
            }
            std::fflush(stdout);
            usleep(kRotaryPollUs);
            continue;
        }
        // A position out of turn: a switch that skips or bounces. Eleven in
        // a row and the switch is taken as broken.
        if (misses == 10) {
            std::printf("Rotary Switch Test ... ");
            show_test_result(1);
            return -1;
        }
        ++misses;
    }
}

int karvo_sn_test(int n)
{
    std::printf("\n################  (%d)Serial Number  ################\n", n);
    std::printf("\nSerial Number test ... ");
    std::fflush(stdout);
    unsigned char sn[8] = {};
    if (pac_id == KARVO_ID_3350 || pac_id == KARVO_ID_3350_4G) {
        int rc = read_sn(KARVO_TYPE_3350, sn);
        show_test_result(rc != 0);
        return rc == 0 ? 0 : -1;
    }
    if (pac_id == KARVO_ID_7X60) {
        if (Open_Slot(0) > 0) {
            show_test_result(1);
            return -1;
        }
        Read_SN(sn);
        // All 0xAA is the controller's mark of no number; all 0x00 is what a
        // request that failed leaves, and no controller is numbered so either.
        bool marks = true, zeros = true;
        for (unsigned char b : sn) {
            marks = marks && b == 0xAA;
            zeros = zeros && b == 0x00;
        }
        bool none = marks || zeros;
        show_test_result(none);
        Close_Slot(0);
        return none ? -1 : 0;
    }
    // The KRE-7x60 has no serial number of its own to read.
    return show_not_tested();
}

} // namespace krim8qc
