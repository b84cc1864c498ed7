// Software interpolation against the in-process backplane model: the steps
// the library sends are read back from the pulse frames (command 0x10) in the
// model's log, so every expectation is about what reached the card.
//
// Most tests use a stand-in card: a digital input module that answers 14
// at register 0 and whose register 1 always reads "room, interpolation
// allowed" (0xC0); its writes are taken and ignored, so its FIFO never
// fills by itself. A slice that must yield is made by failing one status
// read, which the handshake takes for a full FIFO. InterpolationOnCard runs
// on the bench's motion card, whose FIFO really fills.
#include "backplane_fixture.h"
#include "card.h"
#include "interpolation_internal.h"
#include "motion_internal.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace ks = karvo_slot;

constexpr uint8_t kCard = 2;
constexpr int kPulseCommand = 0x10;

struct Step {
    int x, y;
    bool operator==(const Step &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Step &s) { return os << "(" << s.x << ", " << s.y << ")"; }

using Steps = std::vector<Step>;

struct Point {
    double x, y;
};

class Interpolation : public BackplaneTest {
  protected:
    void SetUp() override
    {
        BackplaneTest::SetUp();
        for (auto &c : ks::card)
            c = {};
        ks::sys = {};
        ks::state = 1;
        ks::WorkFlag = 0;
        ks::fifo_full = 0;
        ks::High_Speed = 100;
        MOT_SetAbortFlag(nullptr);
        plug(kCard);
        ASSERT_EQ(MOT_REGISTRATION(kCard, 0), 1);
        bp.clear_log();
    }

    void TearDown() override
    {
        bp.clear_failures();
        BackplaneTest::TearDown();
    }

    void plug(int slot)
    {
        std::string error;
        ASSERT_TRUE(
            bp.configure("module " + std::to_string(slot) + " di8:14\ninputs " + std::to_string(slot) + " 0xc0", error))
            << error;
        ASSERT_EQ(Open_Slot(slot), 0);
    }

    // Bytes written to register 1 of the slot, in order.
    std::vector<uint8_t> fifo_bytes(int slot = kCard) const
    {
        std::vector<uint8_t> bytes;
        for (const auto &r : requests())
            if (r.device == "slot" + std::to_string(slot) && r.command == "WRITE_REG" && r["offset"] == 1)
                bytes.push_back(static_cast<uint8_t>(r["data"]));
        return bytes;
    }

    // The pulse steps of every complete, well-formed frame in the log; any
    // other frame (a stop, a set-up) is skipped, a malformed one fails.
    Steps sent(int slot = kCard) const
    {
        const auto b = fifo_bytes(slot);
        Steps steps;
        for (size_t i = 0; i + 28 <= b.size();) {
            if (!(b[i] == 0x00 && b[i + 1] == 0x55 && b[i + 2] == 0xAA)) {
                ++i; // the stop commands' run of bare zeros
                continue;
            }
            uint8_t check = b[i + 3];
            for (int k = 4; k < 12; ++k)
                check ^= b[i + k];
            bool good = b[i + 12] == check && b[i + 14] == 0x00 && b[i + 15] == 0x55 && b[i + 16] == 0xAA &&
                        b[i + 26] == static_cast<uint8_t>(~check) && b[i + 27] == b[i + 13];
            for (int k = 3; k < 12; ++k)
                good = good && b[i + k] == b[i + k + 14];
            EXPECT_TRUE(good) << "malformed frame at byte " << i;
            if (b[i + 3] == kPulseCommand)
                steps.push_back({sign_magnitude(b[i + 4], b[i + 5]), sign_magnitude(b[i + 6], b[i + 7])});
            i += 28;
        }
        return steps;
    }

    static int sign_magnitude(uint8_t high, uint8_t low)
    {
        const int magnitude = ((high & 0x7F) << 8) | low;
        return high & 0x80 ? -magnitude : magnitude;
    }

    // Pumps until the job ends; fails the test if it never does. The
    // stand-in card's FIFO never fills, so a job that never ends would keep
    // the first pump call for ever: the abort flag ends it after a while.
    Steps run()
    {
        static volatile sig_atomic_t too_long;
        too_long = 0;
        MOT_SetAbortFlag(&too_long);
        std::signal(SIGALRM, [](int) { too_long = 1; });
        ::alarm(5);
        for (int i = 0; i < 100000 && MOT_INTP_STOP() != 0; ++i)
            ;
        ::alarm(0);
        MOT_SetAbortFlag(nullptr);
        EXPECT_EQ(too_long, 0) << "a pump call never returned";
        EXPECT_EQ(ks::sys.job_mode, ks::kNoJob) << "the job never ended";
        return sent();
    }

