// pinwatch as a job of an interactive bash on a terminal of its own, typed
// to as a user types: stopped by its read or its write, by Ctrl-Z, and then
// ended by `kill %1` at moments from at once to well after the stop.

#include "harness.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// An interactive shell on a terminal of its own: bash without line editing,
// or dash, which has none, so that the terminal hands it a line at a time,
// as it hands one to a job that reads it; or a shell with its line editor
// (the LineEditor cases), which puts the terminal in a raw mode of its own
// at each prompt.
struct Shell {
	int term = -1;		// the terminal's master side
	pid_t pid = -1;
	std::string screen;	// all it has shown
};

// What to run: the program, then its argv.
std::vector<std::string>
shellargv(const char *shell)
{
	if (strcmp(shell, "/bin/bash") == 0)
		return {shell, "bash", "--norc", "--noprofile", "--noediting", "-i"};
	return {shell, "dash", "-i"};
}

Shell
startshell(const std::vector<std::string> &add, const std::vector<std::string> &cmd)
{
	Shell sh;
	int s;
	if (openpty(&sh.term, &s, nullptr, nullptr, nullptr) == -1) {
		ADD_FAILURE() << "openpty: " << strerror(errno);
		return sh;
	}
	fcntl(sh.term, F_SETFD, FD_CLOEXEC);
	std::vector<std::string> env = {"PS1=$ ", "TERM=dumb", "HISTFILE=/dev/null"};
	env.insert(env.end(), add.begin(), add.end());
	env = environment(env);
	std::vector<char *> envp = pointers(env);
	std::vector<std::string> args(cmd.begin() + 1, cmd.end());
	std::vector<char *> argv = pointers(args);

	if ((sh.pid = fork()) == 0) {
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN, SIGTSTP})
			signal(sig, SIG_DFL);
		setsid();
		if (ioctl(s, TIOCSCTTY, 0) == -1 || dup2(s, 0) == -1 || dup2(s, 1) == -1 ||
		    dup2(s, 2) == -1)
			_exit(127);
		execve(cmd[0].c_str(), argv.data(), envp.data());
		_exit(127);
	}
	close(s);
	return sh;
}

// A prompt, which a line editor may follow with requests of its own to the
// terminal (bracketed paste on, where the cursor is).
const std::regex promptline("\\$ (\x1b\\[[0-9;?]*[A-Za-z])*$");

void
type(Shell &sh, const std::string &text)
{
	ASSERT_EQ(write(sh.term, text.data(), text.size()), (ssize_t)text.size());
}

// Reads what the shell shows until the pattern is in it, for up to the time.
bool
shows(Shell &sh, const std::regex &pattern, std::smatch *m = nullptr,
    std::chrono::milliseconds time = 5000ms)
{
	std::smatch found;
	bool seen = readuntil(sh.term, sh.screen, [&](const std::string &screen) {
		return std::regex_search(screen, found, pattern);
	}, time);

	if (seen && m)
		*m = found;
	return seen;
}

void
endshell(Shell &sh)
{
	if (sh.pid > 0) {
		kill(sh.pid, SIGKILL);
		waitpid(sh.pid, nullptr, 0);
	}
	if (sh.term != -1)
		close(sh.term);
}

// The job has ended within the time: its wait status, as the kernel keeps
// it for the shell (the last field of a zombie's stat), or -1 once the
// shell has collected it. -2 while it runs or is stopped.
int
endedwithin(pid_t pid, std::chrono::milliseconds time)
{
	auto end = std::chrono::steady_clock::now() + time;
	do {
		std::string st = procstat(pid);
		if (st.empty())
			return -1;
		if (st[0] == 'Z')
			return atoi(st.c_str() + st.find_last_of(' ') + 1);
		std::this_thread::sleep_for(5ms);
	} while (std::chrono::steady_clock::now() < end);
	return -2;
}

// The shell reports what became of its job at a prompt, once it has
// collected the news, which under load may take more than one prompt.
// bash can miss the SIGCHLD of a job that stops while it runs a command
// line (1 run in about 50 on a loaded machine: the kernel holds the stop,
// bash lists the job as running until another SIGCHLD comes), so one is
// sent again after each prompt that shows nothing.
bool
reports(Shell &sh, const std::regex &pattern)
{
	for (int i = 0; i < 20; i++) {
		type(sh, "\n");
		if (shows(sh, pattern, nullptr, 250ms))
			return true;
		kill(sh.pid, SIGCHLD);
	}
	return false;
}

