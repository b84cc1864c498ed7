/*
 * COM-port command API: serial ports addressed by number, command lines and
 * raw bytes.
 *
 * Port numbers: 1-50 and 60-66. Open_Com finds the device by board identity:
 *
 *   port   identity 29, 13  identity 25    identity 26    any other identity
 *   1      /dev/ttymxc2     /dev/ttymxc1   /dev/ttymxc1   /dev/ttyO0
 *   2      /dev/ttyUSB2     /dev/ttyS0     -              -
 *   3      /dev/ttymxc3     /dev/ttyS1     /dev/ttyS1     -
 *   4      /dev/ttyUSB0     /dev/ttyS2     -              -
 *   5      /dev/ttymxc1     /dev/ttyS3     -              -
 *   6-50   /dev/ttyS(N-2) on every board
 *   60-66  /dev/ttyUSB(N-60) on every board
 *
 * An identity the board code does not know (its result 3) selects the last
 * column; identity 28 is such a board here. Ports 60-66 have table slots of
 * their own like 1-50, so every operation takes them. Two port numbers
 * naming one device (4 and 60 on identity 29) share its descriptor; closing
 * either closes both.
 *
 * Status codes (16-bit):
 *      0  success
 *      1  Open_Com: data bits, parity or stop code not supported; sends: text
 *         over 250 characters; receives: read error or wrong checksum;
 *         Close_Com: closing failed; the command and receive operations:
 *         a NULL text or buffer
 *      2  port number 0, 51-59 or over 66, a port that is not open (never
 *         opened, or closed), no device for the port on this board, or the
 *         device cannot be opened
 *      3  Open_Com: speed not supported
 *     15  receives: a byte did not arrive within the time-out before the
 *         reply was complete
 *  65535  Open_Com: the board identity cannot be read; Send_Cmd, Send_String:
 *         write failed or checksummed line too long; Send_Binary,
 *         Send_Receive: write failed
 *
 * Time-outs of the command operations: only the low byte counts, in tenths
 * of a second per byte (256 acts as 0: reads return at once). Checksum flag:
 * non-zero selects the checksummed frame. Reply buffers take 250 bytes and a
 * NUL: at least 251 bytes. A command is sent up to its first CR, LF or NUL,
 * with exactly one CR; with the checksum flag it may hold 123 characters
 * (its CR counts towards the 124 of the protocol).
 *
 * Out-parameters are not written when the port is refused (status 2) or a
 * text is refused before anything is sent (status 1).
 *
 * errno tells the cause where the system refused: Open_Com's 2 for a device
 * that cannot be opened or refuses its settings (as sio_open says),
 * Close_Com's 1 (close(2)), and a failed write or read (1 or 65535) as
 * rio.h says. Every status the library decides by
 * itself (a port number without a device, a port that is not open, a text
 * too long, a NULL buffer, a wrong checksum, a time-out, an unreadable board
 * identity) leaves errno as it was.
 * Nothing is printed except by the checksummed receives (see rio_readt_cs).
 * Single-threaded: the port table has no lock.
 */
#ifndef KARVO_MSW_H
#define KARVO_MSW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the port's device (reused when open already, with the new settings).
 * baud: 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200; data_bits
 * 5-8; parity 0 none, 1 odd, 2 even; stop 0 one stop bit, 2 two. Checked in
 * this order: identity (65535), port and device (2), speed (3), data bits,
 * parity, stop (1), open (2). Returns 0 or that status. */
uint16_t Open_Com(uint8_t port, uint32_t baud, uint8_t data_bits, uint8_t parity, uint8_t stop);

/* Restores the device's settings and closes it. 0; 2 for a port that is not
 * open; 1 when the close fails (the port then stays in the table). */
uint16_t Close_Com(uint8_t port);

/* Sends cmd as one CR-terminated line. 0, 1 (over 250 characters), 2, or
 * 65535 (write failed, or over 123 characters with the checksum). */
uint16_t Send_Cmd(uint8_t port, const char *cmd, uint16_t chksum);

/* Reads one reply line into result (>= 251 bytes), keeping its CR; bytes
 * that arrived before the call are read too. 0, 1 (read error or wrong
 * checksum), 2, or 15 (time-out; what came stays in result). */
uint16_t Receive_Cmd(uint8_t port, char *result, uint16_t timeout, uint16_t chksum);

/* Discards pending input, sends cmd as one CR-terminated line and reads the
 * reply into result (>= 251 bytes) without its CR (a checksummed reply keeps
 * its two digits). *elapsed (may be NULL): the low 16 bits of the exchange
 * time in microseconds. 0, 1 (over 250 characters, over 123 with the
 * checksum, write or read error, wrong checksum), 2, or 15 (time-out). */
uint16_t Send_Receive_Cmd(uint8_t port, const char *cmd, char *result, uint16_t timeout, uint16_t chksum,
                          uint16_t *elapsed);

/* Same as Send_Cmd. */
uint16_t Send_String(uint8_t port, const char *str, uint16_t chksum);

/* As Receive_Cmd, but pending input is discarded first and the reply's CR
 * is removed. */
uint16_t Receive_String(uint8_t port, char *result, uint16_t timeout, uint16_t chksum);

/* Writes length bytes of data unchanged. Returns the low 16 bits of the
 * number of bytes written (a short write shows in it), 65535 when the write
 * fails or length is negative or data NULL, 2 for a refused port (which a
 * write of 2 bytes cannot be told from). */
uint16_t Send_Binary(uint8_t port, const void *data, int length);

/* Discards pending input, then one read of up to size bytes into buffer
 * (>= size + 1 bytes; a NUL follows what came). The count is not returned.
 * 0, 1 (read error), 2, or 15 (nothing came in time). unused is ignored. */
uint16_t Receive_Binary(uint8_t port, char *buffer, uint16_t timeout, uint16_t size, void *unused);

/* Raw exchange timed in milliseconds: discards pending input, writes length
 * bytes of data, then polls for reply bytes until max are stored, a read
 * fails, or more than timeout ms have passed (timeout 65535: never). No NUL
 * is appended. *elapsed (may be NULL): milliseconds taken, modulo 65536.
 * Cost: the polling reads do not wait (the port's read time-out is set to
 * 0), so the call keeps one CPU busy for the whole time-out, and with
 * timeout 65535 for as long as fewer than max bytes come; on a shared
 * controller prefer Receive_Binary, whose read waits in the kernel.
 * Returns the number of reply bytes, 65535 when the write fails (or data or
 * reply is NULL with a non-zero length), 2 for a refused port. */
uint16_t Send_Receive(uint8_t port, const void *data, uint16_t length, char *reply, uint16_t max, uint16_t timeout,
                      uint16_t *elapsed);

/* Hardware flow control off. 0, or 2. */
uint16_t Disable_CTSRTS(uint8_t port);

/* Time of day in milliseconds. */
int64_t _time_get_todMS(void);

#ifdef __cplusplus
}
#endif

#endif
