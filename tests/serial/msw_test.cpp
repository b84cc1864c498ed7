// The COM-port API on the bench's serial fixture: the controller's device
// paths are pseudo-terminals wired as the factory wires them (loopback plugs,
// the RS-485 pair, an unplugged port), and BenchBoard breaks them on request.
#include "bench_fixture.h"
#include "msw.h"
#include "pty_line.h"
#include "serial_internal.h"
#include "sio.h"
#include "timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using karvo_serial::_fd;

namespace {

// Stored in elapsed before a call; if it is still there afterwards, the call did not write its
// result. As a number it is 48879.
constexpr uint16_t kUnset16 = 0xBEEF;

// Ports count from 1 and the table from 0, so port 60 is slot 59. Port 0 would index before the
// table and must not be passed. A result of 0 means the port is closed.
int fd_of(uint8_t port) { return _fd[port - 1]; }

// Compares the device numbers, not path text or inodes, so a symbolic link to the terminal matches
// too. If either fstat or stat fails, the answer is false.
bool same_device(int fd, const char *path)
{
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_rdev == b.st_rdev;
}

// What a device sends, on its way to the device plugged to it.
void fault(const std::string &device, const std::string &how) { BenchBoard::run("serial " + device + " " + how); }

// Returns once n bytes wait in the port's input.
void wait_pending(uint8_t port, size_t n)
{
    // Looks about once a millisecond and gives up after 5000 rounds. A failed ASSERT_EQ returns
    // from this helper only, so the calling test carries on with its next line.
    for (int ms = 0; ms < 5000; ++ms) {
        int pending = 0;
        ASSERT_EQ(::ioctl(fd_of(port), FIONREAD, &pending), 0);
        if (pending >= 0 && static_cast<size_t>(pending) >= n)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << n << " bytes never came back on port " << int{port};
}

struct Reply {
    uint16_t status;
    std::string text;
};

// Sends cmd and reads the reply in one call. The buffer has room for 250 characters and a
// terminator; it is filled with '#' so that a missing terminator shows as '#' in the text.
Reply exchange(uint8_t port, const std::string &cmd, uint16_t timeout = 10, uint16_t chksum = 0)
{
    char answer[251];
    std::memset(answer, '#', sizeof answer);
    uint16_t elapsed = kUnset16;
    uint16_t status = Send_Receive_Cmd(port, cmd.c_str(), answer, timeout, chksum, &elapsed);
    // With status 2 the buffer still holds its '#' filling, so the text is given as empty. strnlen
    // keeps the search for a terminator inside the 251 bytes.
    return {status, status == 2 ? "" : std::string(answer, ::strnlen(answer, sizeof answer))};
}

// Reads without sending. With as_string, input that is already waiting is discarded, so the reply
// has to arrive after the call has started; otherwise waiting input is returned.
Reply receive(uint8_t port, uint16_t timeout, uint16_t chksum = 0, bool as_string = false)
{
    char answer[251];
    std::memset(answer, '#', sizeof answer);
    uint16_t status =
        as_string ? Receive_String(port, answer, timeout, chksum) : Receive_Cmd(port, answer, timeout, chksum);
    return {status, std::string(answer, ::strnlen(answer, sizeof answer))};
}

// Every port a test opened is closed again: a board switch replaces the
// fixture's terminals, and a stale registry entry would outlive them.
class Com : public testing::Test {
protected:
    void TearDown() override
    {
        for (int port = 1; port <= karvo_serial::kPortSlots; ++port) {
            // Closing one port also empties the slot of another port on the same device, so the
            // slot has to be looked at just before each close.
            if (_fd[port - 1] != 0) {
                EXPECT_EQ(Close_Com(static_cast<uint8_t>(port)), 0) << "port " << port;
            }
        }
    }
};

} // namespace

TEST_F(Com, PortsWithoutAnOpenSlotAreRefusedByEveryOperation)
{
    BenchBoard b("KR-3350");
    for (uint8_t port : {0, 51, 55, 59, 67, 255})
        EXPECT_EQ(Open_Com(port, 115200, 8, 0, 0), 2) << int{port};

    // An open port next door must not lend its descriptor.
    ASSERT_EQ(Open_Com(1, 115200, 8, 0, 0), 0);
    ASSERT_EQ(Open_Com(3, 115200, 8, 0, 0), 0);
    ASSERT_EQ(Close_Com(3), 0);

    for (uint8_t port : {0, 51, 59, 67, 255, 2, 3, 50, 60, 66}) {
        SCOPED_TRACE(testing::Message() << "port " << int{port});
        char buf[251];
        std::memset(buf, '#', sizeof buf);
        uint16_t elapsed = kUnset16;
        // The elements of a braced list are evaluated in order, so the position of a wrong value
        // in the failure message tells which operation returned it.
        const std::vector<uint16_t> statuses = {
            Close_Com(port),
            Send_Cmd(port, "x", 0),
            Send_String(port, "x", 1),
            Receive_Cmd(port, buf, 1, 0),
            Receive_String(port, buf, 1, 0),
            Send_Receive_Cmd(port, "x", buf, 1, 0, &elapsed),
            Send_Binary(port, "x", 1),
            Receive_Binary(port, buf, 1, 8, nullptr),
            Send_Receive(port, "x", 1, buf, 8, 10, &elapsed),
            Disable_CTSRTS(port),
        };
        EXPECT_EQ(statuses, std::vector<uint16_t>(statuses.size(), 2));
        EXPECT_EQ(elapsed, kUnset16);
        EXPECT_EQ(buf[0], '#');
    }
    // Port 1 stayed open during the refusals and must still carry an exchange, which shows that
    // none of them closed its descriptor.
    EXPECT_EQ(exchange(1, "still mine").text, "still mine");
}

TEST_F(Com, DeviceTableFollowsTheBoard)
{
    struct Case {
        const char *model;
        uint8_t port;
        const char *device; // nullptr: no device, status 2
        bool loopback;
    } cases[] = {
        {"KR-3350", 1, "/dev/ttymxc2", true},
        {"KR-3350", 2, "/dev/ttyUSB2", false},
        {"KR-3350", 3, "/dev/ttymxc3", false},
        {"KR-3350", 4, "/dev/ttyUSB0", true},
        {"KR-3350", 5, "/dev/ttymxc1", false},
        {"KR-3350", 6, nullptr, false}, // /dev/ttyS4: not on this board
        {"KR-3350", 50, nullptr, false},
        {"KR-3350", 60, "/dev/ttyUSB0", true},
        {"KR-3350", 61, nullptr, false},
        {"KR-3350", 62, "/dev/ttyUSB2", false},
        {"KR-3350", 66, nullptr, false},
        {"KR-3350-4G", 1, "/dev/ttymxc2", true},
        {"KR-3350-4G", 5, "/dev/ttymxc1", false},
        // Not in the 3350 column: its own devices stay unopened.
        {"board-28", 2, nullptr, false},
        {"board-28", 4, nullptr, false},
        {"board-28", 60, "/dev/ttyUSB0", true},
        {"KR-7x60", 1, "/dev/ttymxc1", true},
        {"KR-7x60", 2, "/dev/ttyS0", false},
        {"KR-7x60", 3, "/dev/ttyS1", false},
        {"KR-7x60", 4, "/dev/ttyS2", false},
        {"KR-7x60", 5, "/dev/ttyS3", false},
        {"KR-7x60", 6, nullptr, false},
        {"KRE-7x60", 1, "/dev/ttymxc1", true},
        {"KRE-7x60", 2, nullptr, false},
        {"KRE-7x60", 3, "/dev/ttyS1", false},
        {"KRE-7x60", 4, nullptr, false},
        {"KRE-7x60", 5, nullptr, false},
        {"unknown", 1, "/dev/ttyO0", true},
        {"unknown", 2, nullptr, false},
        {"unknown", 3, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << " port " << int{c.port});
        BenchBoard b(c.model);
        // Taken before the open, so that a refused open which leaves a descriptor behind shows as
        // a higher count.
        const int descriptors = open_descriptors();
        if (!c.device) {
            EXPECT_EQ(Open_Com(c.port, 115200, 8, 0, 0), 2);
            EXPECT_EQ(open_descriptors(), descriptors);
            EXPECT_EQ(fd_of(c.port), 0);
            continue;
        }
        ASSERT_EQ(Open_Com(c.port, 115200, 8, 0, 0), 0);
        EXPECT_TRUE(same_device(fd_of(c.port), c.device));
        if (c.loopback) {
            Reply r = exchange(c.port, "ping");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.text, "ping");
        }
        EXPECT_EQ(Close_Com(c.port), 0);
        EXPECT_EQ(fd_of(c.port), 0);
    }
}

