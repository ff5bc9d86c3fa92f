/*
 * tagpipe: copy standard input to standard output with a printf-style
 * prefix, formatted from the line number (counting from 0) and the value 1,
 * in front of every line.  A line of any length passes through the one
 * 4096-byte buffer in chunks under a single prefix.
 */
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <unistd.h>

constexpr size_t LINESIZE = 4096;
constexpr size_t IOSIZE = 65536;	/* of a read or a write */
constexpr size_t SLACK = 64;		/* behind each buffer: see copytext */
constexpr int NOPREC = -1;	/* no precision given */
constexpr int FROMARG = -2;	/* width or precision '*' */
constexpr int TOOBIG = -3;	/* width or precision past INT_MAX */
constexpr long NOTCOUNTED = -1;	/* the prefix changes in more than its digits */

/* A conversion that a template may use. */
struct CONVTYPE {
	char letter;
	unsigned char base;	/* 0: a character */
	bool issigned, upper;
	const char *alt;	/* what '#' puts before a number other than 0 */
	bool countable;		/* bare, it changes only in its digits up to INT_MAX */
};

static const CONVTYPE convtypes[] = {
	{ 'd', 10, true, false, "", true },
	{ 'i', 10, true, false, "", true },
	{ 'o', 8, false, false, "", false },	/* '#': the first digit a 0 */
	{ 'u', 10, false, false, "", true },
	{ 'x', 16, false, false, "0x", false },
	{ 'X', 16, false, true, "0X", false },
	{ 'c', 0, false, false, "", false },
};

/* One conversion of the template, as parsed. */
struct CONV {
	char spec;		/* the letter as written */
	const CONVTYPE *type;	/* its row, once checked */
	char size;		/* 0, 'h' for h, 'H' for hh */
	bool left, plus, space, alt, zero;
	int width;		/* 0 when none, FROMARG or TOOBIG */
	int prec;		/* NOPREC, FROMARG, TOOBIG or the digits given */
};

/* Literal text, "%%" made '%', then at most one conversion. */
struct PIECE {
	const char *text;	/* in the template's text */
	size_t len;
	bool hasconv;
	CONV conv;
};

/*
 * The template as parsed: with at most two conversions, at most three
 * runs of text.  An object of its own, and the text last in its record, as
 * the line's buffer is in its, so that a sanitizer sees a step past either.
 */
struct TEMPLATE {
	int npieces;
	long numat;		/* where the line number's digits start, or NOTCOUNTED */
	PIECE pieces[3];
	char text[LINESIZE];	/* the pieces' text, shorter than a prefix */
};

/* The unread input in inbuf, and how reading it ended. */
struct INPUT {
	size_t pos, len;
	bool over;		/* a read returned the end of input or failed */
	const char *failed;	/* the call that failed, "read" or "poll" */
	int err;		/* its error, or 0 */
};

/* What waits in outbuf. */
struct OUTPUT {
	size_t len;
	bool tty;		/* a terminal gets each finished line at once */
	const char *failed;	/* the call that failed, "write" or "poll" */
};

/* The prefix left in the line's bytes, to be counted up for the next line. */
struct KEPT {
	unsigned until;		/* counted up for the lines before this; 0: not kept */
	size_t len;		/* its length */
	size_t lastdigit;	/* where its number's last digit is */
};

struct LINE_HDR {
	const char *prefixfmt;
	size_t used;
	INPUT in;
	OUTPUT out;
	KEPT kept;
};

/* The prefix, then the chunk's text and a zero byte; then the slack. */
struct LINE {
	LINE_HDR hdr;
	char bytes[LINESIZE + SLACK];
};

static_assert(offsetof(TEMPLATE, text) + sizeof(TEMPLATE::text) == sizeof(TEMPLATE));
static_assert(offsetof(LINE, bytes) + sizeof(LINE::bytes) == sizeof(LINE));

static TEMPLATE theTemplate;
static LINE theLine;

/* Static, so that nothing is allocated. */
static char inbuf[IOSIZE + SLACK];
static char outbuf[IOSIZE + SLACK];

/* Waits until fd is ready for events; 0 when it cannot wait. */
static int
waitfor(int fd, short events)
{
	struct pollfd p = { fd, events, 0 };

	while (poll(&p, 1, -1) == -1)
		if (errno != EINTR)
			return 0;
	return 1;
}