    // One pump call with the FIFO full at the first byte: the slice sends
    // its step and yields.
    int pump_full()
    {
        bp.fail(bench::slot_command(0x02), EIO, 1); // READ_REG
        const int more = MOT_INTP_STOP();
        bp.clear_failures();
        return more;
    }

    static Step sum(const Steps &steps)
    {
        Step s{0, 0};
        for (const auto &st : steps) {
            s.x += st.x;
            s.y += st.y;
        }
        return s;
    }

    static std::vector<Point> positions(const Steps &steps)
    {
        std::vector<Point> p{{0, 0}};
        for (const auto &s : steps)
            p.push_back({p.back().x + s.x, p.back().y + s.y});
        return p;
    }

    // The angle swept about the centre along the positions: negative
    // clockwise. Each step turns far less than half a circle.
    static double swept(const std::vector<Point> &p, Point c)
    {
        double total = 0;
        for (size_t i = 1; i < p.size(); ++i) {
            double d = std::atan2(p[i].y - c.y, p[i].x - c.x) - std::atan2(p[i - 1].y - c.y, p[i - 1].x - c.x);
            if (d > M_PI)
                d -= 2 * M_PI;
            if (d < -M_PI)
                d += 2 * M_PI;
            total += d;
        }
        return total;
    }

