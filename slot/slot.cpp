#include "slot.h"
#include "armplat.h"
#include "slot_internal.h"
#include "sys_calls.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

// The driver's numbers are _IOR('W', n, 8 bytes); the header spells them out
// so that C programs need no kernel headers.
static_assert(SLOT_READ_REG == _IOR('W', 0x02, uint64_t));
static_assert(SLOT_WDT_REFRESH == _IOR('W', 0x28, uint64_t));
// The request numbers encode a size of 8 bytes, so they cannot reveal a mismatch in the larger
// records really passed; these checks pin that layout at compile time.
static_assert(sizeof(slot_request) == 32);
static_assert(sizeof(slot_status_block) == 168 && offsetof(slot_status_block, status) == 36);

namespace karvo_slot {

int32_t slot_fd[kPositions] = {};

int slot_ioctl(int position, unsigned long command, void *record)
{
    // 0 and -1 mean "no descriptor": 0 would be standard input. Such a
    // request fails as one on a closed descriptor would, errno included.
    if (position < 0 || position >= kPositions || slot_fd[position] <= 0) {
        errno = EBADF;
        return -1;
    }
    const int fd = slot_fd[position];
    // A request that succeeds leaves errno as the caller had it, whatever
    // the driver's library did on the way: callers of functions that cannot
    // return an error read a failure from errno.
    const int caller_errno = errno;
    const int rc = karvo_sys::again_on_eintr([&] { return ::ioctl(fd, command, record); });
    if (rc == -1)
        return -1;
    errno = caller_errno;
    return 0;
}

namespace {

constexpr int kSlot0 = 0;
constexpr int kRotarySlot = 8;

constexpr int kBackplaneIdRegister = 0;
constexpr int kDipSwitchRegister = 1;
constexpr int kTicksRegister = 20; // 20-23, least significant byte first
constexpr int kSlotCountRegister = 35;

bool is_position(int slot) { return slot >= 0 && slot < kPositions; }

// A request whose answer is the data word; a failed request reads as 0.
uint32_t read_data(int position, unsigned long command, slot_request &r)
{
    return slot_ioctl(position, command, &r) == 0 ? r.data : 0;
}

uint32_t read_register(int position, int offset)
{
    // Zeroing the record first means that every field the caller does not set goes to the driver
    // as 0.
    slot_request r{};
    r.offset = static_cast<uint32_t>(offset);
    return read_data(position, SLOT_READ_REG, r);
}

// Takes the request by value, so callers can pass {} for a command without arguments and anything
// the driver writes back is discarded.
void send(unsigned long command, slot_request r) { (void)slot_ioctl(kSlot0, command, &r); }

// The identity the watchdog functions act on: an unknown board counts as 0,
// an unreadable one means "do nothing".
bool watchdog_identity(int &id)
{
    // Result 3 is the unknown board: id becomes 0 and the caller goes on with the plain
    // millisecond setting. On any other non-zero result id is left alone.
    int code = 0;
    const int rc = karvo_read_pacid(&code);
    if (rc == 3)
        code = 0;
    else if (rc != 0)
        return false;
    id = code;
    return true;
}

bool has_expander_watchdog(int id) { return id == KARVO_ID_3350 || id == KARVO_ID_3350_4G; }
bool is_7x60(int id) { return id == KARVO_ID_7X60 || id == KARVO_ID_E7X60; }

} // namespace
} // namespace karvo_slot

using namespace karvo_slot;

int Open_Slot(int slot)
{
    if (!is_position(slot))
        return 2;
    char path[16];
    std::snprintf(path, sizeof path, "/dev/slot%d", slot);
    // Never 0, which the table reads as "not open".
    const int fd = karvo_sys::open_cloexec(path, O_RDWR);
    const int previous = slot_fd[slot];
    slot_fd[slot] = fd < 0 ? -1 : fd;
    if (previous > 0)
        karvo_sys::close_keeping_errno(previous);
    return fd < 0 ? 2 : 0;
}

int Open_SlotAll(void)
{
    for (int slot = 0; slot < kModuleSlots; ++slot)
        if (Open_Slot(slot) != 0)
            return 2;
    return 0;
}

void Close_Slot(int slot)
{
    if (!is_position(slot))
        return;
    if (slot_fd[slot] > 0)
        ::close(slot_fd[slot]);
    // Clearing the position keeps a second close from hitting a number the system has since given
    // to another file. It also turns a -1 back into 0.
    slot_fd[slot] = 0;
}

void Close_SlotAll(void)
{
    for (int slot = 0; slot < kPositions; ++slot)
        Close_Slot(slot);
}

void outb(int slot, int offset, int value)
{
    slot_request r{};
    r.offset = static_cast<uint32_t>(offset);
    r.data = static_cast<uint32_t>(value);
    (void)slot_ioctl(slot, SLOT_WRITE_REG, &r);
}

uint32_t inb(int slot, int offset) { return read_register(slot, offset); }

void ChangeToSlot(int slot)
{
    if (slot < 0 || slot >= kModuleSlots)
        return;
    slot_request r{};
    r.data = 1U << slot;
    r.offset = 0;
    send(SLOT_SELECT, r);
}

uint32_t GetBackPlaneID(void) { return read_register(kBackplane, kBackplaneIdRegister); }

uint32_t GetDIPswitch(void) { return read_register(kBackplane, kDipSwitchRegister); }

int GetSlotCount(void)
{
    // A failed read arrives here as 0 and is reported as a count of 0.
    const uint32_t count = read_register(kBackplane, kSlotCountRegister);
    return count <= 4 ? static_cast<int>(count) : 8;
}