// Once the job has been sent a kill: it ends within a second, by that
// signal, as the kernel's wait status or the shell's report of it says.
// Returns false when it did not end; it is killed then.
bool
endsby(Shell &sh, pid_t job, int sig)
{
	int status = endedwithin(job, 1000ms);
	bool prompt = status != -2;
	std::string where;
	if (!prompt) {
		where = slurp("/proc/" + std::to_string(job) + "/status");
		kill(job, SIGKILL);
	}
	const char *died = sig == SIGHUP ? "Hangup" : "Terminated";

	EXPECT_TRUE(prompt) << "the job was still there a second after kill %1" << where << sh.screen;
	if (status >= 0) {
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
	} else if (status == -1) {
		EXPECT_TRUE(reports(sh, std::regex(died, std::regex::icase))) << sh.screen;
	}
	return prompt;
}

enum Stop { BYREAD, BYCTRLZ, BYWRITE };

struct JobCase {
	Stop stop;
	int sig;		// what `kill` sends
	int delay;		// ms from the stop to the kill
	bool hungup = false;	// the port is hung up meanwhile, keeping the run's settings
};

std::ostream &
operator<<(std::ostream &os, const JobCase &c)
{
	static const char *stops[] = {"toggle job stopped by its read",
	    "monitor job stopped by Ctrl-Z", "monitor job stopped by its write under tostop"};
	return os << stops[c.stop] << (c.hungup ? ", the port hung up" : "") << ", kill -"
		  << sigabbrev_np(c.sig) << " %1 after " << c.delay << " ms";
}

std::string
jobname(const testing::TestParamInfo<JobCase> &info)
{
	static const char *stops[] = {"Read", "CtrlZ", "Tostop"};
	const JobCase &c = info.param;
	return std::string(stops[c.stop]) + (c.hungup ? "HungUp" : "") + sigabbrev_np(c.sig) +
	    "After" + std::to_string(c.delay) + "ms";
}

struct JobControl : PtyTest {
	Shell sh;
	std::string earlier;	// what the screen showed before a test cleared it
	void TearDown() override
	{
		endshell(sh);
		PtyTest::TearDown();
	}
	// The stand-in goes into pinwatch alone, by $STUB; $OUT is a file.
	void startwith(const std::string &get, const char *shell = "/bin/bash")
	{
		startwith(get, shellargv(shell));
	}
	void startwith(const std::string &get, const std::vector<std::string> &cmd)
	{
		std::vector<std::string> env = stubenv(standin(get));
		env.insert(env.end(), {std::string("PW=") + PINWATCH, "PORT=" + path,
		    "OUT=" + tmpfile("out")});
		env.push_back("ENV=");	// dash and busybox sh read no start-up file
		sh = startshell(env, cmd);
		ASSERT_TRUE(shows(sh, promptline)) << sh.screen;
	}
	// No message of pinwatch's on the shell's screen, once it has shown
	// all that came before a line typed now.
	void saidnothing()
	{
		type(sh, "echo SC''REEN\n");
		EXPECT_TRUE(shows(sh, std::regex("SCREEN"))) << sh.screen;
		EXPECT_EQ(message(earlier + sh.screen), "") << earlier << sh.screen;
	}
};

struct Jobs : JobControl, testing::WithParamInterface<JobCase> {};

