// Commands that change the virtual controller while a program runs. The
// same commands set a run up from the runner's options, so a scenario reads
// the same whether a test gives it at start or on the way.
//
//   level LINE 0|1         level the outside world puts on an input line
//   identity CODE          identity lines set to give CODE (0-31)
//   value-missing LINE 0|1 an exported line whose value file is (not) there
//   pac-name TEXT          /etc/PAC_NAME holds exactly TEXT
//   no-pac-name            /etc/PAC_NAME removed
//   model NAME             another board, just powered up
//   model                  reply "ok NAME": the board it is now
//   ds2401 HEX16|absent    the serial-number chip's ROM (16 hex digits, the
//                          order the chip sends it), or no chip answering
//   ds2401                 reply "ok HEX16" (upper case) or "ok absent"
//   boot                   power cycle: nothing exported, every line input
//   serial DEVICE FAULT    what DEVICE sends: ok, dead, extra, garble, slow:MS
//   line LINE              reply "ok exported|unexported in|out LEVEL"
//   input N NAME|none      input device N (1-5) named NAME, or absent: its
//                          /sys/class/input/inputN/name and /dev/input/eventN
//   rsw N                  rotary switch at position N (0-15), all four lines at once
//   rsw                    reply "ok N": the switch's position
//   chip-name BASE NAME|none  the gpiochip at BASE has device/name NAME, or none
//   wdt                    reply "ok none" (no expander watchdog), "ok stopped",
//                          "ok running code C time-out Ss left X.Xs", "ok expired code C"
//   leds                   reply "ok LINE=on|off ...": each LED line, lit when
//                          exported as an output at 0
#pragma once

#include "bench_state.h"

#include <string>
#include <string_view>
#include <thread>

namespace bench {

// Runs one command; returns the reply line without its line feed.
std::string apply_command(BenchState &state, std::string_view command);

// Writes /etc/PAC_NAME and /etc/version of the current model.
void write_model_files(const BoardModel &model);

class ControlServer {
public:
    ControlServer() = default;
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;
    ~ControlServer();

    // Listens at path; returns false with errno set when it cannot.
    bool start(const std::string &path, BenchState &state);
    void stop();

private:
    void serve(BenchState &state);

    std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace bench
