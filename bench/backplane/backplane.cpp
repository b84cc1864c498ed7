// The backplane driver's side of each request: what the controller does
// with the record, and the one line the bench writes about it.
#include "backplane.h"
#include "modules.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>

namespace bench {
namespace {

// request() subtracts this base from the 32-bit request number to get the short number n used
// everywhere below, and it looks up a name only when the number is not below the base.
constexpr unsigned long kCommandBase = slot_command(0);

struct CommandName {
    unsigned n;
    const char *name;
};

// The table is read both ways: command_name() goes from number to name for the log, and the "fail"
// setting goes from name to number. A command that has no row here is answered with ENOTTY before
// any dispatch, so a new case in serve() needs a row as well.
constexpr CommandName kCommands[] = {
    {SYS_STATUS, "SYS_STATUS"},
    {SET_SIGNAL, "SET_SIGNAL"},
    {READ_REG, "READ_REG"},
    {WRITE_REG, "WRITE_REG"},
    {SELECT, "SELECT"},
    {EEP_READ, "EEP_READ"},
    {EEP_WRITE, "EEP_WRITE"},
    {EEP_ENABLE, "EEP_ENABLE"},
    {EEP_DISABLE, "EEP_DISABLE"},
    {READ_SN, "READ_SN"},
    {SRAM_READ, "SRAM_READ"},
    {SRAM_WRITE, "SRAM_WRITE"},
    {WDT_ENABLE, "WDT_ENABLE"},
    {WDT_DISABLE, "WDT_DISABLE"},
    {WDT_SW_EVENT, "WDT_SW_EVENT"},
    {WDT_CLEAR_EVENT, "WDT_CLEAR_EVENT"},
    {TIMER_ENABLE, "TIMER_ENABLE"},
    {TIMER_DISABLE, "TIMER_DISABLE"},
    {READ_DO, "READ_DO"},
    {SET_LED, "SET_LED"},
    {WDT_REFRESH, "WDT_REFRESH"},
};

// The status word sits at this byte of the block SYS_STATUS fills.
constexpr size_t kStatusBlockSize = 168;
constexpr size_t kStatusWordOffset = 36;

std::string dec(uint32_t v) { return std::to_string(v); }

// Single digits print plainly and everything else in hexadecimal, so 9 gives "9" and 10 gives
// "0xa". Both forms can be read back by parse_number().
std::string hx(uint64_t v)
{
    if (v < 10)
        return std::to_string(v);
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

std::string errno_name(int error)
{
    // strerrorname_np gives null for a number the C library does not know, and such a number is
    // then logged as "errno N".
    const char *name = strerrorname_np(error);
    return name ? name : "errno " + std::to_string(error);
}

// An error a driver can return: one the C library knows, by name or number
// (the kernel's own go up to 4095, but a number without a name is none a
// driver has).
std::optional<int> parse_errno(const std::string &text)
{
    // A number is tried first and must use up the whole text, so "5" gives 5. "EIO" fails to parse
    // and goes on to the name search, while "5x" fails both ways and yields nullopt.
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size())
        return value > 0 && value < 4096 && strerrorname_np(value) ? std::optional<int>(value) : std::nullopt;
    for (int e = 1; e < 4096; ++e) {
        const char *name = strerrorname_np(e);
        if (name && text == name)
            return e;
    }
    return std::nullopt;
}

// Accepts decimal, or hexadecimal after 0x or 0X, and only if the entire text is consumed: "0x1F"
// is 31, and "010" is 10 because there is no octal. A sign, an empty text, a bare "0x" or a value
// beyond 64 bits gives nullopt, so settings that may be negative have to parse their argument
// themselves.
std::optional<uint64_t> parse_number(const std::string &text)
{
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// The in-fields a command uses, as the log shows them.
std::string in_fields(unsigned n, const SlotRequest &r)
{
    // The text is built before the request is served, so it shows what the caller passed in.
    // Results are appended later, after "->". A command without a case here logs no fields.
    switch (n) {
    case SET_SIGNAL: return " param=" + hx(r.param) + " data=" + hx(r.data) + " high=" + hx(r.high) + " offset=" + dec(r.offset);
    case READ_REG:
    case READ_DO:
    case SRAM_READ: return " offset=" + dec(r.offset);
    case WRITE_REG:
    case SRAM_WRITE:
    case SET_LED: return " offset=" + dec(r.offset) + " data=" + hx(r.data);
    case SELECT: return " data=" + hx(r.data) + " offset=" + dec(r.offset);
    case EEP_READ: return " offset=" + hx(r.offset) + " mode=" + hx(r.mode) + " high=" + hx(r.high) + " low=" + hx(r.low);
    case EEP_WRITE:
        return " offset=" + hx(r.offset) + " mode=" + hx(r.mode) + " high=" + hx(r.high) + " low=" + hx(r.low) + " data=" + hx(r.data);
    case WDT_ENABLE: return " data=" + dec(r.data) + " wdt_cfg=" + hx(r.wdt_cfg);
    case WDT_DISABLE: return " wdt_cfg=" + hx(r.wdt_cfg);
    case WDT_CLEAR_EVENT:
    case WDT_REFRESH: return " data=" + hx(r.data);
    case TIMER_ENABLE: return " data=" + dec(r.data);
    default: return "";
    }
}

// These four commands go to whichever device was addressed. All the others are controller
// services, which serve() answers on device 0 only.
bool is_module_request(unsigned n) { return n == READ_REG || n == WRITE_REG || n == READ_DO || n == SET_SIGNAL; }

} // namespace

std::optional<uint64_t> parse_config_number(const std::string &text) { return parse_number(text); }

void Backplane::TraceCloser::operator()(std::FILE *f) const { std::fclose(f); }

// Works in place, one field at a time, so it serves both private states and a shared mapping. A
// process watching the mapping can see a half-cleared state.
void ModuleState::clear()
{
    for (auto &b : latch)
        b = 0;
    inputs = 0;
    for (auto &v : aim_reading)
        v = 0;
    aim_select = 0;
    aim_control = 0;
    // With 3, a trigger sets aim_left to 3, the first two status reads take it to 1 and the third
    // finishes the conversion. That third read has already composed its answer, so the done bit
    // first shows on the fourth.
    aim_busy_reads = 3;
    // -1 means no conversion is counting down; status reads then leave the converter alone.
    aim_left = -1;
    aim_result = 0;
    aim_done = 0;
    for (int i = 0; i < 3; ++i) {
        enc_ctrl[i] = 0;
        enc_count[i] = 0;
    }
    enc_index = 0;
}

// The order of the rows matters where a module is chosen by kind alone: set_module() takes the
// first row of that kind, so a plain "digital" becomes do8. The table is built once and never
// changes, so pointers into it stay valid.
const std::vector<ModuleType> &module_types()
{
    // The ID bytes are the ones these modules answer with on a real
    // backplane; the bench has its own copy because it stands where the
    // hardware stands and knows nothing of the library's tables.
    static const std::vector<ModuleType> types = {
        {"aim", SlotModule::analog_input, 3, 0, 0, false, "analog input, 14 bit, 16 single-ended or 8 differential channels, 93C46"},
        {"do8", SlotModule::digital, 42, 1, 0, false, "8 digital outputs"},
        {"do16", SlotModule::digital, 44, 2, 0, false, "16 digital outputs"},
        {"do32", SlotModule::digital, 46, 4, 0, false, "32 digital outputs"},
        {"di8", SlotModule::digital, 32, 0, 1, false, "8 digital inputs"},
        {"di8-inv", SlotModule::digital, 33, 0, 1, true, "8 digital inputs, inverting input stage"},
        {"di16", SlotModule::digital, 34, 0, 2, false, "16 digital inputs"},
        {"di16-inv", SlotModule::digital, 35, 0, 2, true, "16 digital inputs, inverting input stage"},
        {"di32", SlotModule::digital, 36, 0, 4, false, "32 digital inputs"},
        {"di32-inv", SlotModule::digital, 37, 0, 4, true, "32 digital inputs, inverting input stage"},
        {"dio8", SlotModule::digital, 51, 1, 1, false, "8 digital outputs and 8 inputs"},
        {"dio8-inv", SlotModule::digital, 52, 1, 1, true, "8 digital outputs and 8 inverting inputs"},
        {"dio16", SlotModule::digital, 53, 2, 2, false, "16 digital outputs and 16 inputs"},
        {"dio16-inv", SlotModule::digital, 54, 2, 2, true, "16 digital outputs and 16 inverting inputs"},
        {"enc", SlotModule::encoder, 13, 0, 0, false, "encoder card, three 16-bit counters with index inputs"},
        {"zb", SlotModule::zb, 1, 0, 2, false, "zb expansion board (slot 1 only): 16 inputs, board ID at register 129"},
        {"motion", SlotModule::motion, 14, 0, 0, false, "motion card, two pulse axes fed through a command FIFO (trace/motion.log)"},
    };
    return types;
}

// The match is exact and case-sensitive, and null means no such type. "none" has no row, so
// configure() must deal with it before calling this.
const ModuleType *find_module_type(const std::string &name)
{
    const std::string wanted = name == "analog" ? "aim" : name; // the name of earlier runs
    for (const auto &t : module_types())
        if (wanted == t.name)
            return &t;
    return nullptr;
}

Backplane::StateMapping::~StateMapping()
{
    // The mapping is held through a shared_ptr, so this runs when its last owner lets go. A
    // states_ pointer into the block is dead from then on.
    if (states)
        ::munmap(states, size);
}

Backplane::Backplane()
{
    // A new controller has every device present and one module, the analog input in slot 3. The
    // states are cleared first because aim_left and aim_busy_reads do not start at zero.
    devices_.fill(true);
    for (int slot = 0; slot < 9; ++slot)
        states_[slot].clear();
    set_module(3, SlotModule::analog_input);
}

void Backplane::reset()
{
    // The trace, what the log keeps and the shared state belong to whoever
    // watches the controller, not to the controller.
    auto trace = std::move(trace_);
    auto motion_trace = std::move(motion_trace_);
    bool keep = keep_log_;
    // The mapping has to be moved out before the assignment below. Otherwise the assignment would
    // drop its owner and unmap the block that other processes are meant to keep sharing with this
    // one.
    auto mapping = std::move(mapping_);
    *this = Backplane();
    trace_ = std::move(trace);
    motion_trace_ = std::move(motion_trace);
    keep_log_ = keep;
    // The assignment has replaced states_ with the fresh object's pointer, so it is set back to
    // the shared block. Clearing that block makes the reset visible to every process that has it
    // mapped.
    if (mapping) {
        mapping_ = std::move(mapping);
        states_ = mapping_->states;
        for (int slot = 0; slot < 9; ++slot)
            states_[slot].clear();
    }
}

// With create, makes the file and fills it with default states; without it, attaches to an
// existing file and takes its contents as they are. Current states are not carried over in either
// case. On failure it returns false with errno set, and the states used so far remain in use.
bool Backplane::share_state(const std::string &path, bool create)
{
    const size_t size = 9 * sizeof(ModuleState);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0644);
    if (fd < 0)
        return false;
    if ((create && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        // close() may overwrite errno, so the reason for the failure is kept across it.
        int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    struct stat st {};
    // The size is checked before mapping because touching mapped pages beyond the end of a file
    // raises SIGBUS instead of returning an error.
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
        ::close(fd);
        errno = EINVAL; // not a state file of this model
        return false;
    }
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // A mapping stays valid after its descriptor is closed, so the file is closed on success and
    // failure alike. errno is saved first for the check that follows.
    int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        errno = e;
        return false;
    }
    auto mapping = std::make_shared<StateMapping>();
    mapping->states = static_cast<ModuleState *>(p);
    mapping->size = size;
    // The new file holds only zero bytes, and those are not the defaults: a cleared state has
    // aim_left at -1 and aim_busy_reads at 3.
    if (create)
        for (int slot = 0; slot < 9; ++slot)
            mapping->states[slot].clear();
    // Replacing mapping_ may unmap an earlier block, so states_ has to be pointed at the new one
    // before anything uses it again.
    mapping_ = std::move(mapping);
    states_ = mapping_->states;
    return true;
}

// Replaces the whole set instead of adding to it. Numbers outside the table are skipped, and an
// empty list leaves no device at all, so every known command then fails with ENODEV.
void Backplane::set_devices(std::vector<int> devices)
{
    devices_.fill(false);
    for (int d : devices)
        if (d >= 0 && d < static_cast<int>(devices_.size()))
            devices_[static_cast<size_t>(d)] = true;
}

// The range check matters beyond the answer: request() relies on it before a device number is used
// as an index into the slots and their states.
bool Backplane::has_device(int n) const { return n >= 0 && n < static_cast<int>(devices_.size()) && devices_[static_cast<size_t>(n)]; }

void Backplane::set_module(int slot, SlotModule::Kind kind)
{
    // Emptying a slot also clears its state, so that inputs or a conversion left by the old module
    // do not show up in the next one. A slot out of range is ignored.
    if (kind == SlotModule::none) {
        if (slot >= 0 && slot < static_cast<int>(slots.size())) {
            slots[static_cast<size_t>(slot)] = SlotModule{};
            states_[slot].clear();
        }
        return;
    }
    for (const auto &t : module_types())
        if (t.kind == kind) {
            set_module(slot, t);
            return;
        }
}

// Replaces the module outright: registers, outputs, EEPROM contents, motion card and state are all
// lost. Settings for a slot must therefore follow its "module" line. A negative id means the
// type's own ID byte; otherwise the low 8 bits of id are used.
void Backplane::set_module(int slot, const ModuleType &type, int id)
{
    if (slot < 0 || slot >= static_cast<int>(slots.size()))
        return;
    SlotModule &m = slots[static_cast<size_t>(slot)];
    m = SlotModule{};
    m.kind = type.kind;
    m.out_bytes = type.out_bytes;
    m.in_bytes = type.in_bytes;
    m.inverted = type.inverted;
    const uint32_t id_byte = id >= 0 ? static_cast<uint32_t>(id) & 0xFF : type.id;
    // The zb board has its ID at register 129; its register 0 is an input port.
    m.registers[type.kind == SlotModule::zb ? 129 : 0] = id_byte;
    if (type.kind == SlotModule::analog_input) {
        m.eeprom = std::make_unique<Eeprom93C46>();
        // A chip fresh from the factory is erased.
        for (int a = 0; a < 64; ++a)
            m.eeprom->set_word(a, 0xFFFF);
    }
    // Other code recognises a motion slot by this pointer being set: motion() returns it, and the
    // motion settings are refused when it is null.
    if (type.kind == SlotModule::motion)
        m.card = std::make_unique<MotionCard>();
    states_[slot].clear();
}

std::string Backplane::command_name(unsigned n)
{
    for (const auto &c : kCommands)
        if (c.n == n)
            return c.name;
    return "";
}

void Backplane::fail(unsigned long command, int error, int count)
{
    // The command is cut to 32 bits because request() compares it in that width, and 0 stands for
    // every command. The error is stored positive whichever sign it came with, since request()
    // negates it. A negative count never runs out.
    failures_.push_back({command & 0xFFFFFFFFUL, error < 0 ? -error : error, count});
}

bool Backplane::set_trace_file(const std::string &path)
{
    // Append mode keeps what is already in the file and lets several processes add to it; "e"
    // closes the descriptor on exec. If the open fails, the trace in use so far stays.
    std::FILE *f = std::fopen(path.c_str(), "ae");
    if (!f)
        return false;
    trace_.reset(f);
    return true;
}

bool Backplane::set_motion_trace_file(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "ae");
    if (!f)
        return false;
    motion_trace_.reset(f);
    return true;
}