// The job ends within a second of one `kill %1`, by the signal sent, the
// tty's settings back, at every moment after its stop.
TEST_P(Jobs, EndByOneKillAtAnyMomentAfterTheStop)
{
	const JobCase &c = GetParam();
	startwith("0x166,...");
	if (c.stop == BYWRITE)
		type(sh, "stty tostop\n");
	// One line: a line typed while the job reads would stop it early.
	const char *run = c.stop == BYREAD ? " \"$PORT\" 0 >/dev/null & echo \"PID=$!\"" :
	    c.stop == BYCTRLZ ? " \"$PORT\" 0.05 >/dev/null" : " \"$PORT\" 0.05 & echo \"PID=$!\"";
	type(sh, startline("\"$PW\"", false) + run + "\n");

	pid_t job;
	if (c.stop == BYCTRLZ) {
		ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 2; }));
		std::vector<pid_t> kids = children(sh.pid);
		job = kids.empty() ? -1 : kids[0];
		ASSERT_GT(job, 0) << "no child of the shell";
		type(sh, "\x1a");	// Ctrl-Z
	} else {
		std::smatch m;
		ASSERT_TRUE(shows(sh, std::regex("PID=([0-9]+)\r?\n"), &m)) << sh.screen;
		job = std::stoi(m[1]);
		if (c.stop == BYREAD) {
			ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1 &&
			    sleeping(job); })) << "the job: " << procstat(job) << "\nlog:\n" << log();
			// A command line, which the job's read stops on. The shell,
			// reading the terminal too, often takes such a line before
			// the job's wait sees it (some 3 runs in 100 it took every
			// one of 100): busy with a short sleep, it leaves the line
			// behind that one to the job.
			for (int i = 0; i < 20 && state(job) != 'T'; i++) {
				type(sh, "sleep 0.05\n\n");
				for (int j = 0; j < 20 && state(job) != 'T'; j++)
					std::this_thread::sleep_for(5ms);
			}
		}
	}
	ASSERT_TRUE(eventually([&] { return state(job) == 'T'; })) << "the job did not stop: " <<
	    procstat(job) << "\nlog:\n" << log() << sh.screen;
	// As a user does, who types the kill once the shell has said so; until
	// then the shell takes the job for running and sends no SIGCONT.
	ASSERT_TRUE(reports(sh, std::regex("Stopped"))) << sh.screen;
	if (c.hungup) {
		// As a UART keeps them through a hangup; a pty resets them.
		struct termios run = settings();
		if (std::string why = hangup(slave); !why.empty()) {
			kill(job, SIGKILL);
			GTEST_SKIP() << why;
		}
		ASSERT_NO_FATAL_FAILURE(setanew(path, run));
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(c.delay));

	type(sh, std::string("kill -") + sigabbrev_np(c.sig) + " %1\n");
	bool prompt = endsby(sh, job, c.sig);
	if (prompt) {
		EXPECT_TRUE(same(given, freshsettings(path)));
	}
	saidnothing();
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, Jobs, testing::Values(
	JobCase{BYREAD, SIGTERM, 0}, JobCase{BYREAD, SIGTERM, 50}, JobCase{BYREAD, SIGTERM, 100},
	JobCase{BYREAD, SIGTERM, 200}, JobCase{BYREAD, SIGTERM, 300}, JobCase{BYREAD, SIGTERM, 500},
	JobCase{BYREAD, SIGTERM, 700},
	JobCase{BYREAD, SIGHUP, 0}, JobCase{BYREAD, SIGHUP, 50}, JobCase{BYREAD, SIGHUP, 100},
	JobCase{BYREAD, SIGHUP, 200}, JobCase{BYREAD, SIGHUP, 300}, JobCase{BYREAD, SIGHUP, 500},
	JobCase{BYREAD, SIGHUP, 700},
	JobCase{BYCTRLZ, SIGTERM, 0}, JobCase{BYCTRLZ, SIGTERM, 300},
	JobCase{BYWRITE, SIGTERM, 0}, JobCase{BYWRITE, SIGTERM, 300},
	JobCase{BYWRITE, SIGHUP, 0}, JobCase{BYWRITE, SIGHUP, 300},
	JobCase{BYWRITE, SIGTERM, 0, true}, JobCase{BYWRITE, SIGHUP, 300, true}),
    jobname);

// In the foreground: a character a time as the terminal hands the lines
// over, Ctrl-Z, bg and fg, and Ctrl-C, which ends the run by SIGINT.
TEST_F(JobControl, ForegroundRunFollowsJobControl)
{
	startwith("0x166,...");
	type(sh, startline("\"$PW\"", false) + " \"$PORT\" 0 >\"$OUT\"\n");
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1; }));

	type(sh, "a\n");
	EXPECT_TRUE(eventually([&] { return countlines(log(), "set") == 2; })) << log();
	type(sh, "\x1a");
	EXPECT_TRUE(shows(sh, std::regex("Stopped"))) << sh.screen;
	// On one line: typed while the job runs in the background, a line
	// would stop it again.
	type(sh, "bg; fg\n");
	EXPECT_TRUE(shows(sh, std::regex("\\[1\\]\\+ .*&"))) << sh.screen;
	std::this_thread::sleep_for(100ms);
	type(sh, "b\n");
	EXPECT_TRUE(eventually([&] { return countlines(log(), "set") == 4; })) << log();
	type(sh, "\x03");	// Ctrl-C
	type(sh, "echo \"STATUS=$?\"\n");

	EXPECT_TRUE(shows(sh, std::regex("STATUS=130"))) << sh.screen;
	EXPECT_EQ(slurp(tmpfile("out")), w166 + w162 + w166 + w162 + w166);
	EXPECT_TRUE(same(given, settings()));
	saidnothing();
}

