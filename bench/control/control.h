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
//
// The backplane's modules, in the state every program of the run shares
// (what a module's terminals, converter and counters show, not its
// configuration: which module sits where is fixed for the run):
//   backplane LINE         one live setting of the backplane's configuration
//                          (Backplane::is_live_setting): inputs, aim-reading,
//                          aim-busy-reads, encoder, encoder-index; any other
//                          is refused
//   inputs SLOT VALUE      levels at the input terminals of a digital module
//                          or the zb board, bit 0 first
//   encoder SLOT AXIS DELTA  turns axis 1-3 by DELTA counts (signed); reply
//                          "ok count=N", and says when the axis is held cleared
//   encoder-index SLOT BITS  the encoder's index inputs (bit 0 = axis 1)
//   analog SLOT CHANNEL RAW  the raw count (-8192..8191) an analog-input
//                          channel 0-15 converts to
//   aim-busy-reads SLOT N  status reads a conversion takes (-1: never done)
//   module SLOT            reply "ok TYPE id=ID FIELD=VALUE ...": the module's
//                          type (as --slot-module names it) and ID byte, and
//                          the state fields of its kind:
//                            digital  latch=0x.. (outputs; register 0 the low
//                                     byte) inputs=0x.. (inputs), as wide as
//                                     the module's ports
//                            zb       inputs=0x....
//                            aim      control=0x.. select=0x.. busy-reads=N
//                                     left=N result=0x.... readings=R0,...,R15
//                            enc      ctrl=0x..,0x..,0x.. count=N,N,N index=0x.
//                          or "ok none" for an empty slot
// Each of these is refused for a slot whose module has no such part.
#pragma once

#include "devices/bench_state.h"

#include <string>
#include <string_view>
#include <thread>

namespace bench {

class Backplane;

// Runs one command; returns the reply line without its line feed. The
// backplane commands act on backplane, the run's model attached to the
// module state its programs share; without one they are refused.
std::string apply_command(BenchState &state, std::string_view command, Backplane *backplane = nullptr);

// Writes /etc/PAC_NAME and /etc/version of the current model.
void write_model_files(const BoardModel &model);

class ControlServer {
public:
    ControlServer() = default;
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;
    ~ControlServer();

    // Listens at path; returns false with errno set when it cannot.
    // backplane, if given, outlives the server.
    bool start(const std::string &path, BenchState &state, Backplane *backplane = nullptr);
    void stop();

private:
    void serve(BenchState &state, Backplane *backplane);

    std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace bench
