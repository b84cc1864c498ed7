#include "armplat.h"
#include "bench_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Writes = std::vector<std::string>;

namespace {

constexpr int kTypes[] = {KARVO_TYPE_3350, KARVO_TYPE_7X60, KARVO_TYPE_E7X60, KARVO_TYPE_28};
// Types no board support function takes: the 4G board's identity, neighbours.
constexpr int kOtherTypes[] = {KARVO_ID_3350_4G, 0, 27, 30, -1};

std::string value_write(int gpio, const char *level)
{
    return "gpio" + std::to_string(gpio) + "/value \"" + level + "\" ok";
}

void write_file(const char *path, const std::string &text)
{
    // Truncating matters because a test may write a shorter cache than the one already there, and
    // a leftover tail would change what the library parses.
    std::ofstream out(path, std::ios::trunc);
    out << text;
    ASSERT_TRUE(out) << path;
}

std::string read_file(const char *path)
{
    // A file that cannot be opened gives an empty string, which then fails the comparison in the
    // caller.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string hex(const unsigned char *bytes, int n = 8)
{
    std::string text;
    // Two digits and the terminator. The bytes are unsigned, so %02X cannot give more than two
    // digits.
    char b[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        text += b;
    }
    return text;
}

} // namespace

// ---- LEDs -------------------------------------------------------------

struct LedCase {
    const char *model;
    int type, led, state;
    int gpio;
    const char *level;
};

class Led : public testing::TestWithParam<LedCase> {};

TEST_P(Led, IndexSelectsTheModelsLineAndStateItsLevel)
{
    const auto &c = GetParam();
    BenchBoard b(c.model);
    ASSERT_EQ(set_led(c.type, c.led, c.state), 0);
    auto writes = b.gpio_writes();
    ASSERT_FALSE(writes.empty());
    // The first use of a model's LEDs also prepares its lines, so only the last write is the one
    // that sets the requested state.
    EXPECT_EQ(writes.back(), value_write(c.gpio, c.level));
    EXPECT_EQ(b.line(c.gpio), std::string("exported out ") + c.level);
}

INSTANTIATE_TEST_SUITE_P(Models, Led, testing::Values(
    LedCase{"KR-3350", KARVO_TYPE_3350, 0, 1, 96, "0"},
    LedCase{"KR-3350", KARVO_TYPE_3350, 3, 1, 116, "0"},
    LedCase{"KR-3350", KARVO_TYPE_3350, 2, 0, 107, "1"},
    LedCase{"KR-7x60", KARVO_TYPE_7X60, 0, 0, 106, "1"},
    LedCase{"KR-7x60", KARVO_TYPE_7X60, 2, 1, 116, "0"},
    LedCase{"KRE-7x60", KARVO_TYPE_E7X60, 1, 1, 107, "0"},
    LedCase{"board-28", KARVO_TYPE_28, 0, 1, 96, "0"},
    // Only 1 lights it.
    LedCase{"KR-3350", KARVO_TYPE_3350, 1, 2, 106, "1"}));

TEST(Led, FirstUsePreparesEveryLineOfTheModelDark)
{
    BenchBoard b("KR-3350");
    ASSERT_EQ(set_led(KARVO_TYPE_3350, 3, 1), 0);
    Writes expected;
    // Each line is exported, made an output and set dark before the next is touched. The requested
    // LED is lit only after all four, as a thirteenth write.
    for (int gpio : {96, 106, 107, 116}) {
        expected.push_back("export \"" + std::to_string(gpio) + "\\n\" ok");
        expected.push_back("gpio" + std::to_string(gpio) + "/direction \"out\" ok");
        expected.push_back(value_write(gpio, "1"));
    }
    expected.push_back(value_write(116, "0"));
    EXPECT_EQ(b.gpio_writes(), expected);

    b.mark();
    ASSERT_EQ(set_led(KARVO_TYPE_3350, 3, 0), 0);
    EXPECT_EQ(b.gpio_writes(), Writes{value_write(116, "1")}) << "prepared lines are left alone";
}

TEST(Led, ALineExportedElsewhereKeepsItsDirectionAndLevel)
{
    BenchBoard b("KR-7x60");
    // Switching the line to output leaves it low, which for these LEDs means lit. Preparation must
    // not darken it, since another program may be using it.
    ASSERT_EQ(std::system("echo 106 > /sys/class/gpio/export && echo out > /sys/class/gpio/gpio106/direction"), 0);
    b.mark();
    ASSERT_EQ(init_led(KARVO_TYPE_7X60), 0);
    for (const auto &w : b.gpio_writes())
        EXPECT_EQ(w.find("gpio106/"), std::string::npos) << w;
    EXPECT_EQ(b.line(106), "exported out 0");
    EXPECT_EQ(b.line(107), "exported out 1");
    EXPECT_EQ(b.line(96), "unexported in 0") << "no LED of this model";
}

TEST(Led, AFolderWithoutAValueFileIsNoExportedLine)
{
    // The driver made the folder but no value file: nobody can use that
    // line yet, so the library prepares it as it would a new one.
    BenchBoard b("KR-7x60");
    b.value_missing(106);
    ASSERT_EQ(std::system("echo 106 > /sys/class/gpio/export"), 0);
    b.mark();
    EXPECT_EQ(init_led(KARVO_TYPE_7X60), 0);
    auto writes = b.gpio_writes();
    ASSERT_GE(writes.size(), 2u);
    // The kernel refuses the second export with EBUSY because the line is already exported. The
    // library does not take this as a failure and goes on to set the direction.
    EXPECT_EQ(writes[0], "export \"106\\n\" EBUSY");
    EXPECT_EQ(writes[1], "gpio106/direction \"out\" ok");
    EXPECT_EQ(b.line(106), "exported out 0");
}

TEST(Led, TypeOrIndexTheModelLacksIsRefusedUntouched)
{
    BenchBoard b("KR-3350");
    // Indexes are checked against the type given, so 3 is refused for a 7x60 although the 3350 has
    // it. The list covers both ends of the range, -1 and 4 for the 3350.
    const int refused[][2] = {{KARVO_TYPE_28, 1}, {KARVO_TYPE_3350, 4}, {KARVO_TYPE_3350, -1},
                              {KARVO_TYPE_7X60, 3}, {KARVO_TYPE_E7X60, 3}};
    for (const auto &r : refused)
        EXPECT_EQ(set_led(r[0], r[1], 1), 3) << "type " << r[0] << " index " << r[1];
    for (int type : kOtherTypes) {
        EXPECT_EQ(set_led(type, 0, 1), 3) << type;
        EXPECT_EQ(init_led(type), 3) << type;
    }
    EXPECT_EQ(b.gpio_writes(), Writes{});
}

// ---- Rotary switch and battery --------------------------------------------

TEST(RotarySwitch, PositionIsTheInverseOfTheFourLines)
{
    BenchBoard b("KR-3350");
    struct {
        int levels[4]; // lines 150..153
        unsigned position;
    } cases[] = {
        {{1, 1, 1, 1}, 0}, {{0, 1, 1, 1}, 1}, {{1, 0, 1, 1}, 2}, {{0, 1, 1, 0}, 9}, {{0, 0, 0, 0}, 15},
    };
    for (const auto &c : cases) {
        for (int bit = 0; bit < 4; ++bit)
            b.level(150 + bit, c.levels[bit]);
        for (int type : kTypes) {
            unsigned position = 99;
            ASSERT_EQ(read_rsw(type, &position), 0);
            EXPECT_EQ(position, c.position) << "type " << type;
        }
    }
    EXPECT_EQ(b.line(153), "exported in 0");
}

TEST(RotarySwitch, ExportsOnlyWhatIsNotExported)
{
    BenchBoard b("KR-3350");
    ASSERT_EQ(rsw_init(KARVO_TYPE_3350), 0);
    EXPECT_EQ(b.gpio_writes(), (Writes{"export \"150\\n\" ok", "export \"151\\n\" ok", "export \"152\\n\" ok",
                                       "export \"153\\n\" ok"}));
    b.mark();
    b.rsw(12);
    unsigned position = 99;
    ASSERT_EQ(read_rsw(KARVO_TYPE_28, &position), 0);
    EXPECT_EQ(position, 12u);
    EXPECT_EQ(b.gpio_writes(), Writes{});
}

TEST(Battery, StatusIsTheLowestBitOfLine7)
{
    BenchBoard b("KR-7x60");
    for (int level : {1, 0}) {
        b.level(7, level);
        for (int type : kTypes) {
            int status = 99;
            ASSERT_EQ(read_battery(type, &status), 0);
            // The level is passed on as it is, not inverted as for the rotary switch.
            EXPECT_EQ(status, level) << "type " << type;
        }
    }
}

TEST(Battery, ALineThatGivesNoLevelIsAFailure)
{
    // Keeping the lowest bit of whatever the line gave would turn a missing
    // line (2) or an unreadable one into a good battery.
    struct Case {
        const char *text; // nullptr: value file missing
        int result;
    };
    for (const Case &c : {Case{nullptr, 2}, Case{"garbage", 1}, Case{"", 1}, Case{"2", 1}, Case{"-1", 1}}) {
        SCOPED_TRACE(c.text ? std::string("line 7 shows '") + c.text + "'" : std::string("line 7 missing"));
        BenchBoard b("KR-3350");
        if (c.text)
            b.value_text(7, c.text);
        else
            b.value_missing(7);
        int status = 99;
        EXPECT_EQ(read_battery(KARVO_TYPE_3350, &status), c.result);
        EXPECT_EQ(status, 99);
    }
}

TEST(Peripherals, OtherTypesAreRefusedUntouched)
{
    BenchBoard b("KR-3350");
    for (int type : kOtherTypes) {
        unsigned position = 99;
        int status = 99;
        EXPECT_EQ(rsw_init(type), 3);
        EXPECT_EQ(read_rsw(type, &position), 3);
        EXPECT_EQ(battery_init(type), 3);
        EXPECT_EQ(read_battery(type, &status), 3);
        EXPECT_EQ(position, 99u);
        EXPECT_EQ(status, 99);
    }
    EXPECT_EQ(b.gpio_writes(), Writes{});
}

// ---- Buzzer -----------------------------------------------------------

namespace {

// The record the kernel reads from this target: a zero time stamp of two
// longs, then type 18 (EV_SND), code 2 (SND_TONE) and the frequency.
std::string tone_record(const char *value_hex)
{
    // Each byte takes two hex digits, so the two longs are 16 zeros with a 4-byte long and 32 with
    // an 8-byte one. The fields are little-endian: type 18 is 0x12 and appears as "1200".
    return std::string(2 * 2 * sizeof(long), '0') + "1200" + "0200" + value_hex;
}

struct Record {
    std::string device;
    double time;
    std::string rest;
};

Record parse(const std::string &line)
{
    std::istringstream in(line);
    Record r;
    in >> r.device >> r.time;
    std::getline(in, r.rest);
    // Extraction stops right after the time, so getline still picks up the space before the
    // remaining fields. Without removing it, no comparison of rest would match.
    if (!r.rest.empty() && r.rest[0] == ' ')
        r.rest.erase(0, 1);
    return r;
}

} // namespace

TEST(Buzzer, SoundsTheBeeperForTheDuration)
{
    BenchBoard b("KR-3350"); // input2 is its beeper
    ASSERT_EQ(buzzer(KARVO_TYPE_3350, 5), 0);
    auto records = b.input_records();
    ASSERT_EQ(records.size(), 2u);
    Record on = parse(records[0]), off = parse(records[1]);
    EXPECT_EQ(on.device, "event2");
    // The tone is 2000 Hz, which is 0x7D0 and so "d0070000" in little-endian order. The second
    // record, frequency 0, ends it.
    EXPECT_EQ(on.rest, "type=18 code=2 value=2000 bytes=" + tone_record("d0070000"));
    EXPECT_EQ(off.device, "event2");
    EXPECT_EQ(off.rest, "type=18 code=2 value=0 bytes=" + tone_record("00000000"));
    // The bench stamps what it took; the tone cannot have been shorter than
    // the wait between the two records.
    EXPECT_GE(off.time - on.time, 0.005 - 1e-6);
}

TEST(Buzzer, ShortDurationIsRefusedBeforeTheType)
{
    BenchBoard b("KR-3350");
    for (int duration : {4, 0, -5}) {
        EXPECT_EQ(buzzer(KARVO_TYPE_3350, duration), -1) << duration;
        // Type 27 is invalid as well, yet the answer is -1 and not 3: the duration is checked
        // first. With the shortest accepted duration, 5, the same type gives 3.
        EXPECT_EQ(buzzer(27, duration), -1) << duration;
    }
    EXPECT_EQ(buzzer(27, 5), 3);
    EXPECT_EQ(buzzer(KARVO_ID_3350_4G, 5), 3);
    EXPECT_EQ(b.input_records(), Writes{});
}

TEST(Buzzer, EveryBeeperSoundsInTurnAndNoneIsNoError)
{
    BenchBoard b("KR-7x60"); // input3 is its beeper
    BenchBoard::run("input 5 pwm-beeper");
    ASSERT_EQ(buzzer(KARVO_TYPE_7X60, 5), 0);
    std::vector<std::string> devices;
    for (const auto &r : b.input_records())
        devices.push_back(parse(r).device);
    // The tone on event3 is ended before event5 starts, so the beepers never sound together and a
    // call takes longer with each one.
    EXPECT_EQ(devices, (Writes{"event3", "event3", "event5", "event5"}));

    // With one device gone and the other no longer a beeper, the call still returns 0. Success
    // therefore does not mean that anything was heard.
    BenchBoard::run("input 3 none");
    BenchBoard::run("input 5 gpio-keys");
    b.mark();
    EXPECT_EQ(buzzer(KARVO_TYPE_7X60, 5), 0);
    EXPECT_EQ(b.input_records(), Writes{});
}

// ---- Serial number ------------------------------------------------------

namespace {

constexpr char kCache[] = "/etc/ds2401.conf";

// The chip of the board the bench models, as 16 hexadecimal digits.
std::string chip()
{
    return BenchBoard::query("ds2401");
}

std::string chip_line(const std::string &hex16)
{
    std::string line;
    // Takes two digits at a time and puts a space before every pair but the first, so "015A..."
    // becomes "01 5A ...", the form the cache file has.
    for (size_t i = 0; i < hex16.size(); i += 2)
        line.append(i ? " " : "").append(hex16, i, 2);
    return line + "\n";
}

} // namespace

TEST(SerialNumber, AValidCacheIsTakenWithoutAskingTheChip)
{
    BenchBoard b("KR-3350");
    write_file(kCache, "01 5A 3C 11 0B 00 00 7E\n");
    b.mark();
    unsigned char sn[8] = {};
    ASSERT_EQ(read_sn(KARVO_TYPE_3350, sn), 0);
    EXPECT_EQ(hex(sn), "015A3C110B00007E");
    // The cached number is not the bench chip's, and no run of the tool shows that the library
    // does not compare the two.
    EXPECT_EQ(b.tool_calls(), Writes{});
}

TEST(SerialNumber, ACacheWithoutANumberIsRefreshedOnceFromTheChip)
{
    // Cut inside the last byte, the number or the no-number mark is no
    // number either; nor are bytes that are not two digits each.
    for (const char *cache : {"00 00 00 00 00 00 00 00\n", "AA AA AA AA AA AA AA AA\n", "01 5A 3C\n", "no number\n",
                              "01 5A 3C 11 0B 00 00 7", "AA AA AA AA AA AA AA A", "-1 -1 -1 -1 -1 -1 -1 -1\n"}) {
        BenchBoard b("KR-3350");
        std::string number = chip();
        ASSERT_EQ(number.size(), 16u);
        write_file(kCache, cache);
        b.mark();
        unsigned char sn[8] = {};
        ASSERT_EQ(read_sn(KARVO_TYPE_28, sn), 0) << cache;
        EXPECT_EQ(hex(sn), number) << cache;
        // One record means one run of the tool for each unusable cache. The number is then
        // expected both in the caller's buffer and in the rewritten file.
        EXPECT_EQ(b.tool_calls(), Writes{"/usr/sbin/ds2401_read"}) << cache;
        EXPECT_EQ(read_file(kCache), chip_line(number)) << cache;
    }
}

TEST(SerialNumber, AChipThatDoesNotAnswerLeavesNoNumber)
{
    BenchBoard b("KR-3350");
    BenchBoard::run("ds2401 absent");
    write_file(kCache, "AA AA AA AA AA AA AA AA\n");
    b.mark();
    unsigned char sn[8] = {};
    EXPECT_EQ(read_sn(KARVO_TYPE_3350, sn), 3);
    // After the failure the buffer holds eight AA bytes while the cache holds zeros. Both stand
    // for no number, so a caller must go by the return value and not test for one pattern.
    EXPECT_EQ(hex(sn), "AAAAAAAAAAAAAAAA");
    EXPECT_EQ(b.tool_calls(), Writes{"/usr/sbin/ds2401_read"});
    EXPECT_EQ(read_file(kCache), "00 00 00 00 00 00 00 00\n");
}

TEST(SerialNumber, NoCacheFileOrAnotherType)
{
    BenchBoard b("KR-3350");
    std::remove(kCache);
    unsigned char sn[8];
    std::memset(sn, 0x55, sizeof sn);
    // A missing cache is an error of its own, 2, and does not lead to asking the chip as an
    // unusable one does.
    EXPECT_EQ(read_sn(KARVO_TYPE_3350, sn), 2);
    EXPECT_EQ(hex(sn), "0000000000000000");
    // Type 25 is refused before any file is opened: no cache, yet 3, not 2.
    for (int type : {int{KARVO_TYPE_7X60}, int{KARVO_TYPE_E7X60}, int{KARVO_ID_3350_4G}}) {
        // The 0x55 filling shows that the zeros found afterwards were written by read_sn: it
        // clears the buffer even for a type it refuses.
        std::memset(sn, 0x55, sizeof sn);
        EXPECT_EQ(read_sn(type, sn), 3) << type;
        EXPECT_EQ(hex(sn), "0000000000000000") << type;
    }
    EXPECT_EQ(b.tool_calls(), Writes{});
}
