// The motion card's command interface: the frames byte for byte as register
// 1 of the card receives them, the handshake in front of every byte, the
// refusals and the job-mode reset, registration, the stops, the status
// queries and waits, and the abort flag that ends a wait from a signal.
//
// Until the bench has a motion card, its stand-in is a 16-input module that
// answers with the motion card's ID: register 1 reads input byte 0 and
// register 2 input byte 1 whatever the library writes, so the inputs set the
// two status bytes (0x40 in register 1: room in the FIFO).
#include "backplane_fixture.h"
#include "card.h"
#include "motion_internal.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using karvo_slot::card;
using Bytes = std::vector<uint8_t>;

namespace {

// fifo() matches this number as the literal device name "slot2", so the two have to change
// together.
constexpr uint8_t kCard = 2;
constexpr uint32_t kRoom = 0x40;

// Builds the 28 bytes expected for one command: two 14-byte halves, each with 0x00 0x55 0xAA, the
// code, eight data bytes, a check byte and the sequence number n. The halves differ only in the
// check byte, which the second half carries inverted. The sequence number therefore sits at
// indexes 13 and 27.
Bytes frame(uint8_t code, const Bytes &d, uint8_t n)
{
    // The check is the XOR of the code and the data: code 0x31 with data 0x02 gives 0x33, and the
    // second half then carries 0xCC. The zeros added later do not change an XOR, so it can be
    // taken before the padding.
    uint8_t check = code;
    for (uint8_t b : d)
        check ^= b;
    Bytes data = d;
    // Short data is filled up with zeros to eight bytes. Longer data would be cut here although
    // the check already covers it, so callers pass at most eight bytes.
    data.resize(8);
    Bytes f = {0x00, 0x55, 0xAA, code};
    f.insert(f.end(), data.begin(), data.end());
    f.insert(f.end(), {check, n, 0x00, 0x55, 0xAA, code});
    f.insert(f.end(), data.begin(), data.end());
    // ~ works on a promoted int and gives a negative value, so the cast back to a byte is needed
    // before it can stand in a braced list of bytes.
    f.insert(f.end(), {static_cast<uint8_t>(~check), n});
    return f;
}

// A write of register 1 as pattern() shows it. Appended piece by piece:
// g++ 12 at -O3 warns on a concatenated temporary here.
std::string written(uint8_t b)
{
    std::string s = "W1=";
    s += std::to_string(b);
    return s;
}

Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Motion : public BackplaneTest {
  protected:
    void SetUp() override
    {
        BackplaneTest::SetUp();
        for (auto &c : card)
            c = {};
        // The library keeps its state in globals that outlive a test. With workno back at 0 the
        // first frame of a test carries number 1, which many expected frames below rely on.
        karvo_slot::sys = {};
        karvo_slot::workno = 0;
        karvo_slot::fifo_full = 0;
        karvo_slot::High_Speed = 100;
        karvo_slot::WorkFlag = 0;
        karvo_slot::state = 1;
        MOT_SetAbortFlag(nullptr);
        // A frame that reached card 9 would go to the backplane's own
        // device; its register 1 (the DIP switches) shows room, so that such
        // a frame lands in the log instead of waiting for ever.
        bp.dip_switch = kRoom;
        put_card(kCard, kRoom);
    }

    void TearDown() override
    {
        // A test may register a flag that is one of its own local variables. Dropping the pointer
        // here keeps later library calls from reading through it after that variable is gone.
        MOT_SetAbortFlag(nullptr);
        BackplaneTest::TearDown();
    }

    // The stand-in card with status A and status B as given.
    void put_card(int slot, uint32_t status_a, uint32_t status_b = 0)
    {
        // The ASSERT macros return from this function only, so it has to stay void. As SetUp calls
        // it, a failure here also keeps the test body from running.
        const bench::ModuleType *di16 = bench::find_module_type("di16");
        ASSERT_NE(di16, nullptr);
        bp.set_module(slot, *di16, 14);
        // The inputs are set before the slot is opened, and the log is cleared after it, so a test
        // starts with the wanted status and without the requests of the setup in its log.
        status(slot, status_a, status_b);
        ASSERT_EQ(Open_Slot(slot), 0);
        bp.clear_log();
    }

    void status(int slot, uint32_t status_a, uint32_t status_b = 0)
    {
        // Status A fills the low byte and status B the next one: A 0x20 with B 0xC0 gives inputs
        // 0xC020. Both are masked to a byte, so an oversized A cannot spill into B.
        bp.state(slot).inputs = (status_a & 0xFF) | (status_b & 0xFF) << 8;
    }

    // What register 1 of the card received since the last mark.
    Bytes fifo() const
    {
        // Only writes to offset 1 are collected, in the order they were made. The register 2
        // writes of a FIFO reset and the status reads do not show up here; pattern() is the one to
        // use when those matter.
        Bytes bytes;
        for (const Request &r : requests())
            if (r.device == "slot2" && r.command == "WRITE_REG" && r["offset"] == 1)
                bytes.push_back(static_cast<uint8_t>(r["data"]));
        return bytes;
    }

    // The requests in short: R1 a read of register 1, R1! one that failed,
    // W1=85 a write of 85 (see written()), and so on.
    std::vector<std::string> pattern() const
    {
        std::vector<std::string> p;
        for (const Request &r : requests()) {
            // Commands other than the two register accesses keep their full name in front of the
            // offset, so an unexpected request stays visible in a comparison. A failed write would
            // read W1!=85, as the failure mark comes before the value.
            std::string s = r.command == "READ_REG" ? "R" : r.command == "WRITE_REG" ? "W" : r.command;
            s += std::to_string(r["offset"]);
            if (r.failed)
                s += "!";
            if (r.command == "WRITE_REG") {
                s += '=';
                s += std::to_string(r["data"]);
            }
            p.push_back(s);
        }
        return p;
    }
};

// ---- Frames ----

TEST_F(Motion, FramesCarrySequenceNumbersOneToEightyThenOneAgain)
{
    std::vector<int> numbers;
    // One frame more than the highest number, so that the last one shows the wrap from 80 to 1.
    // Clearing the log on each pass leaves exactly one frame in fifo().
    for (int i = 0; i < 81; ++i) {
        bp.clear_log();
        MOT_STOP_X(kCard);
        const Bytes f = fifo();
        // This has to be a fatal check, because the next lines index bytes 13 and 27.
        ASSERT_EQ(f.size(), 28u) << "frame " << i + 1;
        ASSERT_EQ(f[13], f[27]) << "frame " << i + 1;
        numbers.push_back(f[13]);
    }
    EXPECT_EQ(numbers.front(), 1);
    EXPECT_EQ(numbers[79], 80);
    EXPECT_EQ(numbers[80], 1);
    // Together with the first number being 1, steps of one up to index 79 rule out a skipped or
    // repeated number. The wrap at index 80 is left out, as it breaks the step.
    for (int i = 1; i < 80; ++i)
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
}

// The bytes are written out instead of taken from frame(), so this test also anchors that helper:
// a mistake shared by the helper and the library would pass the table tests but not this one. The
// check is 0x31 ^ 0x02 = 0x33, and its inverse is 0xCC.
TEST_F(Motion, StopYIsExactlyItsFrame)
{
    MOT_STOP_Y(kCard);
    EXPECT_EQ(fifo(), (Bytes{0x00, 0x55, 0xAA, 0x31, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x33, 1,
                             0x00, 0x55, 0xAA, 0x31, 0x02, 0, 0, 0, 0, 0, 0, 0, 0xCC, 1}));
}

TEST_F(Motion, CommandsSendTheirCodeAndDataBytes)
{
    // One call with the code and the data it must send. The data is given without its trailing
    // zeros, as frame() pads it.
    struct Case {
        const char *what;
        std::function<void()> call;
        uint8_t code;
        Bytes d;
    };
    // Added to a pulse count to show that only the low 32 bits of the magnitude are sent: 2^32 + 5
    // goes out as 5.
    const int64_t big = int64_t{1} << 32;
    // Pulse moves send a magnitude, high byte first, with the sign in bit 4 of the axis byte:
    // -1000 on axis 1 gives 0x11 and 0x000003E8. A count of 0 sets that bit too. Axis numbers keep
    // their low two bits (7 becomes 3, 6 becomes 2), and directions their low bit. The
    // interpolation commands put the sign in the top bit of each coordinate instead, so -2047 is
    // 0x87 0xFF and -524287 is 0x80 0x07 0xFF 0xFF. A 16-bit speed drops what does not fit:
    // 0x12345 is sent as 0x2345.
    const std::vector<Case> cases = {
        {"LSP_PULSE_MOVE axis 1, -1000",
         [] { MOT_LSP_PULSE_MOVE(kCard, 1, -1000); },
         0x04,
         {0x11, 0x00, 0x00, 0x03, 0xE8}},
        {"LSP_PULSE_MOVE axis 1, 0", [] { MOT_LSP_PULSE_MOVE(kCard, 1, 0); }, 0x04, {0x11, 0, 0, 0, 0}},
        {"LSP_PULSE_MOVE axis 2, +1", [] { MOT_LSP_PULSE_MOVE(kCard, 2, 1); }, 0x04, {0x02, 0, 0, 0, 1}},
        {"LSP_PULSE_MOVE axis 7 -> 3, 2^32 + 5",
         [=] { MOT_LSP_PULSE_MOVE(kCard, 7, big + 5); },
         0x04,
         {0x03, 0, 0, 0, 5}},
        {"LSP_PULSE_MOVE most negative",
         [] { MOT_LSP_PULSE_MOVE(kCard, 1, std::numeric_limits<int64_t>::min()); },
         0x04,
         {0x11, 0, 0, 0, 0}},
        {"HSP_PULSE_MOVE axis 3, -70000, speed 0x12345",
         [] { MOT_HSP_PULSE_MOVE(kCard, 3, -70000, 0x12345); },
         0x05,
         {0x13, 0x00, 0x01, 0x11, 0x70, 0x23, 0x45}},
        {"LSP_ORG negative, X", [] { MOT_LSP_ORG(kCard, 1, 1); }, 0x01, {0x11}},
        {"HSP_ORG direction 2 (bit 4 clear), both", [] { MOT_HSP_ORG(kCard, 2, 3); }, 0x02, {0x03}},
        {"HSD_ORG positive, Y", [] { MOT_HSD_ORG(kCard, 0, 2); }, 0x03, {0x02}},
        {"LSP_MOVE direction 3, axis 6", [] { MOT_LSP_MOVE(kCard, 3, 6); }, 0x06, {0x12}},
        {"HSP_MOVE negative, X", [] { MOT_HSP_MOVE(kCard, 1, 1); }, 0x07, {0x11}},
        {"CSP_MOVE speed 2047", [] { MOT_CSP_MOVE(kCard, 1, 2, 2047); }, 0x08, {0x12, 0x07, 0xFF}},
        {"SLOW_DOWN axis 7", [] { MOT_SLOW_DOWN(kCard, 7); }, 0x09, {0x03}},
        {"SLOW_STOP axis 1", [] { MOT_SLOW_STOP(kCard, 1); }, 0x0A, {0x01}},
        {"INTP_PULSE -5, 2047", [] { MOT_INTP_PULSE(kCard, -5, 2047); }, 0x10, {0x80, 0x05, 0x07, 0xFF}},
        {"INTP_PULSE 0, -2047", [] { MOT_INTP_PULSE(kCard, 0, -2047); }, 0x10, {0x00, 0x00, 0x87, 0xFF}},
        {"INTP_LINE -1, 524287",
         [] { MOT_INTP_LINE(kCard, -1, 524287); },
         0x11,
         {0x80, 0x00, 0x00, 0x01, 0x00, 0x07, 0xFF, 0xFF}},
        {"INTP_LINE 0, -524287",
         [] { MOT_INTP_LINE(kCard, 0, -524287); },
         0x11,
         {0x00, 0x00, 0x00, 0x00, 0x80, 0x07, 0xFF, 0xFF}},
        {"SET_VAR 5, 200, 200, 2047",
         [] { MOT_SET_VAR(kCard, 5, 200, 200, 2047); },
         0x20,
         {0x05, 0xC8, 0x00, 0xC8, 0x07, 0xFF}},
        {"SET_DEFDIR 3, 3", [] { MOT_SET_DEFDIR(kCard, 3, 3); }, 0x21, {0x03}},
        {"SET_MODE 0, 1", [] { MOT_SET_MODE(kCard, 0, 1); }, 0x22, {0x02}},
        {"SET_SERVO_ON 1, 2", [] { MOT_SET_SERVO_ON(kCard, 1, 2); }, 0x23, {0x01}},
        {"SET_NC 0xA5", [] { MOT_SET_NC(kCard, 0xA5); }, 0x25, {0xA5}},
        {"STOP_X", [] { MOT_STOP_X(kCard); }, 0x31, {0x01}},
        {"output_fifo", [] { output_fifo(kCard, 0x7E, 1, 2, 3, 4, 5, 6, 7, 8); }, 0x7E, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Restarting the count gives each case sequence number 1, so the expected frame does not
        // depend on the position of the case in the table.
        karvo_slot::workno = 0;
        bp.clear_log();
        c.call();
        EXPECT_EQ(fifo(), frame(c.code, c.d, 1));
    }
}

TEST_F(Motion, SetVarKeepsItsValuesInTheCardRecord)
{
    // The four values are accepted ones and differ from the registration defaults 10, 1, 10 and
    // 100, so a record left at its defaults could not pass.
    MOT_SET_VAR(kCard, 7, 3, 20, 900);
    const auto &c = card[kCard];
    EXPECT_EQ(c.var_byte, 7);
    EXPECT_EQ(c.acc_step, 3);
    EXPECT_EQ(c.low_speed, 20u);
    EXPECT_EQ(c.high_speed, 900u);
    EXPECT_EQ(fifo().size(), 28u);
}

TEST_F(Motion, RefusedCommandsSendNothingAndLeaveTheRecord)
{
    // Registration gives the record known values (10, 1, 10, 100) to compare with afterwards. It
    // sends no frame, so workno is still 0 when the cases run.
    ASSERT_EQ(MOT_REGISTRATION(kCard, 0), 1);
    // The most negative values have no positive counterpart in their own type, so a range check
    // that first negates the argument would overflow. They must be refused like other values out
    // of range.
    const auto int32_min = std::numeric_limits<int32_t>::min();
    const auto int64_min = std::numeric_limits<int64_t>::min();
    // Many cases sit one step past a limit whose last good value is sent in the table test above:
    // 2047 and 2048, 524287 and 524288, 200 and 201. The SET_VAR cases have a single bad argument
    // each, with the others acceptable and mostly unlike the defaults, so a record changed before
    // the refusal would be noticed.
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"INTP_PULSE x 2048", [] { MOT_INTP_PULSE(kCard, 2048, 0); }},
        {"INTP_PULSE y -2048", [] { MOT_INTP_PULSE(kCard, 0, -2048); }},
        {"INTP_PULSE most negative", [=] { MOT_INTP_PULSE(kCard, int32_min, 0); }},
        {"INTP_LINE x 524288", [] { MOT_INTP_LINE(kCard, 524288, 1); }},
        {"INTP_LINE y -524288", [] { MOT_INTP_LINE(kCard, 1, -524288); }},
        {"INTP_LINE most negative", [=] { MOT_INTP_LINE(kCard, 1, int64_min); }},
        {"INTP_LINE 0, 0", [] { MOT_INTP_LINE(kCard, 0, 0); }},
        {"CSP_MOVE 2048", [] { MOT_CSP_MOVE(kCard, 0, 1, 2048); }},
        {"SET_VAR var 0", [] { MOT_SET_VAR(kCard, 0, 2, 20, 900); }},
        {"SET_VAR var 255", [] { MOT_SET_VAR(kCard, 255, 2, 20, 900); }},
        {"SET_VAR acc 0", [] { MOT_SET_VAR(kCard, 7, 0, 20, 900); }},
        {"SET_VAR acc 201", [] { MOT_SET_VAR(kCard, 7, 201, 20, 900); }},
        {"SET_VAR low 0", [] { MOT_SET_VAR(kCard, 7, 2, 0, 900); }},
        {"SET_VAR low 201", [] { MOT_SET_VAR(kCard, 7, 2, 201, 900); }},
        {"SET_VAR high = low", [] { MOT_SET_VAR(kCard, 7, 2, 20, 20); }},
        {"SET_VAR high < low", [] { MOT_SET_VAR(kCard, 7, 2, 20, 19); }},
        {"SET_VAR high 2048", [] { MOT_SET_VAR(kCard, 7, 2, 20, 2048); }},
    };
    for (const auto &[what, call] : cases) {
        SCOPED_TRACE(what);
        bp.clear_log();
        call();
        EXPECT_TRUE(requests().empty()) << ::testing::PrintToString(bp.log());
        // A refused command must not use up a sequence number either, otherwise the next frame
        // sent would leave a gap.
        EXPECT_EQ(karvo_slot::workno, 0);
        const auto &c = card[kCard];
        EXPECT_EQ(c.var_byte, 10);
        EXPECT_EQ(c.acc_step, 1);
        EXPECT_EQ(c.low_speed, 10u);
        EXPECT_EQ(c.high_speed, 100u);
    }
}

