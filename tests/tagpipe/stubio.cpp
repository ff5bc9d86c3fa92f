/*
 * A stand-in for a descriptor that fails, is interrupted or moves less
 * than asked, preloaded into tagpipe.  It answers read(2) on standard input
 * and write(2) on standard output from a script, one entry per call:
 *
 * STUBIO_READ, STUBIO_WRITE  comma-separated entries:
 *     ok                  the real call
 *     a number above 0    the real call for at most that many bytes
 *     EINTR, EAGAIN, EIO  fail with that error, moving nothing
 *     Past the end of the list every call is real.
 *
 * Kept to plain C calls so it also loads next to a sanitizer runtime.
 */

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <unistd.h>

typedef ssize_t (*readfn)(int, void *, size_t);
typedef ssize_t (*writefn)(int, const void *, size_t);

static const struct {
	const char *name;
	int err;
} errors[] = {
	{ "EINTR", EINTR },
	{ "EAGAIN", EAGAIN },
	{ "EIO", EIO },
};

/*
 * Entry number n of the list: an error number to fail with, or 0 for a
 * real call, with *count cut to the entry's number.  A typo aborts.
 */
static int
answer(const char *list, size_t n, size_t *count)
{
	char word[16], *end;
	size_t len, i;
	unsigned long cap;

	if (list == NULL)
		return 0;
	while (n-- > 0) {
		if ((list = strchr(list, ',')) == NULL)
			return 0;
		list++;
	}
	if ((len = strcspn(list, ",")) >= sizeof(word))
		abort();
	memcpy(word, list, len);
	word[len] = '\0';
	if (strcmp(word, "ok") == 0)
		return 0;
	for (i = 0; i < sizeof(errors) / sizeof(errors[0]); i++)
		if (strcmp(errors[i].name, word) == 0)
			return errors[i].err;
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
	int err;

	if (fd == STDIN_FILENO && (err = answer(getenv("STUBIO_READ"), calls++, &count))) {
		errno = err;
		return -1;
	}
	if (real == NULL)
		real = (readfn)dlsym(RTLD_NEXT, "read");
	return real(fd, buf, count);
}

extern "C" ssize_t
write(int fd, const void *buf, size_t count)
{
	static writefn real;
	static size_t calls;
	int err;

	if (fd == STDOUT_FILENO && (err = answer(getenv("STUBIO_WRITE"), calls++, &count))) {
		errno = err;
		return -1;
	}
	if (real == NULL)
		real = (writefn)dlsym(RTLD_NEXT, "write");
	return real(fd, buf, count);
}
