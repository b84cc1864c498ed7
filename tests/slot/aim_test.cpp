// The analog-input part of the slot library against the in-process model:
// the bytes it sends, the converter words it decodes, its calibration
// arithmetic, and the calibration record in the module's 93C46.
#include "aim_internal.h"
#include "backplane_fixture.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

using namespace karvo_slot;

namespace {

// The chip decodes the library's addresses and words reversed (both go out
// bit 0 first): these say where a word the library writes lands in the chip.
int chip_address(int address)
{
    // Reverses the six address bits, bit i going to bit 5 - i: 48 (110000) becomes 3 (000011) and
    // 50 (110010) becomes 19 (010011).
    int r = 0;
    for (int i = 0; i < 6; ++i)
        if ((static_cast<unsigned>(address) >> i) & 1U)
            r |= 1 << (5 - i);
    return r;
}

// The same reversal over 16 bits. -3 is 0xfffd, with only bit 1 clear, and becomes 0xbfff, with
// only bit 14 clear. Applied twice it gives the value back.
uint16_t as_chip_stores(uint16_t v)
{
    uint16_t r = 0;
    for (int i = 0; i < 16; ++i)
        if (v & (1U << i))
            r = static_cast<uint16_t>(r | (1U << (15 - i)));
    return r;
}

// Every process-wide table and the active selection, to see what a call
// changed.
struct Tables {
    // Nine slots with five ranges each: the entry of a slot and range is at slot * 5 + range. The
    // single-ended flags have one element per slot.
    uint16_t gain[45];
    int16_t offset[45];
    uint16_t act_gain;
    int16_t act_offset, range;
    int32_t single_end[9];

    static Tables now()
    {
        Tables t{};
        // Copies the contents, so a snapshot stays as it was while the library goes on changing
        // its tables.
        std::memcpy(t.gain, GainAIMH, sizeof t.gain);
        std::memcpy(t.offset, OffsetAIMH, sizeof t.offset);
        t.act_gain = ActGain, t.act_offset = ActOffset, t.range = AIMH_CurGainMode;
        std::memcpy(t.single_end, AIMH_Input_Mode_SingleEnd, sizeof t.single_end);
        return t;
    }
    bool operator==(const Tables &o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};

} // namespace

class Aim : public BackplaneTest {
protected:
    void SetUp() override
    {
        BackplaneTest::SetUp();
        // These tables are process-wide and outlive a test, so whatever an earlier test calibrated
        // or selected is cleared first.
        std::fill(std::begin(GainAIMH), std::end(GainAIMH), 0);
        std::fill(std::begin(OffsetAIMH), std::end(OffsetAIMH), 0);
        ActGain = 0, ActOffset = 0, AIMH_CurGainMode = 0;
        std::fill(std::begin(AIMH_Input_Mode_SingleEnd), std::end(AIMH_Input_Mode_SingleEnd), 0);
    }

    // Matches device, command and register but not the data. Callers clear the log first when they
    // want the requests of a single call.
    int count(const std::string &device, const std::string &command, int offset) const
    {
        int n = 0;
        for (const auto &r : requests())
            n += r.device == device && r.command == command && r["offset"] == static_cast<uint32_t>(offset);
        return n;
    }
};

TEST_F(Aim, SelectionSendsChannelRangeByteThenMode)
{
    analog_input(3);
    ASSERT_EQ(AIM_SetCalibration(3, 4, 9000, -7), 0);
    // The select byte is the low four channel bits plus a range part: 0x80 for range 1, 0x10 for 2
    // and 4, 0x90 for 3. Channel 9 in range 1 gives 0x89. The nonzero modes tried here, -1 and 7
    // included, all give control 0x40.
    struct Case {
        int channel, range, mode;
        uint32_t select, control;
    };
    const Case cases[] = {
        {9, 1, 0, 0x89, 0x00},  {3, 4, 1, 0x13, 0x40}, {15, 3, 0, 0x9f, 0x00},
        {0, 0, 7, 0x00, 0x40},  {7, 2, -1, 0x17, 0x40}, {16, 0, 0, 0x00, 0x00}, // channel bits above 3 are dropped
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << " range " << c.range);
        bp.clear_log();
        // The counter keeps running across calls, so the cost of one selection is a difference.
        const uint32_t passes = aim_settle_passes;
        AIM_SetChannelGainMode(3, c.channel, c.range, c.mode);
        auto sent = requests();
        ASSERT_EQ(sent.size(), 2u) << testing::PrintToString(bp.log());
        EXPECT_EQ(sent[0]["offset"], 1u);
        EXPECT_EQ(sent[0]["data"], c.select);
        EXPECT_EQ(sent[1]["offset"], 0u);
        EXPECT_EQ(sent[1]["data"], c.control);
        EXPECT_EQ(aim_settle_passes - passes, 500u);
        EXPECT_EQ(AIMH_CurGainMode, c.range);
    }
    // The last selection was range 0; range 4's entry became active before.
    AIM_SetChannelGainMode(3, 0, 4, 0);
    // A selection also copies the calibration entry of its slot and range into the active pair.
    EXPECT_EQ(ActGain, 9000);
    EXPECT_EQ(ActOffset, -7);
}

