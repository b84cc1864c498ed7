// The analog-input module's 93C46 driven pin by pin through its registers,
// one request per pin change, in the sequence the slot library uses: the
// instruction byte and data words go out least significant bit first, so
// the chip sees them bit-reversed.
#include "backplane_test.h"

#include <algorithm>

namespace {

constexpr uint8_t CS = 0x02, SK = 0x04, DI = 0x08;

// The library's side of the wire, written again here for the test.
class Microwire {
public:
    explicit Microwire(int fd) : fd_(fd) {}

    uint16_t read(int address)
    {
        instruction(static_cast<uint8_t>((address & 63) * 4 + 1));
        if (data_out()) { // the chip's dummy zero is missing
            pin(CS, false);
            return 0;
        }
        uint16_t word = 0;
        for (int i = 0; i < 16; ++i) {
            clock();
            if (data_out())
                word |= static_cast<uint16_t>(1u << i);
        }
        pin(CS, false);
        return word;
    }
    bool write(int address, uint16_t data)
    {
        instruction(static_cast<uint8_t>((address & 63) * 4 + 2));
        shift_out(data, 16);
        bool ok = ready();
        pin(CS, false);
        return ok;
    }
    bool erase(int address)
    {
        instruction(static_cast<uint8_t>((address & 63) * 4 + 3));
        bool ok = ready();
        pin(CS, false);
        return ok;
    }
    void enable() { instruction(0x0c), pin(CS, false); }
    void disable() { instruction(0x00), pin(CS, false); }

    // CS high, a leading zero, the start bit, then the instruction byte.
    void instruction(uint8_t op)
    {
        pin(CS, true);
        pin(DI, false);
        clock();
        pin(DI, true);
        clock();
        shift_out(op, 8);
    }
    void pin(uint8_t mask, bool on)
    {
        shadow_ = static_cast<uint8_t>(on ? shadow_ | mask : shadow_ & ~mask);
        bench::SlotRequest r{.data = shadow_, .offset = 0};
        ASSERT_EQ(::ioctl(fd_, bench::slot_command(cmd::WRITE_REG), &r), 0);
    }
    void clock() { pin(SK, true), pin(SK, false); }
    void shift_out(unsigned value, int bits)
    {
        for (int i = 0; i < bits; ++i) {
            pin(DI, (value >> i) & 1);
            clock();
        }
    }
    bool data_out()
    {
        bench::SlotRequest r{.offset = 3};
        EXPECT_EQ(::ioctl(fd_, bench::slot_command(cmd::READ_REG), &r), 0);
        ++status_reads;
        return r.data & 0x40;
    }
    // The end of a programming cycle: deselect, clock, select, then wait
    // at most 2550 status reads for DO to go high.
    bool ready()
    {
        pin(CS, false);
        clock();
        pin(CS, true);
        status_reads = 0;
        for (int i = 0; i < 2550; ++i)
            if (data_out())
                return true;
        return false;
    }

