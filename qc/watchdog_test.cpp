#include "krim8qc.h"

#include "armplat.h"
#include "slot.h"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

// The hardware watchdog test, which the operator paces from the keyboard:
// Enter keeps the watchdog alive, anything else switches it off. Nothing is
// judged here; whether the board resets is for the operator to see.

namespace krim8qc {
namespace {

constexpr int kExpanderCode = 2;          // 8 seconds on the expander's circuit
constexpr uint32_t kSlotTimeoutMs = 8000;

int next_key()
{
    std::fflush(stdout);
    return std::getchar();
}

} // namespace

int karvo_hw_wdt_test(int n)
{
    std::printf("\n################  (%d)Watchdog  ################\n", n);
    if (pac_id == KARVO_ID_3350 || pac_id == KARVO_ID_3350_4G) {
        std::printf("To enable KR-3350's HW WDT and time out is 8 secs.\n");
        // A dialogue with nothing running behind it would let the operator
        // refresh a watchdog that is not there and see no reset.
        if (int rc = enable_wdt(KARVO_TYPE_3350, kExpanderCode)) {
            std::printf("enable_wdt(%d) : HW WDT enable error\n", rc);
            // Leave no line half set if the chip failed after its check.
            (void)disable_wdt(KARVO_TYPE_3350);
            return -1;
        }
        std::printf("Press Enter to refresh hardware watch dog (ESC to Disable)\n");
        for (int c = next_key(); c == '\n'; c = next_key()) {
            std::printf("Refresh watchdog timer\n");
            (void)refresh_wdt(KARVO_TYPE_3350);
            // A reset is what this test provokes; what was written before
            // must survive it.
            sync();
        }
        (void)disable_wdt(KARVO_TYPE_3350);
        return 0;
    }
    if (pac_id == KARVO_ID_7X60 || pac_id == KARVO_ID_E7X60) {
        if (Open_Slot(0) != 0) {
            std::printf("open Slot %d failed!\n", 0);
            return -1;
        }
        std::printf("WDT Time out set 8 secs.\n");
        std::printf("Press Enter to start hardware watch dog (ESC to Disable)\n");
        for (int c = next_key(); c == '\n'; c = next_key()) {
            std::printf("Start watchdog timer\n");
            EnableWDT(kSlotTimeoutMs);
            sync();
        }
        std::printf("Disable watchdog timer\n");
        DisableWDT();
        Close_Slot(0);
        return 0;
    }
    return -1;
}

} // namespace krim8qc