TEST_F(Aim, RefusedSelectionSendsNothing)
{
    analog_input(3);
    const Tables before = Tables::now();
    // Slots run from 0 to 8 and ranges from 0 to 4; each pair is just outside one of these limits
    // and valid in the other.
    for (auto [slot, range] : {std::pair{9, 0}, {-1, 0}, {3, 5}, {3, -1}}) {
        SCOPED_TRACE(testing::Message() << "slot " << slot << " range " << range);
        AIM_SetChannelGainMode(slot, 0, range, 0);
        // Both polling calls return 0 on success too, so only the untouched -5 and the empty log
        // show a refusal.
        int buffer[2] = {-5, -5};
        EXPECT_EQ(AIM_AD_POLLING(slot, 0, range, 2, buffer), 0);
        EXPECT_EQ(AIM_AD_POLLING_Cal(slot, 0, range, 2, buffer), 0);
        EXPECT_EQ(buffer[0], -5);
    }
    int buffer[1] = {-5};
    // A null buffer must be refused before the selection is sent, or the empty-log check below
    // would fail.
    EXPECT_EQ(AIM_AD_POLLING(3, 0, 0, 1, nullptr), 0);
    for (int slot : {9, -1}) {
        EXPECT_EQ(AIM_GetCurAdChannel_Hex(slot), 0);
        EXPECT_EQ(AIM_GetCurAdChannel_Hex_Cal(slot), 0);
        EXPECT_EQ(AIM_GetCurAdChannel_Float_Cal(slot), 0.0f);
        EXPECT_EQ(AIM_AD_POLLING(slot, 0, 0, 1, buffer), 0);
    }
    EXPECT_EQ(buffer[0], -5);
    EXPECT_TRUE(bp.log().empty()) << testing::PrintToString(bp.log());
    EXPECT_TRUE(Tables::now() == before);
}

// Register 3 done, registers 1 and 2 as given: a plain module holds them.
TEST_F(Aim, ConverterBytePairs)
{
    ASSERT_EQ(Open_Slot(6), 0);
    auto &m = bp.slots[6];
    // Bit 7 of register 3 is the done flag. Set beforehand, it ends the wait at the first status
    // read.
    m.registers[3] = 0x80;
    struct Case {
        uint32_t low, high;
        int raw;
    };
    // The two bytes form a signed 16-bit word whose low two bits are dropped: 0x8000 is -32768, a
    // quarter of which is -8192; 0x4000 gives 4096 and 0x0003 gives 0.
    const Case cases[] = {{0xfc, 0xff, -1}, {0x00, 0x80, -8192}, {0xfc, 0x7f, 8191},
                          {0x03, 0x00, 0},  {0xff, 0xff, -1},    {0x00, 0x40, 4096}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.low << "/" << c.high);
        m.registers[1] = c.low, m.registers[2] = c.high;
        bp.clear_log();
        EXPECT_EQ(AIM_GetCurAdChannel_Hex(6), c.raw);
        // A trigger pulse, one status read, then low byte and high byte.
        auto sent = requests();
        ASSERT_EQ(sent.size(), 5u) << testing::PrintToString(bp.log());
        const char *commands[] = {"WRITE_REG", "WRITE_REG", "READ_REG", "READ_REG", "READ_REG"};
        const uint32_t offsets[] = {0, 0, 3, 1, 2};
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(sent[i].command, commands[i]) << sent[i];
            EXPECT_EQ(sent[i]["offset"], offsets[i]) << sent[i];
        }
        // Both writes go to register 0, so only the data tells the start of the trigger pulse from
        // its end.
        EXPECT_EQ(sent[0]["data"], 0x80u);
        EXPECT_EQ(sent[1]["data"], 0u);
    }
}

