// A pseudo-terminal standing in for a serial device: the library opens the
// slave side by its path like any device, and the test is the far end on the
// master side, where it sees what the library wrote and sends what the
// library will read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <termios.h>

class PtyLine {
public:
    PtyLine();
    ~PtyLine();
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    const char *path() const { return path_.c_str(); }
    int far_end() const { return master_; }

    // The device's settings, read and set through a descriptor of the test's
    // own, so that the library's open and close can be compared.
    termios settings() const;
    void set_settings(const termios &t) const;

    // The far end sends bytes towards the library.
    void send(std::string_view bytes) const;
    // Bytes waiting in the device's input, not yet read by the library.
    size_t pending() const;
    // Returns once n bytes the far end sent wait in the device's input, so
    // that a flush or a read that follows surely meets them.
    void wait_pending(size_t n) const;
    // What the library wrote, up to and including the first byte `last`
    // (or all that came if it never came within a few seconds).
    std::string received_through(char last) const;

private:
    int master_ = -1;
    int observer_ = -1;
    std::string path_;
};

// Flags, control characters and speeds in one line, so that a difference
// shows in the failure message.
std::string describe(const termios &t);

// The number of descriptors the process holds.
int open_descriptors();

// Registry entries for fd.
int registry_entries(int fd);

// The settings the layer applied to fd, as its registry holds them.
termios applied(int fd);
