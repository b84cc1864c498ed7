// The digital modules and the zb board as the driver shows them: the output
// latch, the input terminals (through an inverting stage or not), the
// register overlap of combined modules, the zb board's port and ID.
#include "backplane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum : unsigned { READ_REG = 0x02, WRITE_REG = 0x03, READ_DO = 0x22 };

class DigitalModel : public ::testing::Test {
  protected:
    bench::Backplane bp;

    void plug(int slot, const char *type)
    {
        const bench::ModuleType *t = bench::find_module_type(type);
        ASSERT_NE(t, nullptr) << type;
        bp.set_module(slot, *t);
    }

    uint32_t read(int slot, unsigned n, uint32_t reg)
    {
        bench::SlotRequest r{.offset = reg};
        EXPECT_EQ(bp.request(slot, bench::slot_command(n), &r), 0) << bp.log().back();
        return r.data;
    }

    void write(int slot, uint32_t reg, uint32_t data)
    {
        bench::SlotRequest r{.data = data, .offset = reg};
        EXPECT_EQ(bp.request(slot, bench::slot_command(WRITE_REG), &r), 0) << bp.log().back();
    }

    void configure(const std::string &text)
    {
        std::string error;
        ASSERT_TRUE(bp.configure(text, error)) << error;
    }
};

// Each output module's latch keeps what was written to its port's registers
// and nothing else: a write past the port, the input levels and reads of
// every kind leave it as it was.
TEST_F(DigitalModel, LatchReadsBackWhatWasWritten)
{
    struct Case {
        const char *type;
        uint32_t port_bytes;
    };
    for (const Case c : {Case{"do8", 1}, Case{"do16", 2}, Case{"do32", 4}, Case{"dio8", 1}, Case{"dio16", 2}}) {
        SCOPED_TRACE(c.type);
        plug(2, c.type);
        for (uint32_t reg = 0; reg <= 5; ++reg)
            write(2, reg, 0x1A0 + reg); // only the low byte reaches the latch
        configure("inputs 2 0xFFFFFFFF");
        for (uint32_t reg = 0; reg <= 5; ++reg)
            (void)read(2, READ_REG, reg);
        for (uint32_t byte = 0; byte < 4; ++byte) {
            const uint32_t expected = byte < c.port_bytes ? 0xA0 + byte : 0;
            EXPECT_EQ(read(2, READ_DO, byte), expected) << "latch byte " << byte;
            EXPECT_EQ(bp.state(2).latch[byte].load(), expected) << "shared latch byte " << byte;
        }
        EXPECT_EQ(read(2, READ_DO, 4), 0u);
    }
}

TEST_F(DigitalModel, RequestsAreLoggedOneLineEach)
{
    plug(2, "do8");
    bp.clear_log();
    write(2, 0, 0xA5);
    write(2, 1, 0x01);
    (void)read(2, READ_DO, 0);
    (void)read(2, READ_REG, 0);
    EXPECT_EQ(bp.log(), (std::vector<std::string>{
                            "slot2 WRITE_REG offset=0 data=0xa5",
                            "slot2 WRITE_REG offset=1 data=1 ignored (no output register 1)",
                            "slot2 READ_DO offset=0 -> data=0xa5",
                            "slot2 READ_REG offset=0 -> data=0x2a",
                        }));
}

// Register 0 gives the ID byte, registers 1..width the input levels of an
// "inputs" line, least significant byte first, complemented by an inverting
// stage; registers past the port read 0.
TEST_F(DigitalModel, InputRegistersShowTheTerminals)
{
    struct Case {
        const char *type;
        uint32_t inputs;
        std::vector<uint32_t> registers; // 0 to 5
    };
    const Case cases[] = {
        {"di8", 0x12345678, {32, 0x78, 0, 0, 0, 0}},
        {"di8-inv", 0x000000F0, {33, 0x0F, 0, 0, 0, 0}},
        {"di16", 0x12345678, {34, 0x78, 0x56, 0, 0, 0}},
        {"di16-inv", 0x000080F0, {35, 0x0F, 0x7F, 0, 0, 0}},
        {"di32", 0x12345678, {36, 0x78, 0x56, 0x34, 0x12, 0}},
        {"di32-inv", 0x12345678, {37, 0x87, 0xA9, 0xCB, 0xED, 0}},
        {"dio8-inv", 0x0000FF01, {52, 0xFE, 0, 0, 0, 0}},
        {"do16", 0xFFFFFFFF, {44, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        plug(4, c.type);
        configure("inputs 4 " + std::to_string(c.inputs));
        for (uint32_t reg = 0; reg < c.registers.size(); ++reg)
            EXPECT_EQ(read(4, READ_REG, reg), c.registers[reg]) << "register " << reg;
    }
}

// A combined module's register 1 is output byte 1 when written and input
// byte 0 when read; neither side sees the other.
TEST_F(DigitalModel, CombinedModuleOverlapsRegisterOne)
{
    plug(5, "dio16");
    configure("inputs 5 0x3C81");
    write(5, 0, 0x11);
    write(5, 1, 0x5A);
    write(5, 2, 0x77); // past the 16 outputs

    EXPECT_EQ(read(5, READ_REG, 0), 53u); // the ID, not output byte 0
    EXPECT_EQ(read(5, READ_REG, 1), 0x81u);
    EXPECT_EQ(read(5, READ_REG, 2), 0x3Cu);
    EXPECT_EQ(read(5, READ_DO, 0), 0x11u);
    EXPECT_EQ(read(5, READ_DO, 1), 0x5Au);
    EXPECT_EQ(read(5, READ_DO, 2), 0u);
    EXPECT_EQ(bp.state(5).inputs.load(), 0x3C81u);
}

// The zb board: inputs 0-7 at register 0 (no ID byte there), 8-15 at
// register 1, its board ID at 129; it has no outputs.
TEST_F(DigitalModel, ZbBoardPortAndId)
{
    plug(1, "zb");
    configure("inputs 1 0xBEEF");
    write(1, 0, 0x55);

    EXPECT_EQ(read(1, READ_REG, 0), 0xEFu);
    EXPECT_EQ(read(1, READ_REG, 1), 0xBEu);
    EXPECT_EQ(read(1, READ_REG, 2), 0u);
    EXPECT_EQ(read(1, READ_REG, 129), 1u);
    EXPECT_EQ(read(1, READ_DO, 0), 0u);

    bp.set_module(1, *bench::find_module_type("zb"), 37);
    EXPECT_EQ(read(1, READ_REG, 129), 37u);
    EXPECT_EQ(read(1, READ_REG, 0), 0u) << "a new board's inputs start low";
}

} // namespace