// The model's converter end to end: its readings come back as raw counts.
TEST_F(Aim, ReadingsThroughTheModel)
{
    analog_input(3);
    // Both ends of the 14-bit range, -1 for the sign extension, zero and an ordinary value.
    for (int raw : {-1, -8192, 8191, 0, 1234}) {
        SCOPED_TRACE(raw);
        // Set for channel 9 alone, so the reading comes back only if the selection reached that
        // channel.
        bp.state(3).aim_reading[9] = raw;
        AIM_SetChannelGainMode(3, 9, 1, 0);
        EXPECT_EQ(AIM_GetCurAdChannel_Hex(3), raw);
    }
}

TEST_F(Aim, TwentyStatusReadsAtMost)
{
    analog_input(3);
    bp.state(3).aim_reading[2] = 555;
    AIM_SetChannelGainMode(3, 2, 0, 0);
    // busy is the number of status reads answered as not done; -1 means the conversion never
    // finishes.
    struct Case {
        int busy, raw;
    };
    // 19 busy reads: done at the 20th. 20: the 21st would have shown it.
    for (auto c : {Case{19, 555}, Case{20, 0}, Case{-1, 0}, Case{0, 555}}) {
        SCOPED_TRACE(c.busy);
        bp.state(3).aim_busy_reads = c.busy;
        bp.clear_log();
        EXPECT_EQ(AIM_GetCurAdChannel_Hex(3), c.raw);
        // The read that finds the converter done counts as well: 0 busy reads cost one read, 19
        // cost 20, and beyond that the limit of 20 holds.
        EXPECT_EQ(count("slot3", "READ_REG", 3), c.busy < 0 ? 20 : std::min(c.busy + 1, 20));
        // The data registers are read only after a done status. On giving up the call returns 0
        // without touching them, so raw 0 can also mean a timeout.
        EXPECT_EQ(count("slot3", "READ_REG", 1), c.raw ? 1 : 0);
    }
    // A conversion that never finished calibrates as raw 0: the offset.
    ASSERT_EQ(AIM_SetCalibration(3, 0, 8192, 42), 0);
    // Selected again because a new entry reaches the active pair only through a selection. Gain
    // 8192 is a factor of one, so raw 0 comes out as the offset, 42.
    AIM_SetChannelGainMode(3, 2, 0, 0);
    bp.state(3).aim_busy_reads = -1;
    EXPECT_EQ(AIM_GetCurAdChannel_Hex_Cal(3), 42);
}

TEST_F(Aim, CalibrationArithmetic)
{
    // The result is raw * gain shifted right by 13, plus the offset, then limited to 16 bits. Gain
    // 32768 is therefore a factor of four: 8191 becomes 32764.
    struct Case {
        uint16_t gain;
        int16_t offset;
        int raw, calibrated;
    };
    // The limit must come after the offset: gain 65535 with raw -8192 gives -65535, and adding
    // 32767 gives -32768, where limiting first would give -1. The INT_MAX and INT_MIN rows need a
    // product wider than 32 bits.
    const Case cases[] = {
        {32768, 0, 8191, 32764},       {32768, 0, -8192, -32768},   {65535, 100, 8191, 32767},
        {4096, 0, -1, -1},             {4096, 0, 1, 0},             // the shift rounds toward minus infinity
        {8192, -5, 0, -5},             {65535, -32768, -8192, -32768}, {65535, 32767, -8192, -32768},
        {0, 0, 8191, 0},               {65535, 0, INT_MAX, 32767},  {65535, 0, INT_MIN, -32768},
        {8192, 32767, 1, 32767},       {8192, -32768, -1, -32768},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "gain " << c.gain << " offset " << c.offset << " raw " << c.raw);
        ASSERT_EQ(AIM_SetCalibration(7, 2, c.gain, c.offset), 0);
        // Has to run before AIM_Hex_Cal, which takes no slot or range and uses whatever pair is
        // active.
        EXPECT_EQ(AIM_Hex_Cal_Slot_Gain(7, 2, c.raw), c.calibrated);
        EXPECT_EQ(AIM_Hex_Cal(c.raw), c.calibrated); // the entry became active
        EXPECT_EQ(AIM_HEX_TO_FLOAT_Cal(c.raw, 7, 2), static_cast<float>(c.calibrated * (2.5 / 32768)));
        // The array form with a count of one must agree with the single conversion.
        int raw = c.raw;
        float value = -1;
        AIM_ARRAY_HEX_TO_FLOAT_cal(&raw, &value, 7, 2, 1);
        EXPECT_EQ(value, static_cast<float>(c.calibrated * (2.5 / 32768)));
    }
}

