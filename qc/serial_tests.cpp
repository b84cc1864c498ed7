#include "krim8qc.h"

#include "armplat.h"
#include "msw.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Loopback tests of the serial ports through the factory's plugs: each port
// or direction carries 1000 numbered lines, and every line that does not
// come back exactly counts as an error.

namespace krim8qc {
namespace {

constexpr int kLines = 1000;
constexpr uint32_t kBaud = 115200;
// Tenths of a second each byte of an answer may take.
constexpr uint16_t kByteTimeout = 1;

// The longest line is "ttymxc2_test1000\r".
using Command = char[32];
// What the port layer stores: up to 250 characters and a NUL.
using Answer = char[251];

bool open_port(uint8_t port)
{
    return Open_Com(port, kBaud, 8, 0, 0) == 0;
}

// One port with a loopback plug: every line sent must come back unchanged.
// make_command fills the line for a counter value, show_progress prints it.
template <typename MakeCommand, typename ShowProgress>
int64_t self_loopback(uint8_t port, MakeCommand make_command, ShowProgress show_progress)
{
    int64_t errors = 0;
    for (int counter = kLines; counter >= 1; --counter) {
        Command command;
        Answer answer;
        make_command(command, counter);
        std::memset(answer, 0, sizeof answer);
        uint16_t elapsed = 0;
        Send_Receive_Cmd(port, command, answer, kByteTimeout, 0, &elapsed);
        // The answer comes without its CR.
        command[std::strcspn(command, "\r")] = '\0';
        // The progress line overwrites itself in place; the operator watches
        // it count down, so it goes out with every line.
        show_progress(counter);
        std::fflush(stdout);
        if (std::strcmp(command, answer) != 0)
            ++errors;
    }
    return errors;
}

// One direction of a wired pair: a line sent on one port must arrive on the
// other, CR and all.
int64_t pair_exchange(uint8_t from, uint8_t to, const char *command)
{
    Answer answer;
    Send_Cmd(from, command, 0);
    std::memset(answer, 0, sizeof answer);
    Receive_Cmd(to, answer, kByteTimeout, 0);
    return std::strcmp(command, answer) != 0 ? 1 : 0;
}

} // namespace

int kr3350_ttyS2_test()
{
    constexpr uint8_t port = 4;
    constexpr int label = 4;
    std::printf("\nttyO%d(RS232) test ... \r", label);
    std::fflush(stdout);
    if (!open_port(port)) {
        show_test_result(-1);
        return -1;
    }
    int64_t errors = self_loopback(
        port, [&](Command &c, int counter) { std::snprintf(c, sizeof c, "ttyO%d_test%d\r", label, counter); },
        [&](int counter) { std::printf("ttyO%d(RS232) test(%d) ...\r", label, counter); });
    Close_Com(port);
    std::printf("ttyO%d(RS232) test(total = %d, error = %" PRId64 ") ... ", label, kLines, errors);
    show_test_result(errors != 0);
    return errors != 0 ? -1 : 0;
}

int kr3350_ttyS0_ttyS3_test()
{
    constexpr uint8_t port_a = 2, port_b = 5;
    constexpr int label_a = 2, label_b = 5;
    std::printf("\nttyO%d(RS485) and ttyO%d(RS485) test ... \r", label_a, label_b);
    std::fflush(stdout);
    if (!open_port(port_a)) {
        show_test_result(-1);
        return -1;
    }
    // The port that did open is closed again: the next test, or the shell
    // line after this one, may want it.
    if (!open_port(port_b)) {
        Close_Com(port_a);
        show_test_result(-1);
        return -1;
    }
    int64_t errors_ab = 0, errors_ba = 0;
    for (int counter = kLines; counter >= 1; --counter) {
        Command command;
        std::snprintf(command, sizeof command, "ttyO%d_test%d\r", label_a, counter);
        errors_ab += pair_exchange(port_a, port_b, command);
        std::snprintf(command, sizeof command, "ttyO%d_test%d\r", label_b, counter);
        errors_ba += pair_exchange(port_b, port_a, command);
        std::printf("ttyO%d(RS485) and ttyO%d(RS485) test(%d) ... \r", label_a, label_b, counter);
        std::fflush(stdout);
    }
    Close_Com(port_a);
    Close_Com(port_b);
    std::printf("ttyO%d(RS485) and ttyO%d(RS485) test(total = %d, error1 = %" PRId64 ", error2 = %" PRId64 ") ... ",
                label_a, label_b, kLines, errors_ab, errors_ba);
    bool failed = errors_ab != 0 || errors_ba != 0;
    show_test_result(failed);
    return failed ? -1 : 0;
}

int karvo_tty_test(int n)
{
    std::printf("\n################  (%d)Serial Port ################\n", n);
    if (pac_id != KARVO_ID_3350 && pac_id != KARVO_ID_3350_4G) {
        // The KR-7x60's ports have no plug on the factory fixture.
        note_not_tested();
        return 0;
    }
    // The RS-485 pair is checked even when the RS-232 port failed: the
    // operator needs both verdicts to know which cable to look at.
    int rs232 = kr3350_ttyS2_test();
    int rs485 = kr3350_ttyS0_ttyS3_test();
    return rs232 == -1 || rs485 == -1 ? -1 : 0;
}

int karvo_io_test(int n)
{
    constexpr uint8_t port = 1;
    std::printf("\n################  (%d)I/O ################\n", n);
    std::printf("\nQB Port 'ttymxc2' test ... \r");
    std::fflush(stdout);
    if (!open_port(port)) {
        show_test_result(-1);
        return -1;
    }
    int64_t errors = self_loopback(
        port, [](Command &c, int counter) { std::snprintf(c, sizeof c, "ttymxc2_test%d\r", counter); },
        [](int counter) { std::printf("QB Port 'ttymxc2' test(%d) ...\r", counter); });
    Close_Com(port);
    std::printf("QB Port 'ttymxc2'(RS232) test(total = %d, error = %" PRId64 ") ... ", kLines, errors);
    show_test_result(errors != 0);
    return errors != 0 ? -1 : 0;
}

} // namespace krim8qc
