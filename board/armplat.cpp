#include "armplat.h"
#include "armplat_internal.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace armplat {
namespace {

constexpr const char kPacNameFile[] = "/etc/PAC_NAME";
constexpr int kModel3350 = 3350;
constexpr int kModel3380 = 3380;
constexpr int kModel7860 = 7860;
// The five identity lines of each family, code bit 0 on the first.
constexpr int kIdentity3350 = 496;
constexpr int kIdentity7860 = 504;
constexpr int kIdentityLines = 5;

// Room for "/sys/class/gpio/gpio-2147483648/direction" and the like.
using SysfsPath = char[64];

void line_path(SysfsPath &path, int gpio, const char *attribute)
{
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/%s", gpio, attribute);
}


// The board-support codes for a line's attribute file: 0 with f open,
// 2 when it does not exist, 1 when it exists but cannot be opened.
int open_attribute(int gpio, const char *attribute, const char *mode, std::FILE *&f)
{
    SysfsPath path;
    line_path(path, gpio, attribute);
    if (!exists(path))
        return 2;
    f = std::fopen(path, mode);
    return f ? 0 : 1;
}

// False when any of the five lines gives no level: a missing line would
// otherwise enter the code as 2 or 1 and could shift into a valid identity,
// making one model pass for another.
bool read_identity(int first_line, int &code)
{
    unsigned bits = 0;
    for (int bit = 0; bit < kIdentityLines; ++bit) {
        int level = 0;
        if (read_level(first_line + bit, level) != 0)
            return false;
        bits |= static_cast<unsigned>(level) << bit;
    }
    code = static_cast<int>(bits & 0x1Fu);
    return true;
}

bool known_identity(int code)
{
    switch (code) {
    case KARVO_ID_3350:
    case KARVO_ID_3350_4G:
    case KARVO_ID_28:
    case KARVO_ID_7X60:
    case KARVO_ID_E7X60:
        return true;
    default:
        return false;
    }
}

} // namespace

bool exists(const char *path)
{
    struct stat st;
    return ::stat(path, &st) == 0;
}

bool exported(int gpio)
{
    SysfsPath value;
    line_path(value, gpio, "value");
    return exists(value);
}

// Reads the first decimal number of a file the way "%d" would (white space,
// one sign, the digits after it), but without the undefined behaviour of an
// out-of-range value: such a number is refused like text. The whole run of
// digits counts, however long: cut at a word's length, a number written with
// many leading zeros would be read as a different one.
bool read_decimal(std::FILE *f, long &out)
{
    int c = std::getc(f);
    while (c != EOF && std::isspace(c))
        c = std::getc(f);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getc(f);
    }
    // Past this the number is out of range whatever follows; stopping there
    // keeps the arithmetic from overflowing on a long run.
    constexpr long long beyond = static_cast<long long>(INT_MAX) + 2;
    long long magnitude = 0;
    bool digits = false;
    while (c >= '0' && c <= '9') {
        digits = true;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > beyond)
            magnitude = beyond;
        c = std::getc(f);
    }
    const long long v = negative ? -magnitude : magnitude;
    if (!digits || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<long>(v);
    return true;
}

int read_level(int gpio, int &level)
{
    std::FILE *f = nullptr;
    if (int rc = open_attribute(gpio, "value", "r", f))
        return rc;
    int rc = read_level_from(f, level);
    std::fclose(f);
    return rc;
}

int read_level_from(std::FILE *f, int &level)
{
    long value = -1;
    if (!read_decimal(f, value) || (value != 0 && value != 1))
        return 1;
    level = static_cast<int>(value);
    return 0;
}

// Exporting goes through the shell as on the controller's own scripts;
// its exit status says nothing useful (EBUSY on a race), so it is not read.
void export_if_needed(int gpio)
{
    if (exported(gpio))
        return;
    char command[64];
    std::snprintf(command, sizeof command, "echo %d > /sys/class/gpio/export", gpio);
    (void)std::system(command);
}

