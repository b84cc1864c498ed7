#include "armplat.h"
#include "bench_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Writes = std::vector<std::string>;

namespace {

// Levels of lines 504..511 as the bench holds them.
std::string levels(BenchBoard &b)
{
    std::string text;
    for (int gpio = 504; gpio <= 511; ++gpio) {
        std::string l = b.line(gpio);
        // The last character of the line's description is its level, so the text reads from 504 on
        // the left to 511 on the right.
        text += l.substr(l.size() - 1);
    }
    return text;
}

std::string state() { return BenchBoard::query("wdt"); }

} // namespace

TEST(ExpanderWatchdog, EnableWritesTheCodeThenReleasesTheWatchdog)
{
    BenchBoard b("KR-3350");
    ASSERT_EQ(enable_wdt(KARVO_TYPE_3350, 2), 0);
    EXPECT_EQ(levels(b), "01000000");
    auto writes = b.gpio_writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), "gpio511/value \"0\" ok");
    for (int gpio = 504; gpio <= 511; ++gpio)
        EXPECT_EQ(b.line(gpio).substr(0, 13), "exported out ") << gpio;
    EXPECT_EQ(state().substr(0, 34), "running code 2 time-out 8s left 8.");
}

TEST(ExpanderWatchdog, CodeLimits)
{
    BenchBoard b("KR-3350");
    ASSERT_EQ(enable_wdt(KARVO_TYPE_28, 127), 0);
    EXPECT_EQ(levels(b), "11111110");
    EXPECT_EQ(state().substr(0, 31), "running code 127 time-out 508s ");
    ASSERT_EQ(disable_wdt(KARVO_TYPE_3350), 0);
    EXPECT_EQ(levels(b), "00000001");
    EXPECT_EQ(state(), "stopped");

    b.mark();
    // The accepted codes are 1 to 127. These values sit just outside or further off and are
    // refused with 4 before a line is written.
    for (int code : {0, 128, -1, 255})
        EXPECT_EQ(enable_wdt(KARVO_TYPE_3350, code), 4) << code;
    EXPECT_EQ(b.gpio_writes(), Writes{});
}

TEST(ExpanderWatchdog, FirstUseExportsAndStops)
{
    BenchBoard b("KR-3350");
    ASSERT_EQ(wdt_init(KARVO_TYPE_3350), 0);
    Writes expected;
    for (int gpio = 504; gpio <= 511; ++gpio)
        expected.push_back("export \"" + std::to_string(gpio) + "\\n\" ok");
    for (int gpio = 504; gpio <= 511; ++gpio) {
        expected.push_back("gpio" + std::to_string(gpio) + "/direction \"out\" ok");
        expected.push_back("gpio" + std::to_string(gpio) + "/value \"" + (gpio == 511 ? "1" : "0") + "\" ok");
    }
    EXPECT_EQ(b.gpio_writes(), expected);
    EXPECT_EQ(state(), "stopped");
}

TEST(ExpanderWatchdog, RefreshRestartsTheCountAndReleasesAStoppedWatchdog)
{
    BenchBoard b("KR-3350");
    ASSERT_EQ(enable_wdt(KARVO_TYPE_3350, 2), 0);
    b.mark();
    ASSERT_EQ(refresh_wdt(KARVO_TYPE_3350), 0);
    EXPECT_EQ(b.gpio_writes(), (Writes{"gpio511/value \"1\" ok", "gpio511/value \"0\" ok"}));
    auto changes = b.watchdog_changes();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_NE(changes[0].find(" stopped"), std::string::npos) << changes[0];
    EXPECT_NE(changes[1].find(" running code 2 time-out 8s"), std::string::npos) << changes[1];

    ASSERT_EQ(disable_wdt(KARVO_TYPE_3350), 0);
    // The pulse ends low whatever the state before, so a refresh after disable_wdt sets the
    // watchdog going again. Callers must stop refreshing once they disable it.
    ASSERT_EQ(refresh_wdt(KARVO_TYPE_3350), 0);
    EXPECT_EQ(b.line(511), "exported out 0");
}

TEST(ExpanderWatchdog, RefreshOfLinesNeverPreparedFails)
{
    BenchBoard b("KR-3350");
    EXPECT_EQ(refresh_wdt(KARVO_TYPE_3350), 2);
    EXPECT_EQ(b.gpio_writes(), Writes{});
}

TEST(ExpanderWatchdog, OtherTypesAreRefusedUntouched)
{
    BenchBoard b("KR-3350");
    for (int type : {int{KARVO_TYPE_7X60}, int{KARVO_TYPE_E7X60}, int{KARVO_ID_3350_4G}, 0}) {
        // wdt_init answers 0 for a type without this watchdog, where the other three calls answer
        // 3. A 0 from it does not prove that a watchdog exists.
        EXPECT_EQ(wdt_init(type), 0) << type;
        EXPECT_EQ(enable_wdt(type, 2), 3) << type;
        EXPECT_EQ(disable_wdt(type), 3) << type;
        EXPECT_EQ(refresh_wdt(type), 3) << type;
    }
    EXPECT_EQ(b.gpio_writes(), Writes{});
}

// The right type is not enough: the chip at base 504 has to be the expected one too. Another chip
// gives 3, a missing name 2, and in both cases nothing is written.
TEST(ExpanderWatchdog, AnotherChipAtBase504IsNeverWritten)
{
    struct {
        const char *model;
        const char *name_command; // nullptr: the model's own chip
        int result;
    } cases[] = {
        {"KR-7x60", nullptr, 3},            // its identity expander sits there
        {"KR-3350", "chip-name 504 pca9535", 3},
        {"KR-3350", "chip-name 504 none", 2},
    };
    for (const auto &c : cases) {
        BenchBoard b(c.model);
        if (c.name_command)
            BenchBoard::run(c.name_command);
        EXPECT_EQ(wdt_init(KARVO_TYPE_3350), c.result) << c.model;
        EXPECT_EQ(enable_wdt(KARVO_TYPE_3350, 2), c.result) << c.model;
        EXPECT_EQ(disable_wdt(KARVO_TYPE_3350), c.result) << c.model;
        EXPECT_EQ(b.gpio_writes(), Writes{}) << c.model;
    }
}