TEST_F(Aim, OutOfRangeCodesInTheFloatForms)
{
    ASSERT_EQ(AIM_SetCalibration(2, 0, 16384, 10), 0);
    ASSERT_EQ(AIM_SetCalibration(2, 1, 8192, -3), 0);
    // Gain 16384 doubles, so 100 becomes 210 counts, and range 0 spans 10 V over 32768 counts.
    const float range0 = static_cast<float>((2 * 100 + 10) * (10.0 / 32768));
    EXPECT_EQ(AIM_HEX_TO_FLOAT_Cal(100, 2, 0), range0);
    EXPECT_EQ(AIM_HEX_TO_FLOAT_Cal(100, 2, 7), range0);
    // Code 5 used directly as an index would reach slot 3's first entry (2 * 5 + 5 = 15), which is
    // zero here. Codes above 4 take range 0's entry and scale instead, while a negative code gives
    // 0.
    EXPECT_EQ(AIM_HEX_TO_FLOAT_Cal(100, 2, 5), range0);
    EXPECT_EQ(AIM_HEX_TO_FLOAT_Cal(100, 2, -1), 0.0f);
    EXPECT_EQ(AIM_HEX_TO_FLOAT_Cal(100, 9, 0), 0.0f);

    struct Case {
        int calibrated, range;
        float value;
    };
    // The spans of ranges 0 to 4 are 10, 5, 2.5, 1.25 and 20 V. Counts are limited to 16 bits
    // before scaling, so 40000 reads like 32767. Codes 5 and -1 both give 0 here, without the
    // fallback to range 0.
    const Case cases[] = {{32767, 0, 9.99969482421875f}, {40000, 0, 9.99969482421875f}, {-40000, 0, -10.0f},
                          {16384, 1, 2.5f},            {-32768, 3, -1.25f},           {32767, 4, 19.9993896484375f},
                          {1, 2, 0.0000762939453125f},  {100, 5, 0.0f},                {100, -1, 0.0f}};
    for (const auto &c : cases)
        EXPECT_EQ(AIM_CalHex_TO_FLOAT(c.calibrated, c.range), c.value) << c.calibrated << " range " << c.range;
}

TEST_F(Aim, ArrayForms)
{
    // One guard element past the count: nothing writes it.
    const int counts[] = {40000, -40000, 32767, 1};
    float out[5];
    auto fill = [&] { std::fill(std::begin(out), std::end(out), -99.0f); };

    fill();
    AIM_ARRAY_CalHex_TO_FLOAT(counts, out, 0, 4);
    // Unlike the single form, the array form does not limit the counts: 40000 * 10 / 32768 is
    // 12.20703125.
    EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{12.20703125f, -12.20703125f, 9.99969482421875f, 0.00030517578125f, -99.0f}));
    fill();
    AIM_ARRAY_CalHex_TO_FLOAT(counts, out, 9, 4);
    // A range without a scale passes the counts through as plain floats.
    EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{40000, -40000, 32767, 1, -99.0f}));
    fill();
    AIM_ARRAY_CalHex_TO_FLOAT(counts, out, 0, 0);
    AIM_ARRAY_CalHex_TO_FLOAT(counts, out, 0, -3);
    AIM_ARRAY_CalHex_TO_FLOAT(nullptr, out, 0, 4);
    // A count of zero or less and a null source leave the output as it was.
    EXPECT_EQ(out[0], -99.0f);

    // Calibrated first (saturating), then scaled; outside 0-4 the range-0
    // entry and no scale.
    ASSERT_EQ(AIM_SetCalibration(4, 0, 16384, 1), 0);
    ASSERT_EQ(AIM_SetCalibration(4, 3, 8192, -2), 0);
    const int raw[] = {8191, -8192, 100, 0};
    fill();
    AIM_ARRAY_HEX_TO_FLOAT_cal(raw, out, 4, 3, 4);
    // Range 3's entry is a factor of one with offset -2, so 8191 becomes 8189, then scaled by 1.25
    // / 32768.
    EXPECT_EQ(std::vector<float>(out, out + 5),
              (std::vector<float>{8189 * 0.00003814697265625f, -8194 * 0.00003814697265625f, 98 * 0.00003814697265625f,
                                  -2 * 0.00003814697265625f, -99.0f}));
    fill();
    AIM_ARRAY_HEX_TO_FLOAT_cal(raw, out, 4, 6, 4);
    // Range 0's entry doubles and adds 1, so 8191 becomes 16383. The result stays in counts, where
    // AIM_HEX_TO_FLOAT_Cal would scale it as range 0.
    EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{16383, -16383, 201, 1, -99.0f}));
    fill();
    AIM_ARRAY_HEX_TO_FLOAT_cal(raw, out, 9, 0, 4);
    AIM_ARRAY_HEX_TO_FLOAT_cal(raw, out, 4, 0, -1);
    EXPECT_EQ(out[0], -99.0f);
    // The arrays convert without touching the active pair.
    EXPECT_EQ(ActGain, 0);
}