// Null for a slot out of range or one without a motion card. The pointer is good only until that
// slot gets another module or the controller is reset.
const MotionCard *Backplane::motion(int slot) const
{
    return slot >= 0 && slot < static_cast<int>(slots.size()) ? slots[static_cast<size_t>(slot)].card.get() : nullptr;
}

// Goes to the trace alone, while record() also adds the line to the kept log.
void Backplane::note(const std::string &line)
{
    write_trace(line);
}

void Backplane::record(const std::string &line)
{
    if (keep_log_)
        log_.push_back(line);
    write_trace(line);
}

void Backplane::write_trace(const std::string &line)
{
    if (trace_) {
        // One write per line, so that lines of several processes sharing the
        // trace never interleave.
        std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), trace_.get());
        // Without the flush, stdio would hold lines back and join several into one larger write.
        std::fflush(trace_.get());
    }
}

// The checks run in a fixed order: unknown command, absent device, null argument, configured
// failure, and only then the request itself. A request refused by one of the first three therefore
// does not use up a failure's count. Returns 0 or a negative errno.
int Backplane::request(int device, unsigned long command, void *arg)
{
    // The kernel hands a driver the request number as 32 bits, whatever
    // width the caller's argument had.
    command &= 0xFFFFFFFFUL;
    bool tracing = keep_log_ || trace_;
    std::string line = "slot" + std::to_string(device);
    // For a number below the base this subtraction wraps, which is harmless because the name stays
    // empty and the request ends in ENOTTY before n is used.
    unsigned n = static_cast<unsigned>(command - kCommandBase);
    std::string name = command >= kCommandBase ? command_name(n) : "";
    if (name.empty()) {
        record(line + " ioctl " + hx(command) + " failed ENOTTY");
        return -ENOTTY;
    }
    line += " " + name;
    if (!has_device(device)) {
        record(line + " failed ENODEV");
        return -ENODEV;
    }
    if (!arg) {
        record(line + " failed EFAULT");
        return -EFAULT;
    }
    SlotRequest r{};
    // SYS_STATUS passes a status block and not a SlotRequest, so its argument is not read as one.
    if (n != SYS_STATUS)
        std::memcpy(&r, arg, sizeof r);
    if (tracing)
        line += in_fields(n, r);

    // The first matching entry that still has a count wins. After "fail READ_REG EIO 2", two
    // register reads fail and bring the count to 0; from the third on the entry is passed over,
    // and a later entry may match.
    for (auto &f : failures_) {
        if (f.count == 0 || (f.command != 0 && f.command != command))
            continue;
        if (f.count > 0)
            --f.count;
        record(line + " failed " + errno_name(f.error));
        return -f.error;
    }

    std::string out;
    int rc = 0;
    if (n == SYS_STATUS) {
        if (device != 0) {
            rc = -EINVAL;
            out = "controller service on slot" + std::to_string(device);
        } else {
            // Only the four bytes at offset 36 are written; the rest of the caller's block keeps
            // what it held.
            std::memcpy(static_cast<unsigned char *>(arg) + kStatusWordOffset, &status_word, sizeof status_word);
            static_assert(kStatusWordOffset + sizeof(uint32_t) <= kStatusBlockSize);
            out = "-> status=" + hx(status_word);
        }
    } else {
        // The record is copied back on success only. A failed request leaves the caller's copy
        // untouched, even if serving it changed r.
        rc = serve(device, n, r, out);
        if (rc == 0)
            std::memcpy(arg, &r, sizeof r);
    }
    // The text in out is the answer on success and the reason on failure. Examples are "slot3
    // READ_REG offset=0 -> data=3" and "slot2 READ_SN failed EINVAL (controller service on
    // slot2)".
    if (tracing) {
        if (rc != 0)
            line += " failed " + errno_name(-rc) + (out.empty() ? "" : " (" + out + ")");
        else if (!out.empty())
            line += " " + out;
        record(line);
    }
    return rc;
}

