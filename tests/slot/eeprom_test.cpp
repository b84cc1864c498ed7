#include "backplane_fixture.h"

using karvo_slot::Data93C46;
using Bits = std::vector<int>;
using Instructions = std::vector<std::string>;

namespace {

// The chip keeps a word with the first bit it received as bit 15; the
// library sends bit 0 first.
uint16_t as_chip_stores(uint16_t v)
{
    uint16_t r = 0;
    for (int i = 0; i < 16; ++i)
        if (v & (1U << i))
            r = static_cast<uint16_t>(r | (1U << (15 - i)));
    return r;
}

// The address goes out bit 0 first too, so the chip decodes it reversed.
int chip_address(int address)
{
    int r = 0;
    for (int i = 0; i < 6; ++i)
        if ((static_cast<unsigned>(address) >> i) & 1U)
            r |= 1 << (5 - i);
    return r;
}

Bits lsb_first(unsigned v, int n)
{
    Bits b;
    for (int i = 0; i < n; ++i)
        b.push_back((v >> i) & 1);
    return b;
}

Bits cat(Bits a, const Bits &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

class Eeprom : public BackplaneTest {
protected:
    void SetUp() override
    {
        BackplaneTest::SetUp();
        chip = &analog_input(3);
    }

    // Status reads (register 3) the library made since the last mark.
    int status_reads() const
    {
        int n = 0;
        for (const auto &r : requests())
            n += r.device == "slot3" && r.command == "READ_REG" && r["offset"] == 3;
        return n;
    }

    bench::Eeprom93C46 *chip = nullptr;
};

TEST_F(Eeprom, ReadOfAddressFiveAsTheChipSeesIt)
{
    chip->set_word(40, as_chip_stores(0xB00C));
    EXPECT_EQ(AIM_EE_Read(3, 5), 0xB00C);
    EXPECT_EQ(chip->instructions(), Instructions{"READ 40"});
    EXPECT_EQ(chip->bits(), (Bits{1, 0, 1, 0, 1, 0, 0, 0}));

    // Every pin change goes to control register 0 with bit 4 set, and the
    // chip is left deselected.
    auto all = requests();
    ASSERT_FALSE(all.empty());
    for (const auto &r : all) {
        ASSERT_EQ(r.device, "slot3") << r;
        if (r.command == "WRITE_REG") {
            EXPECT_EQ(r["offset"], 0u) << r;
            EXPECT_EQ(r["data"] & ~0x0Eu, 0x10u) << r;
        } else {
            EXPECT_EQ(r.command, "READ_REG") << r;
            EXPECT_EQ(r["offset"], 3u) << r;
        }
    }
    EXPECT_EQ(all.back().command, "WRITE_REG");
    EXPECT_EQ(all.back()["data"] & 0x02u, 0u) << "chip still selected";
    EXPECT_EQ(Data93C46[3] & 0x02, 0);
}

// The chip ignores the clocked zero before the start bit, so only the
// control writes show it: CS, DI low, a clock, DI high, a clock.
TEST_F(Eeprom, AFrameStartsWithAClockedZeroThenTheStartBit)
{
    AIM_EE_WriteEnable(3);
    std::vector<uint32_t> control;
    for (const auto &r : requests())
        control.push_back(r["data"]);
    control.resize(7);
    EXPECT_EQ(control, (std::vector<uint32_t>{0x12, 0x12, 0x16, 0x12, 0x1A, 0x1E, 0x1A}));
}

TEST_F(Eeprom, WriteOfOneShiftsOutAOneThenFifteenZeros)
{
    AIM_EE_WriteEnable(3);
    EXPECT_EQ(AIM_EE_Write(3, 9, 0x0001), 1);
    const Bits data = cat({1}, Bits(15, 0));
    EXPECT_EQ(chip->bits(), cat(cat({0, 1}, lsb_first(9, 6)), data));
    EXPECT_EQ(chip->word(36), 0x8000);
    EXPECT_EQ(chip->instructions(), (Instructions{"EWEN", "WRITE 36 0x8000"}));
    EXPECT_EQ(Data93C46[3] & 0x02, 0);
}

TEST_F(Eeprom, AWordWrittenReadsBackAndWritingEndsWithDisable)
{
    AIM_EE_WriteEnable(3);
    EXPECT_EQ(AIM_EE_Write(3, 17, 0xBEEF), 1);
    AIM_EE_WriteDisable(3, 0);
    EXPECT_FALSE(chip->write_enabled());
    EXPECT_EQ(chip->word(chip_address(17)), as_chip_stores(0xBEEF));
    EXPECT_EQ(AIM_EE_Read(3, 17), 0xBEEF);
}

TEST_F(Eeprom, AddressesWrapAtSixtyFour)
{
    const std::pair<int, int> cases[] = {{64, 0}, {65, 1}, {127, 63}, {-1, 63}, {0x7FFFFFFF, 63}, {-2147483647 - 1, 0}};
    AIM_EE_WriteEnable(3);
    for (auto [given, same] : cases) {
        const auto value = static_cast<uint16_t>(0x1000 + same);
        EXPECT_EQ(AIM_EE_Write(3, given, value), 1) << given;
        EXPECT_EQ(chip->word(chip_address(same)), as_chip_stores(value)) << given;
        EXPECT_EQ(AIM_EE_Read(3, same), value) << given;
        EXPECT_EQ(chip->instructions().back(), "READ " + std::to_string(chip_address(same))) << given;
    }
}

TEST_F(Eeprom, WriteAndEraseWithoutEnableAreRefusedByTheChip)
{
    // The chip runs no cycle for a refused instruction; DO then sits at its
    // idle high level, which is no "finished".
    chip->set_word(16, 0x1234);
    EXPECT_EQ(AIM_EE_Write(3, 2, 0x5555), 0);
    EXPECT_EQ(AIM_EE_Erease(3, 0, 2), 0);
    AIM_EE_WriteEnable(3);
    AIM_EE_WriteDisable(3, 0);
    bp.clear_log();
    EXPECT_EQ(AIM_EE_Write(3, 2, 0x5555), 0);
    EXPECT_EQ(status_reads(), 1) << "the first read shows no cycle running";
    EXPECT_EQ(chip->word(16), 0x1234);
    EXPECT_EQ(chip->instructions(),
              (Instructions{"WRITE 16 refused", "ERASE 16 refused", "EWEN", "EWDS", "WRITE 16 refused"}));
}

TEST_F(Eeprom, EraseLeavesAllOnes)
{
    chip->set_word(8, 0x1234);
    AIM_EE_WriteEnable(3);
    EXPECT_EQ(AIM_EE_Erease(3, 99, 4), 1);
    EXPECT_EQ(chip->instructions(), (Instructions{"EWEN", "ERASE 8"}));
    EXPECT_EQ(chip->word(8), 0xFFFF);
    EXPECT_EQ(AIM_EE_Read(3, 4), 0xFFFF);
}

// Reads of the status register until ready: the busy count plus the one
// that shows ready, within the 2550 the library allows. A chip that shows
// ready at once showed no cycle at all.
TEST_F(Eeprom, ReadyIsAwaitedForAtMost2550StatusReads)
{
    struct Case {
        int busy;
        int result, reads;
    } cases[] = {{0, 0, 1}, {1, 1, 2}, {3, 1, 4}, {2549, 1, 2550}, {2550, 0, 2550}, {-1, 0, 2550}};
    const std::pair<const char *, int (*)()> operations[] = {
        {"write", [] { return AIM_EE_Write(3, 1, 0x00FF); }},
        {"erase", [] { return AIM_EE_Erease(3, 0, 1); }},
    };
    for (auto c : cases) {
        for (auto [name, operation] : operations) {
            chip = &analog_input(3); // a chip that is not still busy from the case before
            chip->set_busy_reads(c.busy);
            AIM_EE_WriteEnable(3);
            bp.clear_log();
            EXPECT_EQ(operation(), c.result) << name << ", busy " << c.busy;
            EXPECT_EQ(status_reads(), c.reads) << name << ", busy " << c.busy;
            EXPECT_EQ(Data93C46[3] & 0x02, 0) << name << ", busy " << c.busy;
        }
    }
}

TEST_F(Eeprom, ReadFromAModuleThatDoesNotAnswerIsZero)
{
    // No chip in slot 4: its status register floats high.
    ASSERT_EQ(Open_Slot(4), 0);
    bp.slots[4].registers[3] = 0x40;
    bp.clear_log();
    EXPECT_EQ(AIM_EE_Read(4, 5), 0);
    EXPECT_EQ(status_reads(), 0) << "slot 3 was used";
    auto all = requests();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().device, "slot4");
    EXPECT_EQ(all.back()["data"] & 0x02u, 0u) << "chip still selected";
    // One dummy-bit sample, no data clocked in.
    int reads = 0;
    for (const auto &r : all)
        reads += r.command == "READ_REG";
    EXPECT_EQ(reads, 1);
}

TEST_F(Eeprom, FailedStatusReadsCountAsBusy)
{
    chip->set_busy_reads(0);
    AIM_EE_WriteEnable(3);
    bp.clear_log();
    // The instruction and data frame send only writes, so every read that
    // fails is a ready poll.
    bp.fail(SLOT_READ_REG, EIO, 2550);
    EXPECT_EQ(AIM_EE_Write(3, 6, 0x0F0F), 0);
    EXPECT_EQ(status_reads(), 2550);
    EXPECT_EQ(chip->word(chip_address(6)), as_chip_stores(0x0F0F)) << "the chip took the word all the same";
}

TEST_F(Eeprom, ModuleSlotsOnly)
{
    for (int slot : {9, -1, 10, 1 << 30}) {
        EXPECT_EQ(AIM_EE_Read(slot, 1), 0);
        EXPECT_EQ(AIM_EE_Write(slot, 1, 1), 0);
        EXPECT_EQ(AIM_EE_Erease(slot, 0, 1), 0);
        EXPECT_EQ(AIM_ReadEnd(slot), 0);
        EXPECT_EQ(AIM_Read2Byte(slot), 0);
        EXPECT_EQ(GetDO(slot, 3), 0);
        AIM_EE_WriteEnable(slot);
        AIM_EE_WriteDisable(slot, 0);
        AIM_OPcode(slot);
        AIM_WrData8(slot);
        AIM_WrData16(slot, 1);
        SetCS(slot, 0);
        ClrDI(slot, 0);
        SetClock(slot, 0);
    }
    EXPECT_EQ(bp.log(), std::vector<std::string>{});
}
