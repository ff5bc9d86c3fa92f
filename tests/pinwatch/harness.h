// Runs the built pinwatch as a child process on a pseudo-terminal.
#pragma once

#include "child.h"

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>
#include <termios.h>

// pinwatch with this set-up.
Spawn pinwatch(Spawn spawn);

// The child sleeps in a system call (its sleep or its read).
bool sleeping(pid_t pid);

int countlines(const std::string &text, const std::string &start);

// The child has ended within the time; it is left for finish to collect.
bool endswithin(pid_t pid, std::chrono::milliseconds time);

// A pseudo-terminal with settings a run must not keep: 9600 baud,
// output post-processing on, neither CLOCAL nor CRTSCTS, no echo.
class PtyTest : public testing::Test {
protected:
	int master = -1, slave = -1;
	std::string path;
	struct termios given;
	std::string tmpdir;

	void SetUp() override;
	void TearDown() override;

	struct termios settings() const;
	// Input that arrived on the tty and waits there to be read.
	void putwaiting(const std::string &text);
	int waiting() const;
	// Bytes the tty sent towards the far end.
	std::string sent() const;
	std::string tmpfile(const std::string &name) const;
	// Environment that preloads the modem-line stand-in on this tty.
	std::vector<std::string> standin(const std::string &get,
	    const std::string &set = "") const;
	std::string log() const;
	std::string failedread(const std::string &why) const;
};

testing::AssertionResult same(const struct termios &want, const struct termios &have);