TEST_F(Com, OpenChecksSpeedThenFraming)
{
    BenchBoard b("KR-3350");
    // Rows with several bad values show the order of the checks. 300 baud with 4 data bits gives
    // 3, the status for the speed; the same values on port 51 give 2, the status for the port. Bad
    // framing alone gives 1. A speed has to match exactly, so 115201 is refused.
    struct Refused {
        uint8_t port;
        uint32_t baud;
        uint8_t bits, parity, stop;
        uint16_t status;
    } refused[] = {
        {1, 300, 8, 0, 0, 3},  {1, 0, 8, 0, 0, 3},    {1, 115201, 8, 0, 0, 3}, {1, 230400, 8, 0, 0, 3},
        {1, 9600, 4, 0, 0, 1}, {1, 9600, 9, 0, 0, 1}, {1, 9600, 8, 3, 0, 1},   {1, 9600, 8, 0, 1, 1},
        {1, 9600, 8, 0, 3, 1}, {1, 300, 4, 3, 1, 3},  {51, 300, 4, 3, 1, 2},   {2, 9600, 8, 255, 255, 1},
    };
    const int descriptors = open_descriptors();
    for (const Refused &c : refused) {
        EXPECT_EQ(Open_Com(c.port, c.baud, c.bits, c.parity, c.stop), c.status)
            << "port " << int{c.port} << " " << c.baud << " " << int{c.bits} << int{c.parity} << int{c.stop};
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(Send_Cmd(1, "x", 0), 2);

    // Parity 0, 1 and 2 stand for none, odd and even; stop 0 is one stop bit and 2 is two. So 7,
    // 2, 2 must give CS7 | PARENB | CSTOPB: parity enabled without PARODD is even.
    struct Accepted {
        uint32_t baud;
        speed_t code;
        uint8_t bits, parity, stop;
        tcflag_t framing;
    } accepted[] = {
        {1200, B1200, 8, 0, 0, CS8},
        {2400, B2400, 7, 1, 0, CS7 | PARENB | PARODD},
        {4800, B4800, 7, 2, 2, CS7 | PARENB | CSTOPB},
        {9600, B9600, 6, 0, 2, CS6 | CSTOPB},
        {19200, B19200, 5, 1, 2, CS5 | PARENB | PARODD | CSTOPB},
        {38400, B38400, 8, 2, 0, CS8 | PARENB},
        {57600, B57600, 8, 0, 0, CS8},
        {115200, B115200, 8, 0, 0, CS8},
    };
    int first = 0;
    for (const Accepted &c : accepted) {
        SCOPED_TRACE(c.baud);
        // Opening an open port again takes the new settings on the same
        // descriptor.
        ASSERT_EQ(Open_Com(1, c.baud, c.bits, c.parity, c.stop), 0);
        if (first == 0)
            first = fd_of(1);
        EXPECT_EQ(fd_of(1), first);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd_of(1), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.code);
        // The framing is compared with the registry's copy because a Linux pseudo-terminal forces
        // eight data bits without parity, whatever is asked of it. The speed can be read back from
        // the terminal.
        EXPECT_EQ(applied(fd_of(1)).c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), c.framing);
    }
}

