/*
 * Runs the GPIO access calls and the board identity read against a modelled board and checks
 * return codes, output arguments and the log of sysfs writes. A test builds a BenchBoard for one
 * model, arranges levels, files or PAC_NAME on it, and then calls the library. mark() starts the
 * write log afresh, so it belongs after the set-up and before the calls whose writes are compared.
 * Output variables start at 7 or -7, values no successful call stores, where a test must show that
 * a failure left them alone.
 */
#include "armplat.h"
#include "bench_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Writes = std::vector<std::string>;

namespace {

std::string exported(int gpio) { return "export \"" + std::to_string(gpio) + "\\n\" ok"; }

// Exports a line the way a controller script would, outside the library.
void export_line(BenchBoard &b, int gpio)
{
    std::string cmd = "echo " + std::to_string(gpio) + " > /sys/class/gpio/export";
    // A failed ASSERT_EQ returns from this helper only, so the test itself would go on with the
    // line unexported. The mark() below keeps the export out of the writes a test compares.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    b.mark();
}

} // namespace

TEST(GpioAccess, UnexportedLineIsMissing)
{
    BenchBoard b("KR-3350");
    char is_out = 7;
    EXPECT_EQ(gpio_direction_status(150, &is_out), 2);
    EXPECT_EQ(is_out, 7);
    EXPECT_EQ(gpio_direction_set(150, 1), 2);
    EXPECT_EQ(gpio_value_out(150, 1), 2);
    // Level and failure share one return value here: 0 and 1 are levels, 2 is a missing line. A
    // caller has to rule out 2 before using the result as a bit.
    EXPECT_EQ(gpio_value_in(150), 2);
    EXPECT_EQ(b.gpio_writes(), Writes{});
}

TEST(GpioAccess, DirectionIsWrittenOnlyWhenItChanges)
{
    BenchBoard b("KR-3350");
    export_line(b, 96);
    char is_out = 7;
    ASSERT_EQ(gpio_direction_status(96, &is_out), 0);
    EXPECT_EQ(is_out, 0);

    EXPECT_EQ(gpio_direction_set(96, 0), 0);
    EXPECT_EQ(b.gpio_writes(), Writes{}) << "already an input";

    EXPECT_EQ(gpio_direction_set(96, 1), 0);
    // The second call finds the line already an output and writes nothing, so two calls leave one
    // record in the log.
    EXPECT_EQ(gpio_direction_set(96, 1), 0);
    EXPECT_EQ(b.gpio_writes(), (Writes{"gpio96/direction \"out\" ok"}));
    ASSERT_EQ(gpio_direction_status(96, &is_out), 0);
    EXPECT_EQ(is_out, 1);

    b.mark();
    EXPECT_EQ(gpio_direction_set(96, 0), 0);
    EXPECT_EQ(b.gpio_writes(), (Writes{"gpio96/direction \"in\" ok"}));
    EXPECT_EQ(b.line(96), "exported in 0");
}

TEST(GpioAccess, DirectionOtherThanZeroOrOneIsRefused)
{
    BenchBoard b("KR-3350");
    export_line(b, 96);
    EXPECT_EQ(gpio_direction_set(96, 2), 4);
    EXPECT_EQ(gpio_direction_set(96, -1), 4);
    EXPECT_EQ(b.gpio_writes(), Writes{});
    EXPECT_EQ(b.line(96), "exported in 0");
}

TEST(GpioAccess, LevelsOutAndIn)
{
    BenchBoard b("KR-3350");
    export_line(b, 106);
    ASSERT_EQ(gpio_direction_set(106, 1), 0);
    b.mark();

    EXPECT_EQ(gpio_value_out(106, 1), 0);
    EXPECT_EQ(gpio_value_in(106), 1);
    // Levels other than 0 and 1 give 4 without a write, which is why four gpio_value_out calls
    // leave two records below.
    EXPECT_EQ(gpio_value_out(106, 2), 4);
    EXPECT_EQ(gpio_value_out(106, -1), 4);
    EXPECT_EQ(b.line(106), "exported out 1") << "a refused level leaves the line alone";
    EXPECT_EQ(gpio_value_out(106, 0), 0);
    EXPECT_EQ(b.gpio_writes(), (Writes{"gpio106/value \"1\" ok", "gpio106/value \"0\" ok"}));
    EXPECT_EQ(gpio_value_in(106), 0);
}