TEST_F(Aim, PollingStopsAt32786)
{
    analog_input(3);
    bp.state(3).aim_reading[4] = 77;
    // Every conversion is done at its first status read, which keeps tens of thousands of them
    // short.
    bp.state(3).aim_busy_reads = 0;
    constexpr int kGuard = -12345;
    // One element more than the polling limit. The call asks for 40000, so without the limit it
    // would write past the end of this buffer.
    std::vector<int> buffer(32787, kGuard);
    EXPECT_EQ(AIM_AD_POLLING(3, 4, 0, 40000, buffer.data()), 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end() - 1, 77), 32786);
    EXPECT_EQ(buffer.back(), kGuard);
    // One trigger write for each sample: the limit bounds the conversions started as well as the
    // elements stored.
    EXPECT_EQ(std::count(bp.log().begin(), bp.log().end(), "slot3 WRITE_REG offset=0 data=0x80"), 32786);
    // Mode 0 selected first.
    EXPECT_EQ(bp.log()[0], "slot3 WRITE_REG offset=1 data=4");
    EXPECT_EQ(bp.log()[1], "slot3 WRITE_REG offset=0 data=0");

    // Below the limit: exactly count elements, each calibrated with the
    // entry the selection made active.
    ASSERT_EQ(AIM_SetCalibration(3, 2, 16384, 1), 0);
    std::fill(buffer.begin(), buffer.end(), kGuard);
    EXPECT_EQ(AIM_AD_POLLING_Cal(3, 4, 2, 3, buffer.data()), 0);
    // Gain 16384 and offset 1 turn 77 into 155; the fourth element shows that nothing follows the
    // requested three.
    EXPECT_EQ(std::vector<int>(buffer.begin(), buffer.begin() + 4), (std::vector<int>{155, 155, 155, kGuard}));
    EXPECT_EQ(ActGain, 16384);
    EXPECT_EQ(AIMH_CurGainMode, 2);
}

TEST_F(Aim, BasicErrorCheck)
{
    analog_input(3);
    ASSERT_EQ(Open_Slot(5), 0);
    // Register 0 holds the module ID, which the check reads to tell an analog-input module from
    // others.
    bp.slots[5].registers[0] = 0x21; // another module's ID
    bp.clear_log();

    EXPECT_EQ(BasicErrorCheck_AIM(9, 0, 0, 0), -2);
    EXPECT_EQ(BasicErrorCheck_AIM(-1, 0, 0, 0), -2);
    EXPECT_TRUE(bp.log().empty()) << "a refused slot reached the driver";

    struct Case {
        int slot, channel, range, mode, single_ended, result;
    };
    // A slot wired differentially has channels 0 to 7, a single-ended one 0 to 15, so channel 8
    // fails only in the first case. The order of checks is slot, module, channel, range, mode.
    const Case cases[] = {
        {5, 0, 0, 0, 0, -1}, {6, 0, 0, 0, 0, -1}, // another module; a slot never opened
        {3, 7, 4, 1, 0, 0},  {3, 8, 0, 0, 0, -3}, {3, -1, 0, 0, 0, -3},
        {3, 15, 0, 0, 1, 0}, {3, 16, 0, 0, 1, -3},
        {3, 0, 5, 0, 0, -4}, {3, 0, -1, 0, 0, -4},
        {3, 0, 0, 2, 0, -5}, {3, 0, 0, -1, 0, -5},
        {3, 8, 5, 2, 0, -3}, {3, 0, 5, 2, 0, -4}, // the first failure wins
        {5, 8, 5, 2, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << " channel " << c.channel << " range " << c.range
                                        << " mode " << c.mode << " single-ended " << c.single_ended);
        // The wiring is remembered per slot, so each case sets it again and does not inherit the
        // previous one.
        ASSERT_EQ(AIM_SetInputMode(c.slot, c.single_ended), 0);
        bp.clear_log();
        EXPECT_EQ(BasicErrorCheck_AIM(c.slot, c.channel, c.range, c.mode), c.result);
        if (c.slot == 6) { // a slot never opened sends nothing
            EXPECT_TRUE(bp.log().empty());
        } else {
            // The ID is read even when a later argument is bad, because the module is checked
            // before channel, range and mode. That read is the only traffic.
            const Request r = only_request();
            EXPECT_EQ(r.device + " " + r.command, "slot" + std::to_string(c.slot) + " READ_REG");
            EXPECT_EQ(r["offset"], 0u);
        }
    }
}

