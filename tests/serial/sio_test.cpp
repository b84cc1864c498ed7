#include "pty_line.h"
#include "serial_internal.h"
#include "sio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

using karvo_serial::_sio_device;

namespace {

// The c_cflag bits that the size, parity and stop arguments decide. Comparing under this mask
// keeps speed, CREAD and the like out of the framing checks.
constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CSTOPB;
// A pseudo-terminal always reports CS8 without parity enable, whatever was
// applied; these two bits it keeps.
constexpr tcflag_t kKeptByPty = PARODD | CSTOPB;

// F_GETFD changes nothing and fails on a closed descriptor. A number that has been reused reads as
// open again, so callers ask before opening anything else.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Counts the entries of the whole list, whatever their descriptor, so it also notices an entry
// left under an unexpected number.
int registry_size()
{
    int n = 0;
    for (auto *e = karvo_serial::sio_list; e; e = e->next)
        ++n;
    return n;
}

// Settings a device could have been left with by some earlier program:
// canonical, slow, with a flag the layer has no business touching.
void leave_cooked(const PtyLine &line)
{
    // Starting from the line's own settings keeps the fields not edited below valid for the later
    // set_settings.
    termios t = line.settings();
    t.c_iflag |= IGNPAR | ICRNL;
    t.c_lflag |= ICANON | ECHO | IEXTEN;
    // No test opens at B2400, so a speed check after an open cannot pass on what was left here.
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    line.set_settings(t);
}

} // namespace

TEST(SioOpen, FramingCodesAreAppliedAndPutBackAtClose)
{
    // Parity 0 is none, 1 odd and 2 even; stop 0 leaves CSTOPB clear and 2 sets it. So CS7, 1, 0
    // must give CS7 | PARENB | PARODD.
    struct Case {
        uint32_t size;
        int parity, stop;
        tcflag_t framing;
    } cases[] = {
        {CS8, 0, 0, CS8},
        {CS7, 1, 0, CS7 | PARENB | PARODD},
        {CS7, 2, 2, CS7 | PARENB | CSTOPB},
        {CS6, 1, 2, CS6 | PARENB | PARODD | CSTOPB},
        {CS5, 0, 2, CS5 | CSTOPB},
        // Bits beyond the size field must not leak into the other flags.
        {CS8 | CMSPAR | HUPCL, 0, 0, CS8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " parity " << c.parity << " stop " << c.stop);
        PtyLine line;
        leave_cooked(line);
        // Taken after leave_cooked, since this is the state that sio_close has to bring back.
        const termios before = line.settings();

        int fd = sio_open(line.path(), B9600, c.size, c.parity, c.stop);
        // sio_open answers 0 for failure, so a usable descriptor is strictly positive.
        ASSERT_GT(fd, 0);
        // CMSPAR is in the mask although no case expects it: the last case passes it inside the
        // size and it must be dropped.
        EXPECT_EQ(applied(fd).c_cflag & (kFraming | CMSPAR), c.framing);
        // Compared with the earlier state and not with zero: the open must neither set HUPCL from
        // the size argument nor clear what the line had.
        EXPECT_EQ(applied(fd).c_cflag & HUPCL, before.c_cflag & HUPCL);
        termios t = line.settings();
        EXPECT_EQ(t.c_cflag & kKeptByPty, c.framing & kKeptByPty);
        EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));

        EXPECT_EQ(sio_close(fd), 0);
        EXPECT_EQ(describe(line.settings()), describe(before));
        EXPECT_FALSE(is_open(fd));
    }
}

TEST(SioOpen, MakesARawLineAndKeepsTheRest)
{
    PtyLine line;
    leave_cooked(line);
    int fd = sio_open(line.path(), B115200, CS8, 0, 0);
    ASSERT_GT(fd, 0);
    termios t = line.settings();
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    // With VMIN 1 and VTIME 0 a read blocks until one byte has arrived, without a time limit.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    // 4 is Control-D. On Linux a control character of 0 is disabled, so no received byte acts as
    // interrupt or stop.
    EXPECT_EQ(t.c_cc[VEOF], 4);
    EXPECT_EQ(t.c_cc[VINTR], 0);
    EXPECT_EQ(t.c_cc[VSTOP], 0);
    // Not the layer's to change.
    EXPECT_NE(t.c_iflag & IGNPAR, 0u);
    EXPECT_NE(t.c_lflag & IEXTEN, 0u);
    EXPECT_EQ(sio_close(fd), 0);
}