// dash sends its jobs no SIGHUP when its terminal closes: a background run
// printing to that terminal ends by itself, as its next write would have
// ended it, and lets go of its port with the settings back.
TEST_F(JobControl, DashJobEndsWhenItsTerminalCloses)
{
	if (access("/bin/dash", X_OK) != 0)
		GTEST_SKIP() << "/bin/dash not found (package dash)";
	startwith("0x166,...", "/bin/dash");
	type(sh, startline("\"$PW\"", false) + " \"$PORT\" 0.01 & echo \"PID=$!\"\n");
	std::smatch m;
	ASSERT_TRUE(shows(sh, std::regex("PID=([0-9]+)\r?\n"), &m)) << sh.screen;
	pid_t job = std::stoi(m[1]);
	ASSERT_TRUE(shows(sh, std::regex(w166.substr(0, w166.size() - 1)))) << sh.screen;

	close(sh.term);
	sh.term = -1;
	int status = endedwithin(job, 1000ms);
	if (status == -2)
		kill(job, SIGKILL);

	EXPECT_NE(status, -2) << "the job went on after its terminal closed";
	EXPECT_TRUE(status < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 1))
	    << "wait status " << status;
	EXPECT_TRUE(same(given, settings()));
}

// The port is the run's own terminal (a serial console's login), and the
// run is in the background: job control stops it where it flushes or sets
// the terminal (SIGTTOU), as it stops stty, also where it takes the terminal
// again after Ctrl-Z and bg, and an ending signal that comes
// meanwhile, with the SIGCONT that bash's `kill %1` and timeout(1) send
// (dash sends none: the test does, as its user must), ends it at once by
// that signal, the terminal's settings as they were before the run.
enum Start {
	AMPERSAND,	// started with `&`: stopped at its flush of the terminal
	MOVED,		// started in the foreground, then Ctrl-Z and bg: stopped taking it again
	ENDED,		// in toggle mode, SIGSTOP (the terminal left as it is) and bg, then
			// its input ends: it restores the terminal
	TIMEOUT,	// under timeout in a script, in a process group of its own
};

struct OwnCase {
	const char *shell;
	Start start;
	int sig;
	int delay;	// ms from the stop (or bg, or the end of input) to the kill; timeout's
};

std::ostream &
operator<<(std::ostream &os, const OwnCase &c)
{
	static const char *starts[] = {"started with &", "sent to the background after start",
	    "stopped by SIGSTOP, sent to the background, then its input ends", "under timeout"};
	return os << c.shell << ", " << starts[c.start] << ", SIG" << sigabbrev_np(c.sig) << " after "
		  << c.delay << " ms";
}

std::string
ownname(const testing::TestParamInfo<OwnCase> &info)
{
	static const char *starts[] = {"Ampersand", "Moved", "Ended", "Timeout"};
	const OwnCase &c = info.param;
	return std::string(strrchr(c.shell, '/') + 1) + starts[c.start] + sigabbrev_np(c.sig) +
	    "After" + std::to_string(c.delay) + "ms";
}

struct OwnTerminalTest : JobControl {
	// The settings of the shell's terminal, the port.
	struct termios terminal() const
	{
		struct termios t;
		if (tcgetattr(sh.term, &t) == -1)
			ADD_FAILURE() << "tcgetattr: " << strerror(errno);
		return t;
	}
	// The job the shell started in the foreground.
	pid_t foreground()
	{
		std::vector<pid_t> kids = children(sh.pid);
		return kids.empty() ? 0 : kids[0];
	}
	// Waits until the job has stopped and the shell has said so.
	void stopped(pid_t job, const char *says = "Stopped")
	{
		ASSERT_TRUE(eventually([&] { return state(job) == 'T'; })) << "the job did not stop: "
		    << slurp("/proc/" + std::to_string(job) + "/status") << sh.screen;
		ASSERT_TRUE(reports(sh, std::regex(says))) << sh.screen;
		earlier += sh.screen;
		sh.screen.clear();
	}
};

struct OwnTerminal : OwnTerminalTest, testing::WithParamInterface<OwnCase> {};

