/*
 * Checks valid_host on plain strings, and ntp_server by writing a settings file and comparing the
 * name it returns. The ntp_server tests keep three outcomes apart: the configured name, the
 * default when the file or the setting is absent, and an empty string when the setting is present
 * but unusable or the path cannot be read.
 */
#include "shell_settings.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using krim8qc::ntp_server;
using krim8qc::valid_host;

TEST(ValidHost, TakesHostNamesAndAddresses)
{
    for (const char *host : {"tw.pool.ntp.org", "tw.pool.ntp.org.", "ntp1", "a-b.c-d.example", "1.tw.pool.ntp.org",
                             "192.0.2.10", "2001:db8::123", "::1", "::ffff:192.0.2.1"})
        EXPECT_TRUE(valid_host(host)) << host;
    std::string longest_label(63, 'a');
    EXPECT_TRUE(valid_host(longest_label + ".example"));
}

TEST(ValidHost, RefusesWhatIsNoHost)
{
    // The 64-letter label is one over the 63 accepted above. The length 3 in the std::string with
    // the zero byte matters, because without it the case would shrink to "a", a different input.
    const std::string cases[] = {
        "", ".", "..", "a..b", ".a", "-q", "a-.example", "a.-b", "bad_host", "two words", "a;ls", "$(reboot)",
        "`id`", "a|b", "a>b", "a\nb", "fe80::1%eth0", "a/b", std::string(64, 'a') + ".example",
        std::string("a\0b", 3),
        // 254 characters of labels
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
    };
    for (const auto &host : cases)
        EXPECT_FALSE(valid_host(host)) << host;
}

class Settings : public ::testing::Test {
protected:
    std::string path = ::testing::TempDir() + "krim8qc-" + std::to_string(::getpid()) + ".conf";
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before ntp_server opens the file.
    void write(const std::string &text) { std::ofstream(path, std::ios::trunc) << text; }
    void TearDown() override { std::filesystem::remove_all(path); }
};

TEST_F(Settings, ServerFromTheFile)
{
    // The last assignment decides even when it is unusable: ok.example followed by -d gives "",
    // not a fall back to the earlier name or the default.
    struct Case {
        const char *text;
        const char *server; // "" : no server to ask
    } cases[] = {
        {"NTP_SERVER=ntp.factory.example\n", "ntp.factory.example"},
        {"  NTP_SERVER =\t192.0.2.10  \r\n", "192.0.2.10"},
        {"NTP_SERVER=2001:db8::1", "2001:db8::1"},
        {"# NTP_SERVER=commented.out\n", "tw.pool.ntp.org"},
        {"", "tw.pool.ntp.org"},
        {"OTHER=x\nNTP_SERVERS=y\n", "tw.pool.ntp.org"},
        {"NTP_SERVER=first.example\nNTP_SERVER=second.example\n", "second.example"},
        {"NTP_SERVER=\n", ""},
        {"NTP_SERVER=a.example;reboot\n", ""},
        {"NTP_SERVER=ok.example\nNTP_SERVER=-d\n", ""},
    };
    for (const auto &c : cases) {
        write(c.text);
        EXPECT_EQ(ntp_server(path.c_str()), c.server) << c.text;
    }
}

TEST_F(Settings, MissingFileMeansTheDefaultAnUnreadableOneNoServer)
{
    EXPECT_EQ(ntp_server(path.c_str()), "tw.pool.ntp.org");
    std::filesystem::create_directory(path);
    EXPECT_EQ(ntp_server(path.c_str()), "");
}

} // namespace
