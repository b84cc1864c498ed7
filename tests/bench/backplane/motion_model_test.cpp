// The motion card of the model, request by request: frames through its
// FIFO, the assembler's checks and resynchronisation, the FIFO's level and
// drain, FIFO reset and emergency stop with a full FIFO, the moving bits
// and the position that the executed frames leave.
#include "backplane.h"
#include "module_model_test.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kReadReg = 0x02, kWriteReg = 0x03;
constexpr int kSlot = 5;
constexpr uint32_t kRun = 0x80, kRoom = 0x40, kBusy = 0x20;
constexpr uint32_t kMovingX = 0x40, kMovingY = 0x80;

using Bytes = std::vector<uint8_t>;

// A frame as the library builds it.
Bytes frame(uint8_t command, std::initializer_list<uint8_t> data, uint8_t workno)
{
    std::array<uint8_t, 8> d{};
    size_t i = 0;
    for (uint8_t b : data)
        d[i++] = b;
    uint8_t check = command;
    for (uint8_t b : d)
        check ^= b;
    Bytes f;
    for (int copy = 0; copy < 2; ++copy) {
        for (uint8_t b : {0x00, 0x55, 0xAA, static_cast<int>(command)})
            f.push_back(b);
        for (uint8_t b : d)
            f.push_back(b);
        f.push_back(copy ? static_cast<uint8_t>(~check) : check);
        f.push_back(workno);
    }
    return f;
}

// 16-bit sign-magnitude, most significant byte first.
std::array<uint8_t, 2> sm16(int v)
{
    const unsigned field = v < 0 ? 0x8000u | static_cast<unsigned>(-v) : static_cast<unsigned>(v);
    return {static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field)};
}

Bytes intp_pulse(int x, int y, uint8_t workno)
{
    auto a = sm16(x), b = sm16(y);
    return frame(0x10, {a[0], a[1], b[0], b[1]}, workno);
}

class MotionModel : public ModuleModelTest {
  protected:
    MotionModel() : ModuleModelTest("motion", kSlot) {}

    // Straight into register 1, as the emergency stop writes.
    void push(const Bytes &bytes)
    {
        for (uint8_t b : bytes)
            write(1, b);
    }

    // With the library's handshake (room seen twice in a row); returns how
    // many status reads found the FIFO full.
    int send(const Bytes &bytes)
    {
        int waits = 0;
        for (uint8_t b : bytes) {
            for (int pass = 0; pass < 2; ++pass)
                for (int tries = 0; !(read(1) & kRoom); ++tries) {
                    ++waits;
                    if (tries > 100000) {
                        ADD_FAILURE() << "the FIFO never had room";
                        return waits;
                    }
                }
            write(1, b);
        }
        return waits;
    }

    // Requests that only let the card's clock run.
    void idle(int ticks)
    {
        for (int i = 0; i < ticks; ++i)
            read(0);
    }

    void apply(const std::string &line)
    {
        std::string error;
        ASSERT_TRUE(bp.configure(line, error)) << line << ": " << error;
    }

    const bench::MotionCard &card()
    {
        const bench::MotionCard *c = bp.motion(kSlot);
        EXPECT_NE(c, nullptr);
        static const bench::MotionCard none;
        return c ? *c : none;
    }

    std::vector<std::string> lines_with(const std::string &text)
    {
        std::vector<std::string> found;
        for (const auto &l : bp.motion_log())
            if (l.find(text) != std::string::npos)
                found.push_back(l);
        return found;
    }
};

TEST_F(MotionModel, GoodFrameExecutesAndIsTraced)
{
    char path[] = "/tmp/motion_model_test.XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(bp.set_motion_trace_file(path));

    EXPECT_EQ(read(0), 14u);
    EXPECT_EQ(read(1), kRun | kRoom);
    EXPECT_EQ(read(2), 0u);
    bp.clear_log();

    EXPECT_EQ(send(intp_pulse(10, -5, 12)), 0);
    idle(10);
    const std::vector<std::string> expected = {"slot5 frame 12 INTP_PULSE x=+10 y=-5 ok pos=(10,-5)"};
    EXPECT_EQ(bp.motion_log(), expected);
    EXPECT_EQ(card().x, 10);
    EXPECT_EQ(card().y, -5);
    ASSERT_EQ(card().steps.size(), 1u);
    EXPECT_EQ(card().steps[0].workno, 12u);
    EXPECT_EQ(card().steps[0].command, 0x10);
    EXPECT_EQ(card().steps[0].dx, 10);
    EXPECT_EQ(card().steps[0].dy, -5);
    EXPECT_EQ(card().fifo_level(), 0u);
    // The card's lines never take the place of a request's line.
    EXPECT_EQ(bp.log().size(), 28u * 3 + 10);

    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, expected[0]);
    EXPECT_FALSE(std::getline(in, line));
    ::unlink(path);
}