TEST_F(Aim, SettersRefuseSlotAndRange)
{
    const Tables before = Tables::now();
    EXPECT_EQ(AIM_SetCalibration(9, 0, 1, 1), -2);
    EXPECT_EQ(AIM_SetCalibration(-1, 0, 1, 1), -2);
    EXPECT_EQ(AIM_SetCalibration(0, 5, 1, 1), -4);
    EXPECT_EQ(AIM_SetCalibration(0, -1, 1, 1), -4);
    // With both arguments bad the slot is reported, so it is checked before the range.
    EXPECT_EQ(AIM_SetCalibration(9, 5, 1, 1), -2);
    EXPECT_EQ(AIM_SetInputMode(9, 1), -2);
    EXPECT_EQ(AIM_SetInputMode(-1, 1), -2);
    EXPECT_TRUE(Tables::now() == before);

    // The last entry of the tables, index 44, with the largest gain and the lowest offset.
    EXPECT_EQ(AIM_SetCalibration(8, 4, 65535, -32768), 0);
    EXPECT_EQ(GainAIMH[8 * 5 + 4], 65535);
    EXPECT_EQ(OffsetAIMH[8 * 5 + 4], -32768);
    EXPECT_EQ(AIM_SetInputMode(8, 5), 0);
    // The flag is stored as 0 or 1, so the 5 given above reads back as 1.
    EXPECT_EQ(AIMH_Input_Mode_SingleEnd[8], 1);
}

TEST_F(Aim, ActivePairFollowsTheLastSelection)
{
    analog_input(3);
    analog_input(5);
    ASSERT_EQ(AIM_SetCalibration(3, 1, 16384, 5), 0);  // x2 + 5
    ASSERT_EQ(AIM_SetCalibration(3, 2, 8192, -1), 0);  // x1 - 1
    ASSERT_EQ(AIM_SetCalibration(5, 2, 24576, 0), 0);  // x3
    ASSERT_EQ(AIM_SetCalibration(5, 0, 8192, 1000), 0); // x1 + 1000
    bp.state(3).aim_reading[0] = 100;
    bp.state(5).aim_reading[1] = 100;

    AIM_SetChannelGainMode(3, 0, 1, 0);
    // Range 1 of slot 3 is now active: 100 * 2 + 5 = 205.
    EXPECT_EQ(AIM_Hex_Cal(100), 205);
    EXPECT_EQ(AIM_GetCurAdChannel_Hex_Cal(3), 205);
    EXPECT_EQ(AIM_GetCurAdChannel_Float_Cal(3), static_cast<float>(205 * (5.0 / 32768)));

    AIM_SetChannelGainMode(5, 1, 2, 0);
    // Slot 5's selection replaces the pair for every slot, so 100 now becomes 300.
    EXPECT_EQ(AIM_Hex_Cal(100), 300);
    EXPECT_EQ(AIM_GetCurAdChannel_Hex_Cal(3), 300); // slot 3's reading, slot 5's pair
    // Slot 3's own entry, but the range of the last selection.
    EXPECT_EQ(AIM_GetCurAdChannel_Float_Cal(3), static_cast<float>(99 * (2.5 / 32768)));

    // A changed entry waits for the next selection.
    ASSERT_EQ(AIM_SetCalibration(5, 2, 8192, 0), 0);
    EXPECT_EQ(AIM_Hex_Cal(100), 300);
    // Calibrating with an entry makes it the active pair, not the range.
    EXPECT_EQ(AIM_Hex_Cal_Slot_Gain(5, 0, 100), 1100);
    EXPECT_EQ(AIM_Hex_Cal(100), 1100);
    EXPECT_EQ(AIMH_CurGainMode, 2);
}