    // Every position within truncation of the curve of radius r about c.
    static void on_curve(const std::vector<Point> &p, Point c, double r)
    {
        for (size_t i = 0; i < p.size(); ++i)
            EXPECT_NEAR(std::hypot(p[i].x - c.x, p[i].y - c.y), r, 1.5) << "position " << i;
    }
};

// ---- Lines ----

TEST_F(Interpolation, LineRampsToProjectedSpeedAndCarriesTheMinorRemainder)
{
    MOT_INTP_LINE02(kCard, 100, -50, 100, 0);
    EXPECT_EQ(ks::High_Speed, 89u);
    EXPECT_TRUE(sent().empty()) << "the start only prepares the move";
    const Steps expected = {{1, 0},  {2, -1}, {3, -2}, {4, -2}, {5, -2}, {6, -3}, {7, -4}, {8, -4}, {9, -4}, {10, -5},
                            {9, -5}, {8, -4}, {7, -3}, {6, -3}, {5, -3}, {4, -2}, {3, -1}, {2, -1}, {1, -1}};
    EXPECT_EQ(run(), expected);
}

TEST_F(Interpolation, ShortLinesRunAtLowSpeed)
{
    struct Case {
        int64_t x, y;
        Steps steps;
    };
    const Case cases[] = {
        // 30 < 4 x low speed: 10 a step, and the last step is the empty rest.
        {30, -7, {{10, -2}, {10, -2}, {10, -3}, {0, 0}}},
        {-3, 4, {{-3, 4}}},
    };
    for (const auto &c : cases) {
        bp.clear_log();
        MOT_INTP_LINE02(kCard, c.x, c.y, 100, 0);
        EXPECT_EQ(run(), c.steps) << c.x << ", " << c.y;
    }
}

TEST_F(Interpolation, LongLineRampsByAccStepAndBrakesToTheEnd)
{
    for (const auto &target : {Step{1000, 0}, Step{-1000, 999}, Step{417, -1000}}) {
        bp.clear_log();
        MOT_INTP_LINE02(kCard, target.x, target.y, 100, 0);
        const Steps steps = run();
        std::vector<int> major;
        for (const auto &s : steps)
            major.push_back(std::abs(std::abs(target.x) > std::abs(target.y) ? s.x : s.y));
        ASSERT_GE(major.size(), 10u) << target;
        EXPECT_EQ(std::vector<int>(major.begin(), major.begin() + 3), (std::vector<int>{1, 2, 3})) << target;
        EXPECT_EQ(std::vector<int>(major.end() - 5, major.end()), (std::vector<int>{6, 4, 2, 1, 1})) << target;
        EXPECT_EQ(sum(steps), target);
        for (size_t i = 1; i < major.size(); ++i)
            EXPECT_LE(std::abs(major[i] - major[i - 1]), 2) << "step " << i << " of " << target;
    }
}

TEST_F(Interpolation, LargeAccStepTakesAShortLineInOneStep)
{
    MOT_SET_VAR(kCard, 10, 200, 10, 1000);
    ASSERT_EQ(ks::card[kCard].acc_step, 200);
    bp.clear_log();
    MOT_INTP_LINE02(kCard, 150, 0, 1000, 0);
    EXPECT_EQ(run(), (Steps{{150, 0}}));
}

TEST_F(Interpolation, ConstantSpeedTakesTheSpeedUnclampedAndTheRestLast)
{
    MOT_INTP_LINE02(kCard, -25, 10, 7, 1);
    EXPECT_EQ(run(), (Steps{{-7, 2}, {-7, 3}, {-7, 3}, {-4, 2}}));

    // Up to what one frame carries the speed is taken as it is; above, it
    // is limited to that, so no step is refused and lost.
    bp.clear_log();
    MOT_INTP_LINE02(kCard, 5000, 0, 2047, 1);
    EXPECT_EQ(run(), (Steps{{2047, 0}, {2047, 0}, {906, 0}}));
    bp.clear_log();
    MOT_INTP_LINE02(kCard, 5000, 0, 2100, 1);
    EXPECT_EQ(run(), (Steps{{2047, 0}, {2047, 0}, {906, 0}}));
}

// The speeds that would move nothing in a period: the slowest motion is one
// pulse a period.
TEST_F(Interpolation, SpeedsThatWouldNotMoveRunAtOnePulseAPeriod)
{
    // Speed 1 on a diagonal projects to 0 on the major axis.
    MOT_INTP_LINE02(kCard, 100, 100, 1, 0);
    EXPECT_EQ(ks::High_Speed, 1u);
    Steps steps = run();
    EXPECT_EQ(steps, Steps(100, Step{1, 1}));

    bp.clear_log();
    MOT_INTP_LINE02(kCard, 0, -60, 0, 1);
    EXPECT_EQ(run(), Steps(60, Step{0, -1}));

    // A short move runs at low speed, whatever the top speed: as before.
    bp.clear_log();
    MOT_INTP_LINE02(kCard, 30, -7, 0, 0);
    EXPECT_EQ(run(), (Steps{{10, -2}, {10, -2}, {10, -3}, {0, 0}}));
}

TEST_F(Interpolation, TopSpeedIsClampedBelowTheCardsLimit)
{
    // Fast ramps, so that the top speed is reached within a few steps.
    MOT_SET_VAR(kCard, 10, 200, 10, 2000);
    struct Case {
        const char *what;
        void (*start)();
        Step end;
    };
    const Case cases[] = {
        {"line", [] { MOT_INTP_LINE02(kCard, 30000, -20000, 5000, 0); }, {30000, -20000}},
        {"circle", [] { MOT_INTP_CIRCLE02(kCard, 0, 9000, 1, 5000, 0); }, {0, 0}},
        {"arc", [] { MOT_INTP_ARC02(kCard, -12000, 0, -7000, 0, 5000, 0); }, {-12000, 0}},
        // Constant speed above what a frame carries is limited to it.
        {"constant line", [] { MOT_INTP_LINE02(kCard, 30000, -20000, 3000, 1); }, {30000, -20000}},
        {"constant circle", [] { MOT_INTP_CIRCLE02(kCard, 0, 9000, 1, 3000, 1); }, {0, 0}},
        {"constant arc", [] { MOT_INTP_ARC02(kCard, -12000, 0, -7000, 0, 3000, 1); }, {-12000, 0}},
    };
    for (const auto &c : cases) {
        bp.clear_log();
        c.start();
        if (std::string(c.what).rfind("constant", 0) != 0) {
            EXPECT_EQ(ks::High_Speed, c.what == std::string("line") ? 1697u : 2040u) << c.what;
        }
        const Steps steps = run();
        int longest = 0;
        for (const auto &st : steps)
            longest = std::max({longest, std::abs(st.x), std::abs(st.y)});
        EXPECT_GE(longest, 1690) << c.what;
        EXPECT_LE(longest, 2047) << c.what;
        EXPECT_EQ(sum(steps), c.end) << c.what << ": no step may be refused";
    }
}

// ---- Pumps ----

TEST_F(Interpolation, FullFifoYieldsAndTheNextSliceGoesOn)
{
    MOT_INTP_LINE02(kCard, 100, -50, 100, 0);
    std::vector<int> results;
    std::vector<size_t> steps_after;
    for (int i = 0; i < 40 && (results.empty() || results.back() != 0); ++i) {
        results.push_back(pump_full());
        steps_after.push_back(sent().size());
    }
    // One step a slice, 1 returned while steps remain, 0 with the last.
    ASSERT_EQ(results.size(), 19u);
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(steps_after[i], i + 1);
        EXPECT_EQ(results[i], i + 1 < results.size() ? 1 : 0) << "pump " << i;
    }
    EXPECT_EQ(sum(sent()), (Step{100, -50}));
}

