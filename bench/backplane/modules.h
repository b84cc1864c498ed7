// Inside the backplane model: the driver's command numbers and the request
// handlers of the plug-in module kinds, one source file per kind.
#pragma once

#include "backplane.h"

#include <string>
#include <vector>

namespace bench {

enum Command : unsigned {
    SYS_STATUS = 0x00,
    SET_SIGNAL = 0x01,
    READ_REG = 0x02,
    WRITE_REG = 0x03,
    SELECT = 0x04,
    EEP_READ = 0x05,
    EEP_WRITE = 0x06,
    EEP_ENABLE = 0x07,
    EEP_DISABLE = 0x08,
    READ_SN = 0x09,
    SRAM_READ = 0x1a,
    SRAM_WRITE = 0x1b,
    WDT_ENABLE = 0x1c,
    WDT_DISABLE = 0x1d,
    WDT_SW_EVENT = 0x1e,
    WDT_CLEAR_EVENT = 0x1f,
    TIMER_ENABLE = 0x20,
    TIMER_DISABLE = 0x21,
    READ_DO = 0x22,
    SET_LED = 0x24,
    WDT_REFRESH = 0x28,
};

// A module's answer to READ_REG, WRITE_REG or READ_DO (n) on its slot. The
// handler fills r.data for reads and sets out to what the log shows after
// the request ("-> data=0x40" for a read, empty for a write); it returns 0,
// or a negative errno with out saying why. Every request is still exactly
// one log line: the handlers never record.
int digital_request(SlotModule &m, ModuleState &s, unsigned n, SlotRequest &r, std::string &out);
int zb_request(SlotModule &m, ModuleState &s, unsigned n, SlotRequest &r, std::string &out);
int analog_request(SlotModule &m, ModuleState &s, unsigned n, SlotRequest &r, std::string &out);
int encoder_request(SlotModule &m, ModuleState &s, unsigned n, SlotRequest &r, std::string &out);
// The motion card keeps its state in m.card; `lines` gets what the card
// decoded during the request, for the motion log (without the slot).
int motion_request(SlotModule &m, unsigned n, SlotRequest &r, std::string &out, std::vector<std::string> &lines);

// "-> data=V" as the log writes a read's answer.
std::string data_answer(uint32_t data);

// The plain behaviour of a register nobody models: READ_REG gives what was
// last written there (or set by a "register" line), WRITE_REG stores the
// byte, READ_DO gives the last value written.
int plain_register_request(SlotModule &m, unsigned n, SlotRequest &r, std::string &out);

} // namespace bench
