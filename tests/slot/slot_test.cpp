/*
 * Calls the slot library against an in-process model of the backplane and checks both ends: what
 * the caller gets back, and what reached the model. The tests share the fixture's `bp`: they set
 * its fields, make library calls, then look at its state or at the requests it logged. The log
 * accumulates, so a test clears it before a call whose request it wants to see alone. Throughout,
 * `slot_fd` holds a positive number for an open slot, 0 for a position not open and -1 for a
 * failed open. Two parameterised suites run one body over a table, for the request a service sends
 * and for refused reads.
 */
#include "backplane_fixture.h"

#include <fcntl.h>
#include <functional>
#include <sys/time.h>
#include <unistd.h>

using karvo_slot::slot_fd;
using Lines = std::vector<std::string>;

namespace {

// F_GETFD only reads the descriptor's flags, so asking changes nothing. A number that has been
// reused since its close counts as open again.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Gives descriptor 0 to the caller's open for the length of a test, and puts
// standard input back afterwards.
class StdinLent {
public:
    // The copy is placed at 3 or above, clear of the standard streams. Closing 0 then makes it the
    // lowest free number, which is the one the next open must return.
    StdinLent() : saved_(::fcntl(0, F_DUPFD_CLOEXEC, 3)) { ::close(0); }
    ~StdinLent()
    {
        // dup2 replaces whatever the test left on descriptor 0. Without a saved copy there was no
        // standard input before, so 0 is left closed.
        if (saved_ >= 0) {
            ::dup2(saved_, 0);
            ::close(saved_);
        } else {
            ::close(0);
        }
    }

private:
    // The copy of standard input, or -1 when it was closed to begin with.
    int saved_;
};

} // namespace

using OpenClose = BackplaneTest;

TEST_F(OpenClose, OpenAllStopsAtTheFirstMissingDeviceAndKeepsWhatItOpened)
{
    // The fixture hands over slots that are already open; they have to go back to 0 for the checks
    // on untouched positions to mean something.
    Close_SlotAll();
    // Only slot 4 is missing, so 0-3 open, 4 fails and 5-8 must never be tried.
    bp.set_devices({0, 1, 2, 3, 5, 6, 7, 8, 9});

    EXPECT_EQ(Open_SlotAll(), 2);
    for (int s = 0; s < 4; ++s)
        EXPECT_GT(slot_fd[s], 0) << "slot " << s;
    EXPECT_EQ(slot_fd[4], -1);
    for (int s = 5; s < 10; ++s)
        EXPECT_EQ(slot_fd[s], 0) << "slot " << s << " was opened past the failure, or the backplane by OpenAll";

    // The failed position sends nothing, and closing it closes nothing.
    EXPECT_EQ(inb(4, 0), 0u);
    EXPECT_EQ(bp.log(), Lines{});
    // The number is kept because Close_SlotAll overwrites the table entry.
    const int fd3 = slot_fd[3];
    Close_SlotAll();
    for (int s = 0; s < 10; ++s)
        EXPECT_EQ(slot_fd[s], 0);
    EXPECT_FALSE(is_open(fd3));
}

TEST_F(OpenClose, OpenAllOpensTheNineModuleSlotsOnly)
{
    Close_SlotAll();
    EXPECT_EQ(Open_SlotAll(), 0);
    for (int s = 0; s < 9; ++s)
        EXPECT_GT(slot_fd[s], 0);
    // The backplane's position stays 0 here, so its services depend on a separate Open_Slot(9).
    EXPECT_EQ(slot_fd[9], 0);
}