TEST_P(OwnTerminal, AnEndingSignalEndsTheStoppedRunAtOnce)
{
	const OwnCase &c = GetParam();
	if (access(c.shell, X_OK) != 0)
		GTEST_SKIP() << c.shell << " not found (package " << strrchr(c.shell, '/') + 1 << ")";
	startwith("0x166,...", c.shell);
	int input = -1;
	if (c.start == ENDED) {
		ASSERT_EQ(mkfifo(tmpfile("in").c_str(), 0600), 0);
		input = open(tmpfile("in").c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_NE(input, -1);
	}
	type(sh, "T=$(tty); export STUBMODEM_TTY=$T IN=\"" + tmpfile("in") + "\"; echo RE\"\"ADY\n");
	ASSERT_TRUE(shows(sh, std::regex("READY"))) << sh.screen;
	struct termios before;
	ASSERT_EQ(tcgetattr(sh.term, &before), 0);
	std::string sig = sigabbrev_np(c.sig);
	std::string run = startline("\"$PW\"", false) + " \"$T\" ";

	if (c.start == TIMEOUT) {
		type(sh, "dash -c 'timeout --preserve-status -s " + sig + " " +
		    std::to_string(c.delay / 1000.0) + " env LD_PRELOAD=\"$STUB\" $EMULATOR \"$PW\" "
		    "\"$STUBMODEM_TTY\" 0.1 >/dev/null; echo \"STATUS=$?\"'\n");
		std::smatch m;
		bool ended = shows(sh, std::regex("STATUS=([0-9]+)"), &m,
		    std::chrono::milliseconds(c.delay + 5000));
		EXPECT_TRUE(ended) << "the run outlived its timeout by 5 s" << sh.screen;
		EXPECT_EQ(ended ? m[1].str() : "", std::to_string(128 + c.sig));
		EXPECT_TRUE(same(before, terminal()));
		if (ended)
			saidnothing();
		if (input != -1)
			close(input);
		return;
	}
	pid_t job;
	if (c.start == AMPERSAND) {
		type(sh, run + "0.1 >/dev/null & echo \"PID=$!\"\n");
		std::smatch m;
		ASSERT_TRUE(shows(sh, std::regex("PID=([0-9]+)\r?\n"), &m)) << sh.screen;
		job = std::stoi(m[1]);
		stopped(job);
	} else {
		type(sh, run + (c.start == MOVED ? "0.1 >/dev/null\n" : "0 <\"$IN\" >/dev/null\n"));
		ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1; }));
		job = foreground();
		ASSERT_GT(job, 0) << "no child of the shell";
		if (c.start == MOVED)
			type(sh, "\x1a");	// Ctrl-Z
		else
			kill(job, SIGSTOP);
		stopped(job);
		type(sh, "bg\n");
		if (c.start == MOVED) {
			// It handed the terminal back at the stop: taking it again
			// in the background is a change that job control stops.
			stopped(job);
			EXPECT_TRUE(same(before, terminal()));
		} else {
			ASSERT_TRUE(eventually([&] { return state(job) == 'S'; })) << sh.screen;
		}
	}
	if (c.start == ENDED) {
		close(input);
		// Its restore stops it unless the shell put its own settings back at
		// the stop (bash does): then it ends by itself.
		ASSERT_TRUE(eventually([&] {
			char st = state(job);
			return st == 'T' || st == 'Z' || st == 0;
		})) << "the input's end went unseen";
		if (state(job) == 'T') {
			stopped(job);
		} else {
			int status = endedwithin(job, 0ms);
			EXPECT_TRUE(status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
			    << "wait status " << status;
			EXPECT_TRUE(same(before, terminal()));
			saidnothing();
			return;
		}
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(c.delay));

	// dash's kill sends no SIGCONT: its user sends one.
	type(sh, "kill -" + sig + " %1" + (strstr(c.shell, "dash") ? "; kill -CONT %1\n" : "\n"));
	bool prompt = endsby(sh, job, c.sig);
	if (prompt) {
		EXPECT_TRUE(same(before, terminal()));
	}
	saidnothing();
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, OwnTerminal, testing::Values(
	OwnCase{"/bin/bash", AMPERSAND, SIGTERM, 0}, OwnCase{"/bin/bash", AMPERSAND, SIGHUP, 300},
	OwnCase{"/bin/bash", MOVED, SIGTERM, 0}, OwnCase{"/bin/bash", MOVED, SIGHUP, 300},
	OwnCase{"/bin/bash", ENDED, SIGTERM, 0},
	OwnCase{"/bin/dash", AMPERSAND, SIGTERM, 300}, OwnCase{"/bin/dash", AMPERSAND, SIGHUP, 0},
	OwnCase{"/bin/dash", MOVED, SIGTERM, 300}, OwnCase{"/bin/dash", MOVED, SIGHUP, 0},
	OwnCase{"/bin/dash", ENDED, SIGTERM, 0}, OwnCase{"/bin/dash", ENDED, SIGHUP, 300},
	OwnCase{"/bin/dash", TIMEOUT, SIGTERM, 200}, OwnCase{"/bin/dash", TIMEOUT, SIGHUP, 200},
	OwnCase{"/bin/dash", TIMEOUT, SIGTERM, 700}, OwnCase{"/bin/dash", TIMEOUT, SIGHUP, 700}),
    ownname);

// Taking its own terminal again after Ctrl-Z and fg is refused: the message
// names the call, the run ends with status 1, and the terminal keeps the
// settings it was handed back with.
struct RefusedRetake : OwnTerminalTest, testing::WithParamInterface<Refusal> {};

