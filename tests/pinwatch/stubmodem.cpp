/*
 * A stand-in for a serial driver's modem lines, preloaded into pinwatch.
 * Pseudo-terminals refuse the modem-line requests, so on the tty named by
 * STUBMODEM_TTY this answers TIOCMGET, TIOCMSET, TIOCMBIS and TIOCMBIC
 * itself; every other request, and every other descriptor, goes to the
 * real ioctl. A descriptor that a hangup has left dead fails them with EIO,
 * as the drivers' do.
 *
 * STUBMODEM_GET  comma-separated answers, one per TIOCMGET:
 *                a number   the lines now read so (strtol, base 0)
 *                =          the lines as they are (the last word set)
 *                ...        as "=", for this read and every later one
 *                N...       N for this read and every later one, whatever
 *                           is set (lines that do not follow RTS)
 *                EIO etc.   refuse with that error
 *                Behind a number or "=", +BITS or -BITS: once read, the
 *                lines change so, as another process setting or clearing
 *                them between the program's read and its next change.
 *                A read past the end aborts: the program read too often.
 * STUBMODEM_SET  comma-separated results, one per change of the lines
 *                (TIOCMSET, TIOCMBIS or TIOCMBIC): "ok" or an error name;
 *                past the end every change succeeds.
 * STUBMODEM_LOG  file that gets one line per request: "get 0x166",
 *                "get EIO", and for a change the word it makes, refused or
 *                not: "set 0x162", "set 0x162 EIO"; another process's
 *                change as "lines 0x164".
 * STUBMODEM_WAITDELAY  microseconds to sleep on entry to each call that
 *                may wait (polls and reads, pinwatch's waits): the moment between a
 *                program's last look at its signals and its wait, made long
 *                enough for a signal to land in.
 * STUBMODEM_DRAIN     when set to N, the Nth read of standard input and
 *                every later one first take away what waits there, as
 *                another process reading the same input between the
 *                program's wait and its read would; logged as "drain N",
 *                N the bytes taken.
 * STUBMODEM_LOCKDELAY microseconds to sleep on entry to flock: a run that
 *                reads the tty's settings before its lock is then still
 *                reading while another run ends. Logged, when set, as
 *                "lock".
 * STUBMODEM_CLOSEDELAY microseconds to sleep on closing the tty, as a driver
 *                that drains its output first takes its time: a signal can
 *                land while the program ends. Logged, when set, as "close"
 *                before the sleep and "closed" once the tty is closed.
 * STUBMODEM_PPOLL comma-separated results, one per poll or ppoll: "ok" or
 *                an error name; past the end every wait goes ahead.
 * STUBMODEM_WRITE comma-separated results, one per write(2) on standard
 *                output: "ok", an error name, "0" (nothing written, 0
 *                returned, as from a device that takes no more), "0..."
 *                (0 for this write and every later one) or a number N (the
 *                real write of at most N bytes); past the end every write
 *                goes ahead.
 * STUBMODEM_TCGETATTR, STUBMODEM_TCFLUSH, STUBMODEM_TCSETATTR, STUBMODEM_TCDRAIN
 *                comma-separated results, one per call of that name on the
 *                tty: "ok" or an error name; past the end every call goes
 *                ahead. A refusal is logged as "tcgetattr EIO" and so on.
 * STUBMODEM_STOP  "NAME:N:before" or "NAME:N:after": the Nth call of
 *                tcgetattr, tcflush or tcsetattr on the tty raises SIGTSTP
 *                before or after the real call, as Ctrl-Z typed at that
 *                moment; logged as "stop NAME:N:before" and so on.
 *
 * Kept to plain C calls so it also loads next to a sanitizer runtime.
 */

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "script.h"

static int lines;		/* the modem status word as the "driver" holds it */
static size_t getcount;		/* TIOCMGET requests answered so far */
static size_t setcount;		/* changes of the lines answered so far */
static int holding;		/* "..." reached */
static int fixed;		/* "N..." reached: sets no longer move the lines */
static size_t ppollcount;	/* poll and ppoll calls answered so far */
static size_t writecount;	/* writes on standard output answered so far */
static long readcount;		/* reads of standard input so far */
static int takesnone;		/* "0..." reached */
static size_t getattrcount;	/* tcgetattr, tcflush, tcsetattr and tcdrain calls on the tty so far */
static size_t flushcount;
static size_t setattrcount;
static size_t draincount;

static void
logline(const char *fmt, ...)
{
	const char *path = getenv("STUBMODEM_LOG");
	char line[64];
	va_list ap;
	int fd, n;

	if (path == NULL)
		return;
	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if ((fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) == -1)
		return;
	if (write(fd, line, n) != n)
		abort();
	close(fd);
}

/* A word of the script; a typo in a test aborts rather than reading as 0. */
static int
word(const char *text)
{
	char *end;
	long n = strtol(text, &end, 0);

	if (*end != '\0')
		abort();
	return (int)n;
}

