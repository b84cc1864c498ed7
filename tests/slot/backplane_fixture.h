// The in-process backplane a slot test talks to, in a few readable lines:
//   BackplaneTest: a KR-7x60 backplane just switched on, no modules,
//                  slots 0 and 9 open
//   requests()   : what the library sent since the last mark, parsed
//   analog_input(3): an analog-input module with a fresh 93C46 in slot 3
#pragma once

#include "backplane.h"
#include "slot.h"
#include "slot_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// One line of the model's log: "slot3 READ_REG offset=3 -> data=0x40".
struct Request {
    std::string device, command;
    std::map<std::string, uint32_t> in, out;
    bool failed = false;
    std::string line;

    // A word the request carried; words the model leaves out are 0.
    uint32_t operator[](const std::string &word) const
    {
        auto it = in.find(word);
        return it == in.end() ? 0 : it->second;
    }
};

inline Request parse_request(const std::string &line)
{
    Request r;
    r.line = line;
    std::istringstream words(line);
    words >> r.device >> r.command;
    bool answer = false;
    for (std::string w; words >> w;) {
        if (w == "->") {
            answer = true;
            continue;
        }
        if (w == "failed") {
            r.failed = true; // what follows is the error and the driver's reason
            break;
        }
        auto eq = w.find('=');
        if (eq == std::string::npos)
            continue;
        auto value = static_cast<uint32_t>(std::strtoul(w.c_str() + eq + 1, nullptr, 0));
        (answer ? r.out : r.in)[w.substr(0, eq)] = value;
    }
    return r;
}

inline std::ostream &operator<<(std::ostream &os, const Request &r) { return os << r.line; }

class BackplaneTest : public ::testing::Test {
protected:
    bench::Backplane &bp = bench::backplane();

    void SetUp() override
    {
        Close_SlotAll();
        bp.reset();
        for (int slot = 0; slot < 9; ++slot)
            bp.set_module(slot, bench::SlotModule::none);
        for (auto &b : karvo_slot::Data93C46)
            b = 0x12;
        ASSERT_EQ(Open_Slot(0), 0);
        ASSERT_EQ(Open_Slot(9), 0);
        bp.clear_log();
    }

    void TearDown() override { Close_SlotAll(); }

    bench::Eeprom93C46 &analog_input(int slot)
    {
        bp.set_module(slot, bench::SlotModule::analog_input);
        EXPECT_EQ(Open_Slot(slot), 0);
        bp.clear_log();
        return *bp.slots[static_cast<size_t>(slot)].eeprom;
    }

    std::vector<Request> requests() const
    {
        std::vector<Request> all;
        for (const auto &line : bp.log())
            all.push_back(parse_request(line));
        return all;
    }

    // The one request the last call made; fails the test if it made another
    // number of them.
    Request only_request() const
    {
        auto all = requests();
        EXPECT_EQ(all.size(), 1u) << ::testing::PrintToString(bp.log());
        return all.empty() ? Request{} : all.back();
    }
};