int Backplane::serve(int device, unsigned n, SlotRequest &r, std::string &out)
{
    if (is_module_request(n))
        return module_request(device, n, r, out);
    if (device != 0) {
        out = "controller service on slot" + std::to_string(device);
        return -EINVAL;
    }
    // Only boards 25 and 26 insist on the configuration word; on any other board wdt_cfg is
    // ignored. The check comes before the watchdog is touched, so a refused request changes
    // nothing.
    bool checks_wdt_cfg = board == 25 || board == 26;
    switch (n) {
    case SELECT: selected = r.data; return 0;
    case EEP_READ:
        if (r.offset >= eeprom.size()) {
            out = "no EEPROM address " + hx(r.offset);
            return -EINVAL;
        }
        r.data = eeprom[r.offset];
        out = "-> data=" + hx(r.data);
        return 0;
    case EEP_WRITE:
        if (r.offset >= eeprom.size()) {
            out = "no EEPROM address " + hx(r.offset);
            return -EINVAL;
        }
        // A write-protected EEPROM takes the write and keeps its byte, as the
        // chip does; the driver reports nothing.
        if (!eeprom_enabled) {
            out = "refused (not enabled)";
            return 0;
        }
        // Only the low byte is stored, so data 0x1ff leaves 0xff.
        eeprom[r.offset] = static_cast<uint8_t>(r.data);
        return 0;
    case EEP_ENABLE: eeprom_enabled = true; return 0;
    case EEP_DISABLE: eeprom_enabled = false; return 0;
    case READ_SN: {
        // The first byte is the most significant: serial number 0123456789abcdef gives high
        // 0x1234567 and low 0x89abcdef. Each byte is widened to 32 unsigned bits first, because
        // shifting a byte of 0x80 or more by 24 as an int would reach the sign bit.
        auto word = [this](size_t first) {
            return uint32_t{serial_number[first]} << 24 | uint32_t{serial_number[first + 1]} << 16 |
                   uint32_t{serial_number[first + 2]} << 8 | uint32_t{serial_number[first + 3]};
        };
        r.high = word(0);
        r.low = word(4);
        out = "-> high=" + hx(r.high) + " low=" + hx(r.low);
        return 0;
    }
    case SRAM_READ:
    case SRAM_WRITE:
        if (r.offset >= sram.size()) {
            out = "no SRAM address " + dec(r.offset);
            return -EINVAL;
        }
        if (n == SRAM_WRITE) {
            sram[r.offset] = static_cast<uint8_t>(r.data);
        } else {
            r.data = sram[r.offset];
            out = "-> data=" + hx(r.data);
        }
        return 0;
    case WDT_ENABLE:
    case WDT_DISABLE:
        if (checks_wdt_cfg && r.wdt_cfg != kWdtConfig7x60) {
            out = "wdt_cfg is not " + hx(kWdtConfig7x60);
            return -EINVAL;
        }
        watchdog.enabled = n == WDT_ENABLE;
        // Disabling keeps the last timeout; only enabling sets a new one.
        if (n == WDT_ENABLE)
            watchdog.timeout = r.data;
        return 0;
    case WDT_SW_EVENT:
        r.data = watchdog.sw_event;
        out = "-> data=" + hx(r.data);
        return 0;
    // Bits set in data are cleared and the others stay: an event word of 3 with data 1 becomes 2.
    case WDT_CLEAR_EVENT: watchdog.sw_event &= ~r.data; return 0;
    case WDT_REFRESH: ++watchdog.refreshes; return 0;
    case TIMER_ENABLE:
        timer_enabled = true;
        timer_value = r.data;
        return 0;
    case TIMER_DISABLE: timer_enabled = false; return 0;
    case SET_LED: leds[static_cast<int>(r.offset)] = r.data; return 0;
    default: out = "not handled"; return -ENOTTY;
    }
}

