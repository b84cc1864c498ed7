// arecord and aplay: the sound card, when the peripherals' set-up says
// there is one.
#include "shell_tools.h"
#include "shell_support.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace bench::shell_tools {

// --- arecord and aplay ---

namespace {

struct Format {
    unsigned rate = 8000;
    unsigned channels = 1;
    unsigned bits = 8;
};

void put16(std::string &s, std::uint16_t v)
{
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}

void put32(std::string &s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t get32(const std::string &s, size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

std::string describe(const Format &f)
{
    std::string bits = f.bits == 16 ? "Signed 16 bit Little Endian" : "Unsigned 8 bit";
    std::string channels = f.channels == 2 ? "Stereo" : f.channels == 1 ? "Mono" : "Channels " + std::to_string(f.channels);
    return bits + ", Rate " + std::to_string(f.rate) + " Hz, " + channels;
}

bool sound_card() { return setting("audio") != "absent"; }

} // namespace

int arecord(int argc, char **argv)
{
    Format format;
    long seconds = -1;
    std::string type = "wav", file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "-d" && parse_number(v, seconds)) {
            ++i;
        } else if (a == "-f" && (v == "cd" || v == "dat" || v == "S16_LE" || v == "U8")) {
            if (v == "cd")
                format = {44100, 2, 16};
            else if (v == "dat")
                format = {48000, 2, 16};
            else
                format.bits = v == "U8" ? 8 : 16;
            ++i;
        } else if (a == "-t" && (v == "wav" || v == "raw")) {
            type = v;
            ++i;
        } else if (a[0] == '-') {
            return say("arecord", "the bench models -d SECONDS, -f cd|dat|S16_LE|U8 and -t wav|raw only");
        } else if (file.empty()) {
            file = a;
        } else {
            return say("arecord", "one output file only");
        }
    }
    if (seconds <= 0 || file.empty())
        return say("arecord", "the bench records for a given time (-d SECONDS) into a file only");
    if (!sound_card()) {
        trace("audio.log", "record " + file + ": no sound card");
        return say("arecord", "main:831: audio open error: No such file or directory");
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::string why = std::strerror(errno);
        trace("audio.log", "record " + file + ": cannot create it (" + why + ")");
        return say("arecord", "main:878: " + file + ": " + why);
    }
    std::fprintf(stderr, "Recording %s '%s' : %s\n", type == "wav" ? "WAVE" : "raw data", file.c_str(), describe(format).c_str());
    std::uint32_t bytes = static_cast<std::uint32_t>(seconds) * format.rate * format.channels * (format.bits / 8);
    std::string out;
    if (type == "wav") {
        std::uint16_t block = static_cast<std::uint16_t>(format.channels * format.bits / 8);
        out += "RIFF";
        put32(out, 36 + bytes);
        out += "WAVEfmt ";
        put32(out, 16);
        put16(out, 1);
        put16(out, static_cast<std::uint16_t>(format.channels));
        put32(out, format.rate);
        put32(out, format.rate * block);
        put16(out, block);
        put16(out, static_cast<std::uint16_t>(format.bits));
        out += "data";
        put32(out, bytes);
    }
    // The room's quiet, as the microphone hears it.
    out.append(bytes, format.bits == 8 ? '\x80' : '\0');
    pause_for(static_cast<double>(seconds));
    bool ok = write_all(fd, out.data(), out.size());
    ok = ::close(fd) == 0 && ok;
    trace("audio.log", "record " + file + ": " + describe(format) + ", " + std::to_string(seconds) + " s" + (ok ? "" : ", write failed"));
    return ok ? 0 : say("arecord", file + ": write error");
}

int aplay(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] == '-')
        return say("aplay", "the bench plays one WAVE file: aplay FILE");
    std::string file = argv[1];
    if (!sound_card()) {
        trace("audio.log", "play " + file + ": no sound card");
        return say("aplay", "main:831: audio open error: No such file or directory");
    }
    std::string data;
    if (!read_file(file, data)) {
        std::string why = std::strerror(errno);
        trace("audio.log", "play " + file + ": " + why);
        return say("aplay", "main:852: " + file + ": " + why);
    }
    if (data.size() < 44 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 8, "WAVEfmt ") != 0 ||
        data.compare(36, 4, "data") != 0) {
        trace("audio.log", "play " + file + ": not a WAVE file");
        return say("aplay", "test_wavefile:1130: " + file + " is no WAVE file the bench can play");
    }
    Format format;
    format.channels = static_cast<unsigned char>(data[22]);
    format.rate = get32(data, 24);
    format.bits = static_cast<unsigned char>(data[34]);
    std::uint32_t bytes = get32(data, 40);
    std::uint32_t rate = format.rate * format.channels * (format.bits / 8);
    if (rate == 0 || bytes > data.size() - 44) {
        trace("audio.log", "play " + file + ": broken WAVE header");
        return say("aplay", file + ": broken WAVE header");
    }
    std::fprintf(stderr, "Playing WAVE '%s' : %s\n", file.c_str(), describe(format).c_str());
    double seconds = static_cast<double>(bytes) / rate;
    pause_for(seconds);
    char length[32];
    std::snprintf(length, sizeof length, "%.3f s", seconds);
    trace("audio.log", "play " + file + ": " + describe(format) + ", " + length);
    return 0;
}

} // namespace bench::shell_tools