static int
testtty(int fd)
{
	const char *path = getenv("STUBMODEM_TTY");
	struct stat want, have;

	if (path == NULL || stat(path, &want) == -1 || fstat(fd, &have) == -1)
		return 0;
	return S_ISCHR(have.st_mode) && have.st_rdev == want.st_rdev;
}

static int
answerget(int *status)
{
	char buf[32], *other, op = 0;
	size_t len;
	int err, bits = 0;

	if (!holding) {
		if (!entry(getenv("STUBMODEM_GET"), getcount++, buf, sizeof(buf))) {
			logline("get past the end of the script\n");
			abort();
		}
		len = strlen(buf);
		if (len >= 3 && strcmp(buf + len - 3, "...") == 0) {
			holding = 1;
			buf[len - 3] = '\0';
			if ((fixed = len > 3))
				lines = word(buf);
		} else if ((err = errorcode(buf)) != 0) {
			logline("get %s\n", buf);
			errno = err;
			return -1;
		} else {
			/* Another process's change, made once this read is answered. */
			if ((other = strpbrk(buf + 1, "+-")) != NULL) {
				op = *other;
				*other = '\0';
				bits = word(other + 1);
			}
			if (strcmp(buf, "=") != 0)
				lines = word(buf);
		}
	}
	*status = lines;
	logline("get %#x\n", (unsigned)lines);
	if (op != 0) {
		lines = op == '+' ? lines | bits : lines & ~bits;
		logline("lines %#x\n", (unsigned)lines);
	}
	return 0;
}

/*
 * Entry n of the script in the variable name, for a call that goes ahead
 * ("ok", or no entry) or fails: the error number, or 0 to go ahead. The
 * entry stays in buf for the log; a typo aborts.
 */
static int
scripted(const char *name, size_t n, char *buf, size_t size)
{
	int err;

	if (!entry(getenv(name), n, buf, size) || strcmp(buf, "ok") == 0)
		return 0;
	if ((err = errorcode(buf)) == 0)
		abort();
	return err;
}

/* A change of the lines by request: the word it makes, given arg. */
static int
changed(unsigned long request, int arg)
{
	if (request == TIOCMBIS)
		return lines | arg;
	if (request == TIOCMBIC)
		return lines & ~arg;
	return arg;
}

static int
answerset(unsigned long request, const int *arg)
{
	char buf[32];
	int err, status = changed(request, *arg);

	if ((err = scripted("STUBMODEM_SET", setcount++, buf, sizeof(buf))) != 0) {
		logline("set %#x %s\n", (unsigned)status, buf);
		errno = err;
		return -1;
	}
	if (!fixed)
		lines = status;
	logline("set %#x\n", (unsigned)status);
	return 0;
}

/*
 * The next definition of the function self: the C library's, or a
 * sanitizer's. Found by the name self is linked under, which with 64-bit
 * time on a 32-bit system is the C library's 64-bit one (ppoll is __ppoll64).
 */
template <typename F>
static F *
next(F *self)
{
	Dl_info info;

	if (dladdr((void *)self, &info) == 0 || info.dli_sname == NULL)
		abort();
	return (F *)dlsym(RTLD_NEXT, info.dli_sname);
}

/* A hung-up descriptor fails every request but one with EIO. */
static int
hungup(int fd)
{
	struct termios t;

	return next(ioctl)(fd, TCGETS, &t) == -1 && errno == EIO;
}

extern "C" int
ioctl(int fd, unsigned long request, ...) noexcept
{
	va_list ap;
	void *arg;

	va_start(ap, request);
	arg = va_arg(ap, void *);
	va_end(ap);
	if ((request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS &&
	    request != TIOCMBIC) || !testtty(fd))
		return next(ioctl)(fd, request, arg);
	if (hungup(fd)) {
		logline("%s EIO\n", request == TIOCMGET ? "get" : "set");
		errno = EIO;
		return -1;
	}
	return request == TIOCMGET ? answerget((int *)arg) : answerset(request, (const int *)arg);
}

/* Sleeps the microseconds that the variable name gives, if set. */
static void
delay(const char *name)
{
	const char *us = getenv(name);
	struct timespec t;

	if (us == NULL)
		return;
	t.tv_sec = atol(us) / 1000000;
	t.tv_nsec = atol(us) % 1000000 * 1000;
	nanosleep(&t, NULL);
}

static void
widen(void)
{
	delay("STUBMODEM_WAITDELAY");
}

extern "C" int
flock(int fd, int op) noexcept
{
	if (getenv("STUBMODEM_LOCKDELAY") != NULL) {
		logline("lock\n");
		delay("STUBMODEM_LOCKDELAY");
	}
	return next(flock)(fd, op);
}