int Backplane::module_request(int device, unsigned n, SlotRequest &r, std::string &out)
{
    // Device 9 is the backplane itself and has no slot, so it must be handled before the slot
    // lookup below.
    if (device == 9) {
        if (n != READ_REG) {
            out = "the backplane device only reads registers";
            return -EINVAL;
        }
        // Registers 20-23 give the tick count one byte at a time, lowest first. With ticks at
        // 0x12345678, register 20 reads 0x78 and register 23 reads 0x12.
        if (r.offset == 0)
            r.data = backplane_id;
        else if (r.offset == 1)
            r.data = dip_switch;
        else if (r.offset == 35)
            r.data = slot_count;
        else if (r.offset >= 20 && r.offset <= 23)
            r.data = (ticks >> (8 * (r.offset - 20))) & 0xFF;
        else {
            out = "no backplane register " + dec(r.offset);
            return -EINVAL;
        }
        out = "-> data=" + hx(r.data);
        return 0;
    }
    if (n == SET_SIGNAL) {
        // The driver knows the request by these two markers.
        if (r.high != 1 || r.offset != 1) {
            out = "high and offset must be 1";
            return -EINVAL;
        }
        // Signals are kept in order of arrival in one list for the whole controller; the device
        // they were sent to is not recorded with them.
        signals.emplace_back(r.param, r.data);
        return 0;
    }
    // Device 9 has returned above and has_device() has refused numbers outside its table, so the
    // index is a slot number here.
    SlotModule &m = slots[static_cast<size_t>(device)];
    ModuleState &st = states_[device];
    switch (m.kind) {
    case SlotModule::digital: return digital_request(m, st, n, r, out);
    case SlotModule::zb: return zb_request(m, st, n, r, out);
    case SlotModule::analog_input: return analog_request(m, st, n, r, out);
    case SlotModule::encoder: return encoder_request(m, st, n, r, out);
    case SlotModule::motion: {
        std::vector<std::string> lines;
        const int rc = motion_request(m, n, r, out, lines);
        // The card's lines are written whether or not the request succeeded. They go to the motion
        // log and motion trace, not the backplane's, and do so before request() records its own
        // line.
        for (const auto &l : lines) {
            const std::string line = "slot" + std::to_string(device) + " " + l;
            if (keep_log_)
                motion_log_.push_back(line);
            if (motion_trace_) {
                // One write per line, as in the backplane's trace.
                const std::string text = line + "\n";
                std::fwrite(text.data(), 1, text.size(), motion_trace_.get());
                std::fflush(motion_trace_.get());
            }
        }
        return rc;
    }
    // An empty slot does not fail: its reads fall through to the plain registers and give 0, and a
    // write there is remembered.
    case SlotModule::none: break;
    }
    return plain_register_request(m, n, r, out);
}

