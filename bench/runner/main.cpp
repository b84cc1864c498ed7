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
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;
using namespace bench::runner;

namespace {

int run_ctl(int argc, char **argv)
{
    std::string dir;
    int i = 2;
    if (i + 1 < argc && std::string(argv[i]) == "--state") {
        dir = argv[i + 1];
        i += 2;
    } else if (const char *env = std::getenv("KARVO_BENCH_STATE")) {
        dir = env;
    }
    if (i < argc && (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h")) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    if (dir.empty() || i >= argc) {
        std::fputs(usage().c_str(), stderr);
        return 2;
    }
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

// The run's state folder: the one --state names (made if need be), or a
// temporary one that goes away with the run.
std::string open_state_folder(const Options &opt, bool temporary)
{
    std::string dir;
    if (temporary) {
        char tmpl[] = "/tmp/karvo-bench.XXXXXX";
        if (!::mkdtemp(tmpl))
            fail("cannot make a temporary state folder (" + errno_text() + ")");
        dir = tmpl;
        g_temporary_dir = dir;
    } else {
        std::error_code ec;
        fs::create_directories(opt.state_dir, ec);
        dir = fs::canonical(opt.state_dir, ec).string();
        if (ec)
            fail("cannot use state folder " + opt.state_dir + " (" + ec.message() + ")");
    }
    return dir;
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

// Ctrl-C at the console belongs to the command, as with system(3).
void hand_signals_to_command()
{
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    std::signal(SIGTERM, forward_signal);
    std::signal(SIGHUP, forward_signal);
}

// What --clock moves the real-time clock by, in seconds; empty without it.
std::string clock_offset_for(const Options &opt)
{
    std::string clock_offset;
    if (opt.clock) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        clock_offset = std::to_string(*opt.clock - static_cast<int64_t>(now.tv_sec));
    }
    return clock_offset;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "ctl")
        return run_ctl(argc, argv);
    Options opt = parse(argc, argv);

    check_fuse();

    bool temporary = opt.state_dir.empty();
    std::string dir = open_state_folder(opt, temporary);
    check_state_dir(dir);
    const int state_lock = lock_state_dir(dir);
    lay_out_state_folder(dir);

    // A state folder remembers its board and the lines its kernel exported.
    std::string saved = read_file(dir + "/bench.state");
    std::string saved_model;
    std::istringstream saved_in(saved);
    std::string first;
    std::getline(saved_in, first);
    if (first.rfind("model ", 0) == 0)
        saved_model = first.substr(6);
    std::string model_name = !opt.model.empty() ? opt.model : !saved_model.empty() ? saved_model : "KR-3350";
    auto model = find_model(model_name);
    if (!model) {
        std::string names;
        for (const auto &n : model_names())
            names += " " + n;
        fail("no model " + model_name + "; the models are" + names);
    }

    // A backplane setting the model cannot take stops the run here, before
    // the command, rather than at the command's first slot request.
    std::string backplane_text = backplane_config(*model, opt.backplane);
    std::string backplane_error;
    // The controller switched on: its modules' state starts cleared and the
    // configuration applies to it once, here. Every program's shim attaches
    // to it later without clearing it, so what one program leaves the next
    // one finds, and ctl changes it while they run.
    std::string backplane_state = dir + "/backplane.state";
    Backplane run_backplane;
    if (!run_backplane.share_state(backplane_state, true))
        fail("cannot make the backplane's module state " + backplane_state + " (" + errno_text() + ")");
    if (!run_backplane.configure(backplane_text, backplane_error))
        fail("backplane: " + backplane_error);
    std::string backplane_path = dir + "/backplane.conf";
    write_text(backplane_path, backplane_text);
    std::string shim = self_dir() + "/libkarvo-bench-backplane.so";
    if (::access(shim.c_str(), R_OK) != 0)
        fail("cannot find the backplane shim " + shim);
    std::string tool_program = self_dir() + "/karvo-bench-tool";
    if (::access(tool_program.c_str(), X_OK) != 0)
        fail("cannot find the tool program " + tool_program);

    bool in_userns = enter_namespace();
    // The state folder becomes a mount of its own before anything is
    // written there, to stay writable when the rest of its file system is
    // sealed (the kernel seals no mount that has a file open for writing).
    mount_or_fail(dir.c_str(), dir.c_str(), "bind", MS_BIND | MS_REC, "");
    // Taken before the controller gets a /tmp of its own, which would cover
    // the host's.
    int temporary_parent = -1, temporary_folder = -1;
    if (temporary) {
        temporary_parent = ::open(fs::path(dir).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        temporary_folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (temporary_parent < 0 || temporary_folder < 0)
            fail("cannot open the temporary state folder " + dir + " (" + errno_text() + ")");
    }
    build_controller(dir, in_userns);
    std::string tools_folder = install_tools(dir, tool_program);
    write_network(dir, opt);

    BenchState state(*model);
    state.input_event_size = opt.input_event_size;
    // Open before the restore: a watchdog the last run left running counts
    // again from here.
    if (!state.input_trace.open(dir + "/trace/input.log") || !state.watchdog_trace.open(dir + "/trace/watchdog.log"))
        fail("cannot write input.log and watchdog.log in " + dir + "/trace");
    if (model_name == saved_model && !opt.boot)
        state.board.restore(saved.substr(std::min(saved.size(), first.size() + 1)));
    if (!state.gpio_trace.open(dir + "/trace/gpio.log"))
        fail("cannot write " + dir + "/trace/gpio.log");
    write_model_files(*model);
    if (!write_input_names(model->inputs))
        fail("cannot write /sys/class/input");

    struct fuse *gpiofs = gpiofs_mount("/sys/class/gpio", &state);
    if (!gpiofs)
        fail("cannot mount the GPIO file system on /sys/class/gpio");
    std::thread fuse_thread([gpiofs] { gpiofs_serve(gpiofs); });

    int host_fuse = ::open("/dev/fuse", O_PATH | O_CLOEXEC);
    std::string ptmx = build_dev();
    SlotNodes slot_nodes;
    for (int n = 0; n <= 9; ++n)
        if (run_backplane.has_device(n))
            slot_nodes.devices.insert(n);
    if (!slot_nodes.trace.open(dir + "/trace/backplane.log"))
        fail("cannot write " + dir + "/trace/backplane.log");
    // The shims write the motion cards' frames; the runner makes the file,
    // so that it is there to watch before the first frame.
    Trace motion_trace;
    if (!motion_trace.open(dir + "/trace/motion.log"))
        fail("cannot write " + dir + "/trace/motion.log");
    auto [inputfs, slotfs] = mount_dev_file_systems(state, slot_nodes, host_fuse);
    std::thread input_thread([inputfs = inputfs] { gpiofs_serve(inputfs); });
    std::thread slot_thread([slotfs = slotfs] { gpiofs_serve(slotfs); });
    // Binding looks the nodes up, which takes their file system served.
    std::string bind_error;
    if (!bind_slot_nodes(kSlotFolder, slot_nodes.devices, bind_error))
        fail(bind_error);
    WatchdogTimer watchdog_timer;
    watchdog_timer.start(state);
    std::string serial_error;
    state.modem_option = opt.modem;
    if (opt.fast)
        state.serial.set_time_scale(std::strtod(kFastTimeScale, nullptr));
    if (!state.serial.start("/dev", ptmx, serial_ports(*model, state.modem_present()), dir + "/trace/serial.log", serial_error))
        fail("serial fixture: " + serial_error);
    for (const auto &command : opt.setup) {
        std::string reply = apply_command(state, command, &run_backplane);
        if (reply != "ok")
            fail(command + ": " + reply);
    }
    write_ds2401_cache(opt, *model, state.board.model(), saved.empty());
    std::string command_path; // holds a relative command's absolute path
    {
        // Host paths under /tmp that must stay the host's inside the bench.
        std::vector<std::string> keep = {dir, self_dir()};
        if (!opt.preload_dir.empty())
            keep.push_back(fs::absolute(opt.preload_dir).string());
        if (std::string(opt.command[0]).find('/') != std::string::npos)
            keep.push_back(opt.command[0]);
        // The command starts in root's home, not where the bench was
        // started: a program named by a relative path is still that one.
        if (opt.command[0][0] != '/' && std::string(opt.command[0]).find('/') != std::string::npos) {
            std::error_code absolute_ec;
            command_path = fs::absolute(opt.command[0], absolute_ec).string();
            if (!absolute_ec)
                opt.command[0] = command_path.data();
        }
        std::error_code ec;
        keep.push_back(fs::current_path(ec).string());
        std::string error = set_up_shell_bench(dir, opt.shell, keep);
        if (!error.empty())
            fail(error);
    }

    ControlServer control;
    std::string socket_path = dir + "/control.sock";
    if (!control.start(socket_path, state, &run_backplane))
        fail("cannot listen at " + socket_path + " (" + errno_text() + ")");

    make_root_home(dir);

    std::string preload = self_dir() + "/libkarvo-bench-time.so";
    const bool time_shim = opt.fast || opt.clock;
    if (time_shim && ::access(preload.c_str(), R_OK) != 0)
        fail(std::string(opt.fast ? "--fast" : "--clock") + " needs " + preload);
    // Taken once, here: every program of the run reads the same moved clock.
    std::string clock_offset = clock_offset_for(opt);
    std::string preload_list = architecture_preloads(dir, opt.preload_dir, time_shim);

    // A temporary state folder goes with a bench that was killed too: its
    // init removes it, through descriptors taken here, where the host's
    // file system is still writable.
    auto orphaned = [&] {
        if (!temporary)
            return;
        // The folder is a mount point until every mount on it is gone,
        // the one under the controller's /tmp too.
        while (::umount2(dir.c_str(), MNT_DETACH) == 0) {
        }
        release_private_tmp();
        while (::umount2(dir.c_str(), MNT_DETACH) == 0) {
        }
        remove_tree(temporary_folder);
        (void)::unlinkat(temporary_parent, fs::path(dir).filename().c_str(), AT_REMOVEDIR);
    };
    g_child = start_command_init([&] { return seal_host(dir); }, [&] {
        ::setenv("KARVO_BENCH_STATE", dir.c_str(), 1);
        ::setenv("KARVO_BENCH_CONTROL", socket_path.c_str(), 1);
        ::setenv("KARVO_BENCH_MODEL", model_name.c_str(), 1);
        ::setenv("KARVO_BENCH_BACKPLANE", backplane_path.c_str(), 1);
        ::setenv("KARVO_BENCH_BACKPLANE_TRACE", (dir + "/trace/backplane.log").c_str(), 1);
        ::setenv("KARVO_BENCH_MOTION_TRACE", (dir + "/trace/motion.log").c_str(), 1);
        ::setenv("KARVO_BENCH_BACKPLANE_STATE", backplane_state.c_str(), 1);
        ::setenv("KARVO_BENCH_SLOT_HANDLES", (std::string(kSlotFolder) + "/shim").c_str(), 1);
        ::setenv("KARVO_BENCH_INPUT_EVENT_SIZE", std::to_string(opt.input_event_size).c_str(), 1);
        const char *path = std::getenv("PATH");
        std::string rest = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        ::setenv("PATH", (tools_folder + ":" + rest).c_str(), 1);
        std::string preloads = shim;
        if (time_shim)
            preloads += ":" + preload;
        if (opt.fast) {
            ::setenv("KARVO_BENCH_TIME_SCALE", kFastTimeScale, 1);
            ::setenv("KARVO_BENCH_TIME_LOG", (dir + "/trace/time.log").c_str(), 1);
            ::setenv("KARVO_BENCH_TOOLS_LOG", (dir + "/trace/tools.log").c_str(), 1);
        }
        if (opt.clock)
            ::setenv("KARVO_BENCH_CLOCK_OFFSET", clock_offset.c_str(), 1);
        const char *old = std::getenv("LD_PRELOAD");
        if (!preload_list.empty())
            preloads = preload_list;
        ::setenv("LD_PRELOAD", (preloads + (old && *old ? std::string(":") + old : std::string())).c_str(), 1);
        // Programs of a cross build run under qemu-user, which would hand the
        // preload on to the guest's loader; a host library means nothing to
        // it and would only make it complain. With --preload-dir there is one
        // of the guest's kind.
        if (preload_list.empty()) {
            const char *unset = std::getenv("QEMU_UNSET_ENV");
            ::setenv("QEMU_UNSET_ENV", (std::string(unset && *unset ? std::string(unset) + "," : "") + "LD_PRELOAD").c_str(), 1);
        }
        // A sanitized product must accept the shims loaded ahead of its runtime.
        const char *asan = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", (std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        const std::string cwd = opt.shell.cwd.empty() ? "/root" : opt.shell.cwd;
        if (::chdir(cwd.c_str()) != 0) {
            std::fprintf(stderr, "karvo-bench: cannot start in %s (%s)\n", cwd.c_str(), errno_text().c_str());
            ::_exit(kBenchFailed);
        }
        ::execvp(opt.command[0], opt.command.data());
        std::fprintf(stderr, "karvo-bench: cannot run %s (%s)\n", opt.command[0], errno_text().c_str());
        ::_exit(127);
    }, orphaned);
    for (int fd : {temporary_parent, temporary_folder})
        if (fd >= 0)
            ::close(fd);
    if (g_child < 0)
        fail("cannot start the command in a process namespace of its own (" + errno_text() + ")");

    hand_signals_to_command();
    int status = wait_for(g_child);

    control.stop();
    watchdog_timer.stop();
    {
        std::lock_guard guard(state.lock);
        write_text(dir + "/bench.state", "model " + state.board.model().name + "\n" + state.board.save());
    }
    gpiofs_unmount(gpiofs);
    fuse_thread.join();
    gpiofs_destroy(gpiofs);
    gpiofs_unmount(inputfs);
    input_thread.join();
    gpiofs_destroy(inputfs);
    unbind_slot_nodes(slot_nodes.devices);
    gpiofs_unmount(slotfs);
    slot_thread.join();
    gpiofs_destroy(slotfs);

    release_private_tmp();
    for (const char *folder : kOverlays)
        ::umount2(folder, MNT_DETACH);
    if (temporary) {
        ::umount2(dir.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    ::close(state_lock);
    return status;
}
