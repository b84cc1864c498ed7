/*
 * Serial port layer: opens a serial device as a raw 8-bit line and keeps a
 * process-wide registry of the ports it opened, so that a second open of the
 * same device returns the same descriptor and a close puts back the settings
 * the device had before.
 *
 * Descriptor 0 never denotes a port here: 0 means "no port" or "the open
 * failed". The registry holds its own copy of each device path; the caller's
 * text may change or go away right after sio_open returns.
 *
 * The setters and sio_close act only on descriptors that sio_open returned
 * and that are still registered; for any other descriptor the setters do
 * nothing and sio_close only closes it. Results of flushing and applying
 * settings are not reported.
 *
 * errno: when sio_open returns 0 because the device could not be opened,
 * its settings could not be read or applied, or memory ran out, errno holds
 * that cause (closing the descriptor on the way out does not change it);
 * when sio_close returns -1, the error of close(2). A refused argument
 * (NULL device, a parity or stop code outside the lists) leaves errno as
 * it was, as does every call that succeeds. The setters report nothing.
 *
 * Descriptors are close-on-exec: a program the application starts
 * (system(), a shell line) holds no port.
 *
 * Single-threaded: the registry has no lock.
 */
#ifndef KARVO_SIO_H
#define KARVO_SIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens device read-write, not as controlling terminal, and makes it a raw
 * line: speed is a termios speed constant (B9600, B115200, ...), size_bits
 * the CS5...CS8 value, parity 0 none, 1 odd, 2 even, stop 0 one stop bit,
 * 2 two stop bits. Reads then block until one byte arrives (VMIN 1,
 * VTIME 0). A path that is registered already is not opened again: its
 * descriptor is returned with the new settings, and a later sio_close puts
 * back the settings found at this latest open.
 * Bits of size_bits outside the size field (CSIZE) are ignored.
 * Returns the descriptor (> 0), or 0 when device is NULL, the open fails,
 * the device's settings cannot be read (not a terminal), memory runs out,
 * the system refuses the speed, or parity or stop is another code (stop
 * code 1 included); then the device keeps the settings it had, and neither
 * a registry entry nor an open descriptor is left - on a registered path
 * that means the port is closed for its earlier opener too. */
int sio_open(const char *device, uint32_t speed, uint32_t size_bits, int parity, int stop);

/* Puts back the settings saved by sio_open, drops the registry entry and
 * closes fd; the entry is dropped even when the close fails. An unregistered
 * fd is only closed. Returns 0, or -1 when closing fails; fd 0 (standard
 * input) and negative fds are refused with -1 and not closed. */
int sio_close(int fd);

/* Non-canonical input, CR kept as CR; pending input is discarded. */
void sio_set_noncan(int fd);

/* Canonical input with CR read as LF; pending input is discarded. */
void sio_set_canon(int fd);

/* Sets VMIN (bytes) and VTIME (tenths of a second) for the following reads;
 * pending input is discarded. VMIN 0 with VTIME 0 makes reads return at once;
 * VMIN 0 with VTIME t makes a read wait at most t tenths for a byte. */
void sio_set_timer(int fd, uint8_t vmin, uint8_t vtime);

/* As sio_set_timer, but input that has arrived already stays readable. */
void sio_set_timer_no_flush(int fd, uint8_t vmin, uint8_t vtime);

/* Changes the line speed (a termios speed constant), discards pending input
 * and output and writes one CR to the port. Returns 0; -1 when fd is not
 * registered (nothing done), or when the system refuses the speed: then the
 * port is closed and its entry dropped, and fd must not be used again. */
int sio_set_baud(int fd, uint32_t speed);

/* Hardware flow control on (on != 0) or off; pending input is discarded. */
void sio_set_ctsrts(int fd, int on);

#ifdef __cplusplus
}
#endif

#endif