std::string data_answer(uint32_t data) { return "-> data=" + hx(data); }

// A write goes to both maps, but READ_REG answers from registers and READ_DO from outputs. They
// are separate because a module such as the analog input records a write in outputs only, where
// reading the same register means something else. Registers never written read as 0.
int plain_register_request(SlotModule &m, unsigned n, SlotRequest &r, std::string &out)
{
    const int reg = static_cast<int>(r.offset);
    switch (n) {
    case WRITE_REG: {
        const uint32_t byte = r.data & 0xFF;
        m.outputs[reg] = byte;
        m.registers[reg] = byte;
        return 0;
    }
    case READ_REG: {
        auto it = m.registers.find(reg);
        // The mask is needed because the "register" setting can store more than a byte: 0x1ff
        // reads back as 0xff.
        r.data = it == m.registers.end() ? 0 : it->second & 0xFF;
        out = data_answer(r.data);
        return 0;
    }
    case READ_DO: {
        auto it = m.outputs.find(reg);
        r.data = it == m.outputs.end() ? 0 : it->second;
        out = data_answer(r.data);
        return 0;
    }
    }
    out = "not handled";
    return -ENOTTY;
}

// These are the settings that configure() writes through state(), which is what share_state() can
// place in a shared file. A new setting of that sort has to be added here too. Only the first word
// is looked at; the arguments are not checked.
bool Backplane::is_live_setting(const std::string &line)
{
    std::istringstream words(line);
    std::string key;
    words >> key;
    return key == "inputs" || key == "aim-reading" || key == "aim-busy-reads" || key == "encoder" || key == "encoder-index";
}