TEST_F(Motion, EveryCommandButFifoResetAndPulseEndsTheJobEvenWhenRefused)
{
    struct Case {
        const char *what;
        std::function<void()> call;
        bool ends_job;
    };
    // The refused cases and the one for card 9 fix an order inside the commands: the job mode is
    // reset before the arguments and the card number are checked. INTP_PULSE is the exception even
    // when refused, so a running line job survives it.
    const std::vector<Case> cases = {
        {"reset_fifo", [] { MOT_reset_fifo(kCard); }, false},
        {"INTP_PULSE", [] { MOT_INTP_PULSE(kCard, 1, 1); }, false},
        {"INTP_PULSE refused", [] { MOT_INTP_PULSE(kCard, 4000, 1); }, false},
        {"LSP_ORG", [] { MOT_LSP_ORG(kCard, 0, 1); }, true},
        {"HSP_ORG", [] { MOT_HSP_ORG(kCard, 0, 1); }, true},
        {"HSD_ORG", [] { MOT_HSD_ORG(kCard, 0, 1); }, true},
        {"LSP_PULSE_MOVE", [] { MOT_LSP_PULSE_MOVE(kCard, 1, 5); }, true},
        {"HSP_PULSE_MOVE", [] { MOT_HSP_PULSE_MOVE(kCard, 1, 5, 100); }, true},
        {"LSP_MOVE", [] { MOT_LSP_MOVE(kCard, 0, 1); }, true},
        {"HSP_MOVE", [] { MOT_HSP_MOVE(kCard, 0, 1); }, true},
        {"CSP_MOVE", [] { MOT_CSP_MOVE(kCard, 0, 1, 100); }, true},
        {"CSP_MOVE 2048, refused", [] { MOT_CSP_MOVE(kCard, 0, 1, 2048); }, true},
        {"SLOW_DOWN", [] { MOT_SLOW_DOWN(kCard, 1); }, true},
        {"SLOW_STOP", [] { MOT_SLOW_STOP(kCard, 1); }, true},
        {"INTP_LINE", [] { MOT_INTP_LINE(kCard, 1, 1); }, true},
        {"INTP_LINE refused", [] { MOT_INTP_LINE(kCard, 0, 0); }, true},
        {"SET_VAR", [] { MOT_SET_VAR(kCard, 7, 2, 20, 900); }, true},
        {"SET_VAR refused", [] { MOT_SET_VAR(kCard, 0, 2, 20, 900); }, true},
        {"SET_DEFDIR", [] { MOT_SET_DEFDIR(kCard, 1, 1); }, true},
        {"SET_MODE", [] { MOT_SET_MODE(kCard, 1, 1); }, true},
        {"SET_SERVO_ON", [] { MOT_SET_SERVO_ON(kCard, 1, 1); }, true},
        {"SET_NC", [] { MOT_SET_NC(kCard, 1); }, true},
        {"STOP_X", [] { MOT_STOP_X(kCard); }, true},
        {"STOP_Y", [] { MOT_STOP_Y(kCard); }, true},
        {"STOP_ALL", [] { MOT_STOP_ALL(kCard); }, true},
        {"EMG_STOP", [] { MOT_EMG_STOP(kCard); }, true},
        {"RESET_SYSTEM", [] { MOT_RESET_SYSTEM(kCard); }, true},
        {"STOP_X on card 9", [] { MOT_STOP_X(9); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each case, because a command that ends the job leaves kNoJob behind and
        // the next case would then prove nothing.
        karvo_slot::sys.job_mode = karvo_slot::kLineJob;
        c.call();
        EXPECT_EQ(karvo_slot::sys.job_mode, c.ends_job ? karvo_slot::kNoJob : karvo_slot::kLineJob);
    }
}

// ---- Registration and card numbers ----

TEST_F(Motion, RegistrationSetsTheDefaultsAndResetsTheInterpolator)
{
    // The values set up to the call all differ from what registration should leave, so each check
    // below shows a real write rather than a value that happened to be right.
    card[kCard].var_byte = 99;
    karvo_slot::High_Speed = 1500;
    karvo_slot::WorkFlag = 1;
    karvo_slot::state = 2;
    karvo_slot::sys.job_mode = karvo_slot::kCircleJob;

    EXPECT_EQ(MOT_REGISTRATION(kCard, -42), 1);
    // Registration costs one read of register 0 and writes nothing to the card.
    EXPECT_EQ(pattern(), (std::vector<std::string>{"R0"}));
    const auto &c = card[kCard];
    EXPECT_EQ(c.reg_param, -42);
    EXPECT_EQ(c.registered, 1);
    EXPECT_EQ(c.var_byte, 10);
    EXPECT_EQ(c.acc_step, 1);
    EXPECT_EQ(c.low_speed, 10u);
    EXPECT_EQ(c.high_speed, 100u);
    EXPECT_EQ(karvo_slot::High_Speed, 100u);
    EXPECT_EQ(karvo_slot::WorkFlag, 0);
    EXPECT_EQ(karvo_slot::state, 1);
    EXPECT_EQ(karvo_slot::sys.job_mode, karvo_slot::kNoJob);
}

TEST_F(Motion, RegistrationOfAnotherModuleMarksTheCardUnregistered)
{
    ASSERT_EQ(MOT_REGISTRATION(kCard, 5), 1);
    const bench::ModuleType *enc = bench::find_module_type("enc");
    ASSERT_NE(enc, nullptr);
    // From here on register 0 no longer answers as a motion card. The second registration must
    // clear the registered mark but keep the parameter 5 of the first one, not store 6, and leave
    // the global speed alone.
    bp.set_module(kCard, *enc);
    karvo_slot::High_Speed = 1500;

    EXPECT_EQ(MOT_REGISTRATION(kCard, 6), 0);
    EXPECT_EQ(card[kCard].registered, 0);
    EXPECT_EQ(card[kCard].reg_param, 5);
    EXPECT_EQ(karvo_slot::High_Speed, 1500u);
}

TEST_F(Motion, CardNumbersAbove8SendNothing)
{
    // Slot 9 is open here: a request for card 9 would reach the backplane
    // (see SetUp). Card 9 goes first: a frame for 10-19 would wait for ever
    // on reads that fail unseen.
    for (int n = 9; n < karvo_slot::kCards; ++n)
        card[n].registered = 1;
    // A registration that got past the card number check would set this back to 100, as it does
    // for a valid card.
    karvo_slot::High_Speed = 1500;
    // 9 is the first number past the limit and 255 the largest a uint8_t holds. The numbers
    // between them lie on both sides of the end of the card array.
    for (int n : {9, 10, 19, 20, 255}) {
        SCOPED_TRACE(::testing::Message() << "card " << n);
        const auto no = static_cast<uint8_t>(n);
        bp.clear_log();
        // Unlike a valid slot holding another module, a card number out of range leaves the
        // registered mark as it was, which is checked further down.
        EXPECT_EQ(MOT_REGISTRATION(no, 1), 0);
        MOT_reset_fifo(no);
        MOT_STOP_X(no);
        MOT_INTP_PULSE(no, 1, 1);
        MOT_SET_VAR(no, 7, 2, 20, 900);
        MOT_STOP_ALL(no);
        MOT_EMG_STOP(no);
        MOT_RESET_SYSTEM(no);
        output_fifo(no, 1, 2, 3, 4, 5, 6, 7, 8, 9);
        outportb_fifo(no, 0x55);
        EXPECT_EQ(MOT_LIMIT_X(no), 0);
        EXPECT_EQ(MOT_LIMIT_Y(no), 0);
        EXPECT_EQ(MOT_IS_X_STOP(no), 0);
        EXPECT_EQ(MOT_IS_Y_STOP(no), 0);
        // For numbers inside the array the registered mark is 1, so the waits cannot return merely
        // because the card is unregistered; the card number itself has to stop them.
        MOT_WAIT_X(no);
        MOT_WAIT_Y(no);
        // Fatal, so that the loop does not go on to the numbers where a frame would hang.
        ASSERT_TRUE(requests().empty()) << ::testing::PrintToString(bp.log());
        ASSERT_EQ(karvo_slot::workno, 0);
        // Numbers from kCards upwards have no record, and indexing the array with them would read
        // past its end.
        if (n < karvo_slot::kCards) {
            EXPECT_EQ(card[n].registered, 1);
            EXPECT_EQ(card[n].var_byte, 0);
        }
    }
    EXPECT_EQ(karvo_slot::High_Speed, 1500u);
}

// ---- Handshake, FIFO reset and stops ----

TEST_F(Motion, HandshakeSeesRoomTwiceBeforeEachByte)
{
    // The frame below never has to wait, so it must also clear this mark.
    karvo_slot::fifo_full = 1; // left over from an earlier frame
    MOT_STOP_X(kCard);
    std::vector<std::string> expected;
    // Each byte costs two reads of register 1 and one write, so the 28 bytes of the frame make 84
    // requests.
    for (uint8_t b : frame(0x31, {0x01}, 1))
        expected.insert(expected.end(), {"R1", "R1", written(b)});
    EXPECT_EQ(pattern(), expected);
    EXPECT_EQ(karvo_slot::fifo_full, 0);
}

TEST_F(Motion, HandshakeThatWaitedSetsFifoFullAndStillSendsTheFrame)
{
    // Register 1 unreadable twice: the first pass has to wait, and the room
    // must then be seen once more before the byte goes.
    bp.fail(SLOT_READ_REG, EIO, 2);
    MOT_STOP_X(kCard);
    const auto p = pattern();
    ASSERT_GE(p.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(p.begin(), p.begin() + 5),
              (std::vector<std::string>{"R1!", "R1!", "R1", "R1", "W1=0"}));
    EXPECT_EQ(fifo(), frame(0x31, {0x01}, 1));
    EXPECT_EQ(karvo_slot::fifo_full, 1);

    bp.clear_log();
    MOT_STOP_X(kCard);
    // The mark describes the latest frame only: this one found room at once and clears it, while
    // its sequence number goes on to 2.
    EXPECT_EQ(karvo_slot::fifo_full, 0);
    EXPECT_EQ(fifo(), frame(0x31, {0x01}, 2));
}

TEST_F(Motion, ResetFifoWritesRegister2TwiceThenFrame0)
{
    MOT_reset_fifo(kCard);
    auto p = pattern();
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[0], "W2=0");
    EXPECT_EQ(p[1], "W2=0");
    // Code 0 without data has the check byte 0x00, so its inverse in the second half is 0xFF. The
    // two writes to register 2 are not part of fifo().
    EXPECT_EQ(fifo(), frame(0x00, {}, 1));
}

// The stops' common start: FIFO reset and fifteen zero bytes, no handshake.
std::vector<std::string> stop_prefix()
{
    std::vector<std::string> p = {"W2=0", "W2=0"};
    p.insert(p.end(), 15, "W1=0");
    return p;
}

TEST_F(Motion, StopAllAndResetSystemFlushTheCardBeforeTheirFrames)
{
    karvo_slot::WorkFlag = 1;
    MOT_STOP_ALL(kCard);
    auto p = pattern();
    ASSERT_GE(p.size(), 17u);
    // Seventeen requests: two writes of register 2 and fifteen zero bytes to register 1, without a
    // status read among them.
    EXPECT_EQ(std::vector<std::string>(p.begin(), p.begin() + 17), stop_prefix());
    EXPECT_EQ(p[17], "R1"); // then with the handshake
    EXPECT_EQ(fifo(), concat(Bytes(15, 0), frame(0x32, {}, 1)));
    EXPECT_EQ(karvo_slot::WorkFlag, 0);

    bp.clear_log();
    karvo_slot::WorkFlag = 1;
    MOT_RESET_SYSTEM(kCard);
    p = pattern();
    ASSERT_GE(p.size(), 17u);
    EXPECT_EQ(std::vector<std::string>(p.begin(), p.begin() + 17), stop_prefix());
    // RESET_SYSTEM flushes once and then sends two frames, the stop of all axes with number 2 and
    // its own code 0x30 with number 3. Number 1 went to the MOT_STOP_ALL above.
    EXPECT_EQ(fifo(), concat(concat(Bytes(15, 0), frame(0x32, {}, 2)), frame(0x30, {}, 3)));
    EXPECT_EQ(karvo_slot::WorkFlag, 0);
}

TEST_F(Motion, EmergencyStopGoesOutWithoutHandshake)
{
    // No room, and the abort flag set: a handshake would write nothing.
    status(kCard, 0);
    volatile sig_atomic_t abort_now = 1;
    MOT_SetAbortFlag(&abort_now);
    karvo_slot::workno = 80;
    karvo_slot::WorkFlag = 1;
    // Both values are tried because the emergency stop must leave the mark untouched; with a
    // single one, a stop that always set or always cleared it could pass.
    for (uint8_t leftover : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "fifo_full " << int{leftover});
        bp.clear_log();
        karvo_slot::fifo_full = leftover;
        MOT_EMG_STOP(kCard);
        std::vector<std::string> expected = stop_prefix();
        // Read after the call, as the frame carries the number which that call has just taken: 1
        // in the first pass and 2 in the second.
        const uint8_t n = karvo_slot::workno;
        for (uint8_t b : Bytes{0x00, 0x55, 0xAA, 0x32, 0, 0, 0, 0, 0, 0, 0, 0, 0x32, n,
                               0x00, 0x55, 0xAA, 0x32, 0, 0, 0, 0, 0, 0, 0, 0, 0xCD, n})
            expected.push_back(written(b));
        EXPECT_EQ(pattern(), expected); // not one status read
        EXPECT_EQ(karvo_slot::fifo_full, leftover);
        EXPECT_EQ(karvo_slot::WorkFlag, 0);
    }
    EXPECT_EQ(karvo_slot::workno, 2); // 80 wrapped to 1, then 2
}

