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
 * for the bytes it moves past the end.  Up to 10,000,000 lines (7 digits,
 * the prefix in one 64-bit word, on a little-endian machine); more ends it
 * with status 2.
 */
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#define SLACK 64

static char inbuf[65536 + SLACK], outbuf[65536 + SLACK], rec[4096 + SLACK];
static char *inp = inbuf, *inend = inbuf;	/* the unread input */
static size_t outlen;

static void
flush(void)
{
	size_t at = 0;
	ssize_t n;

	while (at < outlen) {
		if ((n = write(1, outbuf + at, outlen - at)) <= 0)
			_exit(1);
		at += (size_t)n;
	}
	outlen = 0;
}

/* Whether there is unread input, reading more when the buffer is empty. */
static int
more(void)
{
	ssize_t n;

	if (inp < inend)
		return 1;
	if ((n = read(0, inbuf, sizeof inbuf - SLACK)) <= 0)
		return 0;
	inp = inbuf;
	inend = inbuf + n;
	return 1;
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

/*
 * Not inlined: inlined, gcc -O2 made the fixed copy out of the record a
 * rep movs, and the whole took 1.3 times as long.
 */
static __attribute__((noinline)) void
emit(size_t used)
{
	if (used > sizeof outbuf - SLACK - outlen)
		flush();
	copy(outbuf + outlen, rec, used);
	outlen += used;
}

int
main(void)
{
	/* The digits and a blank, as the bytes they are stored as. */
	uint64_t prefix = '0' | ' ' << 8, one;
	unsigned ndigits = 1, k;
	size_t used, len;
	char *nl;

	while (more()) {
		memcpy(rec, &prefix, 8);
		used = ndigits + 1;
		for (;;) {
			if (!more()) {
				emit(used);
				goto end;
			}
			len = (size_t)(inend - inp);
			if (len > sizeof rec - SLACK - used)
				len = sizeof rec - SLACK - used;
			if ((nl = memchr(inp, '\n', len)))
				len = (size_t)(nl + 1 - inp);
			copy(rec + used, inp, len);
			inp += len;
			used += len;
			if (nl)
				break;
			if (used == sizeof rec - SLACK) {
				emit(used);
				used = 0;
			}
		}
		emit(used);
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
	flush();
	return 0;
}
