/* Reaches a slot device the ways a program can, some of them past the
 * bench's driver shim, and asks it for the serial number:
 *   slot_bypass open|fopen|freopen|syscall PATH    opens PATH that way
 *   slot_bypass fd N                               uses descriptor N as it is
 * Prints "pid N" (as the program knows itself), then "sn HIGH LOW" or the
 * step that failed and its errno's name ("open ENXIO", "ioctl EIO"). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The driver's READ_SN: _IOR('W', 0x09, 8 bytes) on a record of eight words. */
#define READ_SN 0x80085709UL

static int failed(const char *step)
{
    const char *name = strerrorname_np(errno);
    printf("%s %s\n", step, name ? name : "?");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: slot_bypass open|fopen|freopen|syscall PATH | fd N\n");
        return 2;
    }
    printf("pid %d\n", (int)getpid());
    fflush(stdout);
    const char *how = argv[1];
    FILE *stream = NULL;
    int fd = -1;
    if (strcmp(how, "open") == 0)
        fd = open(argv[2], O_RDWR);
    else if (strcmp(how, "syscall") == 0)
        fd = (int)syscall(SYS_openat, AT_FDCWD, argv[2], O_RDWR);
    else if (strcmp(how, "fopen") == 0 || strcmp(how, "freopen") == 0) {
        stream = how[1] == 'o' ? fopen(argv[2], "r+") : freopen(argv[2], "r+", stdin);
        fd = stream ? fileno(stream) : -1;
    } else if (strcmp(how, "fd") == 0)
        fd = atoi(argv[2]);
    else {
        fprintf(stderr, "slot_bypass: no way %s\n", how);
        return 2;
    }
    if (fd < 0)
        return failed("open");
    uint32_t record[8] = {0};
    if (ioctl(fd, READ_SN, record) != 0)
        return failed("ioctl");
    printf("sn %x %x\n", (unsigned)record[4], (unsigned)record[5]);
    if (stream)
        fclose(stream);
    else
        close(fd);
    return 0;
}
