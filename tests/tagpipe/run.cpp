/*
 * Fills in the set-up for starting tagpipe and computes its expected output, one reference()
 * prefix per input line.
 */
#include "run.h"
#include "reference.h"

#include <cstdio>

Spawn
tagpipe(Spawn spawn)
{
	spawn.program = TAGPIPE;
	spawn.built = true;
	return spawn;
}

std::string
usageline(const std::string &name)
{
	return "USAGE: " + name + " \"<prefix fmt string>\"\n";
}

std::string
expected(const std::string &tmpl, const std::string &input)
{
	std::string out;
	char prefix[4096];
	int k = 0;

	for (size_t pos = 0; pos < input.size(); k++) {
		size_t nl = input.find('\n', pos);
		// The line end belongs to its line; "a\nb" gives "a\n", then "b".
		size_t end = nl == std::string::npos ? input.size() : nl + 1;
		int n = reference(tmpl, k, prefix, sizeof prefix);

		out.append(prefix, n);
		out.append(input, pos, end - pos);
		pos = end;
	}
	return out;
}
