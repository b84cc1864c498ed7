// karvo-bench: runs a command on a virtual Karvo controller.
//
// The command sees the controller's files and kernel interfaces at the
// paths a real controller has them; none of the host's own files change.
#include "command_init.h"
#include "controller_files.h"
#include "failure.h"
#include "options.h"
#include "sandbox.h"
#include "state_folder.h"

#include "backplane.h"
#include "control/bench_control.h"
#include "control/control.h"
#include "devices/bench_state.h"
#include "devices/peripherals.h"
#include "kernel/gpiofs.h"
#include "kernel/inputfs.h"
#include "kernel/slotfs.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;
using namespace bench::runner;

namespace {

// A wrong ctl command line: one line that says what is wrong, status 2, so
// that a script tells it from a bench that refused the command (1).
int ctl_usage_error(const std::string &why)
{
    std::fprintf(stderr, "karvo-bench ctl: %s\n", why.c_str());
    return 2;
}

int run_ctl(int argc, char **argv)
{
    std::string dir;
    int i = 2;
    if (i < argc && std::string(argv[i]) == "--state") {
        // Without its folder the option would send the command to the
        // bench of $KARVO_BENCH_STATE, or send "--state" as the command.
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
            return ctl_usage_error("--state wants the state folder of a running bench (see karvo-bench --help)");
        dir = argv[i + 1];
        i += 2;
    } else if (const char *env = std::getenv("KARVO_BENCH_STATE")) {
        dir = env;
    }
    if (i < argc && (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h")) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    if (i < argc && std::string(argv[i]) == "--version") {
        std::printf("karvo-bench %s\n", version());
        return 0;
    }
    // No control command begins with a dash; a word that does is an option
    // ctl does not have, and would only come back refused by the bench.
    if (i < argc && argv[i][0] == '-')
        return ctl_usage_error(std::string("unknown option ") + argv[i] + " (see karvo-bench --help)");
    if (dir.empty())
        return ctl_usage_error("needs the state folder of a running bench: set KARVO_BENCH_STATE or give --state DIR");
    if (i >= argc)
        return ctl_usage_error("no control command given (see karvo-bench --help)");
    std::string command;
    for (; i < argc; ++i) {
        if (!command.empty())
            command += ' ';
        command += argv[i];
    }
    auto reply = karvo_bench::control(command, dir + "/control.sock");
    if (!reply.ok) {
        std::fprintf(stderr, "karvo-bench ctl: %s\n", reply.text.c_str());
        return 1;
    }
    if (!reply.text.empty())
        std::printf("%s\n", reply.text.c_str());
    return 0;
}

int wait_for(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return kBenchFailed;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

pid_t g_child = -1;

void forward_signal(int sig)
{
    if (g_child > 0)
        ::kill(g_child, sig);
}

// Some hosts hand /dev/fuse to root only; say so plainly.
void check_fuse()
{
    int probe = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (probe < 0)
        fail("cannot open /dev/fuse (" + errno_text() + "); the GPIO file system needs FUSE: install fuse3, load the fuse module, or run as root");
    ::close(probe);
}

// Ctrl-C at the console belongs to the command, as with system(3).
void hand_signals_to_command()
{
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    std::signal(SIGTERM, forward_signal);
    std::signal(SIGHUP, forward_signal);
}

// Everything a run holds from taking its state folder to the command's end.
struct Run {
    Options opt;
    std::string dir; // the state folder
    bool temporary = false; // made for this run and removed after it
    int state_lock = -1;
    std::string saved; // bench.state as the last run left it
    std::string saved_first_line;
    std::string saved_model;
    std::string model_name;
    std::optional<BoardModel> model;
    Backplane backplane;
    std::string backplane_path;
    std::string backplane_state;
    std::string shim;
    std::string tool_program;
    std::string tools_folder;
    bool in_userns = false;
    // A temporary folder's parent and itself, opened while the host's /tmp is
    // still in view, for a killed bench's init to remove it.
    int temporary_parent = -1;
    int temporary_folder = -1;
    std::unique_ptr<BenchState> state;
    struct fuse *gpiofs = nullptr;
    DevFileSystems dev{};
    std::thread gpio_thread, input_thread, slot_thread;
    SlotNodes slot_nodes;
    std::string ptmx; // the controller's pseudo-terminal master
    Trace motion_trace;
    WatchdogTimer watchdog_timer;
    ControlServer control;
    std::string socket_path;
    std::string command_path; // a relative command's absolute path
    std::string time_preload;
    bool time_shim = false;
    std::string clock_offset;
    std::string preload_list;
};

// The run's state folder: the one --state names (made if need be), or a
// temporary one that goes away with the run. Locked for the run.
void take_state_folder(Run &run)
{
    run.temporary = run.opt.state_dir.empty();
    if (run.temporary) {
        char tmpl[] = "/tmp/karvo-bench.XXXXXX";
        if (!::mkdtemp(tmpl))
            fail("cannot make a temporary state folder (" + errno_text() + ")");
        run.dir = tmpl;
        g_temporary_dir = run.dir;
    } else {
        std::error_code ec;
        fs::create_directories(run.opt.state_dir, ec);
        run.dir = fs::canonical(run.opt.state_dir, ec).string();
        if (ec)
            fail("cannot use state folder " + run.opt.state_dir + " (" + ec.message() + ")");
    }
    check_state_dir(run.dir);
    run.state_lock = lock_state_dir(run.dir);
}

// The state folder's own folders: the traces, the controller's files and
// its network interfaces.
void lay_out_state_folder(const std::string &dir)
{
    fs::create_directories(dir + "/trace");
    fs::create_directories(dir + "/fs");
    // The network interfaces: a PPP link does not outlive the run that
    // dialed it (another dialer's, --ppp0 up, is laid with the others).
    std::error_code net_ec;
    fs::create_directories(dir + "/net", net_ec);
    if (!fs::is_directory(dir + "/net") || (fs::remove(dir + "/net/ppp0", net_ec), net_ec))
        fail("cannot set up the network interfaces in " + dir + "/net" + (net_ec ? " (" + net_ec.message() + ")" : ""));
}

// A state folder remembers its board and the lines its kernel exported;
// --model picks another board, which starts afresh.
void choose_model(Run &run)
{
    run.saved = read_file(run.dir + "/bench.state");
    std::istringstream saved_in(run.saved);
    std::getline(saved_in, run.saved_first_line);
    if (run.saved_first_line.rfind("model ", 0) == 0)
        run.saved_model = run.saved_first_line.substr(6);
    run.model_name = !run.opt.model.empty() ? run.opt.model : !run.saved_model.empty() ? run.saved_model : "KR-3350";
    run.model = find_model(run.model_name);
    if (!run.model) {
        std::string names;
        for (const auto &n : model_names())
            names += " " + n;
        fail("no model " + run.model_name + "; the models are" + names);
    }
}

// The controller switched on: its modules' state starts cleared and the
// configuration applies to it once, here. Every program's shim attaches to
// it later without clearing it, so what one program leaves the next one
// finds, and ctl changes it while they run. A setting the model cannot take
// stops the run here rather than at the command's first slot request.
void switch_on_backplane(Run &run)
{
    std::string text = backplane_config(*run.model, run.opt.backplane);
    std::string error;
    run.backplane_state = run.dir + "/backplane.state";
    if (!run.backplane.share_state(run.backplane_state, true))
        fail("cannot make the backplane's module state " + run.backplane_state + " (" + errno_text() + ")");
    if (!run.backplane.configure(text, error))
        fail("backplane: " + error);
    run.backplane_path = run.dir + "/backplane.conf";
    write_text(run.backplane_path, text);
}

// The shims and the tool program lie beside the runner.
void find_bench_programs(Run &run)
{
    run.shim = self_dir() + "/libkarvo-bench-backplane.so";
    if (::access(run.shim.c_str(), R_OK) != 0)
        fail("cannot find the backplane shim " + run.shim);
    run.tool_program = self_dir() + "/karvo-bench-tool";
    if (::access(run.tool_program.c_str(), X_OK) != 0)
        fail("cannot find the tool program " + run.tool_program);
}

// Namespaces of the run's own, the controller's overlaid folders, its
// tools and its network interfaces.
void enter_sandbox(Run &run)
{
    run.in_userns = enter_namespace();
    // The state folder becomes a mount of its own before anything is
    // written there, to stay writable when the rest of its file system is
    // sealed (the kernel seals no mount that has a file open for writing).
    mount_or_fail(run.dir.c_str(), run.dir.c_str(), "bind", MS_BIND | MS_REC, "");
    // Taken before the controller gets a /tmp of its own, which would cover
    // the host's.
    if (run.temporary) {
        run.temporary_parent = ::open(fs::path(run.dir).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        run.temporary_folder = ::open(run.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (run.temporary_parent < 0 || run.temporary_folder < 0)
            fail("cannot open the temporary state folder " + run.dir + " (" + errno_text() + ")");
    }
    build_controller(run.dir, run.in_userns);
    run.tools_folder = install_tools(run.dir, run.tool_program);
    write_network(run.dir, run.opt);
}

// The board as the last run left it, unless --boot or another model.
void restore_board(Run &run)
{
    run.state = std::make_unique<BenchState>(*run.model);
    BenchState &state = *run.state;
    state.input_event_size = run.opt.input_event_size;
    // Open before the restore: a watchdog the last run left running counts
    // again from here.
    if (!state.input_trace.open(run.dir + "/trace/input.log") || !state.watchdog_trace.open(run.dir + "/trace/watchdog.log"))
        fail("cannot write input.log and watchdog.log in " + run.dir + "/trace");
    if (run.model_name == run.saved_model && !run.opt.boot)
        state.board.restore(run.saved.substr(std::min(run.saved.size(), run.saved_first_line.size() + 1)));
    if (!state.gpio_trace.open(run.dir + "/trace/gpio.log"))
        fail("cannot write " + run.dir + "/trace/gpio.log");
    write_model_files(*run.model);
    if (!write_input_names(run.model->inputs))
        fail("cannot write /sys/class/input");
}

// The watchdog's timer, the serial fixture and the modem, then what the
// options set on them before the command starts.
void start_devices(Run &run)
{
    BenchState &state = *run.state;
    run.watchdog_timer.start(state);
    std::string serial_error;
    state.modem_option = run.opt.modem;
    if (run.opt.fast)
        state.serial.set_time_scale(std::strtod(kFastTimeScale, nullptr));
    if (!state.serial.start("/dev", run.ptmx, serial_ports(*run.model, state.modem_present()), run.dir + "/trace/serial.log", serial_error))
        fail("serial fixture: " + serial_error);
    for (const auto &command : run.opt.setup) {
        std::string reply = apply_command(state, command, &run.backplane);
        if (reply != "ok")
            fail(command + ": " + reply);
    }
    write_ds2401_cache(run.opt, *run.model, state.board.model(), run.saved.empty());
}

// GPIO in /sys/class/gpio, and the controller's /dev with its input
// devices and slot devices, each served by a thread of its own.
void mount_kernel_file_systems(Run &run)
{
    run.gpiofs = gpiofs_mount("/sys/class/gpio", run.state.get());
    if (!run.gpiofs)
        fail("cannot mount the GPIO file system on /sys/class/gpio");
    run.gpio_thread = std::thread([fs = run.gpiofs] { gpiofs_serve(fs); });

    int host_fuse = ::open("/dev/fuse", O_PATH | O_CLOEXEC);
    run.ptmx = build_dev();
    for (int n = 0; n <= 9; ++n)
        if (run.backplane.has_device(n))
            run.slot_nodes.devices.insert(n);
    if (!run.slot_nodes.trace.open(run.dir + "/trace/backplane.log"))
        fail("cannot write " + run.dir + "/trace/backplane.log");
    // The shims write the motion cards' frames; the runner makes the file,
    // so that it is there to watch before the first frame.
    if (!run.motion_trace.open(run.dir + "/trace/motion.log"))
        fail("cannot write " + run.dir + "/trace/motion.log");
    run.dev = mount_dev_file_systems(*run.state, run.slot_nodes, host_fuse);
    run.input_thread = std::thread([fs = run.dev.input] { gpiofs_serve(fs); });
    run.slot_thread = std::thread([fs = run.dev.slots] { gpiofs_serve(fs); });
    // Binding looks the nodes up, which takes their file system served.
    std::string bind_error;
    if (!bind_slot_nodes(kSlotFolder, run.slot_nodes.devices, bind_error))
        fail(bind_error);
}

// The shell tools' bench, keeping the host paths under /tmp the run needs:
// its state folder, the bench's programs and the command's own.
void set_up_shell_tools(Run &run)
{
    std::vector<std::string> keep = {run.dir, self_dir()};
    if (!run.opt.preload_dir.empty())
        keep.push_back(fs::absolute(run.opt.preload_dir).string());
    std::string program = run.opt.command[0];
    if (program.find('/') != std::string::npos)
        keep.push_back(program);
    // The command starts in root's home, not where the bench was started:
    // a program named by a relative path is still that one.
    if (program[0] != '/' && program.find('/') != std::string::npos) {
        std::error_code absolute_ec;
        run.command_path = fs::absolute(program, absolute_ec).string();
        if (!absolute_ec)
            run.opt.command[0] = run.command_path.data();
    }
    std::error_code ec;
    keep.push_back(fs::current_path(ec).string());
    std::string error = set_up_shell_bench(run.dir, run.opt.shell, keep);
    if (!error.empty())
        fail(error);
}

void start_control(Run &run)
{
    run.socket_path = run.dir + "/control.sock";
    if (!run.control.start(run.socket_path, *run.state, &run.backplane))
        fail("cannot listen at " + run.socket_path + " (" + errno_text() + ")");
}

// Root's home on the controller, where the command starts unless --cwd
// says otherwise: what it leaves in its working folder stays in the
// state, never in the folder the bench was started from.
void make_root_home(const std::string &dir)
{
    std::error_code ec;
    fs::create_directories(dir + "/fs/root", ec);
    if (ec || (!fs::is_directory("/root") && !fs::create_directories("/root", ec)))
        fail("cannot make root's home " + dir + "/fs/root (" + (ec ? ec.message() : errno_text()) + ")");
    mount_or_fail((dir + "/fs/root").c_str(), "/root", "bind", MS_BIND, "");
}

// The preloads every program of the run gets: the backplane shim, the time
// shim for --fast and --clock, or those of --preload-dir.
void choose_preloads(Run &run)
{
    run.time_preload = self_dir() + "/libkarvo-bench-time.so";
    run.time_shim = run.opt.fast || run.opt.clock;
    if (run.time_shim && ::access(run.time_preload.c_str(), R_OK) != 0)
        fail(std::string(run.opt.fast ? "--fast" : "--clock") + " needs " + run.time_preload);
    // Taken once, here: every program of the run reads the same moved clock.
    if (run.opt.clock) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        run.clock_offset = std::to_string(*run.opt.clock - static_cast<int64_t>(now.tv_sec));
    }
    run.preload_list = architecture_preloads(run.dir, run.opt.preload_dir, run.time_shim);
}

void append_env(const char *name, const std::string &value, const char *separator)
{
    const char *old = std::getenv(name);
    ::setenv(name, (old && *old ? std::string(old) + separator + value : value).c_str(), 1);
}

// What the command finds in its environment: where the bench's state and
// control socket are, the bench's tools ahead of the host's, the preloads.
void set_command_environment(const Run &run)
{
    const std::string &dir = run.dir;
    ::setenv("KARVO_BENCH_STATE", dir.c_str(), 1);
    ::setenv("KARVO_BENCH_CONTROL", run.socket_path.c_str(), 1);
    ::setenv("KARVO_BENCH_MODEL", run.model_name.c_str(), 1);
    ::setenv("KARVO_BENCH_BACKPLANE", run.backplane_path.c_str(), 1);
    ::setenv("KARVO_BENCH_BACKPLANE_TRACE", (dir + "/trace/backplane.log").c_str(), 1);
    ::setenv("KARVO_BENCH_MOTION_TRACE", (dir + "/trace/motion.log").c_str(), 1);
    ::setenv("KARVO_BENCH_BACKPLANE_STATE", run.backplane_state.c_str(), 1);
    ::setenv("KARVO_BENCH_SLOT_HANDLES", (std::string(kSlotFolder) + "/shim").c_str(), 1);
    ::setenv("KARVO_BENCH_INPUT_EVENT_SIZE", std::to_string(run.opt.input_event_size).c_str(), 1);
    const char *path = std::getenv("PATH");
    std::string rest = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    ::setenv("PATH", (run.tools_folder + ":" + rest).c_str(), 1);
    if (run.opt.fast) {
        ::setenv("KARVO_BENCH_TIME_SCALE", kFastTimeScale, 1);
        ::setenv("KARVO_BENCH_TIME_LOG", (dir + "/trace/time.log").c_str(), 1);
        ::setenv("KARVO_BENCH_TOOLS_LOG", (dir + "/trace/tools.log").c_str(), 1);
    }
    if (run.opt.clock)
        ::setenv("KARVO_BENCH_CLOCK_OFFSET", run.clock_offset.c_str(), 1);
    std::string preloads = run.shim;
    if (run.time_shim)
        preloads += ":" + run.time_preload;
    if (!run.preload_list.empty())
        preloads = run.preload_list;
    const char *old = std::getenv("LD_PRELOAD");
    ::setenv("LD_PRELOAD", (preloads + (old && *old ? std::string(":") + old : std::string())).c_str(), 1);
    // Programs of a cross build run under qemu-user, which would hand the
    // preload on to the guest's loader; a host library means nothing to
    // it and would only make it complain. With --preload-dir there is one
    // of the guest's kind.
    if (run.preload_list.empty())
        append_env("QEMU_UNSET_ENV", "LD_PRELOAD", ",");
    // A sanitized product must accept the shims loaded ahead of its runtime.
    append_env("ASAN_OPTIONS", "verify_asan_link_order=0", ":");
}

// Runs the command under the namespace's init and returns its status.
int run_command(Run &run)
{
    // A temporary state folder goes with a bench that was killed too: its
    // init removes it, through descriptors taken where the host's file
    // system was still writable.
    auto orphaned = [&run] {
        if (!run.temporary)
            return;
        // The folder is a mount point until every mount on it is gone,
        // the one under the controller's /tmp too.
        while (::umount2(run.dir.c_str(), MNT_DETACH) == 0) {
        }
        release_private_tmp();
        while (::umount2(run.dir.c_str(), MNT_DETACH) == 0) {
        }
        remove_tree(run.temporary_folder);
        (void)::unlinkat(run.temporary_parent, fs::path(run.dir).filename().c_str(), AT_REMOVEDIR);
    };
    auto exec_command = [&run] {
        set_command_environment(run);
        const std::string cwd = run.opt.shell.cwd.empty() ? "/root" : run.opt.shell.cwd;
        if (::chdir(cwd.c_str()) != 0) {
            std::fprintf(stderr, "karvo-bench: cannot start in %s (%s)\n", cwd.c_str(), errno_text().c_str());
            ::_exit(kBenchFailed);
        }
        ::execvp(run.opt.command[0], run.opt.command.data());
        std::fprintf(stderr, "karvo-bench: cannot run %s (%s)\n", run.opt.command[0], errno_text().c_str());
        ::_exit(127);
    };
    g_child = start_command_init([&run] { return seal_host(run.dir); }, exec_command, orphaned);
    for (int fd : {run.temporary_parent, run.temporary_folder})
        if (fd >= 0)
            ::close(fd);
    if (g_child < 0)
        fail("cannot start the command in a process namespace of its own (" + errno_text() + ")");
    hand_signals_to_command();
    return wait_for(g_child);
}

void stop_file_system(struct fuse *fs, std::thread &server)
{
    gpiofs_unmount(fs);
    server.join();
    gpiofs_destroy(fs);
}

// The board saved for the next run, the file systems unmounted, and a
// temporary state folder removed.
void shut_down(Run &run)
{
    run.control.stop();
    run.watchdog_timer.stop();
    {
        std::lock_guard guard(run.state->lock);
        write_text(run.dir + "/bench.state", "model " + run.state->board.model().name + "\n" + run.state->board.save());
    }
    stop_file_system(run.gpiofs, run.gpio_thread);
    stop_file_system(run.dev.input, run.input_thread);
    unbind_slot_nodes(run.slot_nodes.devices);
    stop_file_system(run.dev.slots, run.slot_thread);

    release_private_tmp();
    for (const char *folder : kOverlays)
        ::umount2(folder, MNT_DETACH);
    if (run.temporary) {
        ::umount2(run.dir.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(run.dir, ec);
    }
    ::close(run.state_lock);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "ctl")
        return run_ctl(argc, argv);
    Run run;
    run.opt = parse(argc, argv);
    check_fuse();
    take_state_folder(run);
    lay_out_state_folder(run.dir);
    choose_model(run);
    switch_on_backplane(run);
    find_bench_programs(run);
    enter_sandbox(run);
    restore_board(run);
    mount_kernel_file_systems(run);
    start_devices(run);
    set_up_shell_tools(run);
    start_control(run);
    make_root_home(run.dir);
    choose_preloads(run);
    int status = run_command(run);
    shut_down(run);
    return status;
}