/*
 * Whether a call on fd that failed is to be made again: it was
 * interrupted, or it would have blocked and fd is now ready.  Where the
 * wait fails, *failed names it.
 */
static bool
again(int fd, short events, const char **failed)
{
	if (errno == EINTR)
		return true;
	if (errno != EAGAIN && errno != EWOULDBLOCK)
		return false;
	if (waitfor(fd, events))
		return true;
	*failed = "poll";
	return false;
}

/*
 * Writes all of buf to fd, through short writes and waiting where fd is
 * non-blocking.  Returns 0 with *failed naming the call that failed; a
 * write that moves nothing fails as a full device does, else it would be
 * made for ever.
 */
static int
writeall(int fd, const char *buf, size_t len, const char **failed)
{
	ssize_t n;

	*failed = "write";
	while (len > 0) {
		if ((n = write(fd, buf, len)) > 0) {
			buf += n;
			len -= (size_t)n;
		} else if (n == 0) {
			errno = ENOSPC;
			return 0;
		} else if (!again(fd, POLLOUT, failed))
			return 0;
	}
	return 1;
}

/*
 * Writes one message of our own to standard error whole, waiting where
 * it is non-blocking as the output does.  One longer than the buffer is
 * cut, keeping its line end.
 */
[[gnu::format(printf, 1, 2)]] static void
message(const char *fmt, ...)
{
	static char msg[8192];
	const char *failed;
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	if ((size_t)n >= sizeof msg) {
		n = sizeof msg - 1;
		msg[n - 1] = '\n';
	}
	writeall(fileno(stderr), msg, (size_t)n, &failed);
}

static void
usage(const char *name)
{
	message("USAGE: %s \"<prefix fmt string>\"\n", name);
}

/* The message for a prefix that cannot be used; n < 0: not formatted. */
static void
prefixerror(int num, long long n)
{
	if (n < 0 || n > INT_MAX)
		message("tagpipe: prefix of line %d cannot be formatted\n", num);
	else
		message("tagpipe: prefix of line %d is %lld bytes, longer than %zu\n",
		    num, n, LINESIZE - 2);
}

static char *
line_free(LINE *line)
{
	return line->bytes + line->hdr.used;
}

static size_t
line_avail(LINE *line)
{
	return LINESIZE - line->hdr.used;
}

/* Digits of a width or precision; TOOBIG past INT_MAX. */
static const char *
getnum(const char *s, int *num)
{
	long long v = 0;

	for (; *s >= '0' && *s <= '9'; s++)
		if (v <= INT_MAX)
			v = v * 10 + (*s - '0');
	*num = v > INT_MAX ? TOOBIG : (int)v;
	return s;
}

/*
 * The message for the conversion from pct that s, its conversion
 * character, makes one not allowed.  A UTF-8 character is shown whole and
 * a control byte escaped, so that the message stays one line of text.
 */
static void
refuseconv(const char *pct, const char *s)
{
	const char *end = s + 1;
	unsigned char c = (unsigned char)*s;

	if (c < ' ' || c == 0x7F) {
		message("tagpipe: conversion \"%.*s\\%03o\" not allowed in template\n",
		    (int)(s - pct), pct, c);
		return;
	}
	if (c >= 0xC0)
		while ((*end & 0xC0) == 0x80 && end - s < 4)
			end++;
	message("tagpipe: conversion \"%.*s\" not allowed in template\n", (int)(end - pct), pct);
}

/*
 * Parses one conversion from its '%' into conv and returns the character
 * after it; spec is 0 where the template ends first.  What makes one
 * unusable is left in conv for checkconv, so that a template once
 * accepted parses again with nothing to check.
 */
static const char *
parseconv(const char *pct, CONV *conv)
{
	const char *s = pct + 1;

	*conv = CONV{};
	for (;; s++) {
		if (*s == '-')
			conv->left = true;
		else if (*s == '+')
			conv->plus = true;
		else if (*s == ' ')
			conv->space = true;
		else if (*s == '#')
			conv->alt = true;
		else if (*s == '0')
			conv->zero = true;
		else if (*s != '\'')	/* grouping adds nothing in the C locale */
			break;
	}
	if (*s == '*') {
		conv->width = FROMARG;
		s++;
	} else
		s = getnum(s, &conv->width);
	conv->prec = NOPREC;
	if (*s == '.') {
		if (*++s == '*') {
			conv->prec = FROMARG;
			s++;
		} else
			s = getnum(s, &conv->prec);
	}
	if (*s == 'h')
		conv->size = *++s == 'h' ? (s++, 'H') : 'h';
	conv->spec = *s;
	return *s ? s + 1 : s;
}

