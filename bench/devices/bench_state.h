// What the runner's threads share: the board and the traces. The FUSE
// threads, the control thread and the watchdog timer take the lock for
// every access.
#pragma once

#include "board_model.h"
#include "serial_fixture.h"
#include "trace.h"
#include "watchdog_timer.h"

#include <condition_variable>
#include <cstddef>
#include <linux/input.h>
#include <mutex>
#include <optional>
#include <string>

namespace bench {

struct BenchState {
    std::mutex lock;
    GpioBoard board;
    Trace gpio_trace;
    SerialFixture serial;
    Trace input_trace;
    Trace watchdog_trace;
    // Record size of the event devices: the struct input_event of the
    // programs that write them (16 bytes for a 32-bit ARM program).
    std::size_t input_event_size = sizeof(struct input_event);
    // Wakes the watchdog timer for a new deadline, or for the runner's end.
    std::condition_variable watchdog_wake;
    bool stopping = false;
    // The cellular modem: as the model has it, or as --modem says; and how
    // long its dialer takes to bring ppp0 up ("never": it never connects).
    std::optional<bool> modem_option;
    std::string dial_delay = "5";
    bool modem_present() { return modem_option.value_or(board.model().modem); }

    explicit BenchState(BoardModel model) : board(std::move(model))
    {
        board.on_watchdog([this](const WatchdogEvent &e) {
            watchdog_trace.line(watchdog_record(e));
            watchdog_wake.notify_all();
        });
    }
};

} // namespace bench
