// The factory's serial fixture: a pseudo-terminal for each serial device of
// the board, linked at its /dev path, and a thread that carries what each
// device sends to the input of the device plugged to it, or breaks that on
// purpose.
//
// The cellular modem's ports are USB functions, not UARTs: what goes to its
// AT port reaches the modem model, which answers there, and its NMEA port
// gives the GPS engine's sentences. They have no line speed, so they are
// never paced; a USB bulk transfer carries an epoch of sentences at once.
// The GPS engine keeps its own clock from the moment it is switched on, one
// epoch a second of bench time; an epoch reaches a program that has the NMEA
// port open, and is lost while nobody has, as the port is then not polled.
//
// A pseudo-terminal moves bytes as fast as the kernel copies them; a line
// does not. So that the bench's timing is a line's, every byte is held back
// for its wire time at the speed and framing the receiving device has set,
// unless pacing is switched off for a run that wants speed.
#pragma once

#include "board_model.h"
#include "modem_model.h"
#include "trace.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <termios.h>
#include <thread>
#include <vector>

namespace bench {

// What happens to what a device sends:
//   ok       delivered as sent
//   dead     lost (a missing plug, a broken wire)
//   extra    an 'X' arrives before every CR
//   garble   the first byte of every line arrives with bit 0 flipped
//   slow:MS  every byte arrives MS milliseconds after the one before (or
//            its wire time after, when that is longer and pacing is on)
// On the modem's ports the fault strikes what travels on them: what the host
// sends to the AT port before the modem takes it, and what the GPS engine
// sends on the NMEA port before the host gets it.
struct SerialFault {
    enum Kind { ok, dead, extra, garble, slow } kind = ok;
    int delay_ms = 0;
};

bool parse_fault(const std::string &text, SerialFault &fault);

// Nanoseconds one character takes on a line set up as t says: a start bit,
// the data bits, a parity bit when parity is on and the stop bits (one and a
// half for 5-bit characters with two stop bits set, as a UART sends them),
// rounded up so that a schedule of them is never early. 0 when t names no
// speed (B0, or one not in the kernel's table): there is no line to pace.
long long character_ns(const termios &t);

class SerialFixture {
public:
    SerialFixture() = default;
    SerialFixture(const SerialFixture &) = delete;
    SerialFixture &operator=(const SerialFixture &) = delete;
    ~SerialFixture();

    // Builds the ports of the model under dev_dir, with terminals from the
    // multiplexer at ptmx, and starts carrying bytes. Returns false with a
    // message on failure.
    bool start(const std::string &dev_dir, const std::string &ptmx, const std::vector<SerialPort> &ports, const std::string &log_path,
               std::string &error);
    // Replaces every port with those of another board.
    bool rebuild(const std::vector<SerialPort> &ports, std::string &error);
    // 0, or -ENOENT for a device the board does not have.
    int set_fault(const std::string &device, const SerialFault &fault);
    // On (the default): bytes take their wire time. Off: they arrive as soon
    // as the fixture reads them (faults still apply, slow:MS too).
    void set_pacing(bool on);
    // What the modem's GPS receiver sees of the sky.
    void set_gps_sky(GpsSky sky);
    // The modem's clock against real time: under --fast the GPS engine's
    // second is as short as the console's, so that a capture window the
    // fast mode shortened still spans a few epochs.
    void set_time_scale(double scale);
    // "present gps on|off fix|no-fix reader|no-reader", or "absent" for a
    // board without the modem's ports.
    std::string modem_state();
    void stop();

private:
    struct Delivery {
        long long due_ns;
        char byte;
    };
    struct Port {
        std::string device;
        std::string peer;
        int master = -1;
        int slave = -1; // held open so that the master never sees a hang-up
        SerialFault fault;
        bool at_line_start = true;
        std::string line; // what the device sent since its last CR, for the trace
        // What the device sent that is still on the wire to its peer, in
        // order, and when the wire is free for the next character.
        std::deque<Delivery> on_wire;
        long long wire_free_ns = 0;
        std::string modem; // "at", "nmea" or empty, as in SerialPort
        // The NMEA port: the watch on its terminal that tells when a
        // program opens and closes it, how many have it open, and when the
        // next epoch is due (-1: nobody reads, or the engine is off).
        int watch = -1;
        int readers = 0;
        long long next_epoch_ns = -1;
    };

    void run();
    void carry(Port &from, const char *data, size_t n);
    void deliver(const std::string &to, char byte);
    // Delivers what is due; returns when the next byte is due, or -1.
    long long flush_due();
    bool build(const std::vector<SerialPort> &ports, std::string &error);
    void tear_down();
    void trace_line(Port &from, const char *outcome);
    // Hands what a port sent, past its fault, to where it goes: the modem
    // for the AT port, the host for the NMEA port, the peer otherwise.
    void hand_over(Port &from, const std::string &bytes);
    // One byte a port sends, through its fault: what is due at once goes to
    // at_once, the rest onto the wire in order.
    void put(Port &from, char byte, long long character, long long now, std::string &at_once);
    // What the modem gives the host on its NMEA port, through the port's fault.
    void from_modem(Port &port, const std::string &bytes);
    void to_modem(Port &from, std::string_view bytes);
    void follow_readers();
    Port *nmea_port();
    // The first tick of the engine's clock after now.
    long long next_epoch(long long now) const;

    std::mutex lock_;
    std::condition_variable rebuilt_;
    std::string dev_dir_;
    std::string ptmx_;
    std::map<std::string, Port> ports_;
    bool pacing_ = true;
    ModemModel modem_;
    int inotify_ = -1; // watches of the NMEA port's terminal
    long long gps_on_ns_ = -1; // when the engine was switched on; its clock starts there
    double time_scale_ = 1.0;
    Trace log_;
    int wake_[2] = {-1, -1};
    bool stopping_ = false;
    bool rebuild_pending_ = false;
    std::vector<SerialPort> next_ports_;
    std::string rebuild_error_;
    std::thread thread_;
};

} // namespace bench
