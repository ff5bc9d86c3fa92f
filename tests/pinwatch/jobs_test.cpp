// pinwatch as a job of an interactive bash on a terminal of its own, typed
// to as a user types: stopped by its read or its write, by Ctrl-Z, and then
// ended by `kill %1` at moments from at once to well after the stop.

#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <regex>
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

// An interactive bash without line editing, or dash, which has none: the
// terminal hands it a line at a time, as it hands one to a job that reads it.
struct Shell {
	int term = -1;		// the terminal's master side
	pid_t pid = -1;
	std::string screen;	// all it has shown
};

Shell
startshell(const std::vector<std::string> &add, const char *shell = "/bin/bash")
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
	char *bash[] = {(char *)"bash", (char *)"--norc", (char *)"--noprofile",
	    (char *)"--noediting", (char *)"-i", nullptr};
	char *dash[] = {(char *)"dash", (char *)"-i", nullptr};
	char **argv = strcmp(shell, "/bin/bash") == 0 ? bash : dash;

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
		execve(shell, argv, envp.data());
		_exit(127);
	}
	close(s);
	return sh;
}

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
		EXPECT_TRUE(reports(sh, std::regex(died))) << sh.screen;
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
		std::vector<std::string> env = stubenv(standin(get));
		env.insert(env.end(), {std::string("PW=") + PINWATCH, "PORT=" + path,
		    "OUT=" + tmpfile("out")});
		env.push_back("ENV=");	// dash reads no start-up file
		sh = startshell(env, shell);
		ASSERT_TRUE(shows(sh, std::regex("\\$ $"))) << sh.screen;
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
			// A command line, which the job's read stops on, unless
			// the shell took it before the job's wait saw it.
			for (int i = 0; i < 100 && state(job) != 'T'; i++) {
				type(sh, "\n");
				for (int j = 0; j < 10 && state(job) != 'T'; j++)
					std::this_thread::sleep_for(5ms);
			}
		}
	}
	ASSERT_TRUE(eventually([&] { return state(job) == 'T'; })) << "the job did not stop: " <<
	    sh.screen;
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
// the terminal (SIGTTOU), as it stops stty, and an ending signal that comes
// meanwhile, with the SIGCONT that bash's `kill %1` and timeout(1) send
// (dash sends none: the test does, as its user must), ends it at once by
// that signal, the terminal's settings as they were before the run.
enum Start {
	AMPERSAND,	// started with `&`: stopped at its flush of the terminal
	MOVED,		// started in the foreground, then Ctrl-Z and bg
	ENDED,		// so in toggle mode, then its input ends: it restores the terminal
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
	    "sent to the background, then its input ends", "under timeout"};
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

struct OwnTerminal : JobControl, testing::WithParamInterface<OwnCase> {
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
	void stopped(pid_t job)
	{
		ASSERT_TRUE(eventually([&] { return state(job) == 'T'; })) << "the job did not stop: "
		    << slurp("/proc/" + std::to_string(job) + "/status") << sh.screen;
		ASSERT_TRUE(reports(sh, std::regex("Stopped"))) << sh.screen;
		earlier += sh.screen;
		sh.screen.clear();
	}
};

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
		type(sh, "\x1a");	// Ctrl-Z
		stopped(job);
		type(sh, "bg\n");
		ASSERT_TRUE(eventually([&] { return state(job) == 'S'; })) << sh.screen;
	}
	if (c.start == ENDED) {
		close(input);
		// Its restore stops it unless the shell put its own settings back at
		// the Ctrl-Z (bash does): then it ends by itself.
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

} // namespace