// ---- Status and waits ----

TEST_F(Motion, StatusQueriesReadTheCardsBits)
{
    struct Case {
        uint32_t a, b;
        int x_stop, y_stop;
    };
    // Bit 0x20 of status A means busy and holds both axes at "not stopped", whatever B says.
    // Otherwise B decides, with 0x40 for X moving and 0x80 for Y moving. The case 0x9F, 0x3F sets
    // the remaining bits except 0x40 in A and still expects both axes stopped, so those bits must
    // be ignored.
    const Case cases[] = {
        {0x40, 0x00, 1, 1}, {0x60, 0x00, 0, 0}, {0x40, 0x40, 0, 1},
        {0x40, 0x80, 1, 0}, {0x9F, 0x3F, 1, 1}, {0x20, 0xC0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "status A " << c.a << " B " << c.b);
        status(kCard, c.a, c.b);
        EXPECT_EQ(MOT_LIMIT_X(kCard), c.a);
        EXPECT_EQ(MOT_LIMIT_Y(kCard), c.b);
        // The two limit queries above read the card as well, and their reads must not count in the
        // pattern of the stop query.
        bp.clear_log();
        EXPECT_EQ(MOT_IS_X_STOP(kCard), c.x_stop);
        // When busy, the first read settles the answer and register 2 is not touched. When not
        // busy, register 2 is read twice.
        const bool busy = (c.a & 0x20) != 0;
        const std::vector<std::string> reads =
            busy ? std::vector<std::string>{"R1"} : std::vector<std::string>{"R1", "R2", "R2"};
        EXPECT_EQ(pattern(), reads);
        EXPECT_EQ(MOT_IS_Y_STOP(kCard), c.y_stop);
    }
}

