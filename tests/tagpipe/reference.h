// The C library's prefix for a template, the reference that tagpipe's own
// formatter is held against. The library gets only what ISO C and POSIX
// define: the parts of a conversion that they leave undefined, and that
// change nothing in tagpipe's output, are taken out of the template first.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

// Whether the digits at s make a number past INT_MAX.
inline bool
pastintmax(const char *s)
{
	long long v = 0;

	for (; *s >= '0' && *s <= '9' && v <= INT_MAX; s++)
		v = v * 10 + (*s - '0');
	return v > INT_MAX;
}

// A template without the undefined parts: for c the flags '#', '0' and
// '\'', the precision and the length modifier; '#' for d, i and u; '\''
// for o, x and X. A precision past INT_MAX stays on c: the library
// refuses it, as tagpipe does. A precision '*' dropped from c took the
// first argument: then *skipfirst is set.
inline std::string
definedform(const std::string &tmpl, bool *skipfirst)
{
	std::string out;

	*skipfirst = false;
	for (size_t k = 0; k < tmpl.size(); k++) {
		out += tmpl[k];
		if (tmpl[k] != '%')
			continue;
		size_t end = tmpl.find_first_of("diouxXc%", k + 1);
		char conv = tmpl[end];
		const char *undefined = conv == 'c' ? "#0'" : strchr("diu", conv) ? "#" : "'";
		size_t at = k + 1;

		for (; at < end && strchr("-+ #0'", tmpl[at]); at++)
			if (!strchr(undefined, tmpl[at]))
				out += tmpl[at];
		// For c, the width alone.
		size_t stop = conv == 'c' ? std::min(tmpl.find_first_of(".h", at), end) : end;
		out.append(tmpl, at, stop - at);
		if (tmpl.compare(stop, 2, ".*") == 0 && stop < end)
			*skipfirst = true;
		if (conv == 'c' && tmpl[stop] == '.' && pastintmax(tmpl.c_str() + stop + 1))
			out.append(tmpl, stop, tmpl.find_first_not_of("0123456789", stop + 1) - stop);
		out += conv;
		k = end;
	}
	return out;
}

// snprintf's length of the prefix for line number num, and its bytes in buf
// as far as they fit.
inline int
reference(const std::string &tmpl, int num, char *buf, size_t size)
{
	bool skipfirst;
	std::string form = definedform(tmpl, &skipfirst);

	return snprintf(buf, size, form.c_str(), skipfirst ? 1 : num, 1);
}
