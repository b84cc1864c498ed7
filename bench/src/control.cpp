#include "control.h"

#include "bench_control.h"
#include "device_commands.h"
#include "inputfs.h"
#include "modem_commands.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bench {
namespace {

// Accepts the text only as a whole: "12" and "-3" pass, while "", "+5", "12x" and a number too
// large for an int do not. A refused text such as "12x" may still have changed value, so use value
// only after true.
bool to_int(const std::string &text, int &value)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Replaces the file's content with exactly text and adds no line feed. A file that cannot be
// opened leaves the stream failed, which gives false.
bool write_file(const char *path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// Expects the board's convention that 0 is success; every other code gives the same error text, so
// what has to cover all the reasons.
std::string result(int rc, const std::string &what)
{
    return rc == 0 ? "ok" : "error " + what;
}

} // namespace

void write_model_files(const BoardModel &model)
{
    write_file("/etc/PAC_NAME", model.pac_name);
    write_file("/etc/version", model.version);
}

std::string apply_command(BenchState &s, std::string_view command)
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

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here
// at the latest.
ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(const std::string &path, BenchState &state)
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
    thread_ = std::thread([this, &state] { serve(state); });
    return true;
}

void ControlServer::serve(BenchState &state)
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
        // A client that connects and never speaks must not stall the bench.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string line;
        char c;
        while (line.size() < 4096 && ::read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        std::string reply = apply_command(state, line) + "\n";
        (void)!::write(fd, reply.data(), reply.size());
        ::close(fd);
    }
}

// May be called again or without a start: each step tests whether there is something to undo and
// resets it afterwards. It must not run on the server thread, which cannot join itself.
void ControlServer::stop()
{
    if (thread_.joinable()) {
        (void)!::write(wake_[1], "x", 1);
        // The join comes before the closes because the thread still polls these descriptors, and a
        // closed number could be reused for another file.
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