TEST_F(OpenClose, SlotsOutsideTheTableAreRefused)
{
    // Positions run from 0 to 9, so 10 and -1 are the nearest numbers outside on either side.
    EXPECT_EQ(Open_Slot(10), 2);
    EXPECT_EQ(Open_Slot(-1), 2);
    Close_Slot(10);
    Close_Slot(-1);
    outb(10, 0, 1);
    outb(-1, 0, 1);
    EXPECT_EQ(inb(10, 0), 0u);
    // The smallest int, written as a subtraction because 2147483648 does not fit an int.
    EXPECT_EQ(inb(-2147483647 - 1, 0), 0u);
    EXPECT_EQ(setSignal(10, 1, 2), -1);
    ChangeToSlot(9); // the backplane is no module slot to select
    ChangeToSlot(-1);
    // The select request carries one bit per slot, and shifting a 32-bit word by 32 is undefined,
    // so the range check has to come before the shift.
    ChangeToSlot(32);
    EXPECT_EQ(bp.log(), Lines{});
    // Slot 0 carries the select requests. Its being open shows that the silence above came from
    // the range checks and not from a closed slot.
    EXPECT_GT(slot_fd[0], 0);
}

TEST_F(OpenClose, ReopeningClosesTheEarlierDescriptor)
{
    const int first = slot_fd[0];
    ASSERT_EQ(Open_Slot(0), 0);
    // A different number means the new descriptor was obtained while the first was still open;
    // closing first could have handed the same number back.
    EXPECT_NE(slot_fd[0], first);
    EXPECT_FALSE(is_open(first));

    // With only the backplane left, the reopen fails. The old descriptor must still be closed and
    // the position set to -1, not left holding a stale number.
    bp.set_devices({9});
    const int second = slot_fd[0];
    EXPECT_EQ(Open_Slot(0), 2);
    EXPECT_EQ(slot_fd[0], -1);
    EXPECT_FALSE(is_open(second));
}

TEST_F(OpenClose, StandardInputIsNeverClosedNorUsed)
{
    ASSERT_TRUE(is_open(0)) << "the test needs a standard input";
    // 0 and -1 are the two entries that must not reach close(): 0 would shut standard input.
    // Closing a failed position still resets it to 0.
    slot_fd[2] = 0;
    slot_fd[3] = -1;
    Close_Slot(2);
    Close_Slot(3);
    Close_SlotAll();
    EXPECT_TRUE(is_open(0));
    EXPECT_EQ(slot_fd[3], 0);
}

TEST_F(OpenClose, APositionHoldingZeroSendsNothingEvenWhenZeroIsASlotDevice)
{
    StdinLent lent;
    // Descriptor 0 is now a working slot device, so a call that used the table's 0 as a descriptor
    // would show up in the log instead of failing unnoticed.
    const int fd = ::open("/dev/slot5", O_RDWR);
    ASSERT_EQ(fd, 0) << "the slot device did not get descriptor 0";
    slot_fd[5] = 0;
    EXPECT_EQ(inb(5, 1), 0u);
    outb(5, 1, 1);
    EXPECT_EQ(setSignal(5, 1, 1), -1);
    EXPECT_EQ(bp.log(), Lines{});
    ::close(fd);
}

TEST_F(OpenClose, ASlotOpenedWithStandardInputClosedIsUsable)
{
    StdinLent lent;
    // The kernel would return 0 for this open, which the table reads as not open. The library
    // therefore has to end up with a higher number and leave 0 closed.
    ASSERT_EQ(Open_Slot(5), 0);
    EXPECT_GT(slot_fd[5], 0);
    EXPECT_FALSE(is_open(0)) << "descriptor 0 left open behind the table's back";
    outb(5, 2, 0x21);
    EXPECT_EQ(bp.slots[5].registers[2], 0x21u);
}

using Registers = BackplaneTest;

TEST_F(Registers, OutbAndInbReachTheSlotsRegister)
{
    ASSERT_EQ(Open_Slot(3), 0);
    bp.clear_log();
    // The value is wider than a byte on purpose of the check below: the request carries all of
    // 0x1A7, and the model's register keeps 0xA7.
    outb(3, 5, 0x1A7);
    auto w = only_request();
    EXPECT_EQ(w.device, "slot3");
    EXPECT_EQ(w.command, "WRITE_REG");
    EXPECT_EQ(w["offset"], 5u);
    EXPECT_EQ(w["data"], 0x1A7u);
    EXPECT_EQ(bp.slots[3].registers[5], 0xA7u) << "module registers keep a byte";

    bp.clear_log();
    bp.slots[3].registers[6] = 0x5C;
    EXPECT_EQ(inb(3, 6), 0x5Cu);
    auto r = only_request();
    EXPECT_EQ(r.device, "slot3");
    EXPECT_EQ(r.command, "READ_REG");
    EXPECT_EQ(r["offset"], 6u);
}