TEST(GpioAccess, InputFollowsTheOutsideWorld)
{
    BenchBoard b("KR-3350");
    export_line(b, 7);
    EXPECT_EQ(gpio_value_in(7), 0);
    b.level(7, 1);
    EXPECT_EQ(gpio_value_in(7), 1);
}

// A line that is exported but has no value file gives the same 2 as a line that was never
// exported, for reading and for writing.
TEST(GpioAccess, MissingValueFileAfterExport)
{
    BenchBoard b("KR-3350");
    b.value_missing(153);
    export_line(b, 153);
    EXPECT_EQ(gpio_value_in(153), 2);
    EXPECT_EQ(gpio_value_out(153, 1), 2);
}

struct IdentityCase {
    const char *model;
    const char *pac_name;
    std::vector<int> levels; // identity lines, bit 0 first
    int result;
    int id; // -7: left untouched
};

// GoogleTest finds this overload by its argument type and uses it to describe a failing case in
// readable form instead of dumping the struct's bytes.
void PrintTo(const IdentityCase &c, std::ostream *os)
{
    *os << c.model << " PAC_NAME=" << c.pac_name << " levels";
    for (int l : c.levels)
        *os << ' ' << l;
}

class Identity : public testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, ReadsTheCodeOfTheFamily)
{
    const auto &c = GetParam();
    BenchBoard b(c.model);
    b.pac_name(c.pac_name);
    // The first identity line follows from the board model, not from PAC_NAME: 504 on a 7x60
    // board, 496 otherwise. Bit n of the code is then line first + n.
    int first = std::string(c.model).find("7x60") != std::string::npos ? 504 : 496;
    for (size_t bit = 0; bit < c.levels.size(); ++bit)
        b.level(first + static_cast<int>(bit), c.levels[bit]);

    int id = -7;
    testing::internal::CaptureStdout();
    int rc = karvo_read_pacid(&id);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.result);
    // The code is stored even when the result is 3, as for all lines low (0) or all high (31): the
    // read worked but the code is no known board. Such a refusal prints nothing.
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(out, "");
}

// Levels are listed from bit 0 up, so {1, 0, 1, 1, 1} is 1 + 4 + 8 + 16 = 29 and {1, 0, 0, 1, 1}
// is 1 + 8 + 16 = 25. The PAC_NAME texts also fix the parsing: leading blanks and trailing words
// are tolerated.
INSTANTIATE_TEST_SUITE_P(Codes, Identity, testing::Values(
    IdentityCase{"KR-3350", "3350\n", {1, 0, 1, 1, 1}, 0, 29},
    IdentityCase{"KR-3350", "3350\n", {1, 0, 1, 1, 0}, 0, 13},
    IdentityCase{"KR-3350", "3350\n", {0, 0, 1, 1, 1}, 0, 28},
    IdentityCase{"KR-3350", "3380", {1, 0, 1, 1, 1}, 0, 29},
    IdentityCase{"KR-3350", " 3350 extra", {1, 0, 1, 1, 0}, 0, 13},
    // However many leading zeros: the number is still 3350.
    IdentityCase{"KR-3350", "000000000000000000000000003350\n", {1, 0, 1, 1, 0}, 0, 13},
    IdentityCase{"KR-7x60", "7860\n", {1, 0, 0, 1, 1}, 0, 25},
    IdentityCase{"KR-7x60", "7860\n", {0, 1, 0, 1, 1}, 0, 26},
    IdentityCase{"KR-3350", "3350\n", {0, 0, 0, 0, 0}, 3, 0},
    IdentityCase{"KR-3350", "3350\n", {1, 1, 1, 1, 1}, 3, 31},
    IdentityCase{"KR-7x60", "7860\n", {1, 1, 1, 1, 1}, 3, 31},
    // Lines 504-508 of a 3350 board belong to its watchdog expander, not
    // to its identity: a 7860 number on it reads whatever they hold, here
    // the pull-ups of a just powered-up expander.
    IdentityCase{"KR-3350", "7860\n", {}, 3, 31}));

