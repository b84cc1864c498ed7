// What the runner's threads share: the board and the traces. The FUSE
// thread and the control thread both take the lock for every access.
#pragma once

#include "board_model.h"
#include "serial_fixture.h"
#include "trace.h"

#include <mutex>
#include <string>

namespace bench {

struct BenchState {
    std::mutex lock;
    GpioBoard board;
    Trace gpio_trace;
    SerialFixture serial;

    explicit BenchState(BoardModel model) : board(std::move(model)) {}
};

} // namespace bench