TEST_F(Com, CommandLinesOverTheLoopback)
{
    BenchBoard b("KR-3350");
    ASSERT_EQ(Open_Com(1, 115200, 8, 0, 0), 0);
    // The port echoes, so the answer is the command up to its first CR or LF, plus the checksum if
    // asked for. That is the low byte of the character sum as two upper-case hex digits: "abc" is
    // 0x61 + 0x62 + 0x63 = 0x126, hence 26, and 123 times 0x61 is 0x2E9B, hence 9B.
    struct Case {
        std::string cmd;
        uint16_t chksum;
        uint16_t status;
        std::string answer;
    } cases[] = {
        {"ping", 0, 0, "ping"},
        {"ping\rpong", 0, 0, "ping"},
        {"ping\nmore", 0, 0, "ping"},
        {"", 0, 0, ""},
        {"abc", 1, 0, "abc26"},
        {std::string(251, 'w'), 0, 1, ""},
        // With the checksum the line's CR takes the 124th place.
        {std::string(123, 'a'), 1, 0, std::string(123, 'a') + "9B"},
        {std::string(124, 'a'), 1, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd.substr(0, 12) + " (" + std::to_string(c.cmd.size()) + ")");
        Reply r = exchange(1, c.cmd, 10, c.chksum);
        EXPECT_EQ(r.status, c.status);
        if (c.status != 1) { // a refused command writes nothing into the answer
            EXPECT_EQ(r.text, c.answer);
        }
    }

    // 250 characters fill the reply; their CR waits on the line.
    Reply r = exchange(1, std::string(250, 'w'));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, std::string(250, 'w'));
    EXPECT_EQ(receive(1, 10).text, "\r");

    // A command with its own CR goes out with exactly one.
    EXPECT_EQ(exchange(1, "ping\r").text, "ping");
    // A second CR would arrive here as a reply of its own. Status 15, the time-out, shows that
    // there was none.
    EXPECT_EQ(receive(1, 2).status, 15);

    // Nothing of a refused command reached the line: the marker is first.
    EXPECT_EQ(Send_Cmd(1, std::string(251, 'w').c_str(), 0), 1);
    // An over-long line with checksum gives 65535, which is -1 in 16 bits, whereas the plain send
    // just before gives 1. A caller has to expect both.
    EXPECT_EQ(Send_Cmd(1, std::string(124, 'a').c_str(), 1), 65535);
    EXPECT_EQ(Send_String(1, std::string(124, 'a').c_str(), 1), 65535);
    EXPECT_EQ(Send_Cmd(1, "#", 0), 0);
    EXPECT_EQ(receive(1, 10).text, "#\r");

    EXPECT_EQ(Send_Cmd(1, std::string(250, 'w').c_str(), 0), 0);
    r = receive(1, 10);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, std::string(250, 'w')) << "250 fill the reply; the CR waits";
    EXPECT_EQ(receive(1, 10).text, "\r");

    EXPECT_EQ(Send_Cmd(1, std::string(123, 'a').c_str(), 1), 0);
    testing::internal::CaptureStdout();
    r = receive(1, 10, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rio_readt_cs_r=126 \n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, std::string(123, 'a') + "9B\r");
}