TEST(Identity, UnrecognisedOrMissingModelNumber)
{
    // Besides unknown numbers and plain text, the list has a value too large for 64 bits and a
    // negative one, so neither overflow nor a dropped sign may turn into a known model.
    for (const char *text : {"4711\n", "abc\n", "", "99999999999999999999\n", "-3350\n"}) {
        SCOPED_TRACE(std::string("PAC_NAME=") + text);
        BenchBoard b("KR-3350");
        b.pac_name(text);
        int id = -7;
        testing::internal::CaptureStdout();
        EXPECT_EQ(karvo_read_pacid(&id), 3);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown device!\n");
        EXPECT_EQ(id, -7);
        EXPECT_EQ(b.gpio_writes(), Writes{}) << "no line is touched without a model number";
    }
    // A missing PAC_NAME file has to end like an unknown number: same message, same 3, id
    // untouched.
    BenchBoard b("KR-3350");
    b.no_pac_name();
    int id = -7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(karvo_read_pacid(&id), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown device!\n");
    EXPECT_EQ(id, -7);
}

struct BrokenLineCase {
    const char *model;
    int gpio;
    const char *text; // nullptr: the value file is missing
};

// A line that gives no level must not enter the code: read as 2 or 1 it
// shifts into another bit and can land on a valid board, e.g. 500 missing on
// a KR-3350 gave 13, 498 missing gave 25, 505 missing on a KR-7x60 gave 29.
TEST(Identity, ALineWithoutALevelIsAFailedRead)
{
    // The cases spread the fault over different bits, for instance 500 is bit 4 and 498 bit 2 of a
    // 3350 code, and over three kinds: no file, text that is no number, and a number that is no
    // level.
    for (const BrokenLineCase &c : {BrokenLineCase{"KR-3350", 500, nullptr}, BrokenLineCase{"KR-3350", 498, nullptr},
                                    BrokenLineCase{"KR-7x60", 505, nullptr}, BrokenLineCase{"KR-3350", 496, "garbage"},
                                    BrokenLineCase{"KR-3350", 497, ""}, BrokenLineCase{"KR-7x60", 508, "2"}}) {
        SCOPED_TRACE(std::string(c.model) + " line " + std::to_string(c.gpio) + (c.text ? " shows '" + std::string(c.text) + "'" : " missing"));
        BenchBoard b(c.model);
        if (c.text)
            b.value_text(c.gpio, c.text);
        else
            b.value_missing(c.gpio);
        int id = -7;
        testing::internal::CaptureStdout();
        EXPECT_EQ(karvo_read_pacid(&id), 3);
        // Result 3 is silent here. The "unknown device!" message belongs to an unusable model
        // number, not to an identity line that cannot be read.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(id, -7) << "no code is made up from a failed read";
    }
}

TEST(Identity, ExportsThe3350LinesOnlyWhenNeeded)
{
    BenchBoard b("KR-3350");
    int id = 0;
    ASSERT_EQ(karvo_read_pacid(&id), 0);
    EXPECT_EQ(id, 29);
    EXPECT_EQ(b.gpio_writes(), (Writes{exported(496), exported(497), exported(498), exported(499), exported(500)}));
    EXPECT_EQ(b.line(496), "exported in 1") << "direction left as the kernel has it";

    b.mark();
    // The lines are still exported from the first call, so the second one goes straight to reading
    // them.
    ASSERT_EQ(karvo_read_pacid(&id), 0);
    EXPECT_EQ(b.gpio_writes(), Writes{}) << "nothing to do on a second start";
}

TEST(Identity, Sets7860LinesToInputOnEveryStart)
{
    BenchBoard b("KR-7x60");
    // The expected text ends in a newline, unlike the plain "in" that gpio_direction_set writes,
    // so the two can be told apart in the log.
    auto in = [](int gpio) { return "gpio" + std::to_string(gpio) + "/direction \"in\\n\" ok"; };
    int id = 0;
    ASSERT_EQ(karvo_read_pacid(&id), 0);
    EXPECT_EQ(id, 25);
    Writes first;
    for (int gpio = 504; gpio <= 508; ++gpio) {
        first.push_back(exported(gpio));
        first.push_back(in(gpio));
    }
    EXPECT_EQ(b.gpio_writes(), first);

    b.mark();
    ASSERT_EQ(karvo_read_pacid(&id), 0);
    // Only the exports are skipped the second time. The directions are written again, five records
    // in place of ten.
    EXPECT_EQ(b.gpio_writes(), (Writes{in(504), in(505), in(506), in(507), in(508)}));
}

// 13 and 26 both occur above as codes of a successful identity read, yet pacid_init refuses them
// with 3. An accepted identity is therefore not always a type this call takes.
TEST(Identity, PreparationByType)
{
    BenchBoard b("KR-3350");
    EXPECT_EQ(pacid_init(13), 3);
    EXPECT_EQ(pacid_init(26), 3);
    EXPECT_EQ(b.gpio_writes(), Writes{});
}