TEST_F(Motion, WaitsReturnAtOnceOnAnUnregisteredCardAndAtRestOtherwise)
{
    status(kCard, 0x20, 0xC0); // busy and moving: only "not registered" lets it return
    MOT_WAIT_X(kCard);
    MOT_WAIT_Y(kCard);
    EXPECT_TRUE(requests().empty());

    ASSERT_EQ(MOT_REGISTRATION(kCard, 0), 1);
    status(kCard, 0x40, 0);
    // Registration itself reads register 0, which would otherwise stand in front of the wait's own
    // reads.
    bp.clear_log();
    MOT_WAIT_X(kCard);
    EXPECT_EQ(pattern(), (std::vector<std::string>{"R1", "R2", "R2"}));
}

// ---- The abort flag ----

volatile sig_atomic_t abort_requested = 0;
// Storing to a volatile sig_atomic_t is about all a signal handler may portably do, so the wait
// has to notice the flag by itself.
extern "C" void on_abort_timer(int) { abort_requested = 1; }

// Sent through a pipe as raw bytes, so it must stay trivially copyable and free of pointers: an
// address from the child means nothing in the parent.
struct Outcome {
    int writes, reads, failed_reads;
    uint8_t work_flag, fifo_full, workno;
    int64_t elapsed_us;
};

