// The small on-board peripherals: front LEDs, the PWM beeper, the rotary
// switch, the battery signal and the DS2401 serial-number chip.
#include "armplat.h"
#include "armplat_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

namespace armplat {
namespace {

constexpr int kBatteryLine = 7;
constexpr int kRotaryFirstLine = 150; // bit 0; 153 is bit 3
constexpr char kSerialCache[] = "/etc/ds2401.conf";
constexpr char kSerialRefresh[] = "/usr/sbin/ds2401_read > /etc/ds2401.conf";

bool peripheral_type(int type)
{
    return type == KARVO_TYPE_3350 || type == KARVO_TYPE_7X60 || type == KARVO_TYPE_E7X60 || type == KARVO_TYPE_28;
}

// The LED lines of each model, by LED index: the 3350 family has the one on
// line 96 that the 7x60 boards lack, and board 28 has only that one.
constexpr int kLedLines3350[] = {96, 106, 107, 116};
constexpr int kLedLines7x60[] = {106, 107, 116};
constexpr int kLedLines28[] = {96};

template <size_t N>
int line_of(const int (&lines)[N], int led)
{
    return led >= 0 && led < static_cast<int>(N) ? lines[led] : -1;
}

// The LED line for a model's LED index, or -1 when the model has no such LED.
int led_line(int type, int led)
{
    switch (type) {
    case KARVO_TYPE_3350: return line_of(kLedLines3350, led);
    case KARVO_TYPE_7X60:
    case KARVO_TYPE_E7X60: return line_of(kLedLines7x60, led);
    case KARVO_TYPE_28: return line_of(kLedLines28, led);
    default: return -1;
    }
}

// A line already exported belongs to whoever exported it: its direction and
// level stay. A new one starts as a dark LED.
int prepare_led_line(int gpio)
{
    if (exported(gpio))
        return 0;
    export_if_needed(gpio);
    if (int rc = gpio_direction_set(gpio, 1))
        return rc;
    (void)gpio_value_out(gpio, 1);
    return 0;
}

// The kernel's own event record: 24 bytes on a 64-bit target, 16 on 32-bit
// ARM, where a record of the 64-bit layout would be read as an empty event.
// Its time stamp is two of the kernel's longs whatever the program's time_t
// is: with 64-bit time on 32-bit ARM the C library's header keeps it so.
static_assert(sizeof(struct input_event) == 2 * sizeof(long) + 8, "the kernel's input_event layout");

void send_tone(int fd, int hertz)
{
    struct input_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = EV_SND;
    ev.code = SND_TONE;
    ev.value = hertz;
    (void)!::write(fd, &ev, sizeof ev);
}

void wait_ms(int ms)
{
    struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int hex_digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A missing cache is 2; what it holds is read_serial_line's business.
int read_cache(Serial &serial)
{
    std::memset(serial, 0, sizeof serial);
    std::FILE *f = std::fopen(kSerialCache, "r");
    if (!f)
        return 2;
    read_serial_line(f, serial);
    std::fclose(f);
    return 0;
}

} // namespace

// Reads the cache's eight bytes as the format "%02X %02X ... %02X" lays
// them out; a line that does not hold all eight leaves the bytes all zero, so
// a truncated cache counts as holding no number. Each byte must be its two
// digits: "%02X" itself would take a single digit (or a sign, or "0x"), and a
// line cut inside its last byte ("... DE F", or a no-number mark "... AA A")
// would pass for a valid number the chip never gave.
void read_serial_line(std::FILE *f, Serial &serial)
{
    std::memset(serial, 0, sizeof serial);
    Serial bytes;
    for (unsigned char &b : bytes) {
        int c = std::getc(f);
        while (c != EOF && std::isspace(c))
            c = std::getc(f);
        const int high = hex_digit_value(c);
        const int low = high < 0 ? -1 : hex_digit_value(std::getc(f));
        if (low < 0)
            return;
        b = static_cast<unsigned char>(high << 4 | low);
    }
    std::memcpy(serial, bytes, sizeof serial);
}

// All 0x00 is a chip that did not answer, all 0xAA the mark of no number.
bool valid_serial(const Serial &serial)
{
    bool zeros = true, marks = true;
    for (unsigned char b : serial) {
        zeros = zeros && b == 0x00;
        marks = marks && b == 0xAA;
    }
    return !zeros && !marks;
}

} // namespace armplat

using namespace armplat;

extern "C" int init_led(int type)
{
    if (!peripheral_type(type))
        return 3;
    auto prepare = [](const auto &lines) {
        for (int gpio : lines)
            if (int rc = prepare_led_line(gpio))
                return rc;
        return 0;
    };
    switch (type) {
    case KARVO_TYPE_3350: return prepare(kLedLines3350);
    case KARVO_TYPE_28: return prepare(kLedLines28);
    default: return prepare(kLedLines7x60);
    }
}

extern "C" int set_led(int type, int led, int state)
{
    if (!peripheral_type(type))
        return 3;
    int gpio = led_line(type, led);
    if (gpio < 0)
        return 3;
    (void)init_led(type);
    // The LEDs are lit by a low level.
    return gpio_value_out(gpio, state == 1 ? 0 : 1);
}

extern "C" int buzzer(int type, int duration)
{
    if (duration <= 4)
        return -1;
    if (!peripheral_type(type))
        return 3;
    for (int k = 1; k <= 5; ++k) {
        char path[64];
        std::snprintf(path, sizeof path, "/sys/class/input/input%d/name", k);
        if (!exists(path))
            continue;
        char name[32];
        if (read_first_word(path, name, sizeof name) != 0)
            return 2;
        if (std::strcmp(name, "pwm-beeper") != 0)
            continue;
        std::snprintf(path, sizeof path, "/dev/input/event%d", k);
        int fd = ::open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return -1;
        send_tone(fd, 2000);
        wait_ms(duration);
        send_tone(fd, 0);
        ::close(fd);
    }
    return 0;
}

extern "C" int rsw_init(int type)
{
    if (!peripheral_type(type))
        return 3;
    for (int bit = 0; bit < 4; ++bit)
        export_if_needed(kRotaryFirstLine + bit);
    return 0;
}

extern "C" int read_rsw(int type, unsigned int *position)
{
    if (!position)
        return kBadArgument;
    if (!peripheral_type(type))
        return 3;
    if (rsw_init(type) != 0)
        return -1;
    unsigned raw = 0;
    for (int bit = 0; bit < 4; ++bit)
        raw |= (static_cast<unsigned>(gpio_value_in(kRotaryFirstLine + bit)) & 1u) << bit;
    // Active low: a contact that closes pulls its line to 0.
    *position = ~raw & 0xFu;
    return 0;
}

extern "C" int battery_init(int type)
{
    if (!peripheral_type(type))
        return 3;
    export_if_needed(kBatteryLine);
    return 0;
}

extern "C" int read_battery(int type, int *status)
{
    if (!status)
        return kBadArgument;
    if (!peripheral_type(type))
        return 3;
    if (battery_init(type) != 0)
        return -1;
    // A line that gives no level is no verdict on the battery: keeping the
    // lowest bit of an error code would report a missing line as good.
    int level = 0;
    if (int rc = read_level(kBatteryLine, level))
        return rc;
    *status = level;
    return 0;
}

extern "C" int read_sn(int type, unsigned char *serial)
{
    if (!serial)
        return kBadArgument;
    std::memset(serial, 0, 8);
    if (type != KARVO_TYPE_3350 && type != KARVO_TYPE_28)
        return 3;
    Serial bytes;
    if (int rc = read_cache(bytes))
        return rc;
    // The chip is asked only while the cache holds no number: a number once
    // stored is what the board is known by from then on.
    if (!valid_serial(bytes)) {
        (void)std::system(kSerialRefresh);
        if (int rc = read_cache(bytes))
            return rc;
    }
    if (!valid_serial(bytes)) {
        std::memset(serial, 0xAA, 8);
        return 3;
    }
    std::memcpy(serial, bytes, 8);
    return 0;
}
