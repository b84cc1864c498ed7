// The encoder card driver against the model's encoder card: the exact
// register sequences, the signed 16-bit steps of the extended positions
// across the counter's wrap, the resets, and the card numbers it refuses.
#include "backplane_fixture.h"
#include "card.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using karvo_slot::card;
using Lines = std::vector<std::string>;

namespace {

constexpr uint8_t kCard = 4;

class Encoder : public BackplaneTest {
  protected:
    void SetUp() override
    {
        BackplaneTest::SetUp();
        for (auto &c : card)
            c = {};
        put_encoder(kCard);
    }

    void put_encoder(int slot, int id = -1)
    {
        const bench::ModuleType *enc = bench::find_module_type("enc");
        ASSERT_NE(enc, nullptr);
        bp.set_module(slot, *enc, id);
        ASSERT_EQ(Open_Slot(slot), 0);
        bp.clear_log();
    }

    // Counters running from 0, as after ENC_INIT_CARD with mode 0.
    void running()
    {
        ENC_INIT_CARD(kCard, 0, 0, 0);
        bp.clear_log();
    }

    // Where the card's counters stand, axis 1-3.
    void counts(uint32_t a1, uint32_t a2, uint32_t a3)
    {
        bench::ModuleState &s = bp.state(kCard);
        s.enc_count[0] = a1;
        s.enc_count[1] = a2;
        s.enc_count[2] = a3;
    }

    std::vector<int64_t> positions() const
    {
        const auto &c = card[kCard];
        return {c.enc_acc[0], c.enc_acc[1], c.enc_acc[2]};
    }

    Lines log_lines()
    {
        Lines lines = bp.log();
        bp.clear_log();
        return lines;
    }

    // The five accesses of one count read of axis n with the counters
    // running in mode 0 (control byte 0x04 plus the select).
    static Lines count_read(int axis, uint32_t count)
    {
        const std::string ctrl = "slot4 WRITE_REG offset=" + std::to_string(axis - 1) + " data=";
        const std::string reg = "slot4 READ_REG offset=" + std::to_string(axis) + " -> data=";
        return {ctrl + "4", reg + hex(count & 0xFF), ctrl + "5", reg + hex(count >> 8), ctrl + "7"};
    }

