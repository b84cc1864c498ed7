// The analog-input module's converter as the model answers it, request by
// request: the select byte, the trigger edge, the status reads a conversion
// takes, the converter word, and the 93C46 that shares registers 0 and 3.
#include "backplane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using bench::SlotRequest;

namespace {

constexpr unsigned kReadReg = 0x02, kWriteReg = 0x03;
constexpr int kSlot = 4;

class AimModel : public ::testing::Test {
protected:
    bench::Backplane bp;

    void SetUp() override
    {
        bp.set_module(kSlot, *bench::find_module_type("aim"));
        bp.clear_log();
    }
    bench::ModuleState &state() { return bp.state(kSlot); }

    void write(int reg, uint32_t value)
    {
        SlotRequest r{.data = value, .offset = static_cast<uint32_t>(reg)};
        ASSERT_EQ(bp.request(kSlot, bench::slot_command(kWriteReg), &r), 0) << bp.log().back();
    }
    uint32_t read(int reg)
    {
        SlotRequest r{.offset = static_cast<uint32_t>(reg)};
        EXPECT_EQ(bp.request(kSlot, bench::slot_command(kReadReg), &r), 0) << bp.log().back();
        return r.data;
    }
    void trigger()
    {
        write(0, 0x80);
        write(0, 0x00);
    }
    // Status reads until bit 7 shows, at most limit; how many showed busy.
    int busy_reads(int limit)
    {
        for (int i = 0; i < limit; ++i)
            if (read(3) & 0x80)
                return i;
        return limit;
    }
    // One word from the 93C46 through the pins, as the library clocks it:
    // instruction and data least significant bit first.
    uint16_t eeprom_read(int address)
    {
        uint32_t shadow = 0x12;
        auto pin = [&](uint32_t mask, bool on) { write(0, shadow = on ? shadow | mask : shadow & ~mask); };
        auto clock = [&] { pin(0x04, true), pin(0x04, false); };
        pin(0x02, true);
        pin(0x08, false), clock();
        pin(0x08, true), clock();
        const unsigned op = static_cast<unsigned>(address) * 4 + 1;
        for (int i = 0; i < 8; ++i)
            pin(0x08, (op >> i) & 1), clock();
        EXPECT_EQ(read(3) & 0x40, 0u) << "the chip's dummy zero";
        uint16_t word = 0;
        for (int i = 0; i < 16; ++i) {
            clock();
            const uint32_t status = read(3);
            EXPECT_EQ(status & 0x80, 0x80u) << "the finished conversion stays visible";
            if (status & 0x40)
                word = static_cast<uint16_t>(word | 1u << i);
        }
        pin(0x02, false);
        return word;
    }
};

TEST_F(AimModel, ConversionFinishesAfterItsStatusReads)
{
    for (int n : {0, 1, 3, 19, 20}) {
        SCOPED_TRACE(n);
        state().aim_busy_reads = n;
        trigger();
        EXPECT_EQ(busy_reads(100), n);
        // Done stays done, and only a new trigger starts another conversion.
        EXPECT_EQ(read(3) & 0x80, 0x80u);
    }
    // One log line per request, the finished status read among them.
    bp.clear_log();
    state().aim_busy_reads = 1;
    trigger();
    read(3), read(3);
    EXPECT_EQ(bp.log(), (std::vector<std::string>{"slot4 WRITE_REG offset=0 data=0x80", "slot4 WRITE_REG offset=0 data=0",
                                                  "slot4 READ_REG offset=3 -> data=0x40", "slot4 READ_REG offset=3 -> data=0xc0"}));
}

TEST_F(AimModel, NeverFinishesWithMinusOne)
{
    state().aim_busy_reads = -1;
    trigger();
    EXPECT_EQ(busy_reads(1000), 1000);
    // The next trigger with a finite time finishes again.
    state().aim_busy_reads = 2;
    trigger();
    EXPECT_EQ(busy_reads(100), 2);
}

TEST_F(AimModel, OnlyTheRisingEdgeOfBit7Starts)
{
    state().aim_busy_reads = 2;
    trigger();
    ASSERT_EQ(busy_reads(10), 2);
    write(0, 0x00);
    write(0, 0x40); // the mode flag alone
    EXPECT_EQ(read(3) & 0x80, 0x80u);
    write(0, 0xc0); // rising: starts
    EXPECT_EQ(read(3) & 0x80, 0u);
    write(0, 0x80); // held high: the running conversion goes on
    EXPECT_EQ(busy_reads(10), 1);
    EXPECT_EQ(state().aim_control, 0x80u);
}

TEST_F(AimModel, ConverterWordBytes)
{
    struct Case {
        int raw;
        uint32_t low, high;
    };
    const Case cases[] = {{-1, 0xfc, 0xff}, {-8192, 0x00, 0x80}, {8191, 0xfc, 0x7f}, {1, 0x04, 0x00}, {0, 0x00, 0x00}};
    state().aim_busy_reads = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        state().aim_reading[0] = c.raw;
        write(1, 0x00);
        trigger();
        EXPECT_EQ(read(1), c.low);
        EXPECT_EQ(read(2), c.high);
    }
    // Register 0 still names the module after all those control writes.
    EXPECT_EQ(read(0), 3u);
}

TEST_F(AimModel, SelectByteChoosesTheChannel)
{
    std::string error;
    for (int ch = 0; ch < 16; ++ch)
        ASSERT_TRUE(bp.configure("aim-reading 4 " + std::to_string(ch) + " " + std::to_string(100 + ch), error)) << error;
    state().aim_busy_reads = 1;
    struct Case {
        uint32_t select;
        int channel;
    };
    // Bits 3-4 (range) do not choose; bit 7 is channel bit 3.
    const Case cases[] = {{0x89, 9}, {0x13, 3}, {0x07, 7}, {0x18, 0}, {0x80, 8}, {0x9f, 15}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.select);
        write(1, c.select);
        EXPECT_EQ(state().aim_select, c.select);
        trigger();
        ASSERT_EQ(busy_reads(10), 1);
        const uint32_t word = read(1) | read(2) << 8;
        EXPECT_EQ(word, static_cast<uint32_t>(100 + c.channel) << 2);
    }
}

TEST_F(AimModel, EepromWorksBesideTheConverter)
{
    auto &chip = *bp.slots[kSlot].eeprom;
    chip.set_word(0x15, 0xa55a);
    chip.set_word(0x2a, 0x0001);
    state().aim_reading[5] = -3;
    write(1, 0x05);
    state().aim_busy_reads = 0;
    trigger();
    // Address and data arrive least significant bit first: the chip's word
    // 0x2a is the library's 0x15, and its bits come back reversed.
    EXPECT_EQ(eeprom_read(0x15), 0x8000);
    EXPECT_EQ(eeprom_read(0x2a), 0x5aa5);
    EXPECT_EQ(chip.instructions(), (std::vector<std::string>{"READ 42", "READ 21"}));
    // The pin writes left the conversion's result alone.
    EXPECT_EQ(read(1) | read(2) << 8, 0xfff4u);
}

} // namespace
