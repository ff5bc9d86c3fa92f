/*
 * A stand-in for a serial driver's modem lines, preloaded into pinwatch.
 * Pseudo-terminals refuse TIOCMGET, so on the tty named by STUBMODEM_TTY
 * this answers TIOCMGET and TIOCMSET itself; every other request, and
 * every other descriptor, goes to the real ioctl.
 *
 * STUBMODEM_GET  comma-separated answers, one per TIOCMGET:
 *                a number   the lines now read so (strtol, base 0)
 *                =          the lines as they are (the last word set)
 *                ...        as "=", for this read and every later one
 *                EIO etc.   refuse with that error
 *                A read past the end aborts: the program read too often.
 * STUBMODEM_SET  comma-separated results, one per TIOCMSET: "ok" or an
 *                error name; past the end every write succeeds.
 * STUBMODEM_LOG  file that gets one line per request:
 *                "get 0x166", "get EIO", "set 0x162", "set 0x162 EIO".
 *
 * Kept to plain C calls so it also loads next to a sanitizer runtime.
 */

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

typedef int (*ioctlfn)(int, unsigned long, ...);

static const struct {
	const char *name;
	int err;
} errors[] = {
	{ "EIO", EIO },
	{ "ENOTTY", ENOTTY },
	{ "EINVAL", EINVAL },
	{ "EPERM", EPERM },
};

static int lines;		/* the modem status word as the "driver" holds it */
static size_t getcount;		/* TIOCMGET requests answered so far */
static size_t setcount;		/* TIOCMSET requests answered so far */
static int holding;		/* "..." reached */

static int
errorcode(const char *name)
{
	size_t i;

	for (i = 0; i < sizeof(errors) / sizeof(errors[0]); i++)
		if (strcmp(errors[i].name, name) == 0)
			return errors[i].err;
	return 0;
}

/* Copy entry number n of the comma-separated list into buf; 0 if none. */
static int
entry(const char *list, size_t n, char *buf, size_t size)
{
	size_t len;

	if (list == NULL)
		return 0;
	while (n-- > 0) {
		if ((list = strchr(list, ',')) == NULL)
			return 0;
		list++;
	}
	len = strcspn(list, ",");
	if (len == 0 || len >= size)
		return 0;
	memcpy(buf, list, len);
	buf[len] = '\0';
	return 1;
}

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
	char buf[32];
	int err;

	if (!holding) {
		if (!entry(getenv("STUBMODEM_GET"), getcount++, buf, sizeof(buf))) {
			logline("get past the end of the script\n");
			abort();
		}
		if (strcmp(buf, "...") == 0)
			holding = 1;
		else if ((err = errorcode(buf)) != 0) {
			logline("get %s\n", buf);
			errno = err;
			return -1;
		} else if (strcmp(buf, "=") != 0)
			lines = word(buf);
	}
	*status = lines;
	logline("get %#x\n", (unsigned)lines);
	return 0;
}

static int
answerset(const int *status)
{
	char buf[32];
	int err = 0;

	if (entry(getenv("STUBMODEM_SET"), setcount++, buf, sizeof(buf)) &&
	    strcmp(buf, "ok") != 0 && (err = errorcode(buf)) == 0)
		abort();
	if (err != 0) {
		logline("set %#x %s\n", (unsigned)*status, buf);
		errno = err;
		return -1;
	}
	lines = *status;
	logline("set %#x\n", (unsigned)lines);
	return 0;
}

extern "C" int
ioctl(int fd, unsigned long request, ...) noexcept
{
	static ioctlfn real;
	va_list ap;
	void *arg;

	va_start(ap, request);
	arg = va_arg(ap, void *);
	va_end(ap);
	if ((request == TIOCMGET || request == TIOCMSET) && testtty(fd))
		return request == TIOCMGET ? answerget((int *)arg) : answerset((const int *)arg);
	if (real == NULL)
		real = (ioctlfn)dlsym(RTLD_NEXT, "ioctl");
	return real(fd, request, arg);
}