TEST(SioOpen, RefusedOpenLeavesDeviceRegistryAndDescriptorsAsTheyWere)
{
    // Each case spoils one argument and keeps the others valid, so a refusal can only come from
    // the one named in why.
    struct Case {
        const char *why;
        uint32_t speed;
        int parity, stop;
    } cases[] = {
        {"parity 3", B9600, 3, 0},   {"parity 255", B9600, 255, 0}, {"parity -1", B9600, -1, 0},
        {"stop 1", B9600, 0, 1},     {"stop 3", B9600, 2, 3},       {"stop -1", B9600, 1, -1},
        {"no such speed", 12345, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        PtyLine line;
        leave_cooked(line);
        const termios before = line.settings();
        // Counted once the PtyLine exists, because its own descriptors belong to the baseline. A
        // descriptor opened before the refusal and not closed would raise the later count.
        const int descriptors = open_descriptors();
        const int entries = registry_size();

        EXPECT_EQ(sio_open(line.path(), c.speed, CS8, c.parity, c.stop), 0);
        EXPECT_EQ(describe(line.settings()), describe(before));
        EXPECT_EQ(_sio_device(line.path()), 0);
        EXPECT_EQ(registry_size(), entries);
        EXPECT_EQ(open_descriptors(), descriptors);
    }

    // The lines of the loop are gone by now, so the baseline has to be taken afresh.
    const int descriptors = open_descriptors();
    EXPECT_EQ(sio_open("/nonexistent/ttyX", B9600, CS8, 0, 0), 0);
    // Not a terminal: there would be no settings to put back at close.
    EXPECT_EQ(sio_open("/dev/null", B9600, CS8, 0, 0), 0);
    EXPECT_EQ(sio_open(nullptr, B9600, CS8, 0, 0), 0);
    EXPECT_EQ(registry_size(), 0);
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(SioRegistry, SecondOpenOfAPathSharesOneEntryAndOneClose)
{
    PtyLine line;
    // A buffer of the test's own, so that the text handed to sio_open can be overwritten while the
    // port is open.
    char path[128];
    std::snprintf(path, sizeof path, "%s", line.path());

    int fd = sio_open(path, B9600, CS8, 0, 0);
    ASSERT_GT(fd, 0);
    // Taken between the two opens: the close below must restore this state, not the one from
    // before the first open.
    const termios after_first = line.settings();
    // The caller's text is the caller's: the registry kept its own copy.
    std::memset(path, 'x', std::strlen(path));
    EXPECT_EQ(_sio_device(line.path()), fd);

    // A repeated open returns the descriptor already registered and applies the new speed and
    // framing to it.
    EXPECT_EQ(sio_open(line.path(), B115200, CS7, 2, 2), fd);
    EXPECT_EQ(registry_entries(fd), 1);
    EXPECT_EQ(registry_size(), 1);
    EXPECT_EQ(applied(fd).c_cflag & kFraming, static_cast<tcflag_t>(CS7 | PARENB | CSTOPB));
    termios t = line.settings();
    EXPECT_EQ(t.c_cflag & kKeptByPty, static_cast<tcflag_t>(CSTOPB));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));

    // Opens are not counted: after two opens a single close drops the entry and closes the
    // descriptor.
    EXPECT_EQ(sio_close(fd), 0);
    EXPECT_EQ(registry_entries(fd), 0);
    EXPECT_EQ(_sio_device(line.path()), 0);
    EXPECT_FALSE(is_open(fd));
    // What the second open found is what comes back.
    EXPECT_EQ(describe(line.settings()), describe(after_first));
}

TEST(SioClose, FailedCloseStillDropsTheEntry)
{
    PtyLine line;
    int fd = sio_open(line.path(), B9600, CS8, 0, 0);
    ASSERT_GT(fd, 0);
    ::close(fd);
    // The descriptor was closed behind the layer's back, so closing fails. The entry must go all
    // the same, or the path would still lead to a number the kernel may give to another file.
    EXPECT_EQ(sio_close(fd), -1);
    EXPECT_EQ(registry_entries(fd), 0);
    EXPECT_EQ(_sio_device(line.path()), 0);
}