extern "C" int
close(int fd)
{
	int r, err;

	if (getenv("STUBMODEM_CLOSEDELAY") == NULL || !testtty(fd))
		return next(close)(fd);
	logline("close\n");
	delay("STUBMODEM_CLOSEDELAY");
	r = next(close)(fd);
	err = errno;
	logline("closed\n");
	errno = err;
	return r;
}

/* A poll or a ppoll that the script refuses, with errno set; 0 to go ahead. */
static int
pollrefused(void)
{
	char buf[32];
	int err;

	widen();
	if ((err = scripted("STUBMODEM_PPOLL", ppollcount++, buf, sizeof(buf))) == 0)
		return 0;
	errno = err;
	return 1;
}

extern "C" int
poll(struct pollfd *fds, nfds_t n, int ms)
{
	return pollrefused() ? -1 : next(poll)(fds, n, ms);
}

extern "C" int
ppoll(struct pollfd *fds, nfds_t n, const struct timespec *t, const sigset_t *mask)
{
	return pollrefused() ? -1 : next(ppoll)(fds, n, t, mask);
}

/*
 * A call of the terminal interface on the tty that the script in the
 * variable STUBMODEM_name refuses, with errno set; 0 to go ahead.
 */
static int
termiosrefused(const char *name, size_t *count, int fd)
{
	char var[32], buf[32];
	int err;

	if (!testtty(fd))
		return 0;
	snprintf(var, sizeof(var), "STUBMODEM_%s", name);
	if ((err = scripted(var, (*count)++, buf, sizeof(buf))) == 0)
		return 0;
	for (char *p = var; *p; p++)
		*p = tolower((unsigned char)*p);
	logline("%s %s\n", var + 10, buf);
	errno = err;
	return 1;
}

/* A stop at the moment of the call that STUBMODEM_STOP names. */
static void
stophere(const char *name, size_t count, int fd, const char *when)
{
	const char *at = getenv("STUBMODEM_STOP");
	char here[64];
	int err = errno;

	if (at == NULL || !testtty(fd))
		return;
	snprintf(here, sizeof(here), "%s:%zu:%s", name, count, when);
	if (strcmp(at, here) != 0)
		return;
	logline("stop %s\n", here);
	raise(SIGTSTP);
	errno = err;
}

extern "C" int
tcgetattr(int fd, struct termios *t) noexcept
{
	int r;

	if (termiosrefused("TCGETATTR", &getattrcount, fd))
		return -1;
	stophere("tcgetattr", getattrcount, fd, "before");
	r = next(tcgetattr)(fd, t);
	stophere("tcgetattr", getattrcount, fd, "after");
	return r;
}

extern "C" int
tcflush(int fd, int queue) noexcept
{
	int r;

	if (termiosrefused("TCFLUSH", &flushcount, fd))
		return -1;
	stophere("tcflush", flushcount, fd, "before");
	r = next(tcflush)(fd, queue);
	stophere("tcflush", flushcount, fd, "after");
	return r;
}

extern "C" int
tcsetattr(int fd, int when, const struct termios *t) noexcept
{
	int r;

	if (termiosrefused("TCSETATTR", &setattrcount, fd))
		return -1;
	stophere("tcsetattr", setattrcount, fd, "before");
	r = next(tcsetattr)(fd, when, t);
	stophere("tcsetattr", setattrcount, fd, "after");
	return r;
}

extern "C" int
tcdrain(int fd)
{
	return termiosrefused("TCDRAIN", &draincount, fd) ? -1 : next(tcdrain)(fd);
}

extern "C" ssize_t
write(int fd, const void *buf, size_t n)
{
	char what[32] = "";
	int err;

	if (fd != STDOUT_FILENO)
		return next(write)(fd, buf, n);
	if (!takesnone && entry(getenv("STUBMODEM_WRITE"), writecount++, what, sizeof(what)))
		takesnone = strcmp(what, "0...") == 0;
	if (takesnone || strcmp(what, "0") == 0)
		return 0;
	if ((err = errorcode(what)) != 0) {
		errno = err;
		return -1;
	}
	if (what[0] != '\0' && strcmp(what, "ok") != 0 && (size_t)word(what) < n)
		n = word(what);
	return next(write)(fd, buf, n);
}

extern "C" ssize_t
read(int fd, void *buf, size_t n)
{
	ssize_t (*realread)(int, void *, size_t) = next(read);
	const char *drain = getenv("STUBMODEM_DRAIN");
	char taken[256];
	int waiting = 0;

	widen();
	if (fd == 0 && drain != NULL && ++readcount >= atol(drain) &&
	    ioctl(0, FIONREAD, &waiting) == 0 && waiting > 0) {
		if (waiting > (int)sizeof(taken))
			waiting = sizeof(taken);
		logline("drain %zd\n", realread(0, taken, waiting));
	}
	return realread(fd, buf, n);
}
