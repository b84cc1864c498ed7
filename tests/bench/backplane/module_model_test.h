// The fixture the model tests of the module kinds share: one module of a
// type in one slot of a model of the test's own, its registers read and
// written request by request as a driver does.
#pragma once

#include "backplane.h"

#include <gtest/gtest.h>

class ModuleModelTest : public ::testing::Test {
protected:
    ModuleModelTest(const char *type, int slot) : type_(type), slot_(slot) {}

    void SetUp() override
    {
        const bench::ModuleType *type = bench::find_module_type(type_);
        ASSERT_NE(type, nullptr) << type_;
        bp.set_module(slot_, *type);
    }

    uint32_t read(int reg)
    {
        bench::SlotRequest r{.offset = static_cast<uint32_t>(reg)};
        EXPECT_EQ(bp.request(slot_, bench::slot_command(kReadRegister), &r), 0) << "read of register " << reg;
        return r.data;
    }

    void write(int reg, uint32_t value)
    {
        bench::SlotRequest r{.data = value, .offset = static_cast<uint32_t>(reg)};
        EXPECT_EQ(bp.request(slot_, bench::slot_command(kWriteRegister), &r), 0) << "write of register " << reg;
    }

    bench::Backplane bp;

private:
    static constexpr unsigned kReadRegister = 0x02, kWriteRegister = 0x03;
    const char *type_;
    int slot_;
};