TEST_F(Interpolation, GetCardPumpsOnlyForARegisteredCard)
{
    MOT_INTP_LINE02(kCard, 30, -7, 100, 0);
    MOT_GET_CARD(5); // not registered
    MOT_GET_CARD(200);
    EXPECT_TRUE(requests().empty());
    MOT_GET_CARD(kCard);
    EXPECT_EQ(sent().size(), 4u);
    EXPECT_EQ(ks::sys.job_mode, ks::kNoJob);
}

TEST_F(Interpolation, CardThatDisallowsInterpolationEndsTheJob)
{
    bp.state(kCard).inputs = 0x40; // room, but bit 7 clear
    MOT_INTP_LINE02(kCard, 1000, 0, 100, 0);
    EXPECT_EQ(pump_full(), 0);
    EXPECT_EQ(ks::sys.job_mode, ks::kNoJob);
    const size_t sent_before = sent().size();
    EXPECT_EQ(MOT_INTP_STOP(), 0);
    EXPECT_EQ(sent().size(), sent_before);
}

TEST_F(Interpolation, StopsInTheMiddleOfAMoveSendNothingMore)
{
    struct Case {
        const char *what;
        void (*stop)();
    };
    const Case cases[] = {
        {"MOT_STOP_ALL", [] { MOT_STOP_ALL(kCard); }},
        {"another command", [] { MOT_SLOW_STOP(kCard, 3); }},
        {"WorkFlag cleared", [] { ks::WorkFlag = 0; }},
    };
    for (const auto &c : cases) {
        bp.clear_log();
        MOT_INTP_CIRCLE02(kCard, 100, 0, 0, 100, 0);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(pump_full(), 1) << c.what;
        c.stop();
        EXPECT_EQ(MOT_INTP_STOP(), 0) << c.what;
        EXPECT_EQ(MOT_INTP_STOP(), 0) << c.what;
        EXPECT_EQ(sent().size(), 3u) << c.what;
        EXPECT_EQ(ks::sys.job_mode, ks::kNoJob) << c.what;
    }
}

TEST_F(Interpolation, UnregisteredCardIsRefused)
{
    plug(5); // answers 14 but was never registered
    bp.clear_log();
    struct Case {
        const char *what;
        void (*start)(uint8_t);
    };
    const Case cases[] = {
        {"line", [](uint8_t c) { MOT_INTP_LINE02(c, 100, -50, 100, 0); }},
        {"circle", [](uint8_t c) { MOT_INTP_CIRCLE02(c, 100, 0, 0, 100, 0); }},
        {"arc", [](uint8_t c) { MOT_INTP_ARC02(c, 100, 100, 100, 0, 100, 0); }},
        {"line, constant speed", [](uint8_t c) { MOT_INTP_LINE02(c, 100, -50, 10, 1); }},
    };
    for (const auto &c : cases)
        for (uint8_t number : {uint8_t{5}, uint8_t{9}, uint8_t{19}, uint8_t{20}, uint8_t{255}}) {
            c.start(number);
            EXPECT_EQ(ks::sys.job_mode, ks::kNoJob) << c.what << " on " << int(number);
            EXPECT_EQ(MOT_INTP_STOP(), 0) << c.what << " on " << int(number);
            EXPECT_TRUE(requests().empty()) << c.what << " on " << int(number);
        }
}

TEST_F(Interpolation, EmptyPathsAreRefused)
{
    struct Case {
        const char *what;
        void (*start)();
    };
    const Case cases[] = {
        {"line to the start", [] { MOT_INTP_LINE02(kCard, 0, 0, 100, 0); }},
        {"circle about the start", [] { MOT_INTP_CIRCLE02(kCard, 0, 0, 1, 100, 0); }},
        {"arc of radius 0", [] { MOT_INTP_ARC02(kCard, 10, 0, 0, 0, 100, 0); }},
        {"arc longer than the diameter", [] { MOT_INTP_ARC02(kCard, 300, 0, 100, 0, 100, 0); }},
        {"arc longer than the diameter, long way", [] { MOT_INTP_ARC02(kCard, 0, -201, -100, 1, 100, 0); }},
    };
    for (const auto &c : cases) {
        c.start();
        EXPECT_EQ(ks::sys.job_mode, ks::kNoJob) << c.what;
        EXPECT_EQ(MOT_INTP_STOP(), 0) << c.what;
        EXPECT_TRUE(requests().empty()) << c.what;
    }
}