TEST_F(Registers, RotarySwitchIsReadThroughSlotEightForTypeTwo)
{
    ASSERT_EQ(Open_Slot(8), 0);
    // Slots 8 and 0 hold different values, so the result alone tells which one was read.
    bp.slots[8].registers[0] = 7;
    bp.slots[0].registers[0] = 3;
    bp.clear_log();
    int value = -1;
    GetRotaryID(2, &value);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(only_request().device, "slot8");

    bp.clear_log();
    GetRotaryID(1, &value);
    EXPECT_EQ(value, 3);
    auto r = only_request();
    EXPECT_EQ(r.device, "slot0");
    EXPECT_EQ(r.command, "READ_REG");
    EXPECT_EQ(r["offset"], 0u);

    bp.clear_log();
    GetRotaryID(2, nullptr);
    EXPECT_EQ(bp.log(), Lines{});
}

// The request each controller service sends: device, command and the words
// it sets.
struct ServiceCase {
    const char *name;
    std::function<void()> call;
    const char *device;
    const char *command;
    // Only the words named here are compared; an empty map checks just the device and the command.
    std::map<std::string, uint32_t> words;
};

// GoogleTest finds this overload through the argument's type and prints the case name in place of
// the object's bytes.
void PrintTo(const ServiceCase &c, std::ostream *os) { *os << c.name; }

class ControllerService : public BackplaneTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ControllerService, SendsItsRequest)
{
    const auto &c = GetParam();
    c.call();
    auto r = only_request();
    EXPECT_EQ(r.device, c.device);
    EXPECT_EQ(r.command, c.command);
    EXPECT_FALSE(r.failed) << r;
    for (const auto &[word, value] : c.words)
        EXPECT_EQ(r[word], value) << word << " in " << r;
}

