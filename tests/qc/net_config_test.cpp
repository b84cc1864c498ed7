#include "net_config.h"

#include <gtest/gtest.h>

#include <string>

using namespace krim8qc;

namespace {

constexpr Addressing kStatic = Addressing::static_default;
constexpr Addressing kDhcp = Addressing::dhcp;

// One line without its line feed, the addressing wanted, and the whole line expected back, so an
// unchanged line is spelled out twice.
struct MarkCase {
    const char *line;
    Addressing to;
    const char *expected;
};

// Keywords match as substrings: "hwaddress" contains "address", so switching to DHCP comments that
// line too. A new mark goes in front of any indentation, which is why " #address" becomes "#
// #address" for DHCP, while for static it counts as not commented and stays.
const MarkCase kMarkCases[] = {
    {"iface eth0 inet dhcp", kStatic, "#iface eth0 inet dhcp"},
    {"#iface eth0 inet static", kStatic, "iface eth0 inet static"},
    {"#address 192.168.0.1", kStatic, "address 192.168.0.1"},
    {"#netmask 255.255.255.0", kStatic, "netmask 255.255.255.0"},
    // Default never uncomments a gateway; DHCP comments it.
    {"#gateway 192.168.0.254", kStatic, "#gateway 192.168.0.254"},
    {"gateway 192.168.0.254", kDhcp, "#gateway 192.168.0.254"},
    {"#iface eth0 inet dhcp", kDhcp, "iface eth0 inet dhcp"},
    {"iface eth0 inet static", kDhcp, "#iface eth0 inet static"},
    {"address 192.168.0.1", kDhcp, "#address 192.168.0.1"},
    // Already as wanted: nothing commented twice, nothing uncommented twice.
    {"#iface eth0 inet dhcp", kStatic, "#iface eth0 inet dhcp"},
    {"address 192.168.0.1", kStatic, "address 192.168.0.1"},
    {"#address 192.168.0.1", kDhcp, "#address 192.168.0.1"},
    {"iface eth0 inet dhcp", kDhcp, "iface eth0 inet dhcp"},
    // Anywhere in the line, case-sensitively; a leading blank is no mark.
    {"    hwaddress ether 02:00:00:00:00:01", kDhcp, "#    hwaddress ether 02:00:00:00:00:01"},
    {" #address 192.168.0.1", kStatic, " #address 192.168.0.1"},
    {" #address 192.168.0.1", kDhcp, "# #address 192.168.0.1"},
    {"#Address 192.168.0.1", kStatic, "#Address 192.168.0.1"},
    {"iface eth0 inet DHCP", kStatic, "iface eth0 inet DHCP"},
    {"", kStatic, ""},
    {"#", kDhcp, "#"},
    {"auto eth0", kStatic, "auto eth0"},
};

TEST(LineMarking, EachRuleOnOneLine)
{
    // EXPECT_EQ lets the loop go on after a failed row, so the message has to name the line and
    // the direction.
    for (const auto &c : kMarkCases)
        EXPECT_EQ(mark_line(c.line, c.to), c.expected) << c.line << (c.to == kStatic ? " -> static" : " -> dhcp");
}

TEST(LineMarking, MarksAddAndClearTheFirstCharacter)
{
    EXPECT_EQ(add_mark("address 1"), "#address 1");
    EXPECT_EQ(add_mark(""), "#");
    EXPECT_EQ(clear_mark("#address 1"), "address 1");
    // One call takes off one mark, so a line marked twice is still a comment afterwards.
    EXPECT_EQ(clear_mark("##x"), "#x");
    EXPECT_EQ(clear_mark(""), "");
}

// The same five lines as kStaticFile in the other state. The gateway is commented in both, because
// a switch to static would not bring it back; with a live gateway the round trip below could not
// return the same text.
const char kDhcpFile[] = "iface eth0 inet dhcp\n"
                         "#iface eth0 inet static\n"
                         "#address 192.168.0.1\n"
                         "#netmask 255.255.255.0\n"
                         "#gateway 192.168.0.254\n";
const char kStaticFile[] = "#iface eth0 inet dhcp\n"
                           "iface eth0 inet static\n"
                           "address 192.168.0.1\n"
                           "netmask 255.255.255.0\n"
                           "#gateway 192.168.0.254\n";

// Two calls convert and two repeat the wanted state, which has to leave the text byte for byte the
// same.
TEST(LineMarking, TheExampleFileBothWaysAndTwice)
{
    EXPECT_EQ(mark_file(kDhcpFile, kStatic), kStaticFile);
    EXPECT_EQ(mark_file(kStaticFile, kStatic), kStaticFile);
    EXPECT_EQ(mark_file(kStaticFile, kDhcp), kDhcpFile);
    EXPECT_EQ(mark_file(kDhcpFile, kDhcp), kDhcpFile);
}

TEST(LineMarking, WholeLinesOfAnyLength)
{
    // Cut into 79-character pieces, the second piece of this line would be
    // judged on its own and get a "#" in the middle of the line.
    std::string comment = "# " + std::string(100, '-') + " address";
    // The closing "#" is no mark, since it is not at the line's start; this line counts as live.
    std::string hwaddress = "hwaddress ether 02:00:00:00:00:01 " + std::string(200, ' ') + "#";
    std::string text = comment + "\n" + hwaddress + "\nauto eth0";
    // The comment line contains "address", so static takes its "#" and leaves the blank behind it,
    // hence substr(1). The hwaddress line is live already, and "auto eth0" matches no rule.
    EXPECT_EQ(mark_file(text, kStatic), comment.substr(1) + "\n" + hwaddress + "\nauto eth0");
    EXPECT_EQ(mark_file(text, kDhcp), comment + "\n#" + hwaddress + "\nauto eth0");
    EXPECT_EQ(mark_file(mark_file(text, kStatic), kStatic), mark_file(text, kStatic));
    // A last line without a line feed keeps having none; empty lines stay.
    EXPECT_EQ(mark_file("\n\niface eth1 inet dhcp", kStatic), "\n\n#iface eth1 inet dhcp");
    EXPECT_EQ(mark_file("", kStatic), "");
}

struct CounterCase {
    const char *text;
    CounterState state;
    // Offsets from the block's first address, compared when the state is ok; the zeros in the
    // other rows are fillers.
    unsigned eth0, eth1;
};

// The last two bytes of an address form its offset: 04:FE is 0x4FE. The block ends at 0x4FF, so
// 05:00 is refused even where the line before it is good. Text after the second line is ignored,
// and that line may lack its line feed.
const CounterCase kCounterCases[] = {
    {"02:A7:3D:C0:00:10\n02:A7:3D:C0:00:11\n", CounterState::ok, 0x010, 0x011},
    {"02:A7:3D:C0:00:FE\n02:A7:3D:C0:00:FF\n", CounterState::ok, 0x0FE, 0x0FF},
    {"02:A7:3D:C0:04:FE\n02:A7:3D:C0:04:FF\n", CounterState::ok, 0x4FE, 0x4FF},
    {"02:A7:3D:C0:00:00\n02:A7:3D:C0:00:01", CounterState::ok, 0, 1}, // no last line feed
    {"02:A7:3D:C0:00:10\n02:A7:3D:C0:00:11\nanything\n", CounterState::ok, 0x010, 0x011},
    {"XX:XX:XX:XX:XX:XX\nXX:XX:XX:XX:XX:XX\n", CounterState::over_range, 0, 0},
    {"02:A7:3D:C0:00:10\nXX:XX:XX:XX:XX:XX\n", CounterState::over_range, 0, 0},
    // The first bad line decides.
    {"XX:XX:XX:XX:XX:XX\n02:A7:3D:C0:00:1\n", CounterState::over_range, 0, 0},
    {"02:A7:3D:C0:00:1\nXX:XX:XX:XX:XX:XX\n", CounterState::malformed, 0, 0},
    {"02:A7:3D:C0:00:1\n02:A7:3D:C0:00:11\n", CounterState::malformed, 0, 0},
    {"02:A7:3D:C0:00:10\n02:A7:3D:C0:00:111\n", CounterState::malformed, 0, 0},
    // 17 characters, no address: never to reach a shell.
    {"02:A7:3D:C0:00;ls\n02:A7:3D:C0:00:11\n", CounterState::malformed, 0, 0},
    {"02:A7:3D:C0:00:10\n02:A7:3D:C0:$(id)\n", CounterState::malformed, 0, 0},
    {"02:A7:3D:C0:00:10\n02 A7 3D C0 00 11\n", CounterState::malformed, 0, 0},
    {"02:A7:3D:C0:00:1G\n02:A7:3D:C0:00:11\n", CounterState::malformed, 0, 0},
    {"02:a7:3d:c0:00:10\n02:a7:3d:c0:00:11\n", CounterState::malformed, 0, 0},
    {"02:A7:3D:C0:00:10\r\n02:A7:3D:C0:00:11\r\n", CounterState::malformed, 0, 0},
    // Whole lines: the old 18-character reads took this as two lines.
    {"02:A7:3D:C0:00:1002:A7:3D:C0:00:11\n", CounterState::malformed, 0, 0},
    // Outside the block, or not a pair the counter would have written.
    {"00:11:22:33:00:10\n00:11:22:33:00:11\n", CounterState::malformed, 0, 0},
    {"02:A7:3D:C0:05:00\n02:A7:3D:C0:05:01\n", CounterState::malformed, 0, 0},
    {"02:A7:3D:C0:04:FF\n02:A7:3D:C0:05:00\n", CounterState::malformed, 0, 0},
    {"02:A7:3D:C0:00:20\n02:A7:3D:C0:00:11\n", CounterState::malformed, 0, 0},
    {"02:A7:3D:C0:00:10\n02:A7:3D:C0:00:10\n", CounterState::malformed, 0, 0},
    // Fewer than two lines: nothing to count the next pair from.
    {"02:A7:3D:C0:00:10\n", CounterState::malformed, 0, 0},
    {"02:A7:3D:C0:00:10", CounterState::malformed, 0, 0},
    {"", CounterState::malformed, 0, 0},
    {"\n\n", CounterState::malformed, 0, 0},
};

TEST(MacCounter, JudgesTheTwoLinesWhole)
{
    for (const auto &c : kCounterCases) {
        MacPair pair = parse_counter(c.text);
        EXPECT_EQ(pair.state, c.state) << c.text;
        // With a wrong state the offsets mean nothing, and the check above has already reported
        // it.
        if (c.state == CounterState::ok && pair.state == CounterState::ok) {
            EXPECT_EQ(pair.eth0, c.eth0) << c.text;
            EXPECT_EQ(pair.eth1, c.eth1) << c.text;
        }
    }
}

// The input is the second offset of the pair last used; the new pair is that plus 1 and plus 2.
struct NextCase {
    unsigned eth1;
    const char *next;
};

// 0x0FF carries into the fifth byte and gives 01:00. A pair may start at an odd offset and
// straddle that carry, as 0x0FE gives 00:FF and 01:00. The limit is eth1 + 2: 0x4FD reaches 0x4FF
// and fits, 0x4FE would need 0x500 and gives the marker.
const NextCase kNextCases[] = {
    {0x001, "02:A7:3D:C0:00:02\n02:A7:3D:C0:00:03\n"},
    {0x011, "02:A7:3D:C0:00:12\n02:A7:3D:C0:00:13\n"},
    {0x0FF, "02:A7:3D:C0:01:00\n02:A7:3D:C0:01:01\n"},
    {0x0FE, "02:A7:3D:C0:00:FF\n02:A7:3D:C0:01:00\n"},
    {0x4FC, "02:A7:3D:C0:04:FD\n02:A7:3D:C0:04:FE\n"},
    {0x4FD, "02:A7:3D:C0:04:FE\n02:A7:3D:C0:04:FF\n"},
    // 04:FF would be free, but not a pair: never handed out.
    {0x4FE, "XX:XX:XX:XX:XX:XX\nXX:XX:XX:XX:XX:XX\n"},
    {0x4FF, "XX:XX:XX:XX:XX:XX\nXX:XX:XX:XX:XX:XX\n"},
};

TEST(MacCounter, NextPair)
{
    for (const auto &c : kNextCases) {
        EXPECT_EQ(next_counter(c.eth1), c.next) << c.eth1;
        // Two lines of 17 characters and a line feed each; the marker has the same length as an
        // address.
        EXPECT_EQ(next_counter(c.eth1).size(), 36u);
    }
}

TEST(MacCounter, EveryPairOfTheBlockLeadsToTheNextOrTheMarker)
{
    // Walking the whole block from its start hands out each address once.
    std::string counter = "02:A7:3D:C0:00:00\n02:A7:3D:C0:00:01\n";
    // Addresses given out so far, which is also the offset the next pair must start at.
    unsigned handed = 0;
    for (;;) {
        MacPair pair = parse_counter(counter);
        // The marker is the normal end of the walk, so it is tested before the state is required
        // to be ok.
        if (pair.state == CounterState::over_range)
            break;
        // ASSERT leaves the test at once; going on would count from offsets that were not parsed.
        ASSERT_EQ(pair.state, CounterState::ok) << counter;
        // No gap and no repeat. As handed grows by 2 a round, a counter that stood still would
        // fail here instead of looping for ever.
        ASSERT_EQ(pair.eth0, handed);
        // Writing the parsed offsets out again must give the very text they came from.
        ASSERT_EQ(mac_text(pair.eth0) + "\n" + mac_text(pair.eth1) + "\n", counter);
        handed += 2;
        counter = next_counter(pair.eth1);
    }
    // The last pair is 0x4FE and 0x4FF, so the count ends at 0x500, or 1280 addresses in 640
    // rounds.
    EXPECT_EQ(handed, kMacBlockSize);
}

TEST(MacCounter, TheFirstBytesDecideAtEverySize)
{
    // What the console reads of the file is all that decides it: the same
    // verdict as the whole file, whatever length a line has or follows.
    const std::string good = "02:A7:3D:C0:00:10\n02:A7:3D:C0:00:11\n";
    const std::string texts[] = {
        good,
        good + std::string(8000, 'x'),
        good + "02:A7:3D:C0:00:12\n",
        std::string(10000, 'A') + "\n" + good,
        "02:A7:3D:C0:00:10" + std::string(10000, '0') + "\n02:A7:3D:C0:00:11\n",
        "02:A7:3D:C0:00:10\n02:A7:3D:C0:00:11" + std::string(5000, '1'),
        "02:A7:3D:C0:00:10\n02:A7:3D:C0:00:11",
        "02:A7:3D:C0:00:10\n02:A7:3D:C0:00:11X\n",
        "XX:XX:XX:XX:XX:XX\n" + std::string(9000, 'X'),
        "XX:XX:XX:XX:XX:XXX" + std::string(9000, 'X'),
        "02:A7:3D:C0:00:10\nXX:XX:XX:XX:XX:XX" + std::string(40, '\n'),
    };
    for (const std::string &text : texts) {
        MacPair whole = parse_counter(text);
        MacPair first = parse_counter(std::string_view(text).substr(0, kCounterBytes));
        EXPECT_EQ(first.state, whole.state) << text.substr(0, 60);
        EXPECT_EQ(first.eth0, whole.eth0);
        EXPECT_EQ(first.eth1, whole.eth1);
    }
    EXPECT_EQ(parse_counter(texts[1]).state, CounterState::ok);
    EXPECT_EQ(parse_counter(texts[3]).state, CounterState::malformed);
    EXPECT_EQ(parse_counter(texts[5]).state, CounterState::malformed);
    EXPECT_EQ(parse_counter(texts[8]).state, CounterState::over_range);
}

TEST(RewriteLeftovers, OnlyTheRewritesOwnNames)
{
    struct Case {
        const char *name;
        bool leftover;
    };
    const Case cases[] = {
        {".karvo_mac.conf.a1B2c3", true},  {".karvo_mac.conf.XXXXXX", true}, {"karvo_mac.conf", false},
        {".karvo_mac.conf", false},        {".karvo_mac.conf.a1B2c", false}, {".karvo_mac.conf.a1B2c34", false},
        {".karvo_mac.conf.a1B-c3", false}, {".karvo_mac.conf.bak123", true}, {"karvo_mac.conf.a1B2c3", false},
        {".karvo_mac_conf.a1B2c3", false}, {".interfaces.Zz09aA", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_rewrite_leftover(c.name, "karvo_mac.conf"), c.leftover) << c.name;
    EXPECT_TRUE(is_rewrite_leftover(".interfaces.Zz09aA", "interfaces"));
    EXPECT_FALSE(is_rewrite_leftover(".o_interfaces.Zz09aA", "interfaces"));
}

} // namespace