// ---- Circles and arcs ----

TEST_F(Interpolation, CircleAboutACentreReturnsExactlyToTheStart)
{
    MOT_INTP_CIRCLE02(kCard, 100, 0, 0, 100, 0);
    EXPECT_EQ(ks::total_pulse, 628u);
    EXPECT_DOUBLE_EQ(ks::radius, 100.0);
    EXPECT_DOUBLE_EQ(ks::theta, 3.141592654);
    const Steps steps = run();
    EXPECT_EQ(sum(steps), (Step{0, 0}));
    const auto p = positions(steps);
    on_curve(p, {100, 0}, 100);
    // Clockwise: up first from the leftmost point.
    EXPECT_NEAR(swept(p, {100, 0}), -2 * M_PI, 0.05);
    for (const auto &s : steps)
        if (s.y != 0) {
            EXPECT_GT(s.y, 0) << s;
            break;
        }
    bool negative_x = false;
    for (const auto &s : steps)
        negative_x = negative_x || s.x < 0;
    EXPECT_TRUE(negative_x) << "the right half of the circle goes back toward negative X";
}

TEST_F(Interpolation, ArcCentreAndLengthFollowTheRadiusSign)
{
    struct Case {
        int64_t r;
        double xc, yc;
        uint64_t length;
    };
    for (const auto &c : {Case{100, 100, 0, 157}, Case{-100, 0, 100, 471}}) {
        bp.clear_log();
        MOT_INTP_ARC02(kCard, 100, 100, c.r, 0, 100, 0);
        EXPECT_NEAR(ks::xc, c.xc, 1e-7) << c.r;
        EXPECT_NEAR(ks::yc, c.yc, 1e-7) << c.r;
        EXPECT_EQ(ks::total_pulse, c.length) << c.r;
        const Steps steps = run();
        EXPECT_EQ(sum(steps), (Step{100, 100})) << c.r;
        const auto p = positions(steps);
        on_curve(p, {c.xc, c.yc}, 100);
        EXPECT_NEAR(swept(p, {c.xc, c.yc}), c.r > 0 ? -M_PI / 2 : -3 * M_PI / 2, 0.05) << c.r;
    }
}

TEST_F(Interpolation, HalfCircleArcIsAccepted)
{
    MOT_INTP_ARC02(kCard, 200, 0, 100, 0, 100, 0);
    EXPECT_EQ(ks::sys.job_mode, ks::kArcJob);
    EXPECT_NEAR(ks::xc, 100, 1e-7);
    EXPECT_NEAR(ks::yc, 0, 1e-7);
    const Steps steps = run();
    EXPECT_EQ(sum(steps), (Step{200, 0}));
    EXPECT_NEAR(swept(positions(steps), {100, 0}), -M_PI, 0.05);
}

TEST_F(Interpolation, ArcDirectionOtherThanZeroTurnsLikeOne)
{
    MOT_INTP_ARC02(kCard, -70, 130, 90, 1, 100, 0);
    const Steps one = run();
    for (uint8_t dir : {uint8_t{2}, uint8_t{255}}) {
        bp.clear_log();
        MOT_INTP_ARC02(kCard, -70, 130, 90, dir, 100, 0);
        EXPECT_EQ(run(), one) << int(dir);
    }
}

