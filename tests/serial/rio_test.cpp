/*
 * Tests the module protocol in two layers. The frame functions are checked on plain strings, and
 * the send and read functions on a pseudo-terminal whose far end plays the module. A reply is
 * either put on the line before the read, or sent by a thread once the command's CR has arrived,
 * for calls that discard earlier input. The last test passes a bad descriptor to see what the
 * buffer and the elapsed time hold after a failure.
 */
#include "pty_line.h"
#include "rio.h"
#include "sio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

extern "C" int c_calls_behave(void);

namespace {

constexpr uint64_t kUnset = ~uint64_t{0};

// A remote module on the far end of a pseudo-terminal, opened as the upper
// layers open their ports.
class RioLine : public testing::Test {
protected:
    void SetUp() override
    {
        fd = sio_open(line.path(), B115200, CS8, 0, 0);
        ASSERT_GT(fd, 0);
        std::memset(buf, '#', sizeof buf);
    }
    // Runs before line is destroyed, so the port is normally closed here and the clean-up in
    // PtyLine finds nothing left to do.
    void TearDown() override { EXPECT_EQ(sio_close(fd), 0); }

    // The reply is waiting already when the read starts.
    void preload(const std::string &reply)
    {
        line.send(reply);
        line.wait_pending(reply.size());
    }

    // The module reads one command through its CR, then answers in pieces
    // with a pause between them.
    std::thread answer(std::vector<std::string> pieces, std::chrono::milliseconds gap)
    {
        // The pieces are captured by value because the thread outlives this call. It writes
        // command and uses line, so the test has to join it before reading command or ending.
        return std::thread([this, pieces, gap] {
            command = line.received_through('\r');
            for (size_t i = 0; i < pieces.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(gap);
                line.send(pieces[i]);
            }
        });
    }

    PtyLine line;
    int fd = 0;
    char buf[300];
    std::string command; // as the module received it
    uint64_t elapsed = kUnset;
};

} // namespace

TEST(RioFrame, CommandCharactersChecksumAndCarriageReturn)
{
    // The text ends at the first CR or LF, and the checksum covers just that part: "AB" is 0x41 +
    // 0x42 = 0x83. An empty text still gets the digits 00. The "\xff\xff" literal is split because
    // the hex escape would otherwise swallow the F and E after it.
    struct Case {
        const char *in, *plain, *checked;
    } cases[] = {
        {"abc", "abc\r", "abc26\r"},
        {"AB\rCD", "AB\r", "AB83\r"},
        {"ab\ncd", "ab\r", "abC3\r"},
        {"ping\r", "ping\r", "pingAE\r"},
        {"", "\r", "00\r"},
        {"z", "z\r", "z7A\r"},
        {"\xff\xff", "\xff\xff\r", "\xff\xff" "FE\r"},
    };
    for (const Case &c : cases) {
        char out[16];
        std::memset(out, '#', sizeof out);
        _rio_gum_cr(out, c.in);
        EXPECT_STREQ(out, c.plain) << c.in;
        std::memset(out, '#', sizeof out);
        _rio_gum_chksum(out, c.in);
        EXPECT_STREQ(out, c.checked) << c.in;
        EXPECT_EQ(_rio_chksum(out), 0) << c.in;
    }
}