TEST_P(RefusedRetake, IsReportedByItsCallAndEndsTheRun)
{
	const Refusal &r = GetParam();
	startwith("0x166,...");
	type(sh, std::string("T=$(tty); export STUBMODEM_TTY=$T ") + r.var + "=" + r.script +
	    "; echo RE\"\"ADY\n");
	ASSERT_TRUE(shows(sh, std::regex("READY"))) << sh.screen;
	struct termios before = terminal();
	type(sh, startline("\"$PW\"", false) + " \"$T\" 0.05 >/dev/null 2>\"$OUT\"\n");
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1; }));
	pid_t job = foreground();
	ASSERT_GT(job, 0) << "no child of the shell";
	type(sh, "\x1a");	// Ctrl-Z
	stopped(job);

	type(sh, "fg\n");
	type(sh, "echo \"STATUS=$?\"\n");
	std::smatch m;
	bool ended = shows(sh, std::regex("STATUS=([0-9]+)"), &m);
	if (!ended)
		kill(job, SIGKILL);

	EXPECT_TRUE(ended) << "the run went on" << sh.screen;
	EXPECT_EQ(ended ? m[1].str() : "", "1");
	EXPECT_EQ(slurp(tmpfile("out")), std::string(r.message) + ": Input/output error\n");
	EXPECT_TRUE(same(before, terminal()));
	saidnothing();
}

// The calls on the terminal before: three reads of its settings at the start
// and one at the stop, one change at the start and one at the stop.
INSTANTIATE_TEST_SUITE_P(Pinwatch, RefusedRetake, testing::Values(
	Refusal{"drain", "STUBMODEM_TCDRAIN", "EIO", "takeagain(): tcdrain()"},
	Refusal{"settings read", "STUBMODEM_TCGETATTR", "ok,ok,ok,ok,EIO", "takeagain(): tcgetattr()"},
	Refusal{"settings applied", "STUBMODEM_TCSETATTR", "ok,ok,EIO", "initserial(): tcsetattr()"}),
    byname<Refusal>);

// The port is the run's own terminal under a shell with its line editor,
// which puts the terminal in a raw mode of its own at each prompt and gives
// its commands the settings they know. The run's settings are made from
// those whenever the run takes the terminal, so its keys work as in any
// command: Ctrl-C, Ctrl-Z, and in toggle mode whole lines and Ctrl-D. A stop
// by Ctrl-Z hands the terminal back as it was before the run; fg gives it
// to the run again, and after bg taking it again is a change that job
// control stops, as it stops stty. dash, which has no line editor, is the
// yardstick.
enum Flow {
	FOREGROUNDED,	// started with &, stopped at its flush, then fg
	SUSPENDED,	// stopped by Ctrl-Z, then fg
	BACKGROUNDED,	// stopped by Ctrl-Z, then bg, then kill %1
	CYCLED,		// stopped by Ctrl-Z, then fg and stopped again at moments from at
			// once to well after it goes on, then fg
	INSIDE,		// stopped as it sets the terminal up, at the stand-in's moment, then fg
	INSIDEBG,	// the same, then bg (stopped again by its change), then fg
};

struct EditCase {
	const char *shell;	// a name that editor() knows
	Flow flow;
	bool toggle;		// toggle mode on the keys, else monitor mode
	const char *stop = nullptr;	// INSIDE*: STUBMODEM_STOP, the call and the moment
};

std::ostream &
operator<<(std::ostream &os, const EditCase &c)
{
	static const char *flows[] = {"started with & then fg", "Ctrl-Z then fg",
	    "Ctrl-Z then bg and kill %1", "Ctrl-Z then fg and stopped again, many times",
	    "stopped setting up then fg", "stopped setting up then bg and fg"};
	os << c.shell << ", " << (c.toggle ? "toggle" : "monitor") << " mode, " << flows[c.flow];
	return c.stop ? os << " (" << c.stop << ")" : os;
}

std::string
editname(const testing::TestParamInfo<EditCase> &info)
{
	static const char *flows[] = {"Foregrounded", "Suspended", "Backgrounded", "Cycled",
	    "StoppedInside", "StoppedInsideBg"};
	const EditCase &c = info.param;
	std::string name = std::string(c.shell) + flows[c.flow] + (c.toggle ? "Toggle" : "Monitor");
	for (const char *p = c.stop; p && *p; p++)
		if (isalnum((unsigned char)*p))
			name += p == c.stop || p[-1] == ':' ? toupper((unsigned char)*p) : *p;
	return name;
}

// A shell as a user has it, its line editor on.
struct Editor {
	std::vector<std::string> cmd;	// the program, then its argv
	const char *package;
	const char *stopped;		// how it reports a stopped job
	const char *ttyout;		// the same, stopped by a change of the terminal
	bool continues;			// its kill %1 sends a stopped job SIGCONT
};