/*
 * Whether the conversion parsed from pct up to end can be used, finding
 * its row and adding the arguments it takes to nargs; 0 after a message if
 * not.
 */
static int
checkconv(const char *pct, const char *end, CONV *c, int *nargs)
{
	if (c->width == TOOBIG || c->prec == TOOBIG) {
		prefixerror(0, -1);
		return 0;
	}
	if (c->spec == '\0') {
		message("tagpipe: unfinished conversion \"%s\" at end of template\n", pct);
		return 0;
	}
	for (const CONVTYPE &t : convtypes)
		if (t.letter == c->spec)
			c->type = &t;
	if (!c->type) {
		refuseconv(pct, end - 1);
		return 0;
	}
	*nargs += 1 + (c->width == FROMARG) + (c->prec == FROMARG);
	if (*nargs > 2) {
		message("tagpipe: template takes more than two arguments\n");
		return 0;
	}
	return 1;
}

/* Writes count copies of c at dst; returns the place behind them. */
static char *
fill(char *dst, char c, size_t count)
{
	if (count)
		memset(dst, c, count);
	return dst + count;
}

static char *
copy(char *dst, const char *src, size_t len)
{
	if (len > 4)
		return (char *)memcpy(dst, src, len) + len;
	for (; len; len--)	/* a literal piece is mostly a byte or two */
		*dst++ = *src++;
	return dst;
}

/*
 * Formats one conversion as snprintf would, taking its arguments from
 * *arg on.  Writes only when the whole of it fits in room; returns its
 * length in either case.  Kept inline in the per-line loop, where a
 * template that lineprefix does not count up, '%x ' say, spends most of a
 * short line's time: without the inlining and the digits made in place
 * below, '%x ' took 1.17 times as long.  Parsing counts with it too.
 */
[[gnu::always_inline]] static inline size_t
formatconv(char *dst, size_t room, const CONV *c, const int **arg)
{
	const CONVTYPE *ty = c->type;
	char digits[16], sign = 0;
	const char *alt = "";
	size_t ndigits, zeros = 0, nalt = 0, body, pad, width = 0;
	long long prec = c->prec;
	bool left = c->left;
	unsigned u;
	int v;

	if (c->width == FROMARG) {
		v = *(*arg)++;
		left |= v < 0;
		width = v < 0 ? 0u - (unsigned)v : (unsigned)v;
	} else
		width = (size_t)c->width;
	if (c->prec == FROMARG && (prec = *(*arg)++) < 0)
		prec = NOPREC;
	v = *(*arg)++;

	if (ty->base == 0) {
		pad = width > 1 ? width - 1 : 0;
		if (pad + 1 <= room) {
			dst = left ? dst : fill(dst, ' ', pad);
			*dst++ = (char)(unsigned char)v;
			if (left)
				fill(dst, ' ', pad);
		}
		return pad + 1;
	}

	if (ty->issigned) {
		int sv = c->size == 'H' ? (signed char)v : c->size == 'h' ? (short)v : v;
		u = sv < 0 ? 0u - (unsigned)sv : (unsigned)sv;
		sign = sv < 0 ? '-' : c->plus ? '+' : c->space ? ' ' : 0;
	} else
		u = c->size == 'H' ? (unsigned char)v : c->size == 'h' ? (unsigned short)v : (unsigned)v;
	/*
	 * No padding and room to spare: the digits go straight in place
	 * (see above; '%x ' formats every line here).
	 */
	if (width == 0 && prec == NOPREC && !c->alt && !ty->upper && room > sizeof digits) {
		if (sign)
			*dst++ = sign;
		return std::to_chars(dst, dst + sizeof digits, u, ty->base).ptr - dst + (sign != 0);
	}
	ndigits = std::to_chars(digits, digits + sizeof digits, u, ty->base).ptr - digits;
	if (prec == 0 && u == 0)
		ndigits = 0;
	if (prec > (long long)ndigits)
		zeros = prec - ndigits;
	/* '#' with o: the first digit must be a zero. */
	if (c->alt && ty->base == 8 && zeros == 0 && (u != 0 || ndigits == 0))
		zeros = 1;
	if (c->alt && u != 0) {
		alt = ty->alt;
		nalt = strlen(alt);
	}

	body = (sign != 0) + nalt + zeros + ndigits;
	pad = width > body ? width - body : 0;
	if (body + pad > room)
		return body + pad;
	if (!left && (!c->zero || prec != NOPREC))
		dst = fill(dst, ' ', pad);
	if (sign)
		*dst++ = sign;
	dst = copy(dst, alt, nalt);
	if (!left && c->zero && prec == NOPREC)
		dst = fill(dst, '0', pad);
	dst = fill(dst, '0', zeros);
	copy(dst, digits, ndigits);
	if (ty->upper)
		for (size_t k = 0; k < ndigits; k++)
			if (dst[k] >= 'a')
				dst[k] -= 'a' - 'A';
	if (left)
		fill(dst + ndigits, ' ', pad);
	return body + pad;
}

