// Starts the built tagpipe as a process and collects what it does.
#pragma once

#include <string>
#include <vector>

struct Spawn {
	std::vector<std::string> args;	// behind argv[0]
	std::string input;		// fed through a pipe unless stdinfd is set
	std::vector<std::string> env;	// "NAME=value" added to a clean environment
	std::string argv0 = TAGPIPE;
	int stdinfd = -1;		// used as standard input when set
	int stdoutfd = -1;		// used as standard output when set
};

struct Result {
	std::string out, err;
	int status = -1;		// raw wait status
};

Result run(const Spawn &r);

// The usage line for a program invoked as name.
std::string usageline(const std::string &name);

// What tagpipe must write: per input line k, snprintf(tmpl, k, 1), then the line.
std::string expected(const std::string &tmpl, const std::string &input);

// An open memory file holding data, its offset at 0.
int memfile(const std::string &data);

int exitcode(const Result &res);	// -1 unless it exited