Editor
editor(const std::string &name)
{
	if (name == "bash")
		return {{"/bin/bash", "bash", "--norc", "--noprofile", "-i"}, "bash", "Stopped",
		    "Stopped", true};
	// Splitting words as sh does: $EMULATOR holds the emulator and its options.
	if (name == "zsh")
		return {{"/usr/bin/zsh", "zsh", "-f", "-o", "shwordsplit", "-i"}, "zsh", "suspended",
		    "suspended \\(tty output\\)", true};
	if (name == "dash")
		return {{"/bin/dash", "dash", "-i"}, "dash", "Stopped", "Stopped \\(tty output\\)",
		    false};
	// Debian's, or the static one the guest test fetches for the x86-64 guest.
	std::string busybox = "/bin/busybox";
#ifdef __x86_64__
	if (access(busybox.c_str(), X_OK) != 0)
		busybox = GUEST_BUSYBOX;
#endif
	return {{busybox, "sh", "-i"}, "busybox", "Stopped", "Stopped \\(tty output\\)", false};
}

// Settings from stty -g's form; what that leaves out (the line discipline,
// the speeds' own fields) from base.
struct termios
fromstty(const std::string &g, struct termios base)
{
	std::vector<unsigned long> f;
	std::stringstream s(g);
	std::string field;

	while (std::getline(s, field, ':'))
		f.push_back(std::stoul(field, nullptr, 16));
	if (f.size() < 4) {
		ADD_FAILURE() << "not stty -g's form: " << g;
		return base;
	}
	base.c_iflag = f[0];
	base.c_oflag = f[1];
	base.c_cflag = f[2];
	base.c_lflag = f[3];
	for (size_t i = 4; i < f.size() && i - 4 < NCCS; i++)
		base.c_cc[i - 4] = f[i];
	return base;
}

struct LineEditor : OwnTerminalTest, testing::WithParamInterface<EditCase> {
	pid_t job = -1;
	void TearDown() override
	{
		// One that the keys did not end.
		if (job > 0 && state(job) != 0 && state(job) != 'Z')
			kill(job, SIGKILL);
		OwnTerminalTest::TearDown();
	}
	// The settings that the shell gives its commands, as stty -g has them.
	std::string commandsettings()
	{
		std::smatch m;
		earlier += sh.screen;
		sh.screen.clear();
		type(sh, "echo \"TTY=$(stty -g)=\"\n");
		if (!shows(sh, std::regex("TTY=([0-9a-f:]+)="), &m)) {
			ADD_FAILURE() << "no settings from stty -g: " << sh.screen;
			return "";
		}
		return m[1];
	}
	// The status of the command line that ended last.
	std::string status()
	{
		std::smatch m;
		type(sh, "echo \"STATUS=$?\"\n");
		return shows(sh, std::regex("STATUS=([0-9]+)"), &m) ? m[1].str() : "none";
	}
	// The run has the terminal: the settings given to commands, with its
	// own changes; in monitor mode it goes on reading the lines.
	void running(const std::string &before, bool toggle)
	{
		bool set = eventually([&] {
			struct termios t = terminal();
			return t.c_oflag == 0 && (t.c_cflag & CLOCAL);
		});
		struct termios now = terminal(), want = fromstty(before, now);
		want.c_oflag = 0;
		want.c_cflag |= CRTSCTS | CLOCAL;
		EXPECT_TRUE(set) << "the run has not set the terminal up";
		EXPECT_TRUE(same(want, now)) << "the run's settings are not made from the commands'";
		if (toggle)
			return;
		int gets = countlines(log(), "get");
		EXPECT_TRUE(eventually([&] { return countlines(log(), "get") > gets; }))
		    << "the run does not go on";
	}
	// Toggle mode: a line goes to the run once it is entered, one inversion
	// a character.
	void typeline(const std::string &text)
	{
		int sets = countlines(log(), "set");
		type(sh, text);
		std::this_thread::sleep_for(200ms);
		EXPECT_EQ(countlines(log(), "set"), sets) << "keys read before Enter: " << log();
		type(sh, "\n");
		EXPECT_TRUE(eventually([&] {
			return countlines(log(), "set") == sets + (int)text.size() + 1;
		})) << log();
	}
};

