// The encoder card of the model, request by request: ID, control bytes,
// the count byte each control selects, the run bit's hold, the 16-bit wrap
// and the index inputs.
#include "backplane.h"
#include "module_model_test.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr unsigned kReadDo = 0x22;
constexpr int kSlot = 4;
constexpr uint32_t kRun = 0x04, kIdle = 0x03;

class EncoderModel : public ModuleModelTest {
  protected:
    EncoderModel() : ModuleModelTest("enc", kSlot) {}

    void apply(const std::string &line)
    {
        std::string error;
        ASSERT_TRUE(bp.configure(line, error)) << line << ": " << error;
    }

    bench::ModuleState &state() { return bp.state(kSlot); }
};

TEST_F(EncoderModel, IdStaysWhileRegisterZeroTakesAxisOnesControl)
{
    EXPECT_EQ(read(0), 13u);
    write(0, 0x47);
    EXPECT_EQ(state().enc_ctrl[0], 0x47u);
    EXPECT_EQ(read(0), 13u);

    bench::SlotRequest r{.offset = 0};
    ASSERT_EQ(bp.request(kSlot, bench::slot_command(kReadDo), &r), 0);
    EXPECT_EQ(r.data, 0x47u);
}

// Each axis's register shows only its own counter, in the byte its own
// control selects.
TEST_F(EncoderModel, CountByteFollowsTheAxisSelect)
{
    const uint32_t counts[3] = {0x1122, 0x3344, 0xA5F0};
    for (int axis = 0; axis < 3; ++axis) {
        write(axis, kRun | kIdle);
        state().enc_count[axis] = counts[axis];
    }
    struct Case {
        uint32_t select;
        int shift; // -1: nothing driven, reads 0
    };
    const Case cases[] = {{0, 0}, {1, 8}, {2, -1}, {3, -1}};
    for (int axis = 0; axis < 3; ++axis)
        for (const auto &c : cases) {
            write(axis, kRun | c.select);
            const uint32_t expected = c.shift < 0 ? 0 : (counts[axis] >> c.shift) & 0xFF;
            EXPECT_EQ(read(axis + 1), expected) << "axis " << axis + 1 << " select " << c.select;
            // The other axes are idle: their registers stay silent.
            for (int other = 0; other < 3; ++other) {
                if (other == axis)
                    continue;
                EXPECT_EQ(read(other + 1), 0u) << "axis " << other + 1 << " while axis " << axis + 1 << " selects";
            }
            write(axis, kRun | kIdle);
        }
}

TEST_F(EncoderModel, RunBitClearHoldsTheCounterCleared)
{
    // Switched on, the counters are held.
    apply("encoder 4 2 +100");
    EXPECT_EQ(state().enc_count[1], 0u);

    write(1, kRun); // low byte, running
    apply("encoder 4 2 +100");
    EXPECT_EQ(read(2), 100u);

    write(1, 0); // held: cleared at once
    EXPECT_EQ(state().enc_count[1], 0u);
    EXPECT_EQ(read(2), 0u);
    apply("encoder 4 2 +7");
    state().enc_count[1] = 0x55; // poked in while held: the card still reads 0
    EXPECT_EQ(read(2), 0u);

    write(1, kRun); // running again, from 0
    EXPECT_EQ(read(2), 0u);
    apply("encoder 4 2 +3");
    EXPECT_EQ(read(2), 3u);

    // A control write that keeps the run bit on leaves the count alone.
    write(1, kRun | 1);
    write(1, kRun);
    EXPECT_EQ(read(2), 3u);
}

TEST_F(EncoderModel, CountersAreSixteenBitsAndWrap)
{
    write(2, kRun | kIdle);
    struct Case {
        const char *turn;
        uint32_t count;
    };
    const Case turns[] = {{"-1", 0xFFFF}, {"+2", 0x0001}, {"+65535", 0x0000}, {"-65537", 0xFFFF}, {"+70000", 0x116F}};
    for (const auto &t : turns) {
        apply(std::string("encoder 4 3 ") + t.turn);
        EXPECT_EQ(state().enc_count[2], t.count) << t.turn;
    }
    write(2, kRun | 0);
    const uint32_t low = read(3);
    write(2, kRun | 1);
    const uint32_t high = read(3);
    EXPECT_EQ(high << 8 | low, 0x116Fu);
}

TEST_F(EncoderModel, IndexInputsInRegisterFour)
{
    apply("encoder-index 4 5");
    EXPECT_EQ(read(4), 5u);
    state().enc_index = 0xFA; // only three inputs exist
    EXPECT_EQ(read(4), 2u);
}

// One line per request, with the answer: what a bench trace shows of a
// count read.
TEST_F(EncoderModel, LogsEveryRequestOnce)
{
    write(0, kRun | kIdle);
    state().enc_count[0] = 0x1234;
    bp.clear_log();
    write(0, kRun);
    read(1);
    write(0, kRun | 1);
    read(1);
    write(0, kRun | kIdle);
    const std::vector<std::string> expected = {
        "slot4 WRITE_REG offset=0 data=4", "slot4 READ_REG offset=1 -> data=0x34",
        "slot4 WRITE_REG offset=0 data=5", "slot4 READ_REG offset=1 -> data=0x12",
        "slot4 WRITE_REG offset=0 data=7",
    };
    EXPECT_EQ(bp.log(), expected);
}

} // namespace
