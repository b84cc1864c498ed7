// The clock of the expander's watchdog: a count that runs out is recorded
// when it does, whether or not the program touches a GPIO file again.
#pragma once

#include "board_model.h"

#include <string>
#include <thread>

namespace bench {

struct BenchState;

// The line of trace/watchdog.log for one change of the watchdog's state:
// "3.120000 running code 2 time-out 8s", "11.120000 stopped",
// "11.120000 expired code 2 after 8s".
std::string watchdog_record(const WatchdogEvent &e);

// Sleeps until the running count's deadline (or a change of it) and lets the
// board expire it then.
class WatchdogTimer {
public:
    WatchdogTimer() = default;
    WatchdogTimer(const WatchdogTimer &) = delete;
    WatchdogTimer &operator=(const WatchdogTimer &) = delete;
    ~WatchdogTimer();

    void start(BenchState &state);
    void stop();

private:
    BenchState *state_ = nullptr;
    std::thread thread_;
};

} // namespace bench