uint32_t GetTimeTicks(void)
{
    uint32_t ticks = 0;
    // Bytes 0x78, 0x56, 0x34, 0x12 from registers 20 to 23 give 0x12345678. The mask keeps higher
    // bits of one read out of its neighbours' places.
    for (int i = 0; i < 4; ++i)
        ticks |= (read_register(kBackplane, kTicksRegister + i) & 0xFFU) << (8 * i);
    return ticks;
}

void GetRotaryID(int type, int *value)
{
    if (!value)
        return;
    *value = static_cast<int>(read_register(type == 2 ? kRotarySlot : kSlot0, 0));
}

uint32_t getSystemStatus(void)
{
    slot_status_block block{};
    return slot_ioctl(kSlot0, SLOT_SYS_STATUS, &block) == 0 ? block.status : 0;
}

void SetLED(int led, int state)
{
    static constexpr uint32_t kDriverLed[] = {14, 19, 50, 51, 84};
    if (led < 1 || led > 5)
        return;
    // LED 3 with state 1 sends offset 50 and data 0. Only bit 0 is flipped, so a state of 2 would
    // send 3.
    slot_request r{};
    r.offset = kDriverLed[led - 1];
    r.data = static_cast<uint32_t>(state) ^ 1U;
    send(SLOT_SET_LED, r);
}

uint8_t Read_SRAM(int address)
{
    slot_request r{};
    r.offset = static_cast<uint32_t>(address);
    return static_cast<uint8_t>(read_data(kSlot0, SLOT_SRAM_READ, r));
}

void Write_SRAM(int address, uint8_t value)
{
    slot_request r{};
    r.offset = static_cast<uint32_t>(address);
    r.data = value;
    send(SLOT_SRAM_WRITE, r);
}

namespace {

slot_request eeprom_request(int address)
{
    // Address 0x1234 gives offset 0x1234, high 0x12 and low 0x34.
    const auto a = static_cast<uint32_t>(address);
    slot_request r{};
    r.offset = a;
    r.mode = 0;
    r.high = (a >> 8) & 0xFFU;
    r.low = a & 0xFFU;
    return r;
}

} // namespace

uint8_t Read_EEP(int, int address)
{
    slot_request r = eeprom_request(address);
    return static_cast<uint8_t>(read_data(kSlot0, SLOT_EEP_READ, r));
}

void Write_EEP(int, int address, uint8_t value)
{
    slot_request r = eeprom_request(address);
    r.data = value;
    send(SLOT_EEP_WRITE, r);
}

void Enable_EEP(void) { send(SLOT_EEP_ENABLE, {}); }

void Disable_EEP(void) { send(SLOT_EEP_DISABLE, {}); }

void EnableWDT(uint32_t timeout_ms)
{
    int id = 0;
    if (!watchdog_identity(id) || has_expander_watchdog(id))
        return;
    slot_request r{};
    if (is_7x60(id)) {
        // The division drops an odd millisecond: 1001 becomes 500 units, which is 1000 ms, and 1
        // becomes 0.
        r.data = timeout_ms / 2;
        r.wdt_cfg = SLOT_WDT_CFG_KR7X60;
    } else {
        r.data = timeout_ms;
    }
    send(SLOT_WDT_ENABLE, r);
}

void DisableWDT(void)
{
    int id = 0;
    if (!watchdog_identity(id) || has_expander_watchdog(id))
        return;
    slot_request r{};
    if (is_7x60(id))
        r.wdt_cfg = SLOT_WDT_CFG_KR7X60;
    send(SLOT_WDT_DISABLE, r);
}

void RefreshWDT(void) { send(SLOT_WDT_REFRESH, {}); }

uint32_t WatchDogSWEven(void)
{
    slot_request r{};
    return read_data(kSlot0, SLOT_WDT_SW_EVENT, r);
}

void ClearWDTSWEven(int value)
{
    slot_request r{};
    r.data = static_cast<uint32_t>(value);
    send(SLOT_WDT_CLEAR_EVENT, r);
}

void EnableTimer(int value)
{
    slot_request r{};
    r.data = static_cast<uint32_t>(value);
    send(SLOT_TIMER_ENABLE, r);
}

void DisableTimer(void) { send(SLOT_TIMER_DISABLE, {}); }

int setSignal(int slot, int first, int second)
{
    // Only param and data come from the caller; high and offset are fixed at 1.
    slot_request r{};
    r.param = static_cast<uint32_t>(first);
    r.data = static_cast<uint32_t>(second);
    r.high = 1;
    r.offset = 1;
    return slot_ioctl(slot, SLOT_SET_SIGNAL, &r);
}

float GetSDKversion(void) { return 2.2f; }

uint64_t GetTimeTicks_ms(void)
{
    // This is wall-clock time, so it can jump when the system clock is set. 5 s and 250999 us give
    // 5250.
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // time_t and suseconds_t may be 32 bits: widen before multiplying.
    return static_cast<uint64_t>(tv.tv_sec) * 1000U + static_cast<uint64_t>(tv.tv_usec) / 1000U;
}

void Read_SN(uint8_t *sn)
{
    if (!sn)
        return;
    slot_request r{};
    // Drops whatever a failed request left in the record, so the loop below writes eight zeros.
    if (slot_ioctl(kSlot0, SLOT_READ_SN, &r) != 0)
        r = {};
    for (int i = 0; i < 4; ++i) {
        // The shift runs 24, 16, 8, 0: a high word of 0x11223344 fills sn[0] to sn[3] with 0x11,
        // 0x22, 0x33, 0x44.
        sn[i] = static_cast<uint8_t>(r.high >> (24 - 8 * i));
        sn[4 + i] = static_cast<uint8_t>(r.low >> (24 - 8 * i));
    }
}