/*
 * Puts the piece behind the n bytes of prefix in bytes, as far as the
 * buffer has room before its zero byte, and returns the prefix's length
 * with it.
 */
[[gnu::always_inline]] static inline size_t
formatpiece(char *bytes, size_t n, const PIECE *p, const int **arg)
{
	const size_t room = LINESIZE - 1;
	size_t at;

	if (n + p->len <= room)
		copy(bytes + n, p->text, p->len);
	n += p->len;
	if (!p->hasconv)
		return n;
	at = n < room ? n : room;	/* past the room it only counts */
	return n + formatconv(bytes + at, room - at, &p->conv, arg);
}

/*
 * Formats the prefix for line number num from the template t, parsed
 * from the line's prefixfmt, into the start of the buffer, as printf
 * formats prefixfmt with num and 1 in the C locale, which we never leave.
 * Returns its length, negative when it cannot be formatted; only a prefix
 * that leaves room for the zero byte is written whole.  As parsetemplate
 * refuses a template whose prefix for line 0 is too long, a prefix
 * outgrows the buffer by at most a width or precision taken from num,
 * 2^31 bytes, so that even a 32-bit size_t holds its length.
 */
static int
formatprefix(LINE *line, const TEMPLATE *t, int num)
{
	const int args[2] = { num, 1 }, *arg = args;
	size_t n = 0;

	for (int k = 0; k < t->npieces; k++)
		n = formatpiece(line->bytes, n, &t->pieces[k], &arg);
	return n > INT_MAX ? -1 : (int)n;
}

/*
 * Whether the first conversion, taking the line number, changes only in
 * its digits from line 0 to INT_MAX: a countable one (d, i or u) with no
 * width, precision or length.  A sign flag then gives every number the
 * same sign, and the other flags do nothing.
 */
static bool
counted(const CONV *c)
{
	return c->type->countable && c->width == 0 && c->prec == NOPREC && c->size == 0;
}

/*
 * Splits the line's template into the pieces of t, "%%" made '%' in their
 * text, refusing anything that does not take two ints or whose prefix for
 * line 0 is too long: that is counted, not formatted, as a huge width
 * would pad for seconds.  The count is a long long, as two conversions of
 * INT_MAX bytes pass a 32-bit size_t.  Returns 1, or 0 after a message.
 */
static int
parsetemplate(LINE *line, TEMPLATE *t)
{
	const int args[2] = { 0, 1 }, *arg = args;
	const char *s = line->hdr.prefixfmt, *pct;
	long long len0 = 0;
	size_t ntext = 0;
	int nargs = 0;
	PIECE *p;

	t->numat = NOTCOUNTED;
	for (t->npieces = 0;; p->hasconv = true) {
		p = &t->pieces[t->npieces++];	/* a conversion takes an argument: 3 at most */
		*p = PIECE{ t->text + ntext, 0, false, {} };
		for (; *s && (*s != '%' || s[1] == '%'); s += *s == '%' ? 2 : 1, len0++)
			if (ntext < sizeof t->text)	/* past it the prefix is refused */
				t->text[ntext++] = *s;
		p->len = t->text + ntext - p->text;
		if (!*s)
			break;
		pct = s;
		s = parseconv(pct, &p->conv);
		if (!checkconv(pct, s, &p->conv, &nargs))
			return 0;
		/* One argument so far: the first conversion, taking the number. */
		if (nargs == 1 && counted(&p->conv))
			t->numat = (long)len0 + (p->conv.type->issigned && (p->conv.plus || p->conv.space));
		len0 += formatconv(line->bytes, 0, &p->conv, &arg);	/* with no room it counts */
	}
	if (len0 >= (long long)LINESIZE - 1) {
		prefixerror(0, len0);
		return 0;
	}
	return 1;
}

