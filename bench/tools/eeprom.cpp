// eeprog and the board EEPROM at I2C bus 2, 0x50. It relies on the
// EEPROM image and setting the peripherals' set-up keeps in DIR/peripherals.
#include "shell_tools.h"
#include "shell_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench::shell_tools {

// --- eeprog and the board EEPROM ---

namespace {

constexpr long kEepromSize = 65536;
constexpr int kEepromBus = 2;
constexpr long kEepromAddress = 0x50;
// About a millisecond a byte written (the chip's write cycle, one byte a
// message as eeprog writes), a tenth of that read: 64 KiB take some 65 s and
// 7 s, which is what the factory's "about 60~90s" allows for.
constexpr double kWriteSecondsPerByte = 0.001;
constexpr double kReadSecondsPerByte = 0.0001;

std::string eeprom_image() { return part("eeprom-2-0x50.bin"); }

} // namespace

int eeprog(int argc, char **argv)
{
    const char *usage = "usage: eeprog [-fqxd] [-16|-8] [-r addr[:count] | -w addr] [-i file] [-o file] /dev/i2c-N i2c-address";
    bool sixteen = false, read = false, write = false, hex = false;
    long address = 0, count = 1;
    std::string in_file, out_file;
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-16") {
            sixteen = true;
        } else if (a == "-8") {
            sixteen = false;
        } else if (a == "-f" || a == "-q" || a == "-d") {
        } else if (a == "-x") {
            hex = true;
        } else if (a == "-r") {
            if (!value(v))
                return say("eeprog", usage);
            auto colon = v.find(':');
            if (!parse_number(v.substr(0, colon), address) ||
                (colon != std::string::npos && !parse_number(v.substr(colon + 1), count)))
                return say("eeprog", "bad read range " + v);
            read = true;
        } else if (a == "-w") {
            if (!value(v) || !parse_number(v, address))
                return say("eeprog", "bad write address");
            write = true;
        } else if (a == "-i") {
            if (!value(in_file))
                return say("eeprog", usage);
        } else if (a == "-o") {
            if (!value(out_file))
                return say("eeprog", usage);
        } else if (!a.empty() && a[0] == '-') {
            return say("eeprog", usage);
        } else {
            places.push_back(a);
        }
    }
    if (places.size() != 2 || read == write)
        return say("eeprog", usage);
    if (hex)
        return say("eeprog", "the bench does not model -x");
    const std::string &device = places[0];
    long chip = 0;
    if (!parse_number(places[1], chip))
        return say("eeprog", "bad i2c address " + places[1]);
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return say("eeprog", "Unable to open eeprom device file (check that the file exists and that it's readable)");
    ::close(fd);
    bool here = device == "/dev/i2c-" + std::to_string(kEepromBus) && chip == kEepromAddress;
    std::string mode = setting("eeprom");
    if (!here || mode == "absent") {
        trace("eeprom.log", std::string(read ? "read" : "write") + " " + device + " " + places[1] + ": no answer");
        return say("eeprog", "no device answers at " + places[1] + " on " + device);
    }
    // With one address byte a 64 KiB chip takes the next data byte as the
    // low address: nothing lands where it was meant to.
    if (!sixteen) {
        trace("eeprom.log", std::string(read ? "read" : "write") + " without 16-bit addressing: refused");
        return say("eeprog", "the EEPROM at " + places[1] + " takes 16-bit addresses (-16); the transfer went wrong");
    }
    std::string image;
    if (!read_file(eeprom_image(), image) || image.size() != static_cast<size_t>(kEepromSize))
        return say("eeprog", "the bench's EEPROM image " + eeprom_image() + " is missing or not 64 KiB");
    char range[48];
    if (write) {
        std::string data;
        bool ok = in_file.empty() ? read_file("/dev/stdin", data) : read_file(in_file, data);
        if (!ok)
            return say("eeprog", "cannot read " + (in_file.empty() ? std::string("standard input") : in_file) + ": " + std::strerror(errno));
        if (address + static_cast<long>(data.size()) > kEepromSize)
            return say("eeprog", "the data does not fit between the address and the end of the EEPROM");
        std::snprintf(range, sizeof range, "0x%04lx+%zu", address, data.size());
        pause_for(static_cast<double>(data.size()) * kWriteSecondsPerByte);
        // A write-protected chip acknowledges every byte and keeps none.
        if (mode == "stuck") {
            trace("eeprom.log", std::string("write ") + range + ": did not take");
            return 0;
        }
        image.replace(static_cast<size_t>(address), data.size(), data);
        if (!store(eeprom_image(), image))
            return say("eeprog", "cannot keep the bench's EEPROM image");
        trace("eeprom.log", std::string("write ") + range + ": stored");
        return 0;
    }
    if (count < 1 || address + count > kEepromSize)
        return say("eeprog", "the read range goes past the end of the EEPROM");
    std::snprintf(range, sizeof range, "0x%04lx+%ld", address, count);
    pause_for(static_cast<double>(count) * kReadSecondsPerByte);
    // As the real tool opens its output: whatever the name leads to.
    int out = out_file.empty() ? STDOUT_FILENO : ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0)
        return say("eeprog", "cannot open " + out_file + ": " + std::strerror(errno));
    bool ok = write_all(out, image.data() + address, static_cast<size_t>(count));
    if (out != STDOUT_FILENO)
        ok = ::close(out) == 0 && ok;
    trace("eeprom.log", std::string("read ") + range + (ok ? "" : ": output failed"));
    return ok ? 0 : say("eeprog", "cannot write the data read: " + std::string(std::strerror(errno)));
}

} // namespace bench::shell_tools