    int status_reads = 0;

private:
    int fd_;
    uint8_t shadow_ = 0x12;
};

class Eeprom : public BackplaneTest {
protected:
    void SetUp() override
    {
        BackplaneTest::SetUp();
        fd_ = open_slot(3);
    }
    bench::Eeprom93C46 &chip() { return *model().slots[3].eeprom; }
    Microwire wire() { return Microwire(fd_); }

private:
    int fd_ = -1;
};

TEST_F(Eeprom, ReadOfAddress5ArrivesAsAddress40)
{
    chip().set_word(40, 0xA001);
    auto w = wire();
    // 0xA001 as the chip shifts it out, gathered least significant first.
    EXPECT_EQ(w.read(5), 0x8005);
    EXPECT_EQ(chip().bits(), (std::vector<int>{1, 0, 1, 0, 1, 0, 0, 0}));
    EXPECT_EQ(chip().instructions(), std::vector<std::string>{"READ 40"});
    // The request the pins went out on, as logged: CS with the library's bit 4.
    EXPECT_EQ(model().log().front(), "slot3 WRITE_REG offset=0 data=0x12");
}

TEST_F(Eeprom, WriteThenReadBack)
{
    auto w = wire();
    w.enable();
    ASSERT_TRUE(w.write(5, 0x0001));
    std::vector<int> expected{0, 1, 1, 0, 1, 0, 0, 0, 1};
    expected.resize(8 + 16, 0);
    EXPECT_EQ(chip().bits(), expected) << "opcode 01, address 40, then a one and fifteen zeros";
    EXPECT_EQ(chip().word(40), 0x8000);
    EXPECT_EQ(w.read(5), 0x0001);
    // Address 64 is address 0, for writing and reading alike.
    ASSERT_TRUE(w.write(64, 0x1234));
    EXPECT_EQ(w.read(0), 0x1234);
    EXPECT_EQ(chip().instructions(), (std::vector<std::string>{"EWEN", "WRITE 40 0x8000", "READ 40", "WRITE 0 0x2c48", "READ 0"}));
}

TEST_F(Eeprom, WritesAndErasesNeedWriteEnable)
{
    chip().set_word(40, 0x5555);
    auto w = wire();
    // Without EWEN the chip starts no cycle; DO stays undriven and reads
    // high, so the library's wait ends at once and cannot tell.
    w.write(5, 0x0001);
    w.erase(5);
    w.enable();
    w.disable();
    w.write(5, 0x0001);
    EXPECT_EQ(chip().word(40), 0x5555);
    EXPECT_FALSE(chip().write_enabled());
    EXPECT_EQ(chip().instructions(),
              (std::vector<std::string>{"WRITE 40 refused", "ERASE 40 refused", "EWEN", "EWDS", "WRITE 40 refused"}));
    w.enable();
    EXPECT_TRUE(w.erase(5));
    EXPECT_EQ(chip().word(40), 0xFFFF);
    EXPECT_EQ(w.read(5), 0xFFFF);
    EXPECT_EQ(chip().instructions().back(), "READ 40");
}

TEST_F(Eeprom, BusyThenReadyAndNeverReady)
{
    const std::pair<int, int> cases[] = {{0, 1}, {3, 4}, {-1, 2550}}; // busy reads -> status reads the wait takes
    for (const auto &[busy, reads] : cases) {
        chip().set_word(40, 0x0000);
        chip().set_busy_reads(busy);
        auto w = wire();
        w.enable();
        EXPECT_EQ(w.write(5, 0x0001), busy >= 0) << "busy " << busy;
        EXPECT_EQ(w.status_reads, reads) << "busy " << busy;
        // The word lands when the cycle ends, not before.
        EXPECT_EQ(chip().word(40), busy >= 0 ? 0x8000 : 0x0000) << "busy " << busy;
    }
    // A chip still programming ignores the next instruction: no dummy zero.
    EXPECT_EQ(wire().read(5), 0);
    EXPECT_EQ(chip().instructions().back(), "WRITE 40 0x8000");
}

TEST_F(Eeprom, DeselectCutsAnInstructionShort)
{
    auto w = wire();
    w.enable();
    w.instruction(5 * 4 + 2);
    w.shift_out(0x00ff, 10); // ten of sixteen data bits
    w.pin(CS, false);
    EXPECT_EQ(chip().word(40), 0xFFFF);
    // Leading zeros before the next start bit mean nothing either.
    w.pin(CS, true);
    w.pin(DI, false);
    for (int i = 0; i < 5; ++i)
        w.clock();
    w.pin(CS, false);
    EXPECT_EQ(w.read(5), 0xFFFF);
    EXPECT_EQ(chip().instructions(), (std::vector<std::string>{"EWEN", "READ 40"}));
}

// The pins share register 0 with the module ID: writes drive the chip,
// reads still give the ID, and the output latch keeps what was written.
TEST_F(Eeprom, RegisterZeroStillReadsTheModuleId)
{
    model().slots[3].registers[0] = 0x21;
    auto w = wire();
    w.enable();
    bench::SlotRequest r{.offset = 0};
    ASSERT_EQ(call(open_slot(3), cmd::READ_REG, r), 0);
    EXPECT_EQ(r.data, 0x21u);
    r = {.offset = 0};
    ASSERT_EQ(call(open_slot(3), cmd::READ_DO, r), 0);
    EXPECT_EQ(r.data, 0x10u) << "the control register's latch: CS dropped, bit 4 kept";
}

} // namespace