// Adds the calibration record to the fixture: slot 3 holds an analog-input module whose chip can
// be inspected and altered directly.
class AimRecord : public Aim {
protected:
    bench::Eeprom93C46 *chip = nullptr;

    void SetUp() override
    {
        Aim::SetUp();
        chip = &analog_input(3);
        // Each write stays busy for two polls, so a store that did not wait for the chip would be
        // noticed.
        chip->set_busy_reads(2);
    }
    // Slot 3's calibration as a factory station would set it.
    static void calibrate_slot3()
    {
        // The extremes of both types are among the values, so a lost sign or a dropped high bit
        // shows up after the round trip. A failed ASSERT below leaves only this helper, not the
        // calling test.
        const uint16_t gains[] = {8190, 8200, 65535, 0, 12345};
        const int16_t offsets[] = {-3, 4, -32768, 32767, 0};
        for (int r = 0; r < 5; ++r)
            ASSERT_EQ(AIM_SetCalibration(3, r, gains[r], offsets[r]), 0);
        ASSERT_EQ(AIM_SetInputMode(3, 1), 0);
    }
    // Every table filled with a pattern a load must leave alone.
    static void scribble()
    {
        // Each index gets its own gain and offset, so an entry loaded into the wrong place cannot
        // go unseen.
        for (int i = 0; i < 45; ++i)
            GainAIMH[i] = static_cast<uint16_t>(1000 + i), OffsetAIMH[i] = static_cast<int16_t>(-i);
        for (auto &m : AIMH_Input_Mode_SingleEnd)
            m = 0;
    }
};

TEST_F(AimRecord, StoreThenLoadRoundTrip)
{
    calibrate_slot3();
    const Tables stored = Tables::now();
    // A store reports success as 1 and failure as 0, whereas a load reports success as 0 and
    // failure as a negative code.
    ASSERT_EQ(AIM_StoreCalibration(3), 1);

    // The documented layout, as the library reads it back.
    EXPECT_EQ(AIM_EE_Read(3, 48), AIM_CAL_SIGNATURE);
    // The gain of range r is word 49 + 2r and its offset word 50 + 2r, so range 2 uses 53 and 54.
    // Word 59 holds the wiring and word 60 the check word.
    EXPECT_EQ(AIM_EE_Read(3, 49 + 2 * 2), 65535);
    EXPECT_EQ(AIM_EE_Read(3, 50 + 2 * 2), 0x8000);
    EXPECT_EQ(AIM_EE_Read(3, 59), 1);
    // Looks into the chip without the library's reads, which would hide a reversal missing in both
    // directions: word 50 lies at chip address 19 and -3 is stored as 0xbfff.
    EXPECT_EQ(chip->word(chip_address(50)), as_chip_stores(static_cast<uint16_t>(-3)));
    // Writes only inside a write enable, the signature written last.
    const auto &ins = chip->instructions();
    // The reads above are in the instruction list too; the first EWDS marks where the store itself
    // ended.
    const auto ewds = std::find(ins.begin(), ins.end(), "EWDS");
    ASSERT_NE(ewds, ins.end());
    ASSERT_GE(ins.size(), 2u);
    EXPECT_EQ(ins[0], "EWEN");
    // With the old signature gone first, a store cut short leaves a record that loads as -6 and
    // not as a half-new calibration.
    EXPECT_EQ(ins[1], "WRITE " + std::to_string(chip_address(48)) + " 0xffff") << "the old signature goes first";
    // Searches backwards from just before the EWDS, so the first match is the final write of the
    // store.
    auto last_write = std::find_if(std::make_reverse_iterator(ewds), ins.rend(),
                                   [](const std::string &s) { return s.rfind("WRITE", 0) == 0; });
    ASSERT_NE(last_write, ins.rend());
    char signature[24];
    std::snprintf(signature, sizeof signature, "WRITE %d 0x%04x", chip_address(48), as_chip_stores(AIM_CAL_SIGNATURE));
    EXPECT_EQ(*last_write, signature);
    EXPECT_FALSE(chip->write_enabled());

    // Only slot 3's entries and wiring come from the chip.
    scribble();
    Tables expected = Tables::now();
    // Indexes 15 to 19 are slot 3's five ranges. Everything else, the active pair and current
    // range included, must keep the scribbled state.
    for (int i = 15; i < 20; ++i)
        expected.gain[i] = stored.gain[i], expected.offset[i] = stored.offset[i];
    expected.single_end[3] = 1;
    EXPECT_EQ(AIM_LoadCalibration(3), 0);
    EXPECT_TRUE(Tables::now() == expected);
}