// Lines, circles and arcs in every quadrant, both directions and both
// speed modes: the steps sum exactly to the target, each is one the card
// takes, and curves stay on their circle turning the way they were told.
TEST_F(Interpolation, EveryPathEndsExactlyWhereItShould)
{
    const int signs[][2] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
    for (const auto &s : signs)
        for (uint8_t cspd : {uint8_t{0}, uint8_t{1}}) {
            const uint32_t speed = cspd ? 23 : 300;
            // Line, X major and Y major.
            for (const auto &t : {Step{737 * s[0], 211 * s[1]}, Step{58 * s[0], 1301 * s[1]}}) {
                bp.clear_log();
                MOT_INTP_LINE02(kCard, t.x, t.y, speed, cspd);
                const Steps steps = run();
                EXPECT_EQ(sum(steps), t) << "line " << t << " cspd " << int(cspd);
                for (const auto &st : steps) {
                    EXPECT_TRUE(st.x == 0 || (st.x > 0) == (t.x > 0)) << st;
                    EXPECT_TRUE(st.y == 0 || (st.y > 0) == (t.y > 0)) << st;
                }
            }
            for (uint8_t dir : {uint8_t{0}, uint8_t{1}}) {
                const double turn = dir == 0 ? -1 : 1;
                // Circle: its centre in this quadrant.
                const Point centre{313.0 * s[0], 95.0 * s[1]};
                bp.clear_log();
                MOT_INTP_CIRCLE02(kCard, int64_t(centre.x), int64_t(centre.y), dir, speed, cspd);
                Steps steps = run();
                const std::string what = "circle (" + std::to_string(int(centre.x)) + ", " +
                                         std::to_string(int(centre.y)) + ") dir " + std::to_string(dir) + " cspd " +
                                         std::to_string(cspd);
                EXPECT_EQ(sum(steps), (Step{0, 0})) << what;
                auto p = positions(steps);
                const double r = std::hypot(centre.x, centre.y);
                on_curve(p, centre, r);
                EXPECT_NEAR(swept(p, centre), turn * 2 * M_PI, 0.05) << what;

                // Arcs: end in this quadrant, short and long way.
                for (int64_t radius : {250, -250}) {
                    const Step end{180 * s[0], 260 * s[1]};
                    bp.clear_log();
                    MOT_INTP_ARC02(kCard, end.x, end.y, radius, dir, speed, cspd);
                    const Point c{ks::xc, ks::yc};
                    steps = run();
                    const std::string arc = "arc to " + ::testing::PrintToString(end) + " R " + std::to_string(radius) +
                                            " dir " + std::to_string(dir) + " cspd " + std::to_string(cspd);
                    EXPECT_EQ(sum(steps), end) << arc;
                    // The centre is one of the two at distance |R| from both ends.
                    EXPECT_NEAR(std::hypot(c.x, c.y), 250, 1e-6) << arc;
                    EXPECT_NEAR(std::hypot(end.x - c.x, end.y - c.y), 250, 1e-6) << arc;
                    p = positions(steps);
                    on_curve(p, c, 250);
                    const double chord = 2 * std::asin(std::hypot(end.x, end.y) / 2 / 250);
                    const double sweep = radius > 0 ? chord : 2 * M_PI - chord;
                    EXPECT_NEAR(swept(p, c), turn * sweep, 0.05) << arc;
                }
            }
        }
}

// ---- On the bench's motion card ----

// The card's FIFO holds three frames and each step keeps the axes moving for
// a while, so the handshake really waits, slices really yield, and what the
// card executes is checked against what the library meant.
class InterpolationOnCard : public Interpolation {
  protected:
    static constexpr uint8_t kMotionCard = 4;

    void SetUp() override
    {
        Interpolation::SetUp();
        std::string error;
        ASSERT_TRUE(bp.configure("module 4 motion\nmotion-fifo 4 84\nmotion-step-ticks 4 400", error)) << error;
        ASSERT_EQ(Open_Slot(kMotionCard), 0);
        ASSERT_EQ(MOT_REGISTRATION(kMotionCard, 0), 1);
        bp.clear_log();
    }

    // Pumps until the job ends, counting the frames each slice sent (a
    // pump sends only pulse frames); then waits until the card has executed
    // everything.
    std::vector<size_t> pump_slices()
    {
        std::vector<size_t> per_slice;
        const std::string fifo_write = "slot" + std::to_string(kMotionCard) + " WRITE_REG offset=1 ";
        size_t seen = bp.log().size();
        for (int i = 0; i < 10000; ++i) {
            const int more = MOT_INTP_STOP();
            size_t bytes = 0;
            for (; seen < bp.log().size(); ++seen)
                bytes += bp.log()[seen].rfind(fifo_write, 0) == 0;
            EXPECT_EQ(bytes % 28, 0u) << "slice " << i << " left a frame unfinished";
            per_slice.push_back(bytes / 28);
            if (more == 0)
                break;
        }
        EXPECT_EQ(ks::sys.job_mode, ks::kNoJob) << "the job never ended";
        MOT_WAIT_X(kMotionCard);
        MOT_WAIT_Y(kMotionCard);
        return per_slice;
    }

