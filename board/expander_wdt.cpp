// The hardware watchdog of the KR-3350 family, behind the PCA9534 I/O
// expander: seven lines carry its time-out code, the eighth holds it stopped
// (1) or lets it run (0).
#include "armplat.h"
#include "armplat_internal.h"

#include <cstring>

namespace armplat {
namespace {

constexpr int kFirstLine = 504;    // code bit 0
constexpr int kControlLine = 511;  // 1 stopped, 0 running
constexpr char kChipName[] = "/sys/class/gpio/gpiochip504/device/name";

bool expander_type(int type)
{
    return type == KARVO_TYPE_3350 || type == KARVO_TYPE_28;
}

} // namespace
} // namespace armplat

using namespace armplat;

extern "C" int wdt_init(int type)
{
    if (!expander_type(type))
        return 0;
    // Another chip at base 504 (the 7860 boards keep their identity there)
    // must never see these writes.
    char name[32];
    if (read_first_word(kChipName, name, sizeof name) != 0)
        return 2;
    if (std::strcmp(name, "pca9534") != 0)
        return 3;
    for (int gpio = kFirstLine; gpio <= kControlLine; ++gpio)
        export_if_needed(gpio);
    for (int gpio = kFirstLine; gpio <= kControlLine; ++gpio) {
        if (int rc = gpio_direction_set(gpio, 1))
            return rc;
        (void)gpio_value_out(gpio, gpio == kControlLine ? 1 : 0);
    }
    return 0;
}

extern "C" int enable_wdt(int type, int code)
{
    if (!expander_type(type))
        return 3;
    if (code < 1 || code > 127)
        return kBadArgument;
    if (int rc = wdt_init(type))
        return rc;
    for (int bit = 0; bit < 7; ++bit)
        if (int rc = gpio_value_out(kFirstLine + bit, static_cast<char>((code >> bit) & 1)))
            return rc;
    // The code is in place while the watchdog is held; releasing it last
    // starts the count with that code.
    return gpio_value_out(kControlLine, 0);
}

extern "C" int disable_wdt(int type)
{
    if (!expander_type(type))
        return 3;
    return wdt_init(type);
}

extern "C" int refresh_wdt(int type)
{
    if (!expander_type(type))
        return 3;
    if (int rc = gpio_value_out(kControlLine, 1))
        return rc;
    return gpio_value_out(kControlLine, 0);
}