// ChangeToSlot sends 1 shifted by the slot, so 3 gives 8 and 8 gives 0x100. LEDs 1-4 send 0 for on
// and 1 for off, while LED 5 sends its state plus one, so 2 becomes 3. An EEPROM address goes out
// whole and split: 0x1A5 is high 1, low 0xA5. The last argument makes test names from the case
// names, which must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Slot, ControllerService,
    ::testing::Values(
        ServiceCase{"ChangeToSlot3", [] { ChangeToSlot(3); }, "slot0", "SELECT", {{"data", 8}, {"offset", 0}}},
        ServiceCase{"ChangeToSlot8", [] { ChangeToSlot(8); }, "slot0", "SELECT", {{"data", 0x100}}},
        ServiceCase{"Led3On", [] { SetLED(3, 1); }, "slot0", "SET_LED", {{"offset", 50}, {"data", 0}}},
        ServiceCase{"Led1Off", [] { SetLED(1, 0); }, "slot0", "SET_LED", {{"offset", 14}, {"data", 1}}},
        ServiceCase{"Led2", [] { SetLED(2, 1); }, "slot0", "SET_LED", {{"offset", 19}, {"data", 0}}},
        ServiceCase{"Led4", [] { SetLED(4, 0); }, "slot0", "SET_LED", {{"offset", 51}, {"data", 1}}},
        ServiceCase{"Led5State2", [] { SetLED(5, 2); }, "slot0", "SET_LED", {{"offset", 84}, {"data", 3}}},
        ServiceCase{"ReadEep1A5", [] { (void)Read_EEP(7, 0x1A5); }, "slot0", "EEP_READ",
                    {{"offset", 0x1A5}, {"mode", 0}, {"high", 1}, {"low", 0xA5}}},
        ServiceCase{"WriteEepFFFF", [] { Write_EEP(0, 0xFFFF, 0x5A); }, "slot0", "EEP_WRITE",
                    {{"offset", 0xFFFF}, {"high", 0xFF}, {"low", 0xFF}, {"data", 0x5A}}},
        ServiceCase{"EnableEep", [] { Enable_EEP(); }, "slot0", "EEP_ENABLE", {}},
        ServiceCase{"DisableEep", [] { Disable_EEP(); }, "slot0", "EEP_DISABLE", {}},
        ServiceCase{"ReadSram", [] { (void)Read_SRAM(0x1FFF); }, "slot0", "SRAM_READ", {{"offset", 0x1FFF}}},
        ServiceCase{"WriteSram", [] { Write_SRAM(4, 0xAB); }, "slot0", "SRAM_WRITE", {{"offset", 4}, {"data", 0xAB}}},
        ServiceCase{"RefreshWdt", [] { RefreshWDT(); }, "slot0", "WDT_REFRESH", {{"data", 0}}},
        ServiceCase{"WdtSwEvent", [] { (void)WatchDogSWEven(); }, "slot0", "WDT_SW_EVENT", {}},
        ServiceCase{"ClearWdtSwEvent", [] { ClearWDTSWEven(5); }, "slot0", "WDT_CLEAR_EVENT", {{"data", 5}}},
        ServiceCase{"EnableTimer", [] { EnableTimer(250); }, "slot0", "TIMER_ENABLE", {{"data", 250}}},
        ServiceCase{"DisableTimer", [] { DisableTimer(); }, "slot0", "TIMER_DISABLE", {}},
        ServiceCase{"Status", [] { (void)getSystemStatus(); }, "slot0", "SYS_STATUS", {}},
        ServiceCase{"Signal", [] { EXPECT_EQ(setSignal(0, 11, 22), 0); }, "slot0", "SET_SIGNAL",
                    {{"param", 11}, {"data", 22}, {"high", 1}, {"offset", 1}}},
        ServiceCase{"SerialNumber", [] { uint8_t sn[8]; Read_SN(sn); }, "slot0", "READ_SN", {}},
        ServiceCase{"BackplaneId", [] { (void)GetBackPlaneID(); }, "slot9", "READ_REG", {{"offset", 0}}},
        ServiceCase{"DipSwitch", [] { (void)GetDIPswitch(); }, "slot9", "READ_REG", {{"offset", 1}}},
        ServiceCase{"SlotCount", [] { (void)GetSlotCount(); }, "slot9", "READ_REG", {{"offset", 35}}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(BackplaneTest, ServicesLeaveTheModelInTheStateAsked)
{
    SetLED(3, 1);
    SetLED(5, 0);
    // The map is keyed by the number sent as offset, not by the LED number: LED 3 is 50 and LED 5
    // is 84.
    EXPECT_EQ(bp.leds, (std::map<int, uint32_t>{{50, 0}, {84, 1}}));

    Write_SRAM(0x10, 0xAB);
    EXPECT_EQ(bp.sram[0x10], 0xAB);
    EXPECT_EQ(Read_SRAM(0x10), 0xAB);

    Enable_EEP();
    Write_EEP(0, 0x1A5, 0xC3);
    Disable_EEP();
    EXPECT_FALSE(bp.eeprom_enabled);
    EXPECT_EQ(bp.eeprom[0x1A5], 0xC3);
    // This read comes after Disable_EEP, so it shows that reading does not need the enable.
    EXPECT_EQ(Read_EEP(0, 0x1A5), 0xC3);

    RefreshWDT();
    RefreshWDT();
    EXPECT_EQ(bp.watchdog.refreshes, 2);
    bp.watchdog.sw_event = 0x1234;
    EXPECT_EQ(WatchDogSWEven(), 0x1234u);

    EnableTimer(250);
    EXPECT_TRUE(bp.timer_enabled);
    EXPECT_EQ(bp.timer_value, 250u);
    DisableTimer();
    EXPECT_FALSE(bp.timer_enabled);

    // -1 must arrive with all its bits, as 0xFFFFFFFF.
    EXPECT_EQ(setSignal(0, 11, -1), 0);
    EXPECT_EQ(bp.signals, (std::vector<std::pair<uint32_t, uint32_t>>{{11, 0xFFFFFFFF}}));

    bp.status_word = 0xDEADBEEF;
    EXPECT_EQ(getSystemStatus(), 0xDEADBEEFu);
    bp.backplane_id = 0x7861;
    bp.dip_switch = 0x0A;
    EXPECT_EQ(GetBackPlaneID(), 0x7861u);
    EXPECT_EQ(GetDIPswitch(), 0x0Au);
}

TEST_F(BackplaneTest, LedsOutsideOneToFiveSendNothing)
{
    // 0 and 6 lie just outside the range; 14 is the offset LED 1 sends, which must not be accepted
    // as an LED number.
    for (int led : {0, 6, -1, 14})
        SetLED(led, 1);
    EXPECT_EQ(bp.log(), Lines{});
}

TEST_F(BackplaneTest, SlotCountsOverFourReadAsEight)
{
    // 4 is the last count passed through and 5 the first to become 8. 0xFFFFFFFF would be -1 as an
    // int and slip under a signed comparison.
    const std::pair<uint32_t, int> cases[] = {{0, 0}, {1, 1}, {4, 4}, {5, 8}, {6, 8}, {7, 8}, {8, 8}, {0xFFFFFFFF, 8}};
    for (auto [reads, count] : cases) {
        bp.slot_count = reads;
        EXPECT_EQ(GetSlotCount(), count) << "register 35 reads " << reads;
    }
}

TEST_F(BackplaneTest, TicksAreFourByteReadsLeastSignificantFirst)
{
    // Four different bytes expose a wrong order: registers 20 to 23 give 0x2D, 0x4C, 0x6B and
    // 0x8A.
    bp.ticks = 0x8A6B4C2D;
    EXPECT_EQ(GetTimeTicks(), 0x8A6B4C2Du);
    auto all = requests();
    ASSERT_EQ(all.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(all[i].device, "slot9");
        EXPECT_EQ(all[i].command, "READ_REG");
        EXPECT_EQ(all[i]["offset"], 20u + static_cast<uint32_t>(i));
    }
}

TEST_F(BackplaneTest, BackplaneServicesNeedTheBackplaneDevice)
{
    Close_Slot(9);
    bp.clear_log();
    // Nonzero values in the model mean that the zeros below can only come from the closed slot.
    bp.slot_count = 3;
    bp.ticks = 5;
    EXPECT_EQ(GetBackPlaneID(), 0u);
    EXPECT_EQ(GetDIPswitch(), 0u);
    EXPECT_EQ(GetSlotCount(), 0);
    EXPECT_EQ(GetTimeTicks(), 0u);
    EXPECT_EQ(bp.log(), Lines{}) << "read through another slot's descriptor";
}

TEST_F(BackplaneTest, SerialNumberKeepsTheDriversByteOrder)
{
    bp.serial_number = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    uint8_t sn[8] = {};
    Read_SN(sn);
    EXPECT_EQ(std::vector<uint8_t>(sn, sn + 8), std::vector<uint8_t>(bp.serial_number.begin(), bp.serial_number.end()));
    auto r = only_request();
    // The first four bytes are the high word, most significant byte first, and the last four the
    // low word.
    EXPECT_EQ(r.out.at("high"), 0x01234567u);
    EXPECT_EQ(r.out.at("low"), 0x89ABCDEFu);

    bp.clear_log();
    Read_SN(nullptr);
    EXPECT_EQ(bp.log(), Lines{});
}

// Each read a driver refuses gives 0, and the next one reads again.
struct FailedRead {
    const char *name;
    // The request code that the model is told to refuse.
    unsigned long command;
    std::function<void(bench::Backplane &)> arrange;
    std::function<uint32_t()> read;
};

void PrintTo(const FailedRead &c, std::ostream *os) { *os << c.name; }

class FailedReads : public BackplaneTest, public ::testing::WithParamInterface<FailedRead> {};

TEST_P(FailedReads, GiveZero)
{
    const auto &c = GetParam();
    // Only the Inb row reads slot 3, but opening it does no harm to the others.
    ASSERT_EQ(Open_Slot(3), 0);
    c.arrange(bp);
    // A first read proves the arranged value gets through; otherwise a 0 after the refusal would
    // prove nothing.
    const uint32_t value = c.read();
    ASSERT_NE(value, 0u) << "the arranged value must not be 0";
    bp.clear_log();
    // The count of 1 refuses a single request, so the last read must give the value again.
    bp.fail(c.command, EIO, 1);
    EXPECT_EQ(c.read(), 0u);
    ASSERT_FALSE(requests().empty());
    EXPECT_TRUE(requests().front().failed) << requests().front();
    EXPECT_EQ(c.read(), value) << "the failure outlived its count";
}

INSTANTIATE_TEST_SUITE_P(
    Slot, FailedReads,
    ::testing::Values(
        FailedRead{"Inb", SLOT_READ_REG, [](auto &b) { b.slots[3].registers[1] = 0x40; }, [] { return inb(3, 1); }},
        FailedRead{"Sram", SLOT_SRAM_READ, [](auto &b) { b.sram[9] = 0x99; }, [] { return uint32_t{Read_SRAM(9)}; }},
        FailedRead{"Eep", SLOT_EEP_READ, [](auto &b) { b.eeprom[0x1A5] = 0x17; },
                   [] { return uint32_t{Read_EEP(0, 0x1A5)}; }},
        FailedRead{"Status", SLOT_SYS_STATUS, [](auto &b) { b.status_word = 0x80000001; }, [] { return getSystemStatus(); }},
        FailedRead{"SwEvent", SLOT_WDT_SW_EVENT, [](auto &b) { b.watchdog.sw_event = 3; }, [] { return WatchDogSWEven(); }},
        FailedRead{"BackplaneId", SLOT_READ_REG, [](auto &) {}, [] { return GetBackPlaneID(); }},
        FailedRead{"SlotCount", SLOT_READ_REG, [](auto &b) { b.slot_count = 7; },
                   [] { return static_cast<uint32_t>(GetSlotCount()); }},
        FailedRead{"SerialNumber", SLOT_READ_SN, [](auto &b) { b.serial_number = {0xAA, 0, 0, 0, 0, 0, 0, 0x55}; },
                   [] {
                       // The array starts uninitialised, so a result of 0 after a refusal depends
                       // on Read_SN writing zeros into it.
                       uint8_t sn[8];
                       Read_SN(sn);
                       uint32_t any = 0;
                       // Folds the serial number into one bit per byte, first byte highest: 0xAA,
                       // six zeros and 0x55 give 0x81.
                       for (uint8_t byte : sn)
                           any = any << 1 | (byte != 0);
                       return any;
                   }}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(BackplaneTest, RefusedSignalIsReported)
{
    bp.fail(SLOT_SET_SIGNAL, EINVAL, 1);
    EXPECT_EQ(setSignal(0, 1, 2), -1);
    // The single refusal has been used up, so the same call succeeds.
    EXPECT_EQ(setSignal(0, 1, 2), 0);
}

// The f suffix matters: 2.2 as a double differs from the float nearest to it, and the comparison
// is exact.
TEST(SlotVersion, IsTwoPointTwo) { EXPECT_EQ(GetSDKversion(), 2.2f); }

TEST(SlotClock, MillisecondsFollowTheSystemClock)
{
    auto ms = [] {
        timeval tv{};
        ::gettimeofday(&tv, nullptr);
        // Division drops the part below a millisecond. A library that rounded up could land beyond
        // `after`.
        return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    };
    const uint64_t before = ms();
    const uint64_t t = GetTimeTicks_ms();
    const uint64_t after = ms();
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
}
