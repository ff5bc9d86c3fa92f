// The scripts that the preloaded stand-ins answer from: comma-separated
// lists with one entry per call, some of them error names. Plain C calls
// only, so that a stand-in also loads next to a sanitizer runtime.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Copies entry number n of the list into buf; 0 when there is none. An
// entry too long for buf is a typo in a test: it aborts.
static inline int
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
	if ((len = strcspn(list, ",")) >= size)
		abort();
	if (len == 0)
		return 0;
	memcpy(buf, list, len);
	buf[len] = '\0';
	return 1;
}

// The error number that an entry names, or 0.
static inline int
errorcode(const char *name)
{
	static const struct {
		const char *name;
		int err;
	} errors[] = {
		{ "EIO", EIO },
		{ "ENOTTY", ENOTTY },
		{ "EINVAL", EINVAL },
		{ "EPERM", EPERM },
		{ "EINTR", EINTR },
		{ "EAGAIN", EAGAIN },
	};
	size_t i;

	for (i = 0; i < sizeof(errors) / sizeof(errors[0]); i++)
		if (strcmp(errors[i].name, name) == 0)
			return errors[i].err;
	return 0;
}
