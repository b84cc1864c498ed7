/*
 * Remote-module command protocol: ASCII command lines to remote I/O modules,
 * one ASCII reply line each.
 *
 * Command frame: the command characters (the text up to, not including, its
 * first CR, LF or NUL), in checksummed frames two upper-case hex digits of
 * the checksum (high nibble first), then CR. The checksum is the byte sum of
 * the command characters modulo 256. A checksummed reply carries the same
 * two digits, over the reply characters before them, in front of its CR.
 *
 * fd is a port descriptor from sio_open. Reads wait per byte as the port's
 * VMIN/VTIME say (see sio_set_timer). Every read stores a NUL after the bytes
 * it stored, so a buffer for at most max (or size) bytes needs max + 1 bytes.
 * elapsed, where given, receives the exchange time in microseconds on every
 * return (0 if the clock stepped back); it may be NULL.
 *
 * Results: byte counts or 0 on success, 0 for a timed read that ran out of
 * time, -1 for a failed write or read, a wrong checksum, a checksummed text
 * over 124 characters, a negative size, or a NULL text or buffer. Nothing is
 * retried (except reads and writes interrupted by a signal) and nothing is
 * printed except the line of rio_readt_cs.
 *
 * errno: a -1 from a failed write or read leaves the error of write(2) or
 * read(2) in errno (EIO for a write that wrote nothing). A wrong checksum,
 * a text too long, a negative size, a NULL text or buffer and a read that
 * ran out of time set no errno: a caller that needs to tell them apart sets
 * errno to 0 first.
 */
#ifndef KARVO_RIO_H
#define KARVO_RIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest text (strlen, a trailing CR included) a checksumming send takes. */
#define RIO_CS_TEXT_MAX 124

/* out: the command characters of in, CR, NUL. out needs strlen(in) + 2
 * bytes. NULL in gives an empty command; NULL out is ignored. */
void _rio_gum_cr(char *out, const char *in);

/* out: the command characters of in, the two checksum digits, CR, NUL.
 * out needs strlen(in) + 4 bytes. NULL as for _rio_gum_cr. */
void _rio_gum_chksum(char *out, const char *in);

/* 0 when the last two characters before the text's first CR, LF or NUL are
 * the checksum of the characters before them, -1 otherwise: lower-case
 * digits, fewer than two characters and NULL are wrong. */
int _rio_chksum(const char *text);

/* Writes text as it is (the caller supplies the CR). 0, or -1. */
int rio_send(int fd, const char *text);

/* Writes the checksummed frame of text. 0, or -1 when strlen(text) exceeds
 * RIO_CS_TEXT_MAX (nothing written) or the write fails. */
int rio_send_cs(int fd, const char *text);

/* One read of up to size bytes, as much as the port delivers under its
 * VMIN/VTIME. Returns the count (0 when nothing came), or -1. */
int rio_read(int fd, char *buf, int size);

/* As rio_read, then the checksum of buf up to its first CR, LF or NUL is
 * checked: -1 when it is wrong (an empty read is wrong too). */
int rio_read_cs(int fd, char *buf, int size);

/* Reads byte by byte until CR or until max bytes are stored. Returns the
 * count with the CR (also max when the buffer filled up before a CR), 0 when
 * a byte did not come in time, -1 when a read failed. What arrived stays in
 * buf. */
int rio_readt(int fd, char *buf, int max, uint64_t *elapsed);

/* As rio_readt, then the checksum check (-1 when wrong); prints
 * "rio_readt_cs_r=COUNT \n" on standard output when it returns a count. */
int rio_readt_cs(int fd, char *buf, int max, uint64_t *elapsed);

/* rio_send, then one read as rio_read. */
int rio_send_read(int fd, const char *text, char *buf, int size);

/* rio_send_cs, then one read as rio_read_cs. */
int rio_send_read_cs(int fd, const char *text, char *buf, int size);

/* rio_send, then a timed line read as rio_readt; elapsed counts from before
 * the write. */
int rio_send_readt(int fd, const char *text, char *buf, int max, uint64_t *elapsed);

/* rio_send_cs, then a timed line read with checksum check (no printed line);
 * elapsed counts from before the frame is built. */
int rio_send_readt_cs(int fd, const char *text, char *buf, int max, uint64_t *elapsed);

#ifdef __cplusplus
}
#endif

#endif