// Each way a frame can be damaged on its way: it is reported once, never
// executed, and the good frame right behind it still is.
TEST(MotionFrames, BrokenFrameIsRefusedAndTheNextOneExecutes)
{
    struct Case {
        const char *what;
        int index;      // byte changed, or removed when value < 0
        int value;
        const char *fault; // empty: only that it is broken
    };
    // The damaged frame: INTP_PULSE x=+3 y=-4, workno 7, check byte 0x97.
    const Case cases[] = {
        {"check byte", 12, 0x33, "check byte 0x33, expected 0x97"},
        {"second header", 15, 0x54, "second header 00 54 aa, expected 00 55 aa"},
        {"command copy", 17, 0x11, "command copy 0x11, expected 0x10"},
        {"data copy", 20, 0x05, "data copy d3 0x05, expected 0x80"},
        {"complement", 26, 0x97, "check complement 0x97, expected 0x68"},
        {"workno copy", 27, 8, "workno copy 8, expected 7"},
        // The frame's own second copy then looks like a frame start.
        {"first header", 2, 0xAB, ""},
        {"byte lost in the data", 6, -1, ""},
        {"byte lost in the second copy", 20, -1, ""},
        {"check byte lost", 12, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bench::Backplane bp;
        bp.set_module(kSlot, *bench::find_module_type("motion"));
        Bytes bad = intp_pulse(3, -4, 7);
        ASSERT_EQ(bad[12], 0x97);
        if (c.value < 0)
            bad.erase(bad.begin() + c.index);
        else
            bad[static_cast<size_t>(c.index)] = static_cast<uint8_t>(c.value);
        Bytes stream = bad;
        const Bytes good = intp_pulse(100, 20, 8);
        stream.insert(stream.end(), good.begin(), good.end());
        for (uint8_t b : stream) {
            bench::SlotRequest r{.data = b, .offset = 1};
            ASSERT_EQ(bp.request(kSlot, bench::slot_command(kWriteReg), &r), 0);
        }
        for (int i = 0; i < 30; ++i) {
            bench::SlotRequest r{.offset = 0};
            bp.request(kSlot, bench::slot_command(kReadReg), &r);
        }
        const auto &log = bp.motion_log();
        const std::string executed = "slot5 frame 8 INTP_PULSE x=+100 y=+20 ok pos=(100,20)";
        if (*c.fault) {
            const std::vector<std::string> expected = {std::string("slot5 frame ? broken (") + c.fault + ")", executed};
            EXPECT_EQ(log, expected);
        } else {
            ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
            EXPECT_EQ(log[0].rfind("slot5 frame ? broken (", 0), 0u) << log[0];
            EXPECT_EQ(log[1], executed);
        }
        ASSERT_EQ(bp.motion(kSlot)->steps.size(), 1u);
        EXPECT_EQ(bp.motion(kSlot)->steps[0].workno, 8u);
    }
}

TEST_F(MotionModel, UnknownCommandIsNotExecuted)
{
    push(frame(0x7F, {1, 2}, 3));
    push(frame(0x25, {0x03}, 4));
    idle(20);
    const std::vector<std::string> expected = {"slot5 frame 3 command 0x7f unknown, not executed",
                                               "slot5 frame 4 SET_NC setting=0x03 ok"};
    EXPECT_EQ(bp.motion_log(), expected);
    ASSERT_EQ(card().steps.size(), 1u);
    EXPECT_EQ(card().steps[0].command, 0x25);
}

TEST_F(MotionModel, FifoFillsLosesBytesAndDrainsAtTheSetRate)
{
    apply("motion-fifo 5 16\nmotion-rate 5 0");
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(read(1) & kRoom) << "after " << i << " bytes";
        write(1, 0x11);
    }
    EXPECT_EQ(read(1), kRun | kBusy);
    EXPECT_EQ(card().fifo_level(), 16u);

    bp.clear_log();
    write(1, 0x55);
    EXPECT_EQ(card().fifo_level(), 16u);
    EXPECT_EQ(bp.log().back(), "slot5 WRITE_REG offset=1 data=0x55 lost (FIFO full)");
    EXPECT_EQ(lines_with("lost"), std::vector<std::string>{"slot5 byte 0x55 lost (FIFO full)"});

    apply("motion-rate 5 3");
    for (int k = 1; k <= 6; ++k) {
        const uint32_t status = read(1);
        const size_t left = k * 3 < 16 ? 16 - k * 3 : 0;
        EXPECT_EQ(card().fifo_level(), left) << "after " << k << " ticks";
        EXPECT_EQ(status, kRun | kRoom | (left ? kBusy : 0)) << "after " << k << " ticks";
    }
}

