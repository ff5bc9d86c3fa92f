// Runs the built pinwatch as a child process on a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <termios.h>

// How to start one run.
struct Spawn {
	std::vector<std::string> args{};	// after the program name
	std::vector<std::string> env{};	// NAME=value added to the environment
	std::string input{};		// standard input, then its end
	bool holdinput = false;		// keep standard input open and empty
	std::string stdinpath{};		// open this file as standard input instead
	int closed = -1;		// this standard stream (0..2) closed at start
	bool newsession = false;	// start without a controlling terminal
	bool ignorehup = false;		// start with SIGHUP ignored, as nohup does
	std::string cwd{};		// working directory, when not empty
	int outpipesize = 0;		// capacity of the standard output pipe, when set
};

struct Child {
	pid_t pid = -1;
	int in = -1, out = -1, err = -1;
};

struct Outcome {
	std::string out, err;
	int status = 0;			// as waitpid reports it
};

Child start(const Spawn &spawn);
// Collects both outputs to their end and waits; kills a child that hangs.
Outcome finish(Child &child);
Outcome run(const Spawn &spawn);

testing::AssertionResult exited(const Outcome &o, int code);
testing::AssertionResult killedby(const Outcome &o, int sig);

// Polls until pred holds, for up to a few seconds.
bool eventually(const std::function<bool()> &pred);
// The child sleeps in a system call (its sleep or its read).
bool sleeping(pid_t pid);
// The child waits in this system call.
bool blockedin(pid_t pid, long nr);

std::string slurp(const std::string &path);
int countlines(const std::string &text, const std::string &start);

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