/*
 * Puts the prefix of line num at the start of the line's buffer and
 * returns its length, as formatprefix does.  Where only the number's
 * digits change, the prefix of the line before is kept and its number
 * counted up in place, while the digits stay as many and the number at
 * most INT_MAX, past which %d turns negative; otherwise it is formatted.
 * Most of a short line's time went on formatting.  It is called for one
 * line after the other, so the kept prefix is counted up without a look at
 * num; until set to 0 makes the next call format anew.
 */
static int
lineprefix(LINE *line, const TEMPLATE *t, unsigned num)
{
	KEPT *kept = &line->hdr.kept;
	unsigned long long last = 9;	/* the last number of num's digit count */
	int n;

	if (num < kept->until) {
		char *d = line->bytes + kept->lastdigit;
		for (; *d == '9'; d--)	/* not all nines: num has as many digits */
			*d = '0';
		++*d;
		return (int)kept->len;
	}
	n = formatprefix(line, t, (int)num);
	kept->until = 0;
	if (t->numat != NOTCOUNTED && num < INT_MAX && n >= 0 && (size_t)n < LINESIZE - 1) {
		kept->len = (size_t)n;
		kept->lastdigit = (size_t)t->numat;
		for (; num > last; last = last * 10 + 9)
			kept->lastdigit++;
		kept->until = (last < INT_MAX ? (unsigned)last : INT_MAX) + 1u;
	}
	return n;
}

/*
 * Refills inbuf from standard input, waiting where it is non-blocking.
 * Returns the bytes read, or 0 at the end of input and after a failed
 * read or wait, which is kept for copylines to report once the output is
 * out.
 */
static size_t
fillinput(void)
{
	INPUT *in = &theLine.hdr.in;
	ssize_t n;

	while (!in->over) {
		if ((n = read(STDIN_FILENO, inbuf, IOSIZE)) > 0) {
			in->pos = 0;
			in->len = (size_t)n;
			return (size_t)n;
		}
		in->failed = "read";
		if (n == -1 && again(STDIN_FILENO, POLLIN, &in->failed))
			continue;
		in->over = true;
		in->err = n == 0 ? 0 : errno;
	}
	return 0;
}

/*
 * Copies len bytes from src to dst.  Most lines are short, and a copy of
 * up to SLACK bytes is one of SLACK bytes, which the compiler makes a few
 * wide moves, instead of a library call that branches on the size: the
 * bytes past len land in the slack behind each buffer.  Two such calls
 * took two fifths of a short line's time.
 */
static inline void
copytext(char *dst, const char *src, size_t len)
{
	if (len <= SLACK)
		memcpy(dst, src, SLACK);
	else
		memcpy(dst, src, len);
}

/*
 * Reads input up to and including the next line end into the size bytes
 * at dst, at most size - 1, leaving a place for the zero byte behind them
 * (see copylines).  Returns how many it read: 0 only at the end of input
 * or after a failed read.  Zero bytes are text like any other.
 */
static size_t
readchunk(char *dst, size_t size)
{
	INPUT *in = &theLine.hdr.in;
	size_t got = 0, room = size - 1, len;
	const char *src, *nl;

	do {
		if (in->pos == in->len && fillinput() == 0)
			break;
		src = inbuf + in->pos;
		len = in->len - in->pos;
		if (len > room - got)
			len = room - got;
		/* A blank line ends at its first byte, without a call to search it. */
		if ((nl = *src == '\n' ? src : (const char *)memchr(src, '\n', len)))
			len = nl + 1 - src;
		in->pos += len;
		copytext(dst + got, src, len);
		got += len;
	} while (!nl && got < room);
	return got;
}