    static std::string hex(uint32_t v)
    {
        char text[16];
        if (v < 10)
            std::snprintf(text, sizeof text, "%u", v);
        else
            std::snprintf(text, sizeof text, "0x%x", v);
        return text;
    }
};

Lines cat(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(Encoder, RegistrationAsksRegisterZeroForThirteen)
{
    struct Case {
        const char *what;
        int slot;
        const char *module; // nullptr: an empty slot
        int id;             // -1: the module's own
        int result;
    };
    const Case cases[] = {
        {"encoder card in slot 0", 0, "enc", -1, 1},
        {"encoder card in slot 8", 8, "enc", -1, 1},
        {"encoder card answering 14", 4, "enc", 14, 0},
        {"analog-input module", 4, "aim", -1, 0},
        {"empty slot", 4, nullptr, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (auto &r : card)
            r = {};
        if (c.module) {
            bp.set_module(c.slot, *bench::find_module_type(c.module), c.id);
        } else {
            bp.set_module(c.slot, bench::SlotModule::none);
        }
        ASSERT_EQ(Open_Slot(c.slot), 0);
        bp.clear_log();

        EXPECT_EQ(ENC_REGISTRATION(static_cast<uint8_t>(c.slot), -123456), c.result);
        EXPECT_EQ(log_lines(), Lines{"slot" + std::to_string(c.slot) +
                                     " READ_REG offset=0 -> data=" + hex(bp.slots[c.slot].registers[0])});
        karvo_slot::card_record expected{};
        if (c.result)
            expected.reg_param = -123456;
        EXPECT_EQ(std::memcmp(&card[c.slot], &expected, sizeof expected), 0)
            << "registration keeps the value and touches nothing else";
    }
}

TEST_F(Encoder, RegistrationOfAFailedReadIsRefused)
{
    bp.fail(bench::slot_command(0x02), EIO);
    EXPECT_EQ(ENC_REGISTRATION(kCard, 5), 0);
    EXPECT_EQ(card[kCard].reg_param, 0);
}

// Each axis first idle and held cleared with the mode's bits 3-7, then all
// three released: 0x45 becomes 0x43, then 0x47.
TEST_F(Encoder, InitWritesHeldThenRunningControlBytes)
{
    struct Case {
        uint8_t modes[3];
        Lines lines;
    };
    const Case cases[] = {
        {{0x45, 0x45, 0x45},
         {"slot4 WRITE_REG offset=0 data=0x43", "slot4 WRITE_REG offset=1 data=0x43",
          "slot4 WRITE_REG offset=2 data=0x43", "slot4 WRITE_REG offset=0 data=0x47",
          "slot4 WRITE_REG offset=1 data=0x47", "slot4 WRITE_REG offset=2 data=0x47"}},
        {{0x00, 0x8C, 0xFF},
         {"slot4 WRITE_REG offset=0 data=3", "slot4 WRITE_REG offset=1 data=0x8b", "slot4 WRITE_REG offset=2 data=0xfb",
          "slot4 WRITE_REG offset=0 data=7", "slot4 WRITE_REG offset=1 data=0x8f",
          "slot4 WRITE_REG offset=2 data=0xff"}},
    };
    for (const auto &c : cases) {
        ENC_INIT_CARD(kCard, c.modes[0], c.modes[1], c.modes[2]);
        EXPECT_EQ(log_lines(), c.lines);
    }
    // The card now counts.
    std::string error;
    ASSERT_TRUE(bp.configure("encoder 4 3 +9", error)) << error;
    EXPECT_EQ(ENC_GET_ENCODER(kCard, 3), 9);
}

TEST_F(Encoder, CountReadIsFiveAccessesOfItsOwnAxis)
{
    running();
    counts(0x1234, 0xA55A, 0xFF01);
    const uint32_t expected[] = {0x1234, 0xA55A, 0xFF01};
    for (int axis = 1; axis <= 3; ++axis) {
        EXPECT_EQ(ENC_GET_ENCODER(kCard, static_cast<uint8_t>(axis)), expected[axis - 1]) << "axis " << axis;
        EXPECT_EQ(log_lines(), count_read(axis, expected[axis - 1]));
        EXPECT_EQ(card[kCard].enc_ctrl[axis - 1], 0x07) << "left idle";
    }
    // The counting mode bits ride along in every control write.
    ENC_INIT_CARD(kCard, 0xA8, 0, 0);
    bp.clear_log();
    EXPECT_EQ(ENC_GET_ENCODER(kCard, 1), 0);
    EXPECT_EQ(log_lines(), (Lines{"slot4 WRITE_REG offset=0 data=0xac", "slot4 READ_REG offset=1 -> data=0",
                                  "slot4 WRITE_REG offset=0 data=0xad", "slot4 READ_REG offset=1 -> data=0",
                                  "slot4 WRITE_REG offset=0 data=0xaf"}));
}

TEST_F(Encoder, ResetClearsOneCounterAndLeavesThePositions)
{
    running();
    counts(100, 200, 300);
    ENC_ENCODER32_ISR(kCard);
    bp.clear_log();

    ENC_RESET_ENCODER(kCard, 2);
    EXPECT_EQ(log_lines(), (Lines{"slot4 WRITE_REG offset=1 data=3", "slot4 WRITE_REG offset=1 data=7"}));
    EXPECT_EQ(bp.state(kCard).enc_count[0], 100u);
    EXPECT_EQ(bp.state(kCard).enc_count[1], 0u);
    EXPECT_EQ(bp.state(kCard).enc_count[2], 300u);
    EXPECT_EQ(positions(), (std::vector<int64_t>{100, 200, 300}));
}

TEST_F(Encoder, AxisOutsideOneToThreeTouchesNothing)
{
    running();
    counts(1, 2, 3);
    for (uint8_t axis : {0, 4, 255}) {
        EXPECT_EQ(ENC_GET_ENCODER(kCard, axis), 0) << int(axis);
        ENC_RESET_ENCODER(kCard, axis);
        EXPECT_EQ(log_lines(), Lines{}) << int(axis);
    }
    EXPECT_EQ(bp.state(kCard).enc_count[0], 1u);
}

TEST_F(Encoder, IndexBitsFromRegisterFour)
{
    std::string error;
    ASSERT_TRUE(bp.configure("encoder-index 4 6", error)) << error;
    EXPECT_EQ(ENC_GET_INDEX(kCard), 6);
    EXPECT_EQ(log_lines(), Lines{"slot4 READ_REG offset=4 -> data=6"});

    // Only the three index bits count, whatever else the register carries.
    bp.set_module(kCard, bench::SlotModule::none);
    bp.slots[kCard].registers[4] = 0xFD;
    EXPECT_EQ(ENC_GET_INDEX(kCard), 5);
}

// The change between two counts is a signed 16-bit step: a wrap counts the
// short way, and half the circle counts backwards.
TEST_F(Encoder, UpdateStepsTheShortWayRoundTheWrap)
{
    struct Case {
        int32_t previous;
        uint32_t next;
        int64_t step;
    };
    const Case cases[] = {
        {0xFFF0, 0x0010, +32},
        {0x0010, 0xFFF0, -32},
        {0, 32768, -32768},
        {0, 32767, +32767},
        {32768, 0, -32768},
        {0xFFFF, 0x7FFE, +32767},
        {1234, 1234, 0},
        // The table is the application's to scribble on: only the low 16
        // bits of a previous count take part.
        {std::numeric_limits<int32_t>::min(), 0x0010, +16},
    };
    running();
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.previous << " -> " << c.next);
        auto &r = card[kCard];
        // A different position per axis shows that each axis keeps its own.
        const int64_t start[3] = {0, 1000, -1000};
        for (int i = 0; i < 3; ++i) {
            r.enc_prev[i] = c.previous;
            r.enc_acc[i] = start[i];
        }
        counts(c.next, c.next, c.next);
        ENC_ENCODER32_ISR(kCard);
        EXPECT_EQ(positions(), (std::vector<int64_t>{c.step, 1000 + c.step, -1000 + c.step}));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(r.enc_prev[i], static_cast<int32_t>(c.next)) << "the new count is the next update's previous";
    }
}

TEST_F(Encoder, UpdateReadsAxesInOrderAndAccumulatesPast32Bits)
{
    running();
    counts(5, 6, 7);
    ENC_ENCODER32_ISR(kCard);
    EXPECT_EQ(log_lines(), cat({count_read(1, 5), count_read(2, 6), count_read(3, 7)}));
    EXPECT_EQ(positions(), (std::vector<int64_t>{5, 6, 7})) << "the first update counts from 0";

    // Many wraps forwards on axis 1 and backwards on axis 3.
    uint32_t forward = 5, backward = 7;
    for (int i = 0; i < 10; ++i) {
        forward = (forward + 30000) & 0xFFFF;
        backward = (backward - 30000) & 0xFFFF;
        counts(forward, 6, backward);
        ENC_ENCODER32_ISR(kCard);
    }
    EXPECT_EQ(positions(), (std::vector<int64_t>{300005, 6, -299993}));

    // Past what 32 bits hold, both ways.
    card[kCard].enc_acc[0] = std::numeric_limits<int32_t>::max();
    card[kCard].enc_acc[2] = std::numeric_limits<int32_t>::min();
    counts(forward + 32, 6, backward - 32);
    ENC_ENCODER32_ISR(kCard);
    EXPECT_EQ(card[kCard].enc_acc[0], int64_t{std::numeric_limits<int32_t>::max()} + 32);
    EXPECT_EQ(card[kCard].enc_acc[2], int64_t{std::numeric_limits<int32_t>::min()} - 32);
}

// A read that fails reads as 0, and the step to 0 enters as motion.
TEST_F(Encoder, FailedReadsEnterAsMotion)
{
    running();
    counts(100, 200, 300);
    ENC_RESET_ENCODER32(kCard, 1);
    bp.fail(bench::slot_command(0x02), EIO);
    ENC_ENCODER32_ISR(kCard);
    EXPECT_EQ(positions(), (std::vector<int64_t>{-100, -200, -300}));
}

TEST_F(Encoder, ExtendedResetZeroesOneAxisAndResynchronisesAll)
{
    running();
    counts(100, 200, 300);
    ENC_ENCODER32_ISR(kCard);
    counts(150, 260, 290); // motion since the last update
    bp.clear_log();

    ENC_RESET_ENCODER32(kCard, 2);
    EXPECT_EQ(log_lines(), cat({count_read(1, 150), count_read(2, 260), count_read(3, 290)}));
    EXPECT_EQ(positions(), (std::vector<int64_t>{100, 0, 300}));

    ENC_ENCODER32_ISR(kCard);
    EXPECT_EQ(positions(), (std::vector<int64_t>{100, 0, 300})) << "the motion before the reset is gone";
    counts(155, 265, 285);
    ENC_ENCODER32_ISR(kCard);
    EXPECT_EQ(positions(), (std::vector<int64_t>{105, 5, 295}));

    // Another axis number only resynchronises.
    counts(1155, 1265, 1285);
    ENC_RESET_ENCODER32(kCard, 0);
    ENC_ENCODER32_ISR(kCard);
    EXPECT_EQ(positions(), (std::vector<int64_t>{105, 5, 295}));
}

TEST_F(Encoder, CounterResetIsMotionUnlessResynchronised)
{
    struct Case {
        bool resynchronise;
        int64_t position;
    };
    for (const Case c : {Case{false, -500}, Case{true, 0}}) {
        SCOPED_TRACE(c.resynchronise ? "resynchronised" : "not resynchronised");
        running();
        counts(500, 0, 0);
        ENC_RESET_ENCODER32(kCard, 1);
        ENC_RESET_ENCODER(kCard, 1);
        if (c.resynchronise)
            ENC_RESET_ENCODER32(kCard, 0);
        ENC_ENCODER32_ISR(kCard);
        EXPECT_EQ(card[kCard].enc_acc[0], c.position);
    }
}

TEST_F(Encoder, ExtendedReadUpdatesFirstEvenForAnotherAxis)
{
    running();
    counts(10, 20, 30);
    EXPECT_EQ(ENC_GET_ENCODER32(kCard, 2), 20);
    EXPECT_EQ(log_lines(), cat({count_read(1, 10), count_read(2, 20), count_read(3, 30)}));

    counts(11, 22, 33);
    EXPECT_EQ(ENC_GET_ENCODER32(kCard, 4), 0);
    EXPECT_EQ(log_lines(), cat({count_read(1, 11), count_read(2, 22), count_read(3, 33)}));
    EXPECT_EQ(positions(), (std::vector<int64_t>{11, 22, 33}));
    EXPECT_EQ(ENC_GET_ENCODER32(kCard, 3), 33);
}

// 9 is the backplane's own device (open in this fixture), 10-19 are records
// no slot backs, 20 and above are past the table: no request, no record read
// or written, 0 for every result.
TEST_F(Encoder, CardNumbersOutsideTheSlotsAreRefused)
{
    for (int n = 9; n < karvo_slot::kCards; ++n) {
        auto &r = card[n];
        r.reg_param = 77;
        r.enc_ctrl[0] = 0x47;
        r.enc_prev[1] = 5;
        r.enc_acc[0] = 1234;
        r.enc_acc[2] = -99;
    }
    karvo_slot::card_record before[karvo_slot::kCards];
    std::memcpy(before, card, sizeof before);
    for (uint8_t n : {9, 10, 19, 20, 255}) {
        SCOPED_TRACE(int(n));
        EXPECT_EQ(ENC_REGISTRATION(n, 1), 0);
        ENC_INIT_CARD(n, 0x45, 0x45, 0x45);
        EXPECT_EQ(ENC_GET_ENCODER(n, 1), 0);
        ENC_RESET_ENCODER(n, 1);
        EXPECT_EQ(ENC_GET_INDEX(n), 0);
        ENC_ENCODER32_ISR(n);
        ENC_RESET_ENCODER32(n, 1);
        EXPECT_EQ(ENC_GET_ENCODER32(n, 1), 0);
        EXPECT_EQ(log_lines(), Lines{});
        EXPECT_EQ(std::memcmp(before, card, sizeof before), 0);
    }
}

} // namespace
