"""The Debian packages as a user gets them: each installs into a root of its
own (dpkg --instdir, never the host's /usr, against a copy of the host's
package database so that their dependencies must resolve), what it installed
runs from there, and purging it leaves nothing of it behind.

The packages come from scripts/package (KARVO_PACKAGES names their folder,
default build-packages/)."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pexpect
import pytest

TOP = Path(__file__).resolve().parents[2]
PACKAGES = Path(os.environ.get("KARVO_PACKAGES", TOP / "build-packages"))
NATIVE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                        check=True).stdout.strip()
# How a program of another architecture runs here, as the cross toolchains do.
EMULATOR = {"armhf": ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf"],
            "arm64": ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]}
COMPILER = {"armhf": "arm-linux-gnueabihf-gcc", "arm64": "aarch64-linux-gnu-gcc"}
# Generous: it only stops a hung program from stalling the whole run.
HANG_GUARD_SECONDS = 120
PROMPT_END = b"then type 'Enter' : "


def multiarch(arch):
    return subprocess.run(["dpkg-architecture", f"-a{arch}", "-qDEB_HOST_MULTIARCH"],
                          capture_output=True, text=True, check=True).stdout.strip()


def debs(arch, *names):
    found = []
    for name in names:
        matches = list(PACKAGES.glob(f"{name}_*_{arch}.deb"))
        if len(matches) != 1:
            pytest.fail(f"want one {name} package for {arch} in {PACKAGES}, found {matches}: run scripts/package")
        found += matches
    return found


def run(*args, **kwargs):
    """Runs a command, failing the test with its output when it fails."""
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True,
                            timeout=HANG_GUARD_SECONDS, **kwargs)
    assert result.returncode == 0, f"{args} exited {result.returncode}:\n{result.stdout}{result.stderr}"
    return result


def tree(path):
    """Every path below path, with what it is ('d' for a folder)."""
    return {str(p.relative_to(path)): "d" if p.is_dir() and not p.is_symlink() else "f"
            for p in path.rglob("*")}


class Root:
    """An empty folder to install into, with a package database of its own
    that starts as a copy of the host's (so dependencies on the host's
    libraries count as met, and only as far as they really are)."""

    def __init__(self, tmp):
        if os.geteuid() != 0:
            pytest.fail("installing packages into a root needs root (CI runs as root)")
        self.dir = tmp / "root"
        self.dir.mkdir()
        self.admin = tmp / "admin"
        shutil.copytree("/var/lib/dpkg", self.admin, symlinks=True,
                        ignore=shutil.ignore_patterns("lock*"))
        self.before = tree(self.dir)

    def dpkg(self, *args):
        # Triggers of the host's packages (man-db's) would run inside the root,
        # where their programs are not.
        return run("dpkg", f"--instdir={self.dir}", f"--admindir={self.admin}", "--no-triggers", *args)

    def status(self, package):
        result = subprocess.run(["dpkg-query", f"--admindir={self.admin}", "-W", "-f=${db:Status-Abbrev}",
                                 package], capture_output=True, text=True)
        return result.stdout.strip() if result.returncode == 0 else "not known"

    def path(self, installed):
        return self.dir / installed.lstrip("/")

    def purge_leaves_nothing(self, packages):
        self.dpkg("--purge", *packages)
        for package in packages:
            assert self.status(package) in ("un", "not known"), f"{package} still known after purge"
        left = {p: kind for p, kind in tree(self.dir).items() if p not in self.before}
        assert [p for p, kind in left.items() if kind != "d"] == [], "files left after purge"
        # Folders that other (host) packages also own stay, as on a real system.
        if left:
            query = subprocess.run(["dpkg-query", f"--admindir={self.admin}", "-S",
                                    *("/" + p for p in left)], capture_output=True, text=True)
            owned = {line.split(": ", 1)[1] for line in query.stdout.splitlines() if ": /" in line}
            assert sorted(set("/" + p for p in left) - owned) == [], "folders of no package left after purge"


def on_bench(root, model, command, options=(), answers=()):
    """Runs command on the installed bench, answering the console's prompts;
    returns its exit status and what it wrote to the terminal."""
    bench = root.path("/usr/bin/karvo-bench")
    child = pexpect.spawn(str(bench), ["--model", model, *map(str, options), "--", *map(str, command)],
                          timeout=HANG_GUARD_SECONDS)
    for answer in answers:
        child.expect(PROMPT_END)
        child.send(answer.encode() + b"\n")
    child.expect(pexpect.EOF)
    child.close()
    output = child.before.decode("latin-1").replace("\r\n", "\n")
    status = child.exitstatus if child.exitstatus is not None else -child.signalstatus
    return status, output


def check_console(root, arch, tmp):
    """The installed krim8qc is the console: its single test 19 shows the
    controller's version file, which only the bench's model writes."""
    state = tmp / "controller"
    state.mkdir()
    options = ["--state", state] + (["--input-event-size", "16"] if arch == "armhf" else [])
    command = EMULATOR.get(arch, []) + [root.path("/usr/sbin/krim8qc")]
    status, output = on_bench(root, "KR-3350", command, options, answers=["2", "19"])
    version = (state / "fs" / "etc" / "version").read_text(encoding="latin-1").strip()
    assert version
    assert status == 0, output
    assert version in output, output


def build_example(root, arch, tmp):
    """The README's example, from the -dev package's documentation, built as
    an application would be: with pkg-config and with find_package(Karvo)."""
    example = root.path("/usr/share/doc/libkarvo-dev/examples")
    libdir = root.path(f"/usr/lib/{multiarch(arch)}")
    cc = COMPILER.get(arch, "cc")
    env = dict(os.environ, PKG_CONFIG_SYSROOT_DIR=str(root.dir), PKG_CONFIG_LIBDIR=str(libdir / "pkgconfig"))
    flags = run("pkg-config", "--cflags", "--libs", "karvo-slot", env=env).stdout.split()
    # The slot library needs the board library, and pkg-config must say so.
    assert f"-I{root.path('/usr/include/karvo')}" in flags and "-lkarvo-board" in flags, flags
    # A 32-bit ARM application must build with the libraries' 64-bit time.
    if arch == "armhf":
        assert "-D_TIME_BITS=64" in flags and "-D_FILE_OFFSET_BITS=64" in flags, flags
    by_pkg_config = tmp / "karvo-hello-pkg-config"
    run(cc, "-Wall", "-Werror", "-o", by_pkg_config, example / "karvo-hello.c", *flags)

    build = tmp / "example-build"
    # The toolchain file the -dev package ships, not the source tree's.
    toolchain = [f"-DCMAKE_TOOLCHAIN_FILE={root.path(f'/usr/share/karvo/cmake/{arch}.cmake')}"] if arch != NATIVE else []
    run("cmake", "-S", example, "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={root.path('/usr')}",
        "-DCMAKE_C_FLAGS=-Wall -Werror", *toolchain)
    run("ninja", "-C", build)
    return [by_pkg_config, build / "karvo-hello"]


@pytest.mark.parametrize("arch", [NATIVE])
def test_native_packages_install_run_and_purge(tmp_path, arch):
    root = Root(tmp_path)
    packages = ["krim8qc", "libkarvo-dev", "wayfix-demo-agent", "karvo-bench"]
    root.dpkg("--install", *debs(arch, *packages))
    assert [root.status(p) for p in packages] == ["ii"] * len(packages)

    agent = run(root.path("/usr/bin/wayfix-demo-agent"), "--version")
    assert re.fullmatch(r"\d+\.\d+\.\d+\n", agent.stdout), agent.stdout
    # Started with the desktop session, from the program the package installed.
    autostart = root.path("/etc/xdg/autostart/wayfix-demo-agent.desktop").read_text()
    assert "\nExec=wayfix-demo-agent\n" in autostart
    assert root.path("/usr/share/locale/de/LC_MESSAGES/wayfix.mo").is_file()
    assert root.path("/usr/share/dbus-1/interfaces/org.freedesktop.Wayfix2.Agent.xml").is_file()

    check_console(root, arch, tmp_path)
    # On a model with a backplane the example reaches it through the bench's
    # driver shim: the serial number it prints is the one the bench was given.
    for program in build_example(root, arch, tmp_path):
        status, output = on_bench(root, "KR-7x60", [program], ["--serial-number", "0123456789ABCDEF"])
        assert status == 0, output
        assert "model code 25" in output and "serial number 0123456789ABCDEF" in output, output

    root.purge_leaves_nothing(packages)


@pytest.mark.parametrize("arch", ["armhf", "arm64"])
def test_controller_packages_install_run_and_purge(tmp_path, arch):
    """The controller's packages beside the development machine's bench and
    its own library, as a developer has them; the ARM programs run under
    qemu-user on the bench."""
    root = Root(tmp_path)
    packages = ["krim8qc", "libkarvo-dev", "karvo-bench-shims"]
    root.dpkg("--install", *debs(arch, *packages), *debs(NATIVE, "karvo-bench", "libkarvo-dev"))
    assert [root.status(f"{p}:{arch}") for p in packages] == ["ii"] * len(packages)
    assert root.status(f"libkarvo-dev:{NATIVE}") == "ii"
    # The ELF header's machine field: what runs is the controller's binary.
    machine = int.from_bytes(root.path("/usr/sbin/krim8qc").read_bytes()[18:20], "little")
    assert machine == {"armhf": 40, "arm64": 183}[arch]

    check_console(root, arch, tmp_path)
    # With the architecture's shims from its package, the ARM application
    # reaches the backplane of the installed bench as a native one does: the
    # emulator runs without the preloads and hands them to its guest.
    preload = ["--preload-dir", root.path("/usr/lib/karvo-bench/preload")]
    under_qemu = ["sh", "-c", 'exec env -u LD_PRELOAD QEMU_SET_ENV="LD_PRELOAD=$LD_PRELOAD" "$@"', "under-qemu"]
    for program in build_example(root, arch, tmp_path):
        status, output = on_bench(root, "KR-3350", EMULATOR[arch] + [program])
        assert status == 0, output
        assert "model code 29" in output, output
        status, output = on_bench(root, "KR-7x60", under_qemu + EMULATOR[arch] + [program],
                                  ["--serial-number", "0123456789ABCDEF", *preload])
        assert status == 0, output
        assert "model code 25" in output and "serial number 0123456789ABCDEF" in output, output

    root.purge_leaves_nothing([f"{p}:{arch}" for p in packages] + ["karvo-bench", f"libkarvo-dev:{NATIVE}"])


def test_lintian_finds_no_error():
    packages = sorted(PACKAGES.glob("*.deb"))
    assert packages, f"no packages in {PACKAGES}: run scripts/package first"
    result = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", *map(str, packages)],
                            capture_output=True, text=True, timeout=600)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert result.returncode == 0 and errors == [], result.stdout + result.stderr


def owner(soname, arch):
    """The package of this architecture that ships the library, as dpkg knows it."""
    triplet = multiarch(arch)
    for folder in (f"/lib/{triplet}", f"/usr/lib/{triplet}", "/lib", "/usr/lib"):
        query = subprocess.run(["dpkg-query", "-S", f"{folder}/{soname}"], capture_output=True, text=True)
        if query.returncode == 0:
            return query.stdout.split(": ", 1)[0].split(", ")[0].split(":")[0]
    pytest.fail(f"no installed package ships {soname} for {arch}")


@pytest.mark.parametrize("name, arch", [("krim8qc", NATIVE), ("krim8qc", "armhf"), ("krim8qc", "arm64"),
                                        ("wayfix-demo-agent", NATIVE), ("karvo-bench", NATIVE),
                                        ("karvo-bench-shims", "armhf"), ("karvo-bench-shims", "arm64")])
def test_dependencies_name_every_library_the_programs_load(tmp_path, name, arch):
    (deb,) = debs(arch, name)
    run("dpkg-deb", "--extract", deb, tmp_path)
    depends = run("dpkg-deb", "--field", deb, "Depends").stdout
    depended = {item.split("(")[0].split("|")[0].strip().split(":")[0] for item in depends.split(",")} - {""}
    programs = [p for p in tmp_path.rglob("*") if p.is_file() and not p.is_symlink()
                and p.read_bytes()[:4] == b"\x7fELF"]
    assert programs
    needed = set()
    for program in programs:
        dynamic = run("readelf", "--dynamic", "--wide", program).stdout
        needed |= set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert needed, programs
    assert sorted({owner(soname, arch) for soname in needed} - depended) == [], depends
