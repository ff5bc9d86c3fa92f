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
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// An interactive bash without line editing: the terminal hands it a line
// at a time, as it hands one to a job that reads it.
struct Shell {
	int term = -1;		// the terminal's master side
	pid_t pid = -1;
	std::string screen;	// all it has shown
};

Shell
startshell(const std::vector<std::string> &add)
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
	char *argv[] = {(char *)"bash", (char *)"--norc", (char *)"--noprofile",
	    (char *)"--noediting", (char *)"-i", nullptr};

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
		execve("/bin/bash", argv, envp.data());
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
	auto end = std::chrono::steady_clock::now() + time;
	std::smatch found;
	char buf[4096];

	for (;;) {
		if (std::regex_search(sh.screen, found, pattern)) {
			if (m)
				*m = found;
			return true;
		}
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    end - std::chrono::steady_clock::now());
		struct pollfd p = {sh.term, POLLIN, 0};
		if (left.count() <= 0 || poll(&p, 1, left.count()) <= 0)
			return false;
		ssize_t n = read(sh.term, buf, sizeof(buf));
		if (n <= 0)
			return false;
		sh.screen.append(buf, n);
	}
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

char
state(pid_t pid)
{
	std::string st = procstat(pid);
	return st.empty() ? 0 : st[0];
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

enum Stop { BYREAD, BYCTRLZ, BYWRITE };

struct JobCase {
	Stop stop;
	int sig;		// what `kill` sends
	int delay;		// ms from the stop to the kill
};

std::ostream &
operator<<(std::ostream &os, const JobCase &c)
{
	static const char *stops[] = {"toggle job stopped by its read",
	    "monitor job stopped by Ctrl-Z", "monitor job stopped by its write under tostop"};
	return os << stops[c.stop] << ", kill -" << sigabbrev_np(c.sig) << " %1 after " << c.delay
		  << " ms";
}

std::string
jobname(const testing::TestParamInfo<JobCase> &info)
{
	static const char *stops[] = {"Read", "CtrlZ", "Tostop"};
	const JobCase &c = info.param;
	return std::string(stops[c.stop]) + sigabbrev_np(c.sig) + "After" +
	    std::to_string(c.delay) + "ms";
}

struct ShellTest : PtyTest {
	Shell sh;
	void TearDown() override
	{
		endshell(sh);
		PtyTest::TearDown();
	}
	// The stand-in goes into pinwatch alone, by $STUB; $OUT is a file.
	void startwith(const std::string &get)
	{
		std::vector<std::string> env = stubenv(standin(get));
		env.insert(env.end(), {std::string("PW=") + PINWATCH, "PORT=" + path,
		    "OUT=" + tmpfile("out")});
		sh = startshell(env);
		ASSERT_TRUE(shows(sh, std::regex("\\$ $"))) << sh.screen;
	}
};

struct Jobs : ShellTest, testing::WithParamInterface<JobCase> {};

// The job ends within a second of one `kill %1`, by the signal sent, the
// tty's settings back, at every moment after its stop.
TEST_P(Jobs, EndByOneKillAtAnyMomentAfterTheStop)
{
	const JobCase &c = GetParam();
	startwith("0x166,...");
	if (c.stop == BYWRITE)
		type(sh, "stty tostop\n");
	// One line: a line typed while the job reads would stop it early.
	const char *run = c.stop == BYREAD ?
	    "LD_PRELOAD=$STUB $EMULATOR \"$PW\" \"$PORT\" 0 >/dev/null & echo \"PID=$!\"" :
	    c.stop == BYCTRLZ ? "LD_PRELOAD=$STUB $EMULATOR \"$PW\" \"$PORT\" 0.05 >/dev/null" :
	    "LD_PRELOAD=$STUB $EMULATOR \"$PW\" \"$PORT\" 0.05 & echo \"PID=$!\"";
	type(sh, std::string(run) + "\n");

	pid_t job;
	if (c.stop == BYCTRLZ) {
		ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 2; }));
		std::string pids = slurp("/proc/" + std::to_string(sh.pid) + "/task/" +
		    std::to_string(sh.pid) + "/children");
		job = atoi(pids.c_str());
		ASSERT_GT(job, 0) << "no child of the shell: " << pids;
		type(sh, "\x1a");	// Ctrl-Z
	} else {
		std::smatch m;
		ASSERT_TRUE(shows(sh, std::regex("PID=([0-9]+)\r?\n"), &m)) << sh.screen;
		job = std::stoi(m[1]);
		if (c.stop == BYREAD) {
			ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1 &&
			    sleeping(job); }));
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
	std::this_thread::sleep_for(std::chrono::milliseconds(c.delay));

	type(sh, std::string("kill -") + sigabbrev_np(c.sig) + " %1\n");
	int status = endedwithin(job, 1000ms);
	bool prompt = status != -2;
	std::string where;
	if (!prompt) {
		where = slurp("/proc/" + std::to_string(job) + "/status");
		kill(job, SIGKILL);
	}
	const char *died = c.sig == SIGHUP ? "Hangup" : "Terminated";

	EXPECT_TRUE(prompt) << "the job was still there a second after kill %1" << where << sh.screen;
	if (status >= 0) {
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "wait status " << status;
	} else if (status == -1) {
		EXPECT_TRUE(reports(sh, std::regex(died))) << sh.screen;
	}
	EXPECT_TRUE(prompt ? same(given, settings()) : testing::AssertionSuccess());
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
	JobCase{BYWRITE, SIGHUP, 0}, JobCase{BYWRITE, SIGHUP, 300}),
    jobname);

// In the foreground: a character a time as the terminal hands the lines
// over, Ctrl-Z, bg and fg, and Ctrl-C, which ends the run by SIGINT.
TEST_F(ShellTest, ForegroundRunFollowsJobControl)
{
	startwith("0x166,...");
	type(sh, "LD_PRELOAD=$STUB $EMULATOR \"$PW\" \"$PORT\" 0 >\"$OUT\"\n");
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
}

} // namespace
