/*
 * The yardstick for tagpipe '%d ': the least work per line its design
 * allows.  It reads 64 KiB at a time, finds the line end, makes the line
 * number's digits by hand, copies the line into a 4 KiB line record behind
 * its prefix (a longer line in chunks under one prefix), copies the record
 * into a 64 KiB output buffer and writes that when it is full.  No template,
 * no checks beyond what keeps the output right.
 */
#include <string.h>
#include <unistd.h>

static char inbuf[65536], outbuf[65536], rec[4096];
static size_t inpos, inlen, outlen;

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

	if (inpos < inlen)
		return 1;
	if ((n = read(0, inbuf, sizeof inbuf)) <= 0)
		return 0;
	inpos = 0;
	inlen = (size_t)n;
	return 1;
}

int
main(void)
{
	unsigned num = 0, v;
	int newline = 1, k;
	size_t used, len;
	char digits[10], *nl;

	while (more()) {
		used = 0;
		if (newline) {
			v = num;
			k = 0;
			do
				digits[k++] = (char)('0' + v % 10);
			while ((v /= 10));
			while (k)
				rec[used++] = digits[--k];
			rec[used++] = ' ';
		}
		while (used < sizeof rec && more()) {
			len = inlen - inpos;
			if (len > sizeof rec - used)
				len = sizeof rec - used;
			if ((nl = memchr(inbuf + inpos, '\n', len)))
				len = (size_t)(nl + 1 - (inbuf + inpos));
			memcpy(rec + used, inbuf + inpos, len);
			inpos += len;
			used += len;
			if (nl)
				break;
		}
		if ((newline = rec[used - 1] == '\n'))
			num++;
		if (used > sizeof outbuf - outlen)
			flush();
		memcpy(outbuf + outlen, rec, used);
		outlen += used;
	}
	flush();
	return 0;
}