bool Backplane::configure(const std::string &text, std::string &error)
{
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        std::string line = raw.substr(0, raw.find('#'));
        std::istringstream words(line);
        std::string key;
        if (!(words >> key))
            continue;
        std::vector<std::string> args;
        for (std::string a; words >> a;)
            args.push_back(a);
        std::vector<uint64_t> values;
        bool numeric = true;
        for (const auto &a : args) {
            auto v = parse_number(a);
            numeric = numeric && v.has_value();
            values.push_back(v.value_or(0));
        }
        auto bad = [&](const std::string &why) {
            error = "line " + std::to_string(number) + " \"" + raw + "\": " + why;
            return false;
        };
        auto slot_arg = [&](size_t i) { return numeric && values.size() > i && values[i] <= 8; };

        if (key == "board" && args.size() == 1 && numeric) {
            board = static_cast<int>(values[0]);
        } else if (key == "devices") {
            if (!numeric)
                return bad("devices are numbers 0-9");
            std::vector<int> devices;
            for (auto v : values) {
                if (v > 9)
                    return bad("no device " + std::to_string(v) + " (0-9)");
                devices.push_back(static_cast<int>(v));
            }
            set_devices(devices);
        } else if (key == "serial-number" && args.size() == 1) {
            const std::string &hex = args[0];
            if (hex.size() != 16 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return bad("a serial number is 16 hexadecimal digits");
            for (size_t i = 0; i < 8; ++i)
                serial_number[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        } else if (key == "module" && args.size() == 2 && parse_number(args[0]) && *parse_number(args[0]) <= 8) {
            int slot = static_cast<int>(*parse_number(args[0]));
            std::string name = args[1];
            int id = -1;
            if (auto colon = name.find(':'); colon != std::string::npos) {
                auto v = parse_number(name.substr(colon + 1));
                if (!v || *v > 255)
                    return bad("a module's ID byte is 0-255");
                id = static_cast<int>(*v);
                name.resize(colon);
            }
            if (name == "none" && id < 0) {
                set_module(slot, SlotModule::none);
            } else if (const ModuleType *type = find_module_type(name)) {
                if (type->kind == SlotModule::zb && slot != 1)
                    return bad("the zb board sits in slot 1");
                set_module(slot, *type, id);
            } else {
                std::string names;
                for (const auto &t : module_types())
                    names += std::string(names.empty() ? "" : ", ") + t.name;
                return bad("modules are " + names + " or none, with an optional :ID");
            }
        } else if (key == "inputs" && args.size() == 2 && slot_arg(0)) {
            if (values[1] > 0xFFFFFFFFu)
                return bad("input levels are 32 bits (0-0xffffffff), not " + args[1]);
            state(static_cast<int>(values[0])).inputs = static_cast<uint32_t>(values[1]);
        } else if (key == "aim-reading" && args.size() == 3 && parse_number(args[0]) && *parse_number(args[0]) <= 8 &&
                   parse_number(args[1]) && *parse_number(args[1]) <= 15) {
            int count = 0;
            auto [end, ec] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), count);
            if (ec != std::errc() || end != args[2].data() + args[2].size() || count < -8192 || count > 8191)
                return bad("a raw count is -8192..8191");
            state(static_cast<int>(*parse_number(args[0]))).aim_reading[*parse_number(args[1])] = count;
        } else if (key == "aim-busy-reads" && args.size() == 2 && parse_number(args[0]) && *parse_number(args[0]) <= 8) {
            int busy = 0;
            auto [end, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), busy);
            if (ec != std::errc() || end != args[1].data() + args[1].size() || busy < -1)
                return bad("busy reads are a count, or -1 for never done");
            state(static_cast<int>(*parse_number(args[0]))).aim_busy_reads = busy;
        } else if (key == "encoder" && args.size() == 3 && parse_number(args[0]) && *parse_number(args[0]) <= 8 &&
                   parse_number(args[1]) && *parse_number(args[1]) >= 1 && *parse_number(args[1]) <= 3) {
            long long delta = 0;
            const char *first = args[2].data() + (args[2][0] == '+' ? 1 : 0);
            auto [end, ec] = std::from_chars(first, args[2].data() + args[2].size(), delta);
            if (ec != std::errc() || end != args[2].data() + args[2].size())
                return bad("a turn is a signed count, e.g. +100 or -5");
            ModuleState &st = state(static_cast<int>(*parse_number(args[0])));
            const size_t axis = *parse_number(args[1]) - 1;
            // A counter held cleared (run bit 0x04 off) does not count.
            if (st.enc_ctrl[axis] & 0x04)
                // Unsigned, so any delta wraps like the 16-bit counter, never overflows.
                st.enc_count[axis] = static_cast<uint32_t>(uint64_t{st.enc_count[axis]} + static_cast<uint64_t>(delta)) & 0xFFFF;
        } else if (key == "encoder-index" && args.size() == 2 && slot_arg(0)) {
            if (values[1] > 7)
                return bad("the index inputs are 3 bits (0-7, bit 0 = axis 1), not " + args[1]);
            state(static_cast<int>(values[0])).enc_index = static_cast<uint32_t>(values[1]);
        } else if ((key == "motion-fifo" || key == "motion-rate" || key == "motion-step-ticks") && args.size() == 2 && slot_arg(0)) {
            MotionCard *card = slots[values[0]].card.get();
            if (!card)
                return bad("no motion card in slot " + args[0]);
            if (key == "motion-fifo") {
                if (values[1] < 1 || values[1] > 65536)
                    return bad("a FIFO holds 1-65536 bytes");
                card->depth = static_cast<size_t>(values[1]);
            } else if (key == "motion-rate") {
                if (values[1] > 65536)
                    return bad("a drain rate is 0-65536 bytes a tick");
                card->rate = static_cast<uint32_t>(values[1]);
            } else {
                if (values[1] > 0xFFFFFFFFu)
                    return bad("step ticks are a 32-bit count");
                card->step_ticks = static_cast<uint32_t>(values[1]);
            }
        } else if (key == "register" && args.size() == 3 && slot_arg(0)) {
            // A request carries offset and data in 32 bits; more would be cut short unseen.
            if (values[1] > 0xFFFFFFFFu || values[2] > 0xFFFFFFFFu)
                return bad("a register's offset and value are 32 bits (0-0xffffffff), not " +
                           args[values[1] > 0xFFFFFFFFu ? 1 : 2]);
            slots[values[0]].registers[static_cast<int>(values[1])] = static_cast<uint32_t>(values[2]);
        } else if (key == "eeprom-busy-reads" && args.size() == 2 && parse_number(args[0]) && *parse_number(args[0]) <= 8) {
            auto &m = slots[*parse_number(args[0])];
            int busy = 0;
            auto [end, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), busy);
            if (!m.eeprom)
                return bad("no analog-input module in slot " + args[0]);
            if (ec != std::errc() || end != args[1].data() + args[1].size() || busy < -1)
                return bad("busy reads are a count, or -1 for never ready");
            m.eeprom->set_busy_reads(busy);
        } else if (args.size() == 1 && numeric &&
                   (key == "backplane-id" || key == "dip-switch" || key == "slot-count" || key == "ticks" || key == "status")) {
            if (values[0] > 0xFFFFFFFFu)
                return bad(key + " is a 32-bit register (0-0xffffffff), not " + args[0]);
            uint32_t v = static_cast<uint32_t>(values[0]);
            (key == "backplane-id" ? backplane_id : key == "dip-switch" ? dip_switch : key == "slot-count" ? slot_count
                                                   : key == "ticks" ? ticks : status_word) = v;
        } else if (key == "fail" && !args.empty() && args.size() <= 3) {
            unsigned long command = 0;
            if (args[0] != "all") {
                bool found = false;
                for (const auto &c : kCommands)
                    if (args[0] == c.name) {
                        command = slot_command(c.n);
                        found = true;
                    }
                if (!found)
                    return bad("no command " + args[0]);
            }
            int errno_value = EIO;
            if (args.size() > 1) {
                auto e = parse_errno(args[1]);
                if (!e)
                    return bad("no errno " + args[1] + " (a name or number the C library knows, e.g. EIO or 5)");
                errno_value = *e;
            }
            int count = -1;
            if (args.size() > 2) {
                auto [end, ec] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), count);
                if (ec != std::errc() || end != args[2].data() + args[2].size() || count < -1)
                    return bad("a count is a number, or -1 for every request");
            }
            fail(command, errno_value, count);
        } else {
            return bad("not a setting");
        }
    }
    return true;
}

} // namespace bench