TEST(RioFrame, ReplyChecksum)
{
    // The last two characters before the line end are taken as the checksum of the rest. "abc2"
    // therefore fails: its digits are c2, while "ab" sums to C3. Lower-case digits fail even when
    // the value is right, and fewer than two characters cannot be a frame.
    struct Case {
        const char *reply;
        int result;
    } cases[] = {
        {"abc26\r", 0},       {"abc26", 0},  {"abc26\nmore", 0}, {"z7A\r", 0},   {"00", 0},
        {"\xff\xff" "FE", 0}, {"abc2\r", -1}, {"abc27\r", -1},    {"z7a\r", -1}, {"\xff\xff" "fe", -1},
        {"0", -1},            {"", -1},       {"\r26", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(_rio_chksum(c.reply), c.result) << c.reply;
    EXPECT_EQ(_rio_chksum(nullptr), -1);
}

TEST(RioFrame, HeadersWorkFromC) { EXPECT_EQ(c_calls_behave(), 0); }

TEST_F(RioLine, ChecksummedSendTakesAtMost124Characters)
{
    EXPECT_EQ(rio_send_cs(fd, std::string(124, 'a').c_str()), 0);
    EXPECT_EQ(line.received_through('\r'), std::string(124, 'a') + "FC\r");
    // The CR counts towards the 124.
    EXPECT_EQ(rio_send_cs(fd, (std::string(123, 'a') + "\r").c_str()), 0);
    EXPECT_EQ(line.received_through('\r'), std::string(123, 'a') + "9B\r");

    EXPECT_EQ(rio_send_cs(fd, std::string(125, 'a').c_str()), -1);
    // A text refused for its length still empties the buffer and sets elapsed, so the caller does
    // not find an old reply there.
    EXPECT_EQ(rio_send_readt_cs(fd, std::string(125, 'a').c_str(), buf, 250, &elapsed), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_NE(elapsed, kUnset);
    EXPECT_EQ(rio_send_read_cs(fd, std::string(125, 'a').c_str(), buf, 250), -1);
    ASSERT_EQ(rio_send(fd, "#"), 0);
    EXPECT_EQ(line.received_through('#'), "#") << "an over-long text was written";
}

TEST_F(RioLine, PlainSendWritesTheTextAsItIs)
{
    EXPECT_EQ(rio_send(fd, "a\nb\rc#"), 0);
    EXPECT_EQ(line.received_through('#'), "a\nb\rc#");
}

// What a module may send back, and what the timed read makes of it. The
// bytes wait on the line before the read starts; a byte that never comes
// ends the read after 0.1 s.
TEST_F(RioLine, TimedReadOfWhatTheModuleSent)
{
    // A positive result is the number of bytes stored, CR included; 0 is a time-out, even when
    // part of a frame was stored, and -1 a wrong checksum. With room for 4, "abC3ef" passes, since
    // "ab" sums to C3, but "abc26" is cut to "abc2" and fails.
    struct Case {
        const char *why;
        std::string sent;
        int max;
        bool checked;
        int result;
        std::string stored;
    } cases[] = {
        {"whole reply", "abc26\r", 250, false, 6, "abc26\r"},
        {"whole checksummed reply", "abc26\r", 250, true, 6, "abc26\r"},
        {"the next line stays for later", "ok\rnext", 250, false, 3, "ok\r"},
        {"buffer full before the CR", "abcdefgh\r", 4, false, 4, "abcd"},
        {"buffer full: checksum of what fits", "abC3ef\r", 4, true, 4, "abC3"},
        {"buffer full: wrong checksum of what fits", "abc26\r", 4, true, -1, "abc2"},
        {"truncated frame", "abc2", 250, false, 0, "abc2"},
        {"truncated checksummed frame", "abc26", 250, true, 0, "abc26"},
        {"wrong checksum", "abc27\r", 250, true, -1, "abc27\r"},
        {"lower-case checksum", "z7a\r", 250, true, -1, "z7a\r"},
        {"checksum without text", "a\r", 250, true, -1, "a\r"},
        {"silent line", "", 250, false, 0, ""},
        {"silent line, checksummed", "", 250, true, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        sio_set_timer(fd, 0, 1);
        std::memset(buf, '#', sizeof buf);
        elapsed = kUnset;
        preload(c.sent);

        // Captured around the read alone, because rio_readt_cs prints its count when it succeeds
        // and the text is compared below.
        testing::internal::CaptureStdout();
        int r = c.checked ? rio_readt_cs(fd, buf, c.max, &elapsed) : rio_readt(fd, buf, c.max, &elapsed);
        const std::string printed = testing::internal::GetCapturedStdout();

        EXPECT_EQ(r, c.result);
        EXPECT_EQ(std::string(buf), c.stored);
        EXPECT_EQ(buf[c.stored.size()], '\0');
        EXPECT_NE(elapsed, kUnset);
        EXPECT_EQ(printed, c.checked && r > 0 ? "rio_readt_cs_r=" + std::to_string(r) + " \n" : "");
    }
}

TEST_F(RioLine, ReplySplitAcrossGapsIsOneReply)
{
    // Each gap is well inside the 3 s a byte may take.
    sio_set_timer(fd, 0, 30);
    std::thread module = answer({"ab", "c2", "6\r"}, 100ms);
    testing::internal::CaptureStdout();
    int r = rio_send_readt_cs(fd, "abc", buf, 250, &elapsed);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // command is written by the thread, so it may be read only after the join.
    module.join();
    EXPECT_EQ(command, "abc26\r");
    EXPECT_EQ(r, 6);
    EXPECT_STREQ(buf, "abc26\r");
    EXPECT_NE(elapsed, kUnset);
}

TEST_F(RioLine, LateReplyTimesOutAndIsDiscardedBeforeTheNextExchange)
{
    sio_set_timer(fd, 0, 1);
    EXPECT_EQ(rio_send_readt(fd, "ask\r", buf, 250, &elapsed), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_NE(elapsed, kUnset);
    // Takes the first command off the line. Left there, it would make the module thread below
    // answer at once, and the exchange could discard that answer as old input.
    EXPECT_EQ(line.received_through('\r'), "ask\r");

    preload("late\r");
    sio_set_timer(fd, 0, 30);
    std::thread module = answer({"fresh\r"}, 0ms);
    // The length 6 is that of "fresh\r"; the late reply would have given 5.
    EXPECT_EQ(rio_send_readt(fd, "ask\r", buf, 250, &elapsed), 6);
    module.join();
    EXPECT_STREQ(buf, "fresh\r");
}

TEST_F(RioLine, UntimedReadsTakeWhatIsThere)
{
    sio_set_timer(fd, 0, 0);
    EXPECT_EQ(rio_read(fd, buf, 64), 0);
    EXPECT_STREQ(buf, "");
    // With nothing waiting, the untimed checksummed read fails, whereas the timed one reports a
    // silent line as 0.
    EXPECT_EQ(rio_read_cs(fd, buf, 64), -1);

    preload("abc26\r");
    EXPECT_EQ(rio_read_cs(fd, buf, 64), 6);
    EXPECT_STREQ(buf, "abc26\r");

    preload("abc27\r");
    EXPECT_EQ(rio_read_cs(fd, buf, 64), -1);

    preload("abcdef");
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(rio_read(fd, buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(rio_read(fd, buf, 64), 3);
    EXPECT_STREQ(buf, "def");

    EXPECT_EQ(rio_read(fd, buf, -1), -1);
    EXPECT_EQ(rio_read(fd, nullptr, 4), -1);
}

TEST_F(RioLine, SendThenReadOnce)
{
    sio_set_timer(fd, 0, 0);
    // The reply can be waiting before the command goes out because rio_send_read keeps earlier
    // input, unlike rio_send_readt.
    preload("pong\r");
    EXPECT_EQ(rio_send_read(fd, "ping\r", buf, 64), 5);
    EXPECT_STREQ(buf, "pong\r");
    EXPECT_EQ(line.received_through('\r'), "ping\r");

    // 'x' and 'y' are 0x78 + 0x79 = 0xF1, so F1 is accepted and the F2 further down is not.
    preload("xyF1\r");
    EXPECT_EQ(rio_send_read_cs(fd, "abc", buf, 64), 5);
    EXPECT_STREQ(buf, "xyF1\r");
    EXPECT_EQ(line.received_through('\r'), "abc26\r");

    preload("xyF2\r");
    EXPECT_EQ(rio_send_read_cs(fd, "abc", buf, 64), -1);
}

TEST(RioFailures, BadDescriptorFailsWithAnEmptyReply)
{
    char buf[16];
    uint64_t elapsed = kUnset;
    std::memset(buf, '#', sizeof buf);
    // The '#' filling makes sure that the empty string found afterwards was written by the failing
    // call.
    EXPECT_EQ(rio_readt(-1, buf, 8, &elapsed), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_NE(elapsed, kUnset);

    std::memset(buf, '#', sizeof buf);
    elapsed = kUnset;
    EXPECT_EQ(rio_send_readt(-1, "x\r", buf, 8, &elapsed), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_NE(elapsed, kUnset);

    EXPECT_EQ(rio_send(-1, "x\r"), -1);
    EXPECT_EQ(rio_send_cs(-1, "x"), -1);
    EXPECT_EQ(rio_read(-1, buf, 8), -1);
    EXPECT_EQ(rio_send_read(-1, "x\r", buf, 8), -1);
    EXPECT_EQ(rio_send(-1, nullptr), -1);
}