TEST_F(Com, MisbehavingLineGivesItsStatus)
{
    // In these rows "garble" flips the lowest bit of the first byte: 'p' 0x70 becomes 'q' 0x71 and
    // 'a' 0x61 becomes '`' 0x60. Without a checksum the damaged reply passes with status 0. With
    // one the status is 1, yet the bytes are stored all the same, so the status has to be looked
    // at before the text.
    struct Case {
        const char *fault;
        const char *cmd;
        uint16_t timeout, chksum, status;
        const char *answer;
    } cases[] = {
        {"dead", "ping", 2, 0, 15, ""},
        {"extra", "ping", 10, 0, 0, "pingX"},
        {"extra", "abc", 10, 1, 1, "abc26X"},
        {"garble", "ping", 10, 0, 0, "qing"},
        {"garble", "abc", 10, 1, 1, "`bc26"},
        // The time-out is per byte: a slow reply still completes...
        {"slow:50", "ping", 10, 0, 0, "ping"},
        // ...unless a byte takes longer. Only the low byte of the time-out
        // counts: 256 is 0 (no wait at all), 266 is 10.
        {"slow:200", "ping", 256, 0, 15, ""},
        {"slow:200", "ping", 266, 0, 0, "ping"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fault << " " << c.cmd << " timeout " << c.timeout);
        BenchBoard b("KR-3350");
        // Set after the board is up, since the fault acts on that board's terminal, and before the
        // open, so that it covers the whole exchange.
        fault("ttymxc2", c.fault);
        ASSERT_EQ(Open_Com(1, 115200, 8, 0, 0), 0);
        Reply r = exchange(1, c.cmd, c.timeout, c.chksum);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.text, c.answer);
        EXPECT_EQ(Close_Com(1), 0);
    }
}