// Runs body in a child process with the abort flag registered, a timer
// signal setting it after delay_ms. A wait that ignores the flag would never
// end: the child's alarm ends it after 20 s and the test fails instead of
// hanging. nullopt when the child did not report.
std::optional<Outcome> run_until_aborted(bench::Backplane &bp, int delay_ms, const std::function<void()> &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    // The fork keeps the abort flag and the changed library globals out of the test process. It
    // also means that the parent cannot see them, so the child collects them into an Outcome.
    const pid_t pid = fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        close(fds[0]);
        alarm(20);
        struct sigaction sa {};
        sa.sa_handler = on_abort_timer;
        // The handler has to be in place before the timer is armed, as the default action of
        // SIGUSR1 would end the child. The timer is created in the child because timers are not
        // inherited across a fork.
        sigaction(SIGUSR1, &sa, nullptr);
        sigevent ev{};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGUSR1;
        timer_t timer;
        if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0)
            _exit(2);
        abort_requested = 0;
        MOT_SetAbortFlag(&abort_requested);
        bp.clear_log();
        itimerspec when{};
        // The delay goes into the nanosecond field, which must stay below one second, so delay_ms
        // can be 1 to 999: 20 becomes 20000000 ns. A delay of 0 would disarm the timer. The
        // interval is left at zero, so the signal comes once and the flag then stays set.
        when.it_value.tv_nsec = delay_ms * 1000000L;
        const auto start = std::chrono::steady_clock::now();
        timer_settime(timer, 0, &when, nullptr);
        body();
        // Taken before the log is parsed, so that the parsing does not add to the measured time.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        Outcome o{};
        for (const std::string &line : bp.log()) {
            const Request r = parse_request(line);
            o.writes += r.command == "WRITE_REG";
            o.reads += r.command == "READ_REG";
            // Failed reads are counted in reads too, so equal counts mean that no read succeeded.
            o.failed_reads += r.command == "READ_REG" && r.failed;
        }
        o.work_flag = karvo_slot::WorkFlag;
        o.fifo_full = karvo_slot::fifo_full;
        o.workno = karvo_slot::workno;
        o.elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
        const bool sent = write(fds[1], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
        // _exit skips the exit handlers and the flushing of buffers copied from the parent, which
        // would otherwise print test output twice.
        _exit(sent ? 0 : 3);
    }
    // The parent must close its own write end. Otherwise the read below would not see the end of
    // the pipe when the child dies without reporting, and would block for ever.
    close(fds[1]);
    Outcome o{};
    const ssize_t got = read(fds[0], &o, sizeof o);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An alarm that ends the child shows up as a signal rather than a normal exit, and a failed
    // setup as a nonzero code. Both give nullopt, as does an incomplete report.
    if (got != static_cast<ssize_t>(sizeof o) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return o;
}