TEST_P(LineEditor, TheRunHasTheTerminalAsCommandsHaveIt)
{
	const EditCase &c = GetParam();
	Editor e = editor(c.shell);
	if (access(e.cmd[0].c_str(), X_OK) != 0)
		GTEST_SKIP() << e.cmd[0] << " not found (package " << e.package << ")";
	startwith("0x166,...", e.cmd);
	type(sh, std::string("T=$(tty); export STUBMODEM_TTY=$T") +
	    (c.stop ? std::string(" STUBMODEM_STOP=") + c.stop : "") + "; echo RE\"\"ADY\n");
	ASSERT_TRUE(shows(sh, std::regex("READY"))) << sh.screen;
	std::string before = commandsettings();
	ASSERT_NE(before, "");
	std::string run = startline("\"$PW\"", false) + " \"$T\" " + (c.toggle ? "0" : "0.05") +
	    " >/dev/null";

	if (c.flow == FOREGROUNDED) {
		std::smatch m;
		// Unquoted: zsh would take !" for a history word.
		type(sh, run + " & echo PID=$!\n");
		ASSERT_TRUE(shows(sh, std::regex("PID=([0-9]+)\r?\n"), &m)) << sh.screen;
		job = std::stoi(m[1]);
		stopped(job, e.ttyout);
	} else if (c.stop) {
		type(sh, run + "\n");
		ASSERT_TRUE(eventually([&] { return foreground() > 0; })) << "no child of the shell";
		job = foreground();
		stopped(job, e.stopped);
		EXPECT_NE(log().find(std::string("stop ") + c.stop), std::string::npos) << log();
	} else {
		type(sh, run + "\n");
		ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1; }));
		job = foreground();
		ASSERT_GT(job, 0) << "no child of the shell";
		running(before, c.toggle);
		if (c.toggle)
			typeline("a");
		type(sh, "\x1a");	// Ctrl-Z
		stopped(job, e.stopped);
	}
	EXPECT_EQ(commandsettings(), before) << "while the run is stopped";

	if (c.flow == INSIDEBG) {
		type(sh, "bg\n");
		EXPECT_TRUE(reports(sh, std::regex(e.ttyout))) << "not stopped by its change after bg: "
		    << sh.screen;
		EXPECT_EQ(state(job), 'T') << "the run went on in the background";
		EXPECT_EQ(commandsettings(), before) << "after bg";
	}
	if (c.flow == BACKGROUNDED) {
		type(sh, "bg\n");
		EXPECT_TRUE(reports(sh, std::regex(e.ttyout))) << "not stopped again after bg: "
		    << sh.screen;
		std::this_thread::sleep_for(200ms);
		EXPECT_EQ(state(job), 'T') << "the run went on in the background";
		EXPECT_EQ(commandsettings(), before) << "after bg";
		type(sh, std::string("kill %1") + (e.continues ? "\n" : "; kill -CONT %1\n"));
		EXPECT_TRUE(endsby(sh, job, SIGTERM));
		EXPECT_EQ(commandsettings(), before) << "after the run";
		saidnothing();
		return;
	}
	// SIGTSTP, as Ctrl-Z sends it, once the run goes on after fg: at once,
	// while it takes the terminal again, and later.
	const std::vector<int> again = c.flow == CYCLED ? std::vector<int>{0, 1, 2, 5, 10, 20, 50} :
	    std::vector<int>{};
	for (int ms : again) {
		type(sh, "fg\n");
		ASSERT_TRUE(eventually([&] { return state(job) != 'T'; })) << sh.screen;
		std::this_thread::sleep_for(std::chrono::milliseconds(ms));
		kill(job, SIGTSTP);
		stopped(job, e.stopped);
		EXPECT_EQ(commandsettings(), before) << "stopped " << ms << " ms after fg";
	}
	type(sh, "fg\n");
	running(before, c.toggle);
	if (c.toggle) {
		typeline("ab");
		type(sh, "\x04");	// Ctrl-D
	} else {
		type(sh, "\x03");	// Ctrl-C
	}
	EXPECT_EQ(status(), c.toggle ? "0" : "130");
	EXPECT_EQ(commandsettings(), before) << "after the run";
	saidnothing();
}

// Each shell in every flow; Ctrl-Z then bg in monitor mode, where the run
// does not read the terminal.
std::vector<EditCase>
editcases()
{
	std::vector<EditCase> cases;

	for (const char *shell : {"bash", "zsh", "busybox", "dash"})
		for (Flow flow : {FOREGROUNDED, SUSPENDED, BACKGROUNDED, CYCLED})
			for (bool toggle : {false, true})
				if (!toggle || flow != BACKGROUNDED)
					cases.push_back({shell, flow, toggle});
	// A stop by the keyboard at each moment of the start where the run has
	// read the settings it builds on and not yet its own: from the flush
	// (which job control lets through at fg) to the read-back of its change.
	for (const char *shell : {"bash", "zsh", "busybox"})
		for (Flow flow : {INSIDE, INSIDEBG})
			for (const char *stop : {"tcflush:1:before", "tcflush:1:after",
			    "tcgetattr:2:before", "tcsetattr:1:before", "tcsetattr:1:after",
			    "tcgetattr:3:before"})
				cases.push_back({shell, flow, false, stop});
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, LineEditor, testing::ValuesIn(editcases()), editname);

} // namespace
