/*
 * A stand-in for a descriptor that fails, is interrupted or moves less
 * than asked, preloaded into tagpipe.  It answers read(2) on standard input,
 * write(2) on standard output and poll(2) from a script, one entry per call:
 *
 * STUBIO_READ, STUBIO_WRITE, STUBIO_POLL  comma-separated entries:
 *     ok                  the real call
 *     a number above 0    the real call for at most that many bytes
 *     0                   the real call for no bytes, which returns 0
 *                         (neither for poll)
 *     EINTR, EAGAIN, EIO  fail with that error, moving nothing
 *     Past the end of the list every call is real.
 *
 * Kept to plain C calls so it also loads next to a sanitizer runtime.
 */

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include "script.h"

typedef ssize_t (*readfn)(int, void *, size_t);
typedef ssize_t (*writefn)(int, const void *, size_t);
typedef int (*pollfn)(struct pollfd *, nfds_t, int);

/*
 * Whether call number n of the list fails, with errno set; a real call
 * has *count cut to the entry's number.  A typo aborts.
 */
static int
fails(const char *list, size_t n, size_t *count)
{
	char word[16], *end;
	unsigned long cap;
	int err;

	if (!entry(list, n, word, sizeof(word)) || strcmp(word, "ok") == 0)
		return 0;
	if ((err = errorcode(word)) != 0) {
		errno = err;
		return 1;
	}
	if (strcmp(word, "0") == 0) {
		*count = 0;
		return 0;
	}
	cap = strtoul(word, &end, 10);
	if (*end != '\0' || cap == 0)
		abort();
	if (cap < *count)
		*count = cap;
	return 0;
}

extern "C" ssize_t
read(int fd, void *buf, size_t count)
{
	static readfn real;
	static size_t calls;

	if (fd == STDIN_FILENO && fails(getenv("STUBIO_READ"), calls++, &count))
		return -1;
	if (real == NULL)
		real = (readfn)dlsym(RTLD_NEXT, "read");
	return real(fd, buf, count);
}

extern "C" ssize_t
write(int fd, const void *buf, size_t count)
{
	static writefn real;
	static size_t calls;

	if (fd == STDOUT_FILENO && fails(getenv("STUBIO_WRITE"), calls++, &count))
		return -1;
	if (real == NULL)
		real = (writefn)dlsym(RTLD_NEXT, "write");
	return real(fd, buf, count);
}

extern "C" int
poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
	static pollfn real;
	static size_t calls;
	size_t unused = 0;

	if (fails(getenv("STUBIO_POLL"), calls++, &unused))
		return -1;
	if (real == NULL)
		real = (pollfn)dlsym(RTLD_NEXT, "poll");
	return real(fds, nfds, timeout);
}