TEST_F(Com, ReceiveCmdKeepsEarlierInputAndReceiveStringDiscardsIt)
{
    BenchBoard b("KR-3350");
    ASSERT_EQ(Open_Com(1, 115200, 8, 0, 0), 0);

    // Five letters and the CR make the 6 bytes waited for. They must be in before the read, or
    // they would arrive after the flush and count as a reply.
    ASSERT_EQ(Send_Cmd(1, "early", 0), 0);
    wait_pending(1, 6);
    EXPECT_EQ(receive(1, 1, 0, true).status, 15);

    ASSERT_EQ(Send_Cmd(1, "early", 0), 0);
    wait_pending(1, 6);
    Reply r = receive(1, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "early\r");

    ASSERT_EQ(Send_Cmd(1, "abc", 1), 0);
    wait_pending(1, 6);
    testing::internal::CaptureStdout();
    r = receive(1, 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rio_readt_cs_r=6 \n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "abc26\r");

    // The echo of a slow line comes after Receive_String has flushed.
    fault("ttymxc2", "slow:300");
    ASSERT_EQ(Send_String(1, "abc", 1), 0);
    testing::internal::CaptureStdout();
    // The CR is left out of the text here, unlike in the Receive_Cmd result above, although the
    // printed count of 6 includes it.
    r = receive(1, 10, 1, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rio_readt_cs_r=6 \n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "abc26");

    ASSERT_EQ(Send_String(1, "abc", 0), 0);
    r = receive(1, 10, 0, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "abc");
}

TEST_F(Com, UnpluggedPortTimesOut)
{
    BenchBoard b("KR-3350");
    ASSERT_EQ(Open_Com(3, 115200, 8, 0, 0), 0);
    EXPECT_EQ(Send_Cmd(3, "gone", 0), 0);
    EXPECT_EQ(exchange(3, "gone", 1).status, 15);
    Reply r = receive(3, 1);
    EXPECT_EQ(r.status, 15);
    EXPECT_EQ(r.text, "");
    char buf[16];
    EXPECT_EQ(Receive_Binary(3, buf, 1, 8, nullptr), 15);
    EXPECT_STREQ(buf, "");

    uint16_t elapsed = kUnset16;
    // The result is a number of bytes, not a status as in the calls above: 0 means that nothing
    // came back.
    EXPECT_EQ(Send_Receive(3, "gone", 4, buf, 8, 50, &elapsed), 0);
    // It gave up because the time was over, not because a read failed.
    EXPECT_GT(elapsed, 50);
    // The start value 48879 is itself greater than 50, so the check before this one would also
    // pass if elapsed had not been written.
    EXPECT_NE(elapsed, kUnset16);
}

