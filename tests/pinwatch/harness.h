// Runs the built pinwatch as a child process on a pseudo-terminal.
#pragma once

#include "cases.h"
#include "child.h"
#include "proc.h"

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

// The first line of text that holds a message of pinwatch's (any of them:
// "ERROR: ...", "closeserial(): ...", "getstatus: TIOCMGET: ..."), such as a
// shell's screen; "" where there is none.
std::string message(const std::string &text);

// The pinwatch under test: this build's, or the program that the
// environment's PINWATCH_UNDER_TEST names (the suite's test of itself gives
// one that never ends), wherever a case names it.
const char *pinwatchprogram();
#define PINWATCH pinwatchprogram()

// A call on the tty that the stand-in refuses, and the message that names it.
struct Refusal {
	const char *name;
	const char *var, *script;	// the stand-in's answers to that call
	const char *message;
};

// The harness's rows print as their names too (cases.h).
using cases::operator<<;

// pinwatch with this set-up.
Spawn pinwatch(Spawn spawn);

// The words by which a shell starts pinwatch, named by the shell's word
// program ("$0", "$PW"): startwords(), the modem stand-in in pinwatch alone,
// not in the shell or the rest of a pipeline; with its output buffered as
// stdbuf -oMODE asks where a mode is given
// (where the stand-in cannot load into the machine's stdbuf, a build of
// another word size or a sanitized one, as stdbuf hands the request on, in
// _STDBUF_O). The arguments follow.
std::string startline(const std::string &program = "\"$0\"", bool exec = true,
    const char *stdbuf = nullptr);

// pinwatch's messages, as its runs write them.
inline const std::string lost = "ERROR: failed to write status lines: ";
// A failed read of the lines: the call's message, then the port's.
std::string failedread(const std::string &path, const std::string &why);
// A start refused at the step that failed ("openserial(): open(): ...").
std::string refused(const std::string &path, const std::string &step);
// A restore that could not be made.
std::string notrestored(const std::string &path, const std::string &why);
inline const std::string elsewhere = "the path names another device now";
// A refused TIOCMSET, which toggle mode goes on after.
std::string setfailed(const std::string &why);
// Toggle mode's input failed.
std::string inputfailed(const std::string &why);
// Toggle mode's word of a hangup seen in its wait.
std::string hungupmessage(const std::string &path);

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
	std::string failedread(const std::string &why) const { return ::failedread(path, why); }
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

// How a test ends a run whose input it holds: by SIGTERM, by closing the
// input, or by closing the output's reading end; and whether the run then
// ended as that way should (status 0 at the end of its input, else killed
// by SIGTERM or SIGPIPE).
enum HeldEnd { BYSIGTERM, BYINPUT, BYREADER };
Outcome endheld(Child &c, HeldEnd how);
testing::AssertionResult endedas(const Outcome &o, HeldEnd how);