TEST(SioClose, StandardInputIsNeverAPort)
{
    // Recorded, not assumed: the tests may be started with standard input closed.
    const bool stdin_open = is_open(0);
    EXPECT_EQ(sio_close(0), -1);
    EXPECT_EQ(is_open(0), stdin_open);
    EXPECT_EQ(sio_close(-1), -1);

    // With standard input closed the kernel hands out descriptor 0, which
    // would read as a failed open.
    PtyLine line;
    // Gives -1 when standard input was already closed, which is why the restore at the end is
    // conditional.
    int saved = ::dup(0);
    ::close(0);
    int fd = sio_open(line.path(), B9600, CS8, 0, 0);
    EXPECT_GT(fd, 0);
    // The port must move to a higher number and also leave descriptor 0 free again.
    EXPECT_FALSE(is_open(0));
    EXPECT_EQ(sio_close(fd), 0);
    if (saved >= 0) {
        ::dup2(saved, 0);
        ::close(saved);
    }
}

// The console runs shell lines while ports are open: a program they start
// must not hold a port (it would keep the line busy after the console closed
// it). Also when the port came up from descriptor 0.
TEST(SioOpen, ProgramsTheApplicationStartsDoNotInheritThePort)
{
    PtyLine line;
    const int fd = sio_open(line.path(), B9600, CS8, 0, 0);
    ASSERT_GT(fd, 0);
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(fd) + " && echo held || echo free";
    std::FILE *shell = ::popen(probe.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char answer[16] = {};
    ASSERT_NE(std::fgets(answer, sizeof answer, shell), nullptr);
    ::pclose(shell);
    EXPECT_STREQ(answer, "free\n");
    EXPECT_EQ(sio_close(fd), 0);

    int saved = ::dup(0);
    ::close(0);
    const int moved = sio_open(line.path(), B9600, CS8, 0, 0);
    if (saved >= 0) {
        ::dup2(saved, 0);
        ::close(saved);
    }
    ASSERT_GT(moved, 0);
    EXPECT_NE(::fcntl(moved, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(sio_close(moved), 0);
}

TEST(SioRegistry, UnregisteredDescriptorIsLeftAlone)
{
    PtyLine line;
    // Opened without sio_open, so the registry knows nothing of it. O_NOCTTY keeps the line from
    // becoming the controlling terminal.
    int fd = ::open(line.path(), O_RDWR | O_NOCTTY);
    ASSERT_GT(fd, 0);
    const termios before = line.settings();

    sio_set_noncan(fd);
    sio_set_canon(fd);
    sio_set_timer(fd, 0, 5);
    sio_set_timer_no_flush(fd, 3, 3);
    sio_set_ctsrts(fd, 1);
    EXPECT_EQ(sio_set_baud(fd, B1200), -1);

    EXPECT_EQ(describe(line.settings()), describe(before));
    EXPECT_EQ(registry_entries(fd), 0);
    // The marker bounds the read: a carriage return written by sio_set_baud would come out before
    // the '#'.
    ASSERT_EQ(::write(fd, "#", 1), 1);
    EXPECT_EQ(line.received_through('#'), "#") << "sio_set_baud wrote its CR";

    // Without an entry there are no settings to put back, yet the descriptor is still closed and
    // the result is 0.
    EXPECT_EQ(sio_close(fd), 0);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(describe(line.settings()), describe(before));
    EXPECT_EQ(registry_entries(fd), 0);
}

TEST(SioSetters, EachEditsTheLayersSettingsAndAppliesThem)
{
    struct Case {
        const char *name;
        std::function<void(int)> set;
        std::function<void(const termios &)> check;
    } cases[] = {
        {"canon", sio_set_canon,
         [](const termios &t) {
             EXPECT_NE(t.c_lflag & ICANON, 0u);
             EXPECT_NE(t.c_iflag & ICRNL, 0u);
         }},
        {"canon then noncan",
         [](int fd) {
             // The port opens non-canonical, so canonical mode goes on first; otherwise a setter
             // that did nothing would pass.
             sio_set_canon(fd);
             sio_set_noncan(fd);
         },
         [](const termios &t) {
             EXPECT_EQ(t.c_lflag & ICANON, 0u);
             EXPECT_EQ(t.c_iflag & ICRNL, 0u);
         }},
        {"timer", [](int fd) { sio_set_timer(fd, 3, 7); },
         [](const termios &t) {
             // The second argument becomes VMIN and the third VTIME, in tenths of a second: 3 and
             // 7 mean three bytes or 0.7 s between bytes.
             EXPECT_EQ(t.c_cc[VMIN], 3);
             EXPECT_EQ(t.c_cc[VTIME], 7);
         }},
        {"timer without flush", [](int fd) { sio_set_timer_no_flush(fd, 0, 250); },
         [](const termios &t) {
             EXPECT_EQ(t.c_cc[VMIN], 0);
             EXPECT_EQ(t.c_cc[VTIME], 250);
         }},
        {"flow control on", [](int fd) { sio_set_ctsrts(fd, 2); },
         [](const termios &t) { EXPECT_NE(t.c_cflag & CRTSCTS, 0u); }},
        {"flow control off",
         [](int fd) {
             // Switched on first, so that the check sees the bit being cleared and not merely
             // absent.
             sio_set_ctsrts(fd, 1);
             sio_set_ctsrts(fd, 0);
         },
         [](const termios &t) { EXPECT_EQ(t.c_cflag & CRTSCTS, 0u); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PtyLine line;
        // This framing differs from CS8, 0, 0 in size, parity and stop bits, so a setter that fell
        // back to plain framing would show.
        int fd = sio_open(line.path(), B9600, CS7, 1, 2);
        ASSERT_GT(fd, 0);
        c.set(fd);
        const termios t = line.settings();
        c.check(t);
        // Each setter works on the layer's copy: the framing stays.
        EXPECT_EQ(applied(fd).c_cflag & kFraming, static_cast<tcflag_t>(CS7 | PARENB | PARODD | CSTOPB));
        EXPECT_EQ(t.c_cflag & kKeptByPty, kKeptByPty);
        EXPECT_EQ(sio_close(fd), 0);
    }
}

TEST(SioSetters, WhichDiscardPendingInput)
{
    struct Case {
        const char *name;
        std::function<void(int)> set;
        bool kept;
    } cases[] = {
        {"noncan", sio_set_noncan, false},
        {"timer", [](int fd) { sio_set_timer(fd, 0, 0); }, false},
        {"timer without flush", [](int fd) { sio_set_timer_no_flush(fd, 0, 0); }, true},
        {"flow control", [](int fd) { sio_set_ctsrts(fd, 0); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PtyLine line;
        int fd = sio_open(line.path(), B9600, CS8, 0, 0);
        ASSERT_GT(fd, 0);
        line.send("old");
        // Without the wait a flush could run before the bytes arrive, and they would then count as
        // kept.
        line.wait_pending(3);
        c.set(fd);
        EXPECT_EQ(line.pending(), c.kept ? 3u : 0u);
        EXPECT_EQ(sio_close(fd), 0);
    }
}

TEST(SioSetters, BaudChangesSpeedAndSendsACarriageReturn)
{
    PtyLine line;
    int fd = sio_open(line.path(), B9600, CS8, 0, 0);
    ASSERT_GT(fd, 0);
    line.send("stale");
    line.wait_pending(5);
    // The new speed, the discarded input and the carriage return sent to the other end are all
    // checked after this one call.
    EXPECT_EQ(sio_set_baud(fd, B1200), 0);
    termios t = line.settings();
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B1200));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1200));
    EXPECT_EQ(line.pending(), 0u);
    EXPECT_EQ(line.received_through('\r'), "\r");

    // A speed the system refuses costs the port.
    EXPECT_EQ(sio_set_baud(fd, 12345), -1);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(registry_entries(fd), 0);
}

TEST(SioTimer, SilentLineReadsNothing)
{
    PtyLine line;
    int fd = sio_open(line.path(), B9600, CS8, 0, 0);
    ASSERT_GT(fd, 0);
    char c = '#';
    // VMIN 0 with VTIME 5 lets a read wait up to half a second and then return 0; with 0 and 0 it
    // returns at once.
    sio_set_timer(fd, 0, 5);
    EXPECT_EQ(::read(fd, &c, 1), 0);
    sio_set_timer(fd, 0, 0);
    EXPECT_EQ(::read(fd, &c, 1), 0);
    EXPECT_EQ(c, '#');
    EXPECT_EQ(sio_close(fd), 0);
}