TEST_F(AimRecord, DamagedOrMissingRecordsLoadNothing)
{
    calibrate_slot3();
    ASSERT_EQ(AIM_StoreCalibration(3), 1);
    // Keeps the chip's own words, already reversed, so restore can put them back without going
    // through the library.
    const auto good = [&] {
        std::array<uint16_t, 64> w{};
        for (int a = 0; a < 64; ++a)
            w[static_cast<size_t>(a)] = chip->word(a);
        return w;
    }();
    auto restore = [&] {
        for (int a = 0; a < 64; ++a)
            chip->set_word(a, good[static_cast<size_t>(a)]);
    };
    // A word as the library reads it, with some of its bits flipped.
    auto flip = [&](int address, uint16_t bits) {
        const int at = chip_address(address);
        chip->set_word(at, static_cast<uint16_t>(good[static_cast<size_t>(at)] ^ as_chip_stores(bits)));
    };
    // address and bits are in the library's order; flip turns both into the chip's.
    struct Case {
        const char *what;
        int address;
        uint16_t bits;
        int result;
    };
    // A wrong signature means there is no record, -6. Damage to any of the other words tried here,
    // the check word itself included, is a mismatch, -7.
    const Case cases[] = {
        {"signature", 48, 0x0001, -6},    {"check word", 60, 0x0100, -7}, {"a gain", 53, 0x1234, -7},
        {"an offset's sign", 50, 0x8000, -7}, {"wiring", 59, 0x0001, -7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        restore();
        flip(c.address, c.bits);
        scribble();
        const Tables before = Tables::now();
        EXPECT_EQ(AIM_LoadCalibration(3), c.result);
        // The whole record is checked before anything is copied, so a refused load does not leave
        // some ranges changed.
        EXPECT_TRUE(Tables::now() == before);
    }
    // A blank chip, as it leaves the factory.
    for (int a = 0; a < 64; ++a)
        chip->set_word(a, 0xFFFF);
    scribble();
    const Tables before = Tables::now();
    // All ones do not match the signature, so a blank chip counts as having no record, not a
    // damaged one.
    EXPECT_EQ(AIM_LoadCalibration(3), -6);
    EXPECT_TRUE(Tables::now() == before);

    restore();
    scribble();
    // The untouched words load again, which shows that the refusals came from the flipped bits and
    // left nothing behind.
    EXPECT_EQ(AIM_LoadCalibration(3), 0);
    EXPECT_EQ(GainAIMH[3 * 5 + 2], 65535);
    EXPECT_EQ(AIMH_Input_Mode_SingleEnd[3], 1);
}

TEST_F(AimRecord, RefusedSlotsAndAChipThatNeverFinishes)
{
    const Tables before = Tables::now();
    EXPECT_EQ(AIM_LoadCalibration(9), -2);
    EXPECT_EQ(AIM_LoadCalibration(-1), -2);
    EXPECT_EQ(AIM_StoreCalibration(9), 0);
    EXPECT_TRUE(bp.log().empty());
    ASSERT_EQ(Open_Slot(4), 0); // empty slot: register 0 reads 0
    EXPECT_EQ(AIM_LoadCalibration(4), -1);
    EXPECT_EQ(AIM_StoreCalibration(4), 0);
    // Compared before calibrate_slot3 below changes the tables on purpose.
    EXPECT_TRUE(Tables::now() == before);

    // -1 keeps the chip busy for good, so the store has to give up by itself and not wait forever.
    chip->set_busy_reads(-1);
    calibrate_slot3();
    // A chip that never ends a write: the store fails, and the blank chip
    // still holds no record.
    EXPECT_EQ(AIM_StoreCalibration(3), 0);
    EXPECT_EQ(AIM_LoadCalibration(3), -6);
}