int read_first_word(const char *path, char *word, int size)
{
    std::FILE *f = std::fopen(path, "r");
    if (!f)
        return 1;
    word[0] = '\0';
    int c = std::getc(f);
    while (c == ' ' || c == '\t' || c == '\n')
        c = std::getc(f);
    int n = 0;
    while (c != EOF && c != ' ' && c != '\t' && c != '\n' && n < size - 1) {
        word[n++] = static_cast<char>(c);
        c = std::getc(f);
    }
    word[n] = '\0';
    std::fclose(f);
    return 0;
}

} // namespace armplat

using namespace armplat;

extern "C" int gpio_direction_status(int gpio, char *is_out)
{
    if (!is_out)
        return kBadArgument;
    std::FILE *f = nullptr;
    if (int rc = open_attribute(gpio, "direction", "r", f))
        return rc;
    char word[8] = "";
    if (std::fscanf(f, "%7s", word) != 1)
        word[0] = '\0';
    std::fclose(f);
    *is_out = std::strcmp(word, "out") == 0 ? 1 : 0;
    return 0;
}

extern "C" int gpio_direction_set(int gpio, char direction)
{
    char is_out = 0;
    int rc = gpio_direction_status(gpio, &is_out);
    if (rc != 0)
        return rc;
    if ((direction == 1 && is_out == 1) || (direction == 0 && is_out == 0))
        return 0;

    std::FILE *f = nullptr;
    if ((rc = open_attribute(gpio, "direction", "w", f)) != 0)
        return rc;
    if (direction == 1)
        std::fputs("out", f);
    else if (direction == 0)
        std::fputs("in", f);
    else
        rc = kBadArgument;
    std::fclose(f);
    return rc;
}

extern "C" int gpio_value_out(int gpio, char level)
{
    std::FILE *f = nullptr;
    if (int rc = open_attribute(gpio, "value", "w", f))
        return rc;
    int rc = 0;
    if (level == 0 || level == 1)
        std::fprintf(f, "%d", level);
    else
        rc = kBadArgument;
    std::fclose(f);
    return rc;
}

extern "C" int gpio_value_in(int gpio)
{
    std::FILE *f = nullptr;
    if (int rc = open_attribute(gpio, "value", "r", f))
        return rc;
    long value = 0;
    if (!read_decimal(f, value))
        value = 0;
    std::fclose(f);
    return static_cast<int>(value);
}

extern "C" int pacid_init(int type)
{
    if (type == KARVO_TYPE_3350) {
        for (int gpio = kIdentity3350; gpio < kIdentity3350 + kIdentityLines; ++gpio)
            export_if_needed(gpio);
        return 0;
    }
    if (type == KARVO_TYPE_7X60) {
        for (int gpio = kIdentity7860; gpio < kIdentity7860 + kIdentityLines; ++gpio) {
            export_if_needed(gpio);
            // Set on every start, exported now or not: the 7860 boards come up
            // with these lines driven by the boot loader.
            char command[64];
            std::snprintf(command, sizeof command, "echo in > /sys/class/gpio/gpio%d/direction", gpio);
            (void)std::system(command);
        }
        return 0;
    }
    return 3;
}

extern "C" int karvo_read_pacid(int *id)
{
    if (!id)
        return kBadArgument;
    long model = -1;
    bool have_model = false;
    if (std::FILE *f = std::fopen(kPacNameFile, "r")) {
        have_model = read_decimal(f, model);
        std::fclose(f);
    }

    int code = 0;
    bool read = false;
    if (have_model && (model == kModel3350 || model == kModel3380)) {
        int rc = pacid_init(KARVO_TYPE_3350);
        if (rc != 0) {
            std::printf("pacid(%d) : GPIO496 ~ GPIO500 init error\n", rc);
            return -1;
        }
        read = read_identity(kIdentity3350, code);
    } else if (have_model && model == kModel7860) {
        if (pacid_init(KARVO_TYPE_7X60) != 0)
            return -1;
        read = read_identity(kIdentity7860, code);
    } else {
        // A missing or unreadable model number is no better than an unknown
        // one: the identity must not be built from an undefined number.
        std::printf("unknown device!\n");
        return 3;
    }

    if (!read)
        return 3;
    *id = code;
    return known_identity(code) ? 0 : 3;
}