// A frame that waits for the running step holds up the FIFO, so a writer
// with the handshake really waits, and every frame still executes in order.
TEST_F(MotionModel, RunningStepHoldsTheFifoAndTheHandshakeWaits)
{
    apply("motion-fifo 5 64\nmotion-step-ticks 5 500");
    int waits = 0;
    for (uint8_t n = 1; n <= 6; ++n)
        waits += send(intp_pulse(n, 0, n));
    EXPECT_GT(waits, 0);
    EXPECT_TRUE(lines_with("lost").empty());
    idle(6 * 500);
    ASSERT_EQ(card().steps.size(), 6u);
    for (unsigned n = 1; n <= 6; ++n)
        EXPECT_EQ(card().steps[n - 1].workno, n);
    EXPECT_EQ(card().x, 21);
}

TEST_F(MotionModel, FifoResetDropsQueuedBytesAndAHalfFrame)
{
    const Bytes f = intp_pulse(1, 1, 9);
    push(Bytes(f.begin(), f.begin() + 10));
    idle(1); // all ten now in the assembler
    apply("motion-rate 5 0");
    push({0x00, 0x55, 0xAA});
    EXPECT_EQ(card().fifo_level(), 3u);

    write(2, 0x01); // only 0 resets
    EXPECT_EQ(card().fifo_level(), 3u);
    write(2, 0);
    EXPECT_EQ(card().fifo_level(), 0u);
    EXPECT_EQ(read(1), kRun | kRoom);
    EXPECT_EQ(lines_with("fifo reset"), std::vector<std::string>{"slot5 fifo reset (3 bytes in the FIFO, 10 of a frame dropped)"});

    apply("motion-rate 5 4");
    send(intp_pulse(2, 3, 10));
    idle(10);
    EXPECT_TRUE(lines_with("broken").empty()) << ::testing::PrintToString(bp.motion_log());
    ASSERT_EQ(card().steps.size(), 1u);
    EXPECT_EQ(card().steps[0].workno, 10u);
}

// The emergency stop's sequence: FIFO reset twice, fifteen zeros, then the
// 0x32 frame straight to register 1, all while a long step runs and frames
// wait behind it in a full FIFO.
TEST_F(MotionModel, EmergencyStopGetsThroughAFullFifo)
{
    apply("motion-fifo 5 64\nmotion-step-ticks 5 1000000");
    send(frame(0x04, {0x03, 0x00, 0x00, 0x01, 0x00}, 1)); // both axes +256
    idle(8);
    ASSERT_EQ(read(2), kMovingX | kMovingY);
    push(intp_pulse(5, 5, 2)); // decoded, and held behind the step
    push(intp_pulse(5, 5, 3));
    for (int i = 0; i < 100 && (read(1) & kRoom); ++i)
        write(1, 0x11);
    ASSERT_EQ(card().fifo_level(), 64u);
    ASSERT_TRUE(lines_with("lost").empty());

    // Without the reset its bytes are lost in the full FIFO: no stop.
    push(frame(0x32, {}, 5));
    EXPECT_EQ(lines_with("lost").size(), 28u);
    idle(20);
    EXPECT_EQ(read(2), kMovingX | kMovingY);

    write(2, 0);
    write(2, 0);
    push(Bytes(15, 0x00));
    push(frame(0x32, {}, 6));
    idle(12);
    EXPECT_EQ(lines_with("STOP_ALL"), std::vector<std::string>{"slot5 frame 6 STOP_ALL ok"});
    EXPECT_EQ(read(2), 0u);
    EXPECT_EQ(read(1), kRoom); // stopped: bit 7 clear until a reset
    ASSERT_EQ(card().steps.size(), 2u);
    EXPECT_EQ(card().x, 256);
    EXPECT_EQ(card().y, 256);
    EXPECT_TRUE(lines_with("broken").empty()) << ::testing::PrintToString(bp.motion_log());

    send(frame(0x30, {}, 7));
    idle(10);
    EXPECT_EQ(read(1), kRun | kRoom);
}