    Steps executed() const
    {
        Steps steps;
        for (const auto &st : bp.motion(kMotionCard)->steps)
            if (st.command == kPulseCommand)
                steps.push_back({int(st.dx), int(st.dy)});
        return steps;
    }
};

TEST_F(InterpolationOnCard, SlicesYieldToAFullFifoAndTheCardGetsEveryStep)
{
    MOT_INTP_LINE02(kMotionCard, 100, -50, 100, 0);
    const auto per_slice = pump_slices();
    ASSERT_GT(per_slice.size(), 2u) << "the FIFO never filled";
    for (size_t i = 0; i < per_slice.size(); ++i)
        EXPECT_GE(per_slice[i], 1u) << "slice " << i << " sent nothing";
    const Steps expected = {{1, 0},  {2, -1}, {3, -2}, {4, -2}, {5, -2}, {6, -3}, {7, -4}, {8, -4}, {9, -4}, {10, -5},
                            {9, -5}, {8, -4}, {7, -3}, {6, -3}, {5, -3}, {4, -2}, {3, -1}, {2, -1}, {1, -1}};
    EXPECT_EQ(sent(kMotionCard), expected);
    EXPECT_EQ(executed(), expected);
    const bench::MotionCard &c = *bp.motion(kMotionCard);
    EXPECT_EQ(c.x, 100);
    EXPECT_EQ(c.y, -50);
}

TEST_F(InterpolationOnCard, CircleAndArcEndWhereTheCardStarted)
{
    MOT_INTP_CIRCLE02(kMotionCard, -40, 75, 1, 60, 0);
    EXPECT_GT(pump_slices().size(), 2u);
    EXPECT_EQ(executed(), sent(kMotionCard));
    EXPECT_EQ(bp.motion(kMotionCard)->x, 0);
    EXPECT_EQ(bp.motion(kMotionCard)->y, 0);

    MOT_INTP_ARC02(kMotionCard, 120, -35, -90, 0, 60, 0);
    EXPECT_GT(pump_slices().size(), 2u);
    EXPECT_EQ(bp.motion(kMotionCard)->x, 120);
    EXPECT_EQ(bp.motion(kMotionCard)->y, -35);
}

// Every job ends on its target, whatever the speed, in both speed modes:
// none pulses for ever, none ends short as if it were done. A period moves
// at least one pulse along the path, so the card executes at most one frame
// more than the path has pulses; the pump loop's bound ends a job that
// would not.
TEST_F(InterpolationOnCard, EveryJobEndsOnItsTargetAtAnySpeed)
{
    std::string error;
    // Room for a hundred frames that the card takes at once: slices are long.
    ASSERT_TRUE(bp.configure("motion-fifo 4 2800\nmotion-rate 4 28\nmotion-step-ticks 4 1", error)) << error;
    struct Job {
        const char *what;
        void (*start)(uint32_t speed, uint8_t cspd);
        Step end;
    };
    const Job jobs[] = {
        {"line (100, 100)", [](uint32_t v, uint8_t c) { MOT_INTP_LINE02(kMotionCard, 100, 100, v, c); }, {100, 100}},
        {"line (2500, -800)", [](uint32_t v, uint8_t c) { MOT_INTP_LINE02(kMotionCard, 2500, -800, v, c); }, {2500, -800}},
        {"circle about (90, 0)", [](uint32_t v, uint8_t c) { MOT_INTP_CIRCLE02(kMotionCard, 90, 0, 0, v, c); }, {0, 0}},
        {"circle about (-90, 120)", [](uint32_t v, uint8_t c) { MOT_INTP_CIRCLE02(kMotionCard, -90, 120, 1, v, c); }, {0, 0}},
        {"arc to (160, 120), R 120", [](uint32_t v, uint8_t c) { MOT_INTP_ARC02(kMotionCard, 160, 120, 120, 1, v, c); }, {160, 120}},
        {"arc to (-250, 0), R -200", [](uint32_t v, uint8_t c) { MOT_INTP_ARC02(kMotionCard, -250, 0, -200, 0, v, c); }, {-250, 0}},
    };
    for (const auto &job : jobs)
        for (uint8_t cspd : {uint8_t{0}, uint8_t{1}})
            for (uint32_t speed : {0u, 1u, 2047u, 2048u, 3000u}) {
                const std::string what = std::string(job.what) + " speed " + std::to_string(speed) + (cspd ? " constant" : " profile");
                SCOPED_TRACE(what);
                const bench::MotionCard &card = *bp.motion(kMotionCard);
                const int64_t x0 = card.x, y0 = card.y;
                const size_t frames_before = executed().size();
                bp.set_keep_log(false);
                job.start(speed, cspd);
                const uint64_t path = ks::total_pulse;
                // A job that moves less than a pulse a period has sent more
                // frames than its path has pulses before long.
                bool more = true;
                while (more && executed().size() - frames_before <= path + 1)
                    more = MOT_INTP_STOP() != 0;
                ASSERT_FALSE(more) << "the job never ended";
                MOT_WAIT_X(kMotionCard);
                MOT_WAIT_Y(kMotionCard);
                EXPECT_EQ(card.x - x0, job.end.x);
                EXPECT_EQ(card.y - y0, job.end.y);
                EXPECT_LE(executed().size() - frames_before, path + 1);
            }
    bp.set_keep_log(true);
}

