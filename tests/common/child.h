// Starts a built program as a child process and collects what it does.
#pragma once

#include "proc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// How long a child may run, and a wait may take, before it counts as hung.
constexpr std::chrono::seconds patience{10};

// How to start one run.
struct Spawn {
	std::string program{};		// path of the program
	bool built = false;		// a program of this build: through the emulator, if any
	std::string argv0{};		// its argv[0], when not the path
	std::vector<std::string> args{};	// after argv[0]
	std::vector<std::string> env{};	// NAME=value over the inherited environment
	std::string input{};		// standard input, then its end
	bool holdinput = false;		// keep standard input open after the input
	int stdinfd = -1;		// this descriptor as standard input instead
	std::string stdinpath{};		// open this file as standard input instead
	int stdoutfd = -1;		// this descriptor as standard output instead
	int closed = -1;		// this standard stream (0..2) closed at start
	bool newsession = false;	// start without a controlling terminal
	bool ignorehup = false;		// start with SIGHUP ignored, as nohup does
	bool ignorepipe = false;	// start with SIGPIPE ignored, as some callers do
	std::string cwd{};		// working directory, when not empty
	int outpipesize = 0;		// capacity of the standard output pipe, when set
	std::chrono::seconds limit = patience;	// killed, and a failure, when it runs longer
};

// A running child; the descriptors are -1 where the test gave its own.
struct Child {
	std::string program;
	pid_t pid = -1;
	int in = -1, out = -1, err = -1;
	std::string pending;		// input the pipe could not take yet
	std::chrono::seconds limit = patience;
};

struct Outcome {
	std::string out, err;
	int status = 0;			// as waitpid reports it
};

// The words that run a program of this build where the machine cannot run
// it itself, CMAKE_CROSSCOMPILING_EMULATOR (qemu-user); none in a native
// build, whose programs run as they are.
const std::vector<std::string> &emulator();
bool emulated();

// The file to run and the argv that start a spawn's program, through the
// emulator where it is a program of this build and there is one.
struct Command {
	std::string file{};
	std::vector<std::string> argv{};
};
Command command(const Spawn &spawn);

// The test's own environment but POSIXLY_CORRECT, which changes how the
// programs read their options, and with EMULATOR, the emulator's words for
// a shell to put before a program of this build (empty where none is
// needed); then the extra settings by name. Under emulation its
// LD_PRELOAD goes to the emulated programs alone, as QEMU_SET_ENV.
std::vector<std::string> environment(const std::vector<std::string> &extra);
// A stand-in's environment for a shell that hands the library to one
// program alone, past programs that cannot load it: its LD_PRELOAD as $STUB,
// for `LD_PRELOAD=$STUB exec $EMULATOR "$0"`. Under emulation $STUB is empty
// and the preload goes, as QEMU_SET_ENV, to the programs the emulator runs.
std::vector<std::string> stubenv(std::vector<std::string> env);
// The words by which a shell starts a program of this build, its word and
// arguments to follow: a stand-in ($STUB) in the program alone, through the
// emulator ($EMULATOR) where there is one, in place of the shell where exec.
std::string startwords(bool exec = true);
// The spawn's program on its arguments, started by /bin/sh -c with those
// words ("$0" the program) and the shell's redirections after the
// arguments, the spawn's environment (a stand-in's) for the program alone.
Spawn throughshell(Spawn spawn, const std::string &redirections);
// The strings as an argv or envp: pointers into them, then a null pointer.
std::vector<char *> pointers(std::vector<std::string> &strings);

// A held standard input is written at once and must fit in the pipe.
Child start(const Spawn &spawn);
// Feeds the rest of the input, collects both outputs to their end and
// waits; kills a child that hangs.
Outcome finish(Child &child);
Outcome run(const Spawn &spawn);

testing::AssertionResult exited(const Outcome &o, int code);
testing::AssertionResult killedby(const Outcome &o, int sig);
int exitcode(const Outcome &o);		// -1 unless it exited

// An open memory file holding data, its offset at 0.
int memfile(const std::string &data);
std::string slurp(const std::string &path);

// A pipe of one page (4096 bytes), both ends close-on-exec, its writing
// end non-blocking where asked, and full at once where asked.
void pagepipe(int p[2], bool nonblocking, bool full = false);

// What fd brings to its end; closes it.
std::string readall(int fd);
// Reads from fd onto text until done(text) holds, at most chunk bytes at a
// time; false when the time ran out or fd ended first.
bool readuntil(int fd, std::string &text, const std::function<bool(const std::string &)> &done,
    std::chrono::milliseconds time, size_t chunk = 4096);
// What fd brings within the time, less where it ends first.
std::string readfor(int fd, std::chrono::milliseconds time);
// At least n bytes from fd, or what came before the time ran out.
std::string readatleast(int fd, size_t n, std::chrono::milliseconds time);
// One line from fd, nothing after it, or what came before the time ran out.
std::string readline(int fd, std::chrono::milliseconds time);

// The seed of a test's random moments: SUITE_SEED from the environment, to
// run a failure again, or a new one; printed either way.
unsigned testseed();

// Polls until pred holds, for up to a few seconds.
bool eventually(const std::function<bool()> &pred);
// The child waits in this system call (this build's number for it).
bool blockedin(pid_t pid, long nr);
