// The control server: the thread that takes one command a connection on the
// bench's socket and applies it to the board, the devices, the modem and the
// backplane model. Relies on the devices (bench_state.h), the input devices
// of the kernel room and the backplane model.
#include "control.h"

#include "backplane.h"
#include "bench_control.h"
#include "device_commands.h"
#include "kernel/inputfs.h"
#include "modem_commands.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bench {
namespace {

bool to_int(const std::string &text, int &value)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool write_file(const char *path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

std::string result(int rc, const std::string &what)
{
    return rc == 0 ? "ok" : "error " + what;
}

std::optional<int> slot_number(const std::string &text)
{
    auto v = parse_config_number(text);
    return v && *v <= 8 ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
}

std::string hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// The name --slot-module gives the module in m: the ID may have been
// replaced, so the kind and the ports' shape tell.
std::string type_name(const SlotModule &m)
{
    if (m.kind == SlotModule::none)
        return "none";
    for (const auto &t : module_types())
        if (t.kind == m.kind && t.out_bytes == m.out_bytes && t.in_bytes == m.in_bytes && t.inverted == m.inverted)
            return t.name;
    return "unknown";
}

std::string module_reply(Backplane &bp, int slot)
{
    const SlotModule &m = bp.slots[static_cast<size_t>(slot)];
    if (m.kind == SlotModule::none)
        return "ok none";
    const ModuleState &st = bp.state(slot);
    auto id = m.registers.find(m.kind == SlotModule::zb ? 129 : 0);
    std::string reply = "ok " + type_name(m) + " id=" + std::to_string(id == m.registers.end() ? 0 : id->second & 0xFF);
    switch (m.kind) {
    case SlotModule::digital:
        if (m.out_bytes > 0) {
            uint32_t latch = 0;
            for (int b = 0; b < m.out_bytes && b < 4; ++b)
                latch |= (st.latch[b].load() & 0xFF) << (8 * b);
            reply += " latch=" + hex(latch, 2 * m.out_bytes);
        }
        if (m.in_bytes > 0)
            reply += " inputs=" + hex(st.inputs.load(), 2 * m.in_bytes);
        break;
    case SlotModule::zb: reply += " inputs=" + hex(st.inputs.load(), 2 * m.in_bytes); break;
    case SlotModule::analog_input: {
        reply += " control=" + hex(st.aim_control.load(), 2) + " select=" + hex(st.aim_select.load(), 2) +
                 " busy-reads=" + std::to_string(st.aim_busy_reads.load()) + " left=" + std::to_string(st.aim_left.load()) +
                 " result=" + hex(st.aim_result.load(), 4) + " readings=";
        for (int c = 0; c < 16; ++c) {
            if (c)
                reply += ',';
            reply += std::to_string(st.aim_reading[c].load());
        }
        break;
    }
    case SlotModule::encoder:
        reply += " ctrl=" + hex(st.enc_ctrl[0].load(), 2) + "," + hex(st.enc_ctrl[1].load(), 2) + "," +
                 hex(st.enc_ctrl[2].load(), 2) + " count=" + std::to_string(st.enc_count[0].load()) + "," +
                 std::to_string(st.enc_count[1].load()) + "," + std::to_string(st.enc_count[2].load()) +
                 " index=" + hex(st.enc_index.load(), 1);
        break;
    // The motion card's state stays in each program's own model: its
    // frames are in trace/motion.log.
    case SlotModule::motion:
    case SlotModule::none: break;
    }
    return reply;
}

// Whether the module in m has the part a live setting (by its key) changes.
bool takes_setting(const SlotModule &m, const std::string &key)
{
    if (key == "inputs")
        return (m.kind == SlotModule::digital && m.in_bytes > 0) || m.kind == SlotModule::zb;
    if (key == "aim-reading" || key == "aim-busy-reads")
        return m.kind == SlotModule::analog_input;
    return m.kind == SlotModule::encoder; // encoder, encoder-index
}

// One live setting, applied to the shared state while programs run.
std::string apply_live(Backplane &bp, const std::string &line)
{
    if (!Backplane::is_live_setting(line))
        return "error not a live setting: \"" + line +
               "\"; while a program runs only inputs, aim-reading, aim-busy-reads, encoder and encoder-index change";
    std::istringstream words(line);
    std::string key, slot_text, second, third;
    words >> key >> slot_text >> second >> third;
    auto slot = slot_number(slot_text);
    if (!slot)
        return "error \"" + line + "\": slots are 0-8";
    const SlotModule &m = bp.slots[static_cast<size_t>(*slot)];
    if (!takes_setting(m, key))
        return "error \"" + line + "\": slot " + std::to_string(*slot) + " holds " + type_name(m) + ", which has no " +
               (key == "inputs" ? "input terminals" : key.rfind("aim-", 0) == 0 ? "analog inputs" : "encoder");
    // More levels than the module has terminals would show in no register.
    if (key == "inputs" && third.empty()) {
        const int width = 8 * m.in_bytes;
        auto levels = parse_config_number(second);
        if (levels && width < 32 && *levels >> width)
            return "error \"" + line + "\": " + type_name(m) + " in slot " + std::to_string(*slot) + " has " +
                   std::to_string(width) + " inputs";
    }
    std::string error;
    if (!bp.configure(line, error)) {
        // Not "line 1": the engineer typed one setting, not a file.
        const std::string prefix = "line 1 ";
        return "error " + (error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error);
    }
    if (key == "encoder") {
        // A counter held cleared takes no turn; say so rather than leave the
        // engineer wondering why the count did not move.
        const int axis = slot_number(second).value_or(1) - 1; // configure took it as 1-3
        const ModuleState &st = bp.state(*slot);
        std::string reply = "ok count=" + std::to_string(st.enc_count[axis].load());
        if (!(st.enc_ctrl[axis].load() & 0x04))
            reply += " (axis " + second + " held cleared: its run bit 0x04 is off, the turn did not count)";
        return reply;
    }
    return "ok";
}

// The words after the verb, as one setting.
std::string joined(const std::vector<std::string> &words)
{
    std::string line;
    for (const auto &w : words)
        line += (line.empty() ? "" : " ") + w;
    return line;
}

std::optional<std::string> apply_backplane_command(Backplane *bp, const std::string &verb,
                                                   const std::vector<std::string> &args)
{
    // The friendly forms are the configuration's settings under the names
    // controller engineers use.
    struct Form {
        const char *verb, *setting, *usage;
        size_t words;
    };
    static const Form forms[] = {
        {"inputs", "inputs", "SLOT VALUE", 2},
        {"encoder", "encoder", "SLOT AXIS DELTA", 3},
        {"encoder-index", "encoder-index", "SLOT BITS", 2},
        {"analog", "aim-reading", "SLOT CHANNEL RAW", 3},
        {"aim-busy-reads", "aim-busy-reads", "SLOT N", 2},
        {"module", "", "SLOT", 1},
    };
    std::string line;
    if (verb == "backplane") {
        line = joined(args);
        if (line.empty())
            return "error backplane wants one setting, e.g. backplane inputs 2 0xff";
    } else {
        const Form *form = nullptr;
        for (const auto &f : forms)
            if (verb == f.verb)
                form = &f;
        if (!form)
            return std::nullopt;
        if (args.size() != form->words)
            return "error " + verb + " wants " + form->usage;
        line = std::string(form->setting) + " " + joined(args);
    }
    if (!bp)
        return "error this bench has no backplane model";
    if (verb == "module") {
        auto slot = slot_number(args[0]);
        if (!slot)
            return "error module wants a slot 0-8, not " + args[0];
        return module_reply(*bp, *slot);
    }
    return apply_live(*bp, line);
}

} // namespace

void write_model_files(const BoardModel &model)
{
    write_file("/etc/PAC_NAME", model.pac_name);
    write_file("/etc/version", model.version);
}

std::string apply_command(BenchState &s, std::string_view command, Backplane *backplane)
{
    std::istringstream in{std::string(command)};
    std::string verb;
    in >> verb;
    std::vector<std::string> args;
    for (std::string a; in >> a;)
        args.push_back(a);
    int a0 = 0, a1 = 0;
    bool two_ints = args.size() == 2 && to_int(args[0], a0) && to_int(args[1], a1);
    bool one_int = args.size() == 1 && to_int(args[0], a0);

    std::lock_guard guard(s.lock);
    if (auto reply = apply_device_command(s, verb, args, command))
        return *reply;
    if (auto reply = apply_modem_command(s, verb, args))
        return *reply;
    if (auto reply = apply_backplane_command(backplane, verb, args))
        return *reply;
    if (verb == "level" && two_ints)
        return result(s.board.set_input_level(a0, a1), "no line " + args[0] + " or level not 0/1");
    if (verb == "identity" && one_int)
        return result(s.board.set_identity(a0), "this board has no identity lines, or code not 0-31");
    if (verb == "value-missing" && two_ints)
        return result(s.board.set_value_missing(a0, a1 != 0), "no line " + args[0]);
    if (verb == "value-text" && !args.empty() && to_int(args[0], a0)) {
        // The rest of the line as it stands, so that an empty file can be set.
        std::string_view rest = command.substr(std::min(command.size(), verb.size() + 1 + args[0].size() + 1));
        std::optional<std::string> text;
        if (rest != "none")
            text = std::string(rest);
        return result(s.board.set_value_text(a0, text), "no line " + args[0]);
    }
    if (verb == "pac-name") {
        std::string text(command.substr(std::min(command.size(), verb.size() + 1)));
        return write_file("/etc/PAC_NAME", text) ? "ok" : "error cannot write /etc/PAC_NAME";
    }
    if (verb == "no-pac-name" && args.empty())
        return ::unlink("/etc/PAC_NAME") == 0 || errno == ENOENT ? "ok" : "error cannot remove /etc/PAC_NAME";
    // Tools ask which board they run on: a test may have changed it since
    // the runner started the command.
    if (verb == "model" && args.empty())
        return "ok " + s.board.model().name;
    if (verb == "ds2401" && args.empty())
        return "ok " + (s.board.model().ds2401 ? ds2401_hex(*s.board.model().ds2401) : std::string("absent"));
    if (verb == "ds2401" && args.size() == 1) {
        auto rom = parse_ds2401(args[0]);
        if (!rom && args[0] != "absent")
            return "error ds2401 wants 16 hexadecimal digits or absent, not " + args[0];
        s.board.set_ds2401(rom);
        return "ok";
    }
    if (verb == "model" && args.size() == 1) {
        auto model = find_model(args[0]);
        if (!model)
            return "error no model " + args[0];
        s.board.change_model(*model);
        write_model_files(*model);
        if (!write_input_names(model->inputs))
            return "error cannot write /sys/class/input";
        std::string error;
        if (!s.serial.rebuild(serial_ports(*model, s.modem_present()), error))
            return "error serial fixture: " + error;
        return "ok";
    }
    if (verb == "serial" && args.size() == 2) {
        SerialFault fault;
        if (!parse_fault(args[1], fault))
            return "error no such fault " + args[1] + " (ok, dead, extra, garble, slow:MS)";
        return result(s.serial.set_fault(args[0], fault), "this board has no serial device " + args[0]);
    }
    if (verb == "serial-pace" && args.size() == 1) {
        if (args[0] != "on" && args[0] != "off")
            return "error serial-pace wants on or off, not " + args[0];
        s.serial.set_pacing(args[0] == "on");
        return "ok";
    }
    if (verb == "boot" && args.empty()) {
        s.board.boot();
        return "ok";
    }
    if (verb == "line" && one_int) {
        const GpioLine *l = s.board.line(a0);
        if (!l)
            return "error no line " + args[0];
        int level = l->output ? l->out_level : l->in_level;
        return std::string("ok ") + (l->exported ? "exported" : "unexported") + (l->output ? " out " : " in ") + std::to_string(level);
    }
    return "error unknown command: " + std::string(command);
}

namespace {

// One command, whole: a line longer than the bench reads, or a second line
// behind the first, is refused rather than applied in part.
std::string read_and_apply(int fd, BenchState &state, Backplane *backplane)
{
    std::string line;
    char c = 0;
    bool ended = false;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (c == '\n') {
            ended = true;
            break;
        }
        if (line.size() == karvo_bench::kControlLineMax)
            return "error a control command is at most " + std::to_string(karvo_bench::kControlLineMax) + " bytes";
        line += c;
    }
    if (ended) {
        char more = 0;
        ssize_t n = ::recv(fd, &more, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n > 0)
            return "error a control command is one line";
    }
    return apply_command(state, line, backplane);
}

} // namespace

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(const std::string &path, BenchState &state, Backplane *backplane)
{
    sockaddr_un addr;
    int dir_fd = -1;
    if (!karvo_bench::unix_address(path, addr, dir_fd))
        return false;
    ::unlink(path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              ::listen(listen_fd_, 8) == 0 && ::pipe2(wake_, O_CLOEXEC) == 0;
    int saved = errno;
    if (dir_fd >= 0)
        ::close(dir_fd);
    if (!ok) {
        errno = saved;
        return false;
    }
    path_ = path;
    thread_ = std::thread([this, &state, backplane] { serve(state, backplane); });
    return true;
}

void ControlServer::serve(BenchState &state, Backplane *backplane)
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A client that connects and never speaks, or never reads, must not
        // stall the bench.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::string reply = read_and_apply(fd, state, backplane) + "\n";
        // A client that hung up already gets nothing, and costs the run nothing.
        (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Closing with a refused command's rest unread would reset the
        // connection and could take the reply with it.
        ::shutdown(fd, SHUT_WR);
        char rest[512];
        while (::recv(fd, rest, sizeof rest, MSG_DONTWAIT) > 0) {
        }
        ::close(fd);
    }
}

void ControlServer::stop()
{
    if (thread_.joinable()) {
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
    }
    for (int *fd : {&listen_fd_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

} // namespace bench
