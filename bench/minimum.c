/*
 * The yardstick for tagpipe '%d ': the least work per line that its design
 * needs, and nothing else.  It reads 64 KiB at a time, finds the line end
 * with memchr, keeps the prefix as decimal text in a register and counts it
 * up there, never reading it back from memory, stores it at the start of a
 * 4 KiB line record, copies the line behind it (a longer line in chunks
 * under one prefix), copies the record into a 64 KiB output buffer and
 * writes that when it is full.  A copy of at most 64 bytes is one fixed
 * 64-byte copy, which the compiler makes a few wide moves instead of a call
 * that branches on the size; every buffer has 64 bytes of slack behind it
 * for the bytes it moves past the end.  All state is in main's locals, so
 * in registers.  Up to 10,000,000 lines (7 digits, the prefix in one 64-bit
 * word, on a little-endian machine); more ends it with status 2.
 */
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#define SLACK 64

static char inbuf[65536 + SLACK], outbuf[65536 + SLACK], rec[4096 + SLACK];

/* Writes outbuf up to end; returns where the next output goes. */
static char *
flush(char *end)
{
	char *at = outbuf;
	ssize_t n;

	for (; at < end; at += n)
		if ((n = write(1, at, (size_t)(end - at))) <= 0)
			_exit(1);
	return outbuf;
}

/* len bytes from src to dst; up to 64 as one fixed copy into the slack. */
static inline void
copy(char *dst, const char *src, size_t len)
{
	if (len <= 64)
		memcpy(dst, src, 64);
	else
		memcpy(dst, src, len);
}

/* The record's used bytes into the output at out; returns its new end. */
static inline char *
emit(char *out, size_t used)
{
	if (used > (size_t)(outbuf + sizeof outbuf - SLACK - out))
		out = flush(out);
	copy(out, rec, used);
	return out + used;
}

int
main(void)
{
	/* The digits and a blank, as the bytes they are stored as. */
	uint64_t prefix = '0' | ' ' << 8, one;
	unsigned ndigits = 1, k;
	char *inp = inbuf, *inend = inbuf, *out = outbuf, *nl;
	size_t used, len;
	ssize_t n;

	for (;;) {
		if (inp == inend) {
			if ((n = read(0, inbuf, sizeof inbuf - SLACK)) <= 0)
				break;
			inp = inbuf;
			inend = inbuf + n;
		}
		memcpy(rec, &prefix, 8);
		used = ndigits + 1;
		do {
			if (used == sizeof rec - SLACK) {	/* a chunk of a long line */
				out = emit(out, used);
				used = 0;
			}
			if (inp == inend) {
				if ((n = read(0, inbuf, sizeof inbuf - SLACK)) <= 0) {
					out = emit(out, used);
					goto end;
				}
				inp = inbuf;
				inend = inbuf + n;
			}
			len = (size_t)(inend - inp);
			if (len > sizeof rec - SLACK - used)
				len = sizeof rec - SLACK - used;
			if ((nl = memchr(inp, '\n', len)))
				len = (size_t)(nl + 1 - inp);
			copy(rec + used, inp, len);
			inp += len;
			used += len;
		} while (!nl);
		out = emit(out, used);
		/* Counted up from the last digit: a 9 becomes a 0 and carries. */
		for (k = ndigits; k-- > 0; prefix -= 9 * one) {
			one = (uint64_t)1 << (8 * k);
			if ((prefix >> (8 * k) & 0xFF) != '9') {
				prefix += one;
				break;
			}
		}
		if (k == UINT_MAX) {	/* all nines: a 1 in front */
			if (++ndigits > 7)
				_exit(2);
			prefix = prefix << 8 | '1';
		}
	}
end:
	flush(out);
	return 0;
}
