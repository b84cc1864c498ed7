// The I/O expander's watchdog as time runs: it expires on its own clock,
// whether or not a program touches a GPIO file again. Relies on the devices'
// shared state (bench_state.h).
#include "watchdog_timer.h"

#include "bench_state.h"

#include <chrono>

namespace bench {

std::string watchdog_record(const WatchdogEvent &e)
{
    std::string line = since_start(e.when);
    std::string code = std::to_string(e.code);
    std::string timeout = std::to_string(e.code * 4) + "s";
    switch (e.state) {
    case ExpanderWatchdog::State::running: return line + " running code " + code + " time-out " + timeout;
    case ExpanderWatchdog::State::expired: return line + " expired code " + code + " after " + timeout;
    case ExpanderWatchdog::State::stopped: break;
    }
    return line + " stopped";
}

WatchdogTimer::~WatchdogTimer() { stop(); }

void WatchdogTimer::start(BenchState &state)
{
    state_ = &state;
    thread_ = std::thread([&state] {
        std::unique_lock guard(state.lock);
        while (!state.stopping) {
            const ExpanderWatchdog &w = state.board.watchdog();
            if (w.state == ExpanderWatchdog::State::running) {
                // A copy: the board may set a new deadline while we wait.
                auto deadline = w.deadline;
                state.watchdog_wake.wait_until(guard, deadline);
            } else {
                state.watchdog_wake.wait(guard);
            }
            state.board.check_watchdog(std::chrono::steady_clock::now());
        }
    });
}

void WatchdogTimer::stop()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
    }
    state_->watchdog_wake.notify_all();
    thread_.join();
}

} // namespace bench