TEST_F(Com, RawBytes)
{
    BenchBoard b("KR-3350");
    ASSERT_EQ(Open_Com(1, 115200, 8, 0, 0), 0);

    char reply[16];
    for (uint16_t timeout : {1000, 65535}) {
        SCOPED_TRACE(timeout);
        std::memset(reply, '#', sizeof reply);
        uint16_t elapsed = kUnset16;
        EXPECT_EQ(Send_Receive(1, "he\0lo", 5, reply, 5, timeout, &elapsed), 5);
        // Six bytes are compared so that the last one, still '#', proves no terminator was added.
        // The lengths are explicit because the zero byte would end a C string early.
        EXPECT_EQ(std::string(reply, 6), std::string("he\0lo#", 6)) << "nothing appended";
        EXPECT_NE(elapsed, kUnset16);
    }
    std::memset(reply, '#', sizeof reply);
    EXPECT_EQ(Send_Receive(1, "hello", 5, reply, 3, 1000, nullptr), 3);
    EXPECT_EQ(std::string(reply, 4), "hel#");

    // Their echo joins the "lo" left by the 3-byte read, which makes the 6 bytes waited for below.
    // Arriving later, they could escape the flush and mix with "abc".
    EXPECT_EQ(Send_Binary(1, "a\0b\r", 4), 4);
    EXPECT_EQ(Send_Binary(1, "abc", -1), 65535);
    EXPECT_EQ(Send_Binary(1, nullptr, 3), 65535);
    EXPECT_EQ(Send_Receive(1, nullptr, 3, reply, 3, 10, nullptr), 65535);
    // The rest of "hello" and the echo of the four bytes are all back.
    wait_pending(1, 6);

    // The echo of a slow line comes after Receive_Binary has flushed; its
    // single read returns with the first bytes there are.
    fault("ttymxc2", "slow:200");
    EXPECT_EQ(Send_Binary(1, "abc", 3), 3);
    char buf[17];
    std::memset(buf, '#', sizeof buf);
    // Up to 16 bytes and a terminator fit the buffer. Depending on when the read wakes, "a", "ab"
    // or "abc" is right; an empty result, or one with old bytes such as "lo", fails.
    EXPECT_EQ(Receive_Binary(1, buf, 20, 16, nullptr), 0);
    const std::string got(buf, ::strnlen(buf, sizeof buf));
    EXPECT_FALSE(got.empty());
    EXPECT_NE(std::string("abc").find(got), std::string::npos) << got;
}

TEST_F(Com, CloseCom)
{
    BenchBoard b("KR-3350");
    // Ports 4 and 60 both name /dev/ttyUSB0: one descriptor, and closing
    // either leaves neither holding it.
    ASSERT_EQ(Open_Com(4, 115200, 8, 0, 0), 0);
    ASSERT_EQ(Open_Com(60, 9600, 8, 0, 0), 0);
    EXPECT_EQ(fd_of(4), fd_of(60));
    EXPECT_EQ(Close_Com(60), 0);
    EXPECT_EQ(fd_of(4), 0);
    EXPECT_EQ(fd_of(60), 0);
    EXPECT_EQ(Send_Cmd(4, "x", 0), 2);
    // Closing 60 emptied slot 4 as well, so this port counts as not open. A number left in the
    // slot could later belong to another file.
    EXPECT_EQ(Close_Com(4), 2);

    // A close that fails keeps the port in the table.
    ASSERT_EQ(Open_Com(1, 115200, 8, 0, 0), 0);
    const int fd = fd_of(1);
    ::close(fd);
    EXPECT_EQ(Close_Com(1), 1);
    EXPECT_EQ(fd_of(1), fd);
    // Emptied by hand, because TearDown closes each slot that is not 0 and expects success, which
    // this dead descriptor cannot give.
    _fd[0] = 0;
}

TEST_F(Com, DisableCtsRts)
{
    BenchBoard b("KR-7x60");
    ASSERT_EQ(Open_Com(1, 115200, 8, 0, 0), 0);
    sio_set_ctsrts(fd_of(1), 1);
    ASSERT_NE(applied(fd_of(1)).c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(Disable_CTSRTS(1), 0);
    termios t{};
    // Read from the terminal and not from the registry, so the change must have reached the
    // device.
    ASSERT_EQ(::tcgetattr(fd_of(1), &t), 0);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(exchange(1, "ping").text, "ping");
}

TEST(ComClock, MillisecondsOfTheSameClock)
{
    // The millisecond value is read between two microsecond readings divided by 1000, so it has to
    // lie between them. Equality is allowed because the calls may fall within one millisecond.
    // Another epoch or unit would land outside.
    const int64_t before = _time_get_tod() / 1000;
    const int64_t ms = _time_get_todMS();
    const int64_t after = _time_get_tod() / 1000;
    EXPECT_LE(before, ms);
    EXPECT_LE(ms, after);
}
