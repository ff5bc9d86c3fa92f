// Runs the built pinwatch as a child process on a pseudo-terminal.
#pragma once

#include "child.h"

#include <cctype>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>
#include <termios.h>

// Status lines of a few words.
inline const std::string all = "DSR DTR RTS STX SRX CTS CD RI DSR\n";
inline const std::string none = "dsr dtr rts stx srx cts cd ri dsr\n";
inline const std::string w166 = "dsr DTR RTS stx srx CTS CD ri DSR\n";	// 0x166
inline const std::string w162 = "dsr DTR rts stx srx CTS CD ri DSR\n";	// 0x162

// The status lines a run owes, from the words the stand-in's log says it read.
std::string printed(const std::string &log);
// Words that change at every read, n of them, then the last for good.
std::string changing(int n);

// A case's test name: the letters and digits of its name.
template <class Case>
std::string
byname(const testing::TestParamInfo<Case> &info)
{
	std::string name;

	for (const char *p = info.param.name; *p; p++)
		if (isalnum((unsigned char)*p))
			name += *p;
	return name;
}

// A call on the tty that the stand-in refuses, and the message that names it.
struct Refusal {
	const char *name;
	const char *var, *script;	// the stand-in's answers to that call
	const char *message;
};

std::ostream &operator<<(std::ostream &os, const Refusal &r);

// pinwatch with this set-up.
Spawn pinwatch(Spawn spawn);

// The fields of /proc/PID/stat behind the process's name, from its state
// on ("S 1234 ..."); "" once it has gone.
std::string procstat(pid_t pid);
// The child sleeps in a system call (its sleep or its read).
bool sleeping(pid_t pid);
// Processor time, user and system, that the child has spent so far.
std::chrono::milliseconds cputime(pid_t pid);

// What a pipe brings to its end; closes it.
std::string readall(int fd);
int countlines(const std::string &text, const std::string &start);

// The child has ended within the time; it is left for finish to collect.
bool endswithin(pid_t pid, std::chrono::milliseconds time);
// The same; a child that does not end in time is killed, so that finish
// can still collect it.
bool endsorkilled(pid_t pid, std::chrono::milliseconds time);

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

// Hangs the tty up as a getty does (TIOCVHANGUP, which needs root; under
// qemu-user, which lacks it, vhangup): "" when done, else why not, as a
// reason to skip.
std::string hangup(int fd);

// The tty's settings as a fresh open finds them: after a hangup the test's
// own descriptor is dead too.
struct termios freshsettings(const std::string &path);
// Sets the tty through a fresh open, as another process does.
void setanew(const std::string &path, const struct termios &t);

testing::AssertionResult same(const struct termios &want, const struct termios &have);