/* Whether standard input has nothing more; reads ahead at most one buffer. */
static bool
atend(void)
{
	return theLine.hdr.in.pos == theLine.hdr.in.len && fillinput() == 0;
}

/*
 * Writes out what waits in outbuf, through short writes and waiting where
 * standard output is non-blocking.  Returns 0 on a failed write or wait.
 */
static int
flushout(void)
{
	OUTPUT *out = &theLine.hdr.out;

	if (!writeall(STDOUT_FILENO, outbuf, out->len, &out->failed))
		return 0;
	out->len = 0;
	return 1;
}

/* Copies one chunk into outbuf, writing out what waits when it is full. */
static int
writechunk(const char *src, size_t len)
{
	OUTPUT *out = &theLine.hdr.out;

	if (len > IOSIZE - out->len && !flushout())
		return 0;
	copytext(outbuf + out->len, src, len);
	out->len += len;
	return 1;
}

static int
writeerror(void)
{
	message("tagpipe: %s error: %s\n", theLine.hdr.out.failed, strerror(errno));
	return 1;
}

/* Ends the run for a prefix that cannot be used, after what came before. */
static int
badprefix(int num, int n)
{
	if (!flushout())
		return writeerror();
	prefixerror(num, n);
	return 1;
}

/*
 * The filter: a prefix at every line start, then the chunk read behind
 * it, copied out at once.  Returns the exit status.
 */
static int
copylines(void)
{
	LINE_HDR *hdr = &theLine.hdr;
	unsigned i = 0;		/* wraps as a 32-bit int would, without overflow */
	bool newline = true;
	size_t got;
	int n;

	for (;;) {
		n = 0;
		if (newline) {
			n = lineprefix(&theLine, &theTemplate, i);
			/* Line 0's was checked with the template; a later one counts if it comes. */
			if ((unsigned)n >= LINESIZE - 1) {	/* or negative */
				if (atend())
					break;
				return badprefix((int)i, n);
			}
		}
		hdr->used = (size_t)n;
		if ((got = readchunk(line_free(&theLine), line_avail(&theLine))) == 0)
			break;
		got += (size_t)n;	/* the whole chunk, prefix included */
		if (!writechunk(theLine.bytes, got))
			return writeerror();
		/*
		 * The record holds a string, but its zero byte goes in once the
		 * chunk is out: stored before, it held up the copy that reads
		 * the chunk, 4% of an empty line's time.
		 */
		theLine.bytes[got] = '\0';
		/* A line end in the prefix does not finish the line. */
		if ((newline = theLine.bytes[got - 1] == '\n')) {
			i++;
			if (hdr->out.tty && !flushout())
				return writeerror();
		} else
			hdr->kept.until = 0;	/* the next chunk goes over the prefix */
	}
	if (!flushout())
		return writeerror();
	if (hdr->in.err) {
		message("tagpipe: %s error: %s\n", hdr->in.failed, strerror(hdr->in.err));
		return 1;
	}
	return 0;
}

/* A run starts with both buffers empty; a terminal gets lines at once. */
static void
setupstreams(void)
{
	LINE_HDR *hdr = &theLine.hdr;

	hdr->in = INPUT{};
	hdr->out = OUTPUT{};
	hdr->kept = KEPT{};
	hdr->out.tty = isatty(STDOUT_FILENO);
}

int
main(int argc, char *argv[])
{
	signed char opt;

	/*
	 * A leading '-' makes getopt hand back every non-option in place
	 * (as option 1) and scan the whole line whatever POSIXLY_CORRECT
	 * says; the first non-option is the template.
	 */
	while ((opt = (signed char)getopt(argc, argv, "-h")) != -1) {
		if (opt != 1) {
			usage(argv[0]);
			return -1;
		}
		if (!theLine.hdr.prefixfmt)
			theLine.hdr.prefixfmt = optarg;
	}
	if (!theLine.hdr.prefixfmt && optind < argc)
		theLine.hdr.prefixfmt = argv[optind];
	if (!theLine.hdr.prefixfmt) {
		usage(argv[0] ? argv[0] : "tagpipe");
		return -1;
	}
	if (!parsetemplate(&theLine, &theTemplate))
		return 1;
	setupstreams();
	return copylines();
}