TEST_F(MotionModel, AxesShowMovingForTheStepTicks)
{
    struct Case {
        const char *what;
        Bytes move;
        uint32_t bits;
    };
    const Case cases[] = {
        {"pulse x", intp_pulse(3, 0, 1), kMovingX},
        {"pulse y", intp_pulse(0, -3, 2), kMovingY},
        {"pulse both", intp_pulse(-1, 1, 3), kMovingX | kMovingY},
        {"pulse none", intp_pulse(0, 0, 4), 0},
        {"line", frame(0x11, {0, 0, 0, 0, 0x80, 0, 0, 9}, 5), kMovingY},
        {"pulse move Y", frame(0x04, {0x12, 0, 0, 0, 4}, 6), kMovingY},
        {"pulse move of 0", frame(0x04, {0x11}, 7), 0},
        {"origin search X", frame(0x01, {0x01}, 8), kMovingX},
        {"continuous move Y", frame(0x07, {0x02}, 9), kMovingY},
    };
    apply("motion-rate 5 64\nmotion-step-ticks 5 5");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        push(c.move);
        // The frame's last byte drains with this read's tick, which starts the step.
        for (int t = 0; t < 5; ++t) {
            EXPECT_EQ(read(2), c.bits) << "tick " << t;
            EXPECT_FALSE(card().busy());
        }
        EXPECT_EQ(read(2), 0u);
    }

    // A stop of one axis leaves the other moving.
    apply("motion-step-ticks 5 1000");
    push(intp_pulse(1, 1, 10));
    EXPECT_EQ(read(2), kMovingX | kMovingY);
    push(frame(0x31, {0x01}, 11));
    EXPECT_EQ(read(2), kMovingY);
    EXPECT_EQ(lines_with("STOP_X"), std::vector<std::string>{"slot5 frame 11 STOP_X ok"});
}

TEST_F(MotionModel, PositionAfterASequence)
{
    apply("motion-step-ticks 5 3");
    struct Step {
        Bytes frame;
        const char *line;
        int64_t x, y;
    };
    const Step steps[] = {
        {intp_pulse(10, -5, 1), "frame 1 INTP_PULSE x=+10 y=-5 ok pos=(10,-5)", 10, -5},
        {intp_pulse(100, 0, 2), "frame 2 INTP_PULSE x=+100 y=0 ok pos=(110,-5)", 110, -5},
        {frame(0x11, {0x80, 0x00, 0x00, 0x01, 0x00, 0x07, 0xA1, 0x20}, 3), "frame 3 INTP_LINE x=-1 y=+500000 ok pos=(109,499995)", 109,
         499995},
        {frame(0x04, {0x11, 0x00, 0x00, 0x03, 0xE8}, 4), "frame 4 LSP_PULSE_MOVE axis=X pulses=-1000 ok pos=(-891,499995)", -891,
         499995},
        {frame(0x20, {10, 1, 0, 10, 0, 100}, 5), "frame 5 SET_VAR var=10 acc=1 low=10 high=100 ok", -891, 499995},
        {frame(0x05, {0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x32}, 6), "frame 6 HSP_PULSE_MOVE axis=Y pulses=+7 speed=50 ok pos=(-891,500002)",
         -891, 500002},
        {frame(0x02, {0x12}, 7), "frame 7 HSP_ORG dir=- axis=Y ok pos=(-891,0)", -891, 0},
        {frame(0x31, {0x02}, 8), "frame 8 STOP_Y ok", -891, 0},
    };
    for (const auto &s : steps)
        send(s.frame);
    idle(40);
    ASSERT_EQ(bp.motion_log().size(), std::size(steps)) << ::testing::PrintToString(bp.motion_log());
    ASSERT_EQ(card().steps.size(), std::size(steps));
    for (size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(bp.motion_log()[i], std::string("slot5 ") + steps[i].line);
        EXPECT_EQ(card().steps[i].x, steps[i].x) << steps[i].line;
        EXPECT_EQ(card().steps[i].y, steps[i].y) << steps[i].line;
    }
}

TEST(MotionSettings, RefusedWithoutACardOrOutOfRange)
{
    bench::Backplane bp;
    std::string error;
    ASSERT_TRUE(bp.configure("module 5 motion\nmotion-fifo 5 1\nmotion-rate 5 0\nmotion-step-ticks 5 0", error)) << error;
    EXPECT_EQ(bp.motion(5)->depth, 1u);
    const char *refused[] = {"motion-fifo 4 16", "motion-fifo 5 0", "motion-fifo 5 65537", "motion-rate 5 65537",
                             "motion-rate 5 x", "motion-step-ticks 5 -1", "motion-fifo 9 16"};
    for (const char *line : refused)
        EXPECT_FALSE(bp.configure(line, error)) << line;
    EXPECT_EQ(bp.motion(4), nullptr);
}

} // namespace