TEST_F(Motion, AbortFlagEndsTheHandshakeOfACardThatNeverHasRoomAgain)
{
    // A plain register 1 keeps what was written: room for the first byte of
    // the frame (0x00), none after it.
    bp.set_module(kCard, bench::SlotModule::none);
    // The first byte finds 0x40, is sent, and overwrites the register with 0x00. The handshake for
    // the second byte then sees no room until the flag is set.
    bp.slots[kCard].registers[1] = kRoom;
    const auto o = run_until_aborted(bp, 20, [] {
        karvo_slot::WorkFlag = 1;
        MOT_STOP_X(kCard);
        MOT_STOP_Y(kCard); // begun while the flag is set
    });
    ASSERT_TRUE(o.has_value()) << "the handshake did not end by the abort flag";
    EXPECT_EQ(o->writes, 1); // the rest of the frame was not sent
    // Two reads come before the first byte and at least one more before the second, where the
    // handshake gets stuck.
    EXPECT_GE(o->reads, 3);
    EXPECT_EQ(o->work_flag, 0);
    EXPECT_EQ(o->fifo_full, 1);
    EXPECT_EQ(o->workno, 1); // the second frame took no number
}

TEST_F(Motion, AbortFlagEndsTheWaitForACardThatKeepsMoving)
{
    // Done in the parent before the fork, so the child inherits the mark. On an unregistered card
    // the waits would return at once and there would be no reads to count.
    ASSERT_EQ(MOT_REGISTRATION(kCard, 0), 1);
    // The first pair keeps the card busy through status A; the second leaves A clear and has both
    // axes moving in status B. Each of the two reasons to wait is thus ended by the flag on its
    // own.
    for (auto [a, b] : {std::pair{0x20u, 0x00u}, std::pair{0x00u, 0xC0u}}) {
        status(kCard, a, b);
        const auto o = run_until_aborted(bp, 20, [] {
            karvo_slot::WorkFlag = 1;
            MOT_WAIT_X(kCard);
            MOT_WAIT_Y(kCard);
        });
        ASSERT_TRUE(o.has_value()) << "the wait did not end by the abort flag";
        // Shows that the wait really looked at the card before it gave up.
        EXPECT_GT(o->reads, 0);
        EXPECT_EQ(o->writes, 0);
        EXPECT_EQ(o->work_flag, 0);
    }
}

TEST_F(Motion, FailedReadsPauseBeforeTheNextTry)
{
    bp.fail(SLOT_READ_REG, EIO);
    // With a pause after each failure, 11 failed reads take at least 10 ms, so a run of about 50
    // ms leaves room for some 51 of them. A loop without the pause would soon make more reads than
    // the elapsed time allows and break the bound below.
    const auto o = run_until_aborted(bp, 50, [] { MOT_STOP_X(kCard); });
    ASSERT_TRUE(o.has_value()) << "the handshake over failed reads did not end by the abort flag";
    EXPECT_GT(o->failed_reads, 0);
    EXPECT_EQ(o->failed_reads, o->reads);
    EXPECT_EQ(o->writes, 0);
    // Each failed read is followed by a pause of at least a millisecond (the
    // last one may be cut short by the timer's signal): a lower bound on the
    // time spent, however slow the machine.
    EXPECT_LE(int64_t{o->failed_reads - 1} * 1000, o->elapsed_us) << o->failed_reads << " failed reads";
}

} // namespace