TEST_F(InterpolationOnCard, EmergencyStopEndsTheJobAndTheCardStops)
{
    MOT_INTP_LINE02(kMotionCard, 1000, 1000, 100, 0);
    ASSERT_EQ(MOT_INTP_STOP(), 1);
    const size_t before = sent(kMotionCard).size();
    MOT_EMG_STOP(kMotionCard);
    EXPECT_EQ(MOT_INTP_STOP(), 0);
    EXPECT_EQ(sent(kMotionCard).size(), before);
    // The stopped card clears bit 7: a new job is ended by the pump at once.
    MOT_INTP_LINE02(kMotionCard, 1000, 0, 100, 0);
    EXPECT_EQ(MOT_INTP_STOP(), 0);
}

// ---- The profile on its own ----

TEST_F(Interpolation, ProfileNeverDividesByZero)
{
    // A card that was never registered has acc_step 0.
    ks::total_pulse = ks::rem_pulse = 500;
    ks::profile_state = ks::kMoreSteps;
    for (uint8_t number : {uint8_t{5}, uint8_t{20}, uint8_t{255}}) {
        ks::profile_state = ks::kMoreSteps;
        MOT_INTP_PROFILE(number);
        EXPECT_EQ(ks::d_length, 0u) << int(number);
        EXPECT_EQ(ks::profile_state, ks::kLastStep) << int(number);
        EXPECT_EQ(ks::rem_pulse, 500u) << int(number);
    }

    // Braking with nothing left to go.
    ks::card[kCard].low_speed = 0;
    ks::total_pulse = ks::rem_pulse = 0;
    ks::d_length = 3;
    ks::profile_state = ks::kMoreSteps;
    MOT_INTP_PROFILE(kCard);
    EXPECT_EQ(ks::d_length, 0u);
    EXPECT_EQ(ks::profile_state, ks::kLastStep);

    // Braking on a path so long that twice the rest wraps to 0.
    ks::card[kCard].low_speed = 10;
    ks::total_pulse = ks::rem_pulse = uint64_t{1} << 63;
    ks::Dec_Flag = 1;
    ks::d_length = 5;
    ks::profile_state = ks::kMoreSteps;
    MOT_INTP_PROFILE(kCard);
    EXPECT_EQ(ks::d_length, 5u);
    EXPECT_EQ(ks::rem_pulse, (uint64_t{1} << 63) - 5);
    EXPECT_EQ(ks::profile_state, ks::kMoreSteps);
}

TEST_F(Interpolation, ExtremeTargetsStayDefined)
{
    // Under the sanitizers these would show any overflow of the magnitudes,
    // the projected speed or the step conversions.
    MOT_INTP_LINE02(kCard, INT64_MIN, INT64_MAX, 2040, 0);
    EXPECT_EQ(ks::total_pulseX, uint64_t{1} << 63);
    EXPECT_EQ(ks::x_dir, -1);
    EXPECT_EQ(pump_full(), 1);
    EXPECT_EQ(sent(), (Steps{{-1, 0}}));

    MOT_STOP_ALL(kCard);

    // A circle whose length does not fit 64 bits: the start only prepares it.
    bp.clear_log();
    MOT_INTP_CIRCLE02(kCard, INT64_MIN, INT64_MIN, 0, 100, 0);
    EXPECT_EQ(ks::total_pulse, UINT64_MAX);
    EXPECT_TRUE(requests().empty());
    MOT_STOP_ALL(kCard);
}

} // namespace
