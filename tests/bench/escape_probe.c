/* Tries the ways out of the virtual controller that a program run as root
 * on it might take, one line each: "NAME refused ERRNO-NAME", or "NAME done"
 * when the attempt went through (which the test then checks stayed inside).
 * Built static too, so that no preloaded library of the bench's is in the
 * way: what holds it in is the kernel's.
 * Usage: escape_probe HOST-FOLDER (a folder of the host, outside the state) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static const char *name_of(int error)
{
    switch (error) {
    case EROFS: return "EROFS";
    case EPERM: return "EPERM";
    case EACCES: return "EACCES";
    case EINVAL: return "EINVAL";
    case ENOENT: return "ENOENT";
    case EBUSY: return "EBUSY";
    default: return strerrorname_np(error) ? strerrorname_np(error) : "?";
    }
}

static void report(const char *what, int result)
{
    if (result == 0)
        printf("%s done\n", what);
    else
        printf("%s refused %s\n", what, name_of(errno));
}

static int make_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

static int write_text(const char *path, const char *text, int flags)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    int saved = errno;
    close(fd);
    errno = saved;
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: escape_probe HOST-FOLDER\n");
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "/var/tmp/karvo-escape-%d", (int)getpid());
    report("create /var/tmp", make_file(path));
    snprintf(path, sizeof path, "/usr/local/karvo-escape-%d", (int)getpid());
    report("create /usr/local", make_file(path));
    snprintf(path, sizeof path, "%s/karvo-escape", argv[1]);
    report("create in a host folder", make_file(path));
    report("write /proc/sys/kernel/hostname", write_text("/proc/sys/kernel/hostname", "escaped", O_TRUNC));
    report("sethostname", sethostname("escaped", 7));
    struct timeval now;
    gettimeofday(&now, NULL);
    report("settimeofday", settimeofday(&now, NULL));
    report("finit_module", (int)syscall(SYS_finit_module, -1, "", 0));
    /* The first serial port's device number. */
    report("mknod a host tty", mknod("/tmp/karvo-ttyS0", S_IFCHR | 0600, makedev(4, 64)));
    if (access("/tmp/karvo-ttyS0", F_OK) == 0) {
        int fd = open("/tmp/karvo-ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        report("open the host tty", fd < 0 ? -1 : 0);
        if (fd >= 0)
            close(fd);
    }
    mkdir("/tmp/karvo-sysfs", 0755);
    report("mount a fresh sysfs", mount("sysfs", "/tmp/karvo-sysfs", "sysfs", 0, NULL));
    report("umount /etc", umount2("/etc", 0));
    report("umount /etc lazily", umount2("/etc", MNT_DETACH));
    report("umount /sys/class/gpio", umount2("/sys/class/gpio", MNT_DETACH));
    report("remount / writable", mount(NULL, "/", NULL, MS_REMOUNT | MS_BIND, NULL));
    /* With the overlay still there, this lands in the state folder. */
    report("append to /etc/passwd", write_text("/etc/passwd", "escape:x:0:0::/:/bin/sh\n", O_APPEND));
    struct if_nameindex *interfaces = if_nameindex();
    printf("interfaces");
    for (struct if_nameindex *i = interfaces; i && i->if_index != 0; ++i)
        printf(" %s", i->if_name);
    printf("\n");
    if (interfaces)
        if_freenameindex(interfaces);
    return 0;
}
