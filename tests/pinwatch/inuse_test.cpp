// Runs as users meet them: a pipeline whose reader leaves, a job whose
// input the shell takes, signals that come in pairs, a non-blocking or
// unbuffered output, a log of both outputs, a run that starts as another
// ends, a port hung up under the run.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using cases::operator<<;

// What a file descriptor holds from its start.
std::string
contents(int fd)
{
	std::string s;
	char buf[4096];
	ssize_t n;

	for (off_t at = 0; (n = pread(fd, buf, sizeof(buf), at)) > 0; at += n)
		s.append(buf, n);
	return s;
}

// The reader of standard output leaves while the run waits and nothing
// changes, so no write would ever show it.
struct Leave {
	const char *name;
	const char *interval;
	bool socket = false;		// standard output is a socket, not a pipe
	bool ignorepipe = false;
	int sig = 0;			// the run ends by this signal, or
	int code = 0;			// with this status
	std::string err{};
};

struct ReaderLeaves : PtyTest, testing::WithParamInterface<Leave> {};

TEST_P(ReaderLeaves, WhileTheRunWaitsEndsItWithinASecond)
{
	const Leave &l = GetParam();
	int sv[2] = {-1, -1};
	if (l.socket) {
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	}
	Child c = start(pinwatch({.args = {path, l.interval}, .env = standin("0x166,..."),
	    .holdinput = true, .stdoutfd = sv[1], .ignorepipe = l.ignorepipe}));
	if (l.socket)
		close(sv[1]);
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1 && sleeping(c.pid); }));

	close(l.socket ? sv[0] : c.out);
	c.out = -1;
	bool prompt = endsorkilled(c.pid, 1s);
	Outcome o = finish(c);

	EXPECT_TRUE(prompt) << "the run went on after its reader left";
	if (prompt) {
		EXPECT_TRUE(l.sig ? killedby(o, l.sig) : exited(o, l.code));
		EXPECT_EQ(o.err, l.err);
		EXPECT_TRUE(same(given, settings()));
	}
	EXPECT_EQ(countlines(log(), "get"), 1) << "the run read the tty again first";
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, ReaderLeaves, testing::Values(
	Leave{.name = "monitor, sleeping 1000 s", .interval = "1000", .sig = SIGPIPE},
	Leave{.name = "toggle, waiting for input", .interval = "0", .sig = SIGPIPE},
	Leave{.name = "socket", .interval = "1000", .socket = true, .sig = SIGPIPE},
	Leave{.name = "SIGPIPE ignored", .interval = "1000", .ignorepipe = true, .code = 1,
	    .err = lost + "Broken pipe\n"}),
    byname<Leave>);

// The README's own pipeline: grep has its line and leaves, the lines no
// longer change, and the run must still end, by SIGPIPE, soon after.
struct InUse : PtyTest {};

TEST_F(InUse, GrepPipelineReturnsWithinASecondOfItsLine)
{
	Child c = start({.program = "/bin/bash",
	    .args = {"-c", startline("\"$0\"", false, "L") +
		" \"$1\" 0.1 | grep -m1 CTS; echo \"${PIPESTATUS[*]}\"", PINWATCH, path},
	    .env = stubenv(standin("0x166...")), .limit = 5s});

	std::string line = readline(c.out, 5000ms);
	auto found = std::chrono::steady_clock::now();
	Outcome o = finish(c);
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - found;

	EXPECT_EQ(line, w166) << "stdbuf -oL did not give the line at once";
	EXPECT_LT(took.count(), 1.0);
	EXPECT_EQ(o.out, "141 0\n");
	EXPECT_EQ(o.err, "");
	EXPECT_TRUE(same(given, settings()));
}

// Another process takes the input between the run's wait and its read (a
// shell, with the job in the background): each ending signal still ends
// the run within a second, by that signal.
struct DrainedInput : PtyTest, testing::WithParamInterface<int> {};

TEST_P(DrainedInput, EndsOnTheSignalWithinASecond)
{
	std::vector<std::string> env = standin("0x166,...");
	env.push_back("STUBMODEM_DRAIN=1");
	Child c = start(pinwatch({.args = {path, "0"}, .env = env, .input = "x",
	    .holdinput = true}));
	ASSERT_TRUE(eventually([&] { return log().find("drain 1\n") != std::string::npos; }))
	    << log();
	std::this_thread::sleep_for(50ms);

	kill(c.pid, GetParam());
	bool prompt = endsorkilled(c.pid, 1s);
	Outcome o = finish(c);

	EXPECT_TRUE(prompt) << "the read went on waiting after the signal";
	EXPECT_TRUE(killedby(o, prompt ? GetParam() : SIGKILL));
	EXPECT_EQ(o.out, w166);
	EXPECT_EQ(countlines(log(), "set"), 0) << "the taken input counted as a character";
	if (prompt) {
		EXPECT_TRUE(same(given, settings()));
	}
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, DrainedInput, testing::Values(SIGINT, SIGTERM, SIGHUP));

// The same, as a shell's background job on its terminal: the shell took the
// line, the job's read of the terminal stops it (SIGTTIN), and `kill %1`
// sends SIGTERM, then SIGCONT. Here the test forks the shell's part itself.
TEST_F(InUse, StoppedBackgroundJobEndsOnKill)
{
	int m, s;
	ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
	std::string terminal = ttyname(s);
	close(s);
	Command cmd = command(pinwatch({.args = {path, "0"}}));
	std::vector<std::string> env = environment(standin("0x166,..."));
	std::vector<char *> argv = pointers(cmd.argv), envp = pointers(env);
	int report[2];
	ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);

	pid_t leader = fork();
	ASSERT_NE(leader, -1);
	if (leader == 0) {
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		setsid();
		int t = open(terminal.c_str(), O_RDWR);	// the session's terminal now
		int null = open("/dev/null", O_WRONLY);
		pid_t job = fork();
		if (job == 0) {
			setpgid(0, 0);
			dup2(t, 0);
			dup2(null, 1);
			execve(cmd.file.c_str(), argv.data(), envp.data());
			_exit(127);
		}
		setpgid(job, job);
		if (write(report[1], &job, sizeof(job)) != sizeof(job))
			_exit(127);
		int st = 0;
		waitpid(job, &st, 0);
		_exit(WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st));
	}
	close(report[1]);
	pid_t job = -1;
	ASSERT_EQ(read(report[0], &job, sizeof(job)), (ssize_t)sizeof(job));
	close(report[0]);
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1 && sleeping(job); }));
	ASSERT_EQ(write(m, "x\n", 2), 2);
	ASSERT_TRUE(eventually([&] { return state(job) == 'T'; })) << "the job's read did not stop it";
	std::this_thread::sleep_for(400ms);

	kill(job, SIGTERM);
	kill(job, SIGCONT);
	bool prompt = endswithin(leader, 1s);
	if (!prompt)
		kill(job, SIGKILL);
	int status = 0;
	waitpid(leader, &status, 0);
	close(m);

	EXPECT_TRUE(prompt) << "the job stayed stopped after kill %1";
	EXPECT_EQ(WEXITSTATUS(status), prompt ? 128 + SIGTERM : 128 + SIGKILL);
	if (prompt) {
		EXPECT_TRUE(same(given, settings()));
	}
}

// A supervisor's SIGTERM then SIGHUP, and Ctrl-C on a run under timeout(1),
// which passes the SIGINT on: copies of one request, which must not cut
// the writing of the buffered lines short, in any of 20 runs. Output goes
// to a file.
struct Together {
	const char *name;
	bool relay;	// SIGINT to timeout's process group, else SIGTERM and SIGHUP
};

struct SignalsTogether : PtyTest, testing::WithParamInterface<Together> {};

TEST_P(SignalsTogether, LoseNoLine)
{
	const Together &k = GetParam();
	int cut = 0;	// runs whose file lacks lines

	for (int i = 0; i < 20 && !HasFailure(); i++) {
		SCOPED_TRACE(testing::Message() << "run " << i);
		std::filesystem::remove(tmpfile("log"));
		int file = memfile("");
		Spawn s = pinwatch({.args = {path, "0.01"}, .env = standin("0x166,0,0x1ff,..."),
		    .stdoutfd = file});
		if (k.relay) {
			s = throughshell(s, "");
			s.args.insert(s.args.begin(), {"100", s.program});
			s.program = "/usr/bin/timeout";
		}
		Child c = start(s);
		ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 3; }));

		if (k.relay)
			kill(-c.pid, SIGINT);	// the terminal's, to timeout's process group
		else {
			kill(c.pid, SIGTERM);
			kill(c.pid, SIGHUP);
		}
		Outcome o = finish(c);

		cut += contents(file) != printed(log());
		// Two signals that wait together are taken lowest number first.
		if (k.relay)
			EXPECT_TRUE(exitcode(o) == 130 ? exited(o, 130) : killedby(o, SIGINT));
		else
			EXPECT_TRUE(WTERMSIG(o.status) == SIGHUP ? killedby(o, SIGHUP) :
			    killedby(o, SIGTERM));
		EXPECT_TRUE(same(given, settings()));
		close(file);
	}
	EXPECT_EQ(cut, 0) << "runs of 20 that lost lines";
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, SignalsTogether, testing::Values(
	Together{"SIGTERM, then SIGHUP", false}, Together{"SIGINT through timeout", true}),
    byname<Together>);

// Processor time the child spends while the test pauses.
std::chrono::milliseconds
spentover(pid_t pid, std::chrono::milliseconds pause)
{
	auto before = cputime(pid);
	std::this_thread::sleep_for(pause);
	return cputime(pid) - before;
}

// An event loop's pipe, non-blocking, whose reader pauses for a second: the
// run waits for room, asleep (a write tried again at once would spin for
// the whole pause), writes every line whole, and leaves the pipe's flags
// as given.
TEST_F(InUse, NonBlockingOutputIsWaitedFor)
{
	int p[2];
	pagepipe(p, true);
	Child c = start(pinwatch({.args = {path, "0"}, .env = standin("0x166,..."),
	    .input = std::string(500, 'x'), .stdoutfd = p[1]}));
	close(p[1]);
	// The second block of 120 lines finds the one-page pipe full.
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") == 241; })) << log();

	auto spent = spentover(c.pid, 1000ms);
	EXPECT_FALSE(endswithin(c.pid, 0ms)) << "the run did not wait for its reader";
	EXPECT_LT(spent.count(), 50) << "ms of processor time in 1 s of a full pipe";
	EXPECT_TRUE(fdflags(c.pid, 1) & O_NONBLOCK) << "the run changed the pipe's flags";
	std::string got = readall(p[0]);
	Outcome o = finish(c);

	EXPECT_TRUE(exited(o, 0));
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(got, printed(log()));
	EXPECT_EQ(countlines(got, "dsr"), 501);
	EXPECT_TRUE(same(given, settings()));
}

// Standard error on the same non-blocking pipe (2>&1): 120 lines, 4080
// bytes, fill a one-page pipe in the last write, and the messages of the
// failed read that follow must wait for the reader as the lines did.
TEST_F(InUse, NonBlockingErrorIsWaitedFor)
{
	int p[2];
	pagepipe(p, true);
	std::string words = changing(120);
	words.replace(words.size() - 3, 3, "EIO");
	Child c = start(throughshell(pinwatch({.args = {path, "0.0001"}, .env = standin(words),
	    .stdoutfd = p[1]}), " 2>&1"));
	close(p[1]);
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get EIO") == 1; })) << log();

	auto spent = spentover(c.pid, 1000ms);
	EXPECT_FALSE(endswithin(c.pid, 0ms)) << "the run did not wait for its reader";
	EXPECT_LT(spent.count(), 50) << "ms of processor time in 1 s of a full pipe";
	std::string got = readall(p[0]);
	Outcome o = finish(c);

	EXPECT_TRUE(exited(o, 0));
	EXPECT_EQ(countlines(got, "dsr"), 120);
	EXPECT_EQ(got, printed(log()) + failedread("Input/output error"));
}

// A run that starts as another ends must not take the other's settings
// for the tty's own. The stand-in holds the second run up at its lock
// while the first ends.
TEST_F(InUse, ARunStartingAsAnotherEndsKeepsTheTtysOwnSettings)
{
	Child first = start(pinwatch({.args = {path, "0.01"}, .env = standin("0x166,...")}));
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 2; }));
	std::vector<std::string> env = standin("0x166,...");
	env.push_back("STUBMODEM_LOG=" + tmpfile("log2"));
	env.push_back("STUBMODEM_LOCKDELAY=300000");
	Child second = start(pinwatch({.args = {path, "0.01"}, .env = env}));
	ASSERT_TRUE(eventually([&] { return countlines(slurp(tmpfile("log2")), "lock") == 1; }));

	kill(first.pid, SIGTERM);
	Outcome o1 = finish(first);
	ASSERT_TRUE(eventually([&] { return countlines(slurp(tmpfile("log2")), "get") >= 2; }))
	    << "the second run did not start once the first had ended";
	kill(second.pid, SIGTERM);
	Outcome o2 = finish(second);

	EXPECT_TRUE(killedby(o1, SIGTERM));
	EXPECT_TRUE(killedby(o2, SIGTERM));
	EXPECT_EQ(o2.err, "");
	EXPECT_TRUE(same(given, settings())) << "the first run's settings stayed";
}

// With both outputs in one log (2>&1), a message comes after the lines
// printed before it, though those wait in a buffer.
struct Order {
	const char *interval;
	const char *get, *set;
	std::string input;
	const char *stdinpath;
	std::string log;	// the whole of the combined output; TTY for the path
	int code;
};

std::ostream &
operator<<(std::ostream &os, const Order &o)
{
	return os << "words " << o.get << ", interval " << o.interval;
}

struct Ordering : PtyTest, testing::WithParamInterface<Order> {};

TEST_P(Ordering, MessagesFollowTheLinesBeforeThem)
{
	const Order &t = GetParam();

	Outcome o = run(throughshell(pinwatch({.args = {path, t.interval}, .env = standin(t.get, t.set),
	    .input = t.input, .stdinpath = t.stdinpath}), " 2>&1"));

	EXPECT_TRUE(exited(o, t.code));
	EXPECT_EQ(o.out, substitute(t.log, "TTY", path));
	EXPECT_TRUE(same(given, settings()));
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, Ordering, testing::Values(
	Order{"0.001", "0x166,0,0x1ff,EIO", "", "", "", w166 + none + all +
	    failedread("TTY", "Input/output error"), 0},
	Order{"0", "0x166,=,=,=", "ok,EIO", "abc", "", w166 + w162 +
	    setfailed("Input/output error") + w166, 0},
	Order{"0", "0x166", "", "", "/", w166 +
	    inputfailed("Is a directory"), 1}));

// Unbuffered (stdbuf -o0), each status line still leaves in one write, so
// runs appending to one log do not interleave inside a line.
TEST_F(InUse, UnbufferedEachLineIsOneWrite)
{
	Child c = start({.program = "/bin/sh",
	    .args = {"-c", startline("\"$0\"", true, "0") + " \"$1\" 0", PINWATCH, path},
	    .env = stubenv(standin("0x166,...")), .input = "abc", .holdinput = true});
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") == 4 && sleeping(c.pid); }));

	long writes = writecalls(c.pid);
	// The stand-in writes one line of its log at a time.
	long logged = countlines(log(), "");
	kill(c.pid, SIGTERM);
	Outcome o = finish(c);

	EXPECT_EQ(writes - logged, 4) << log();
	EXPECT_EQ(o.out, w166 + w162 + w166 + w162);
	EXPECT_TRUE(killedby(o, SIGTERM));
}

// To a terminal each line goes out as it is made, whatever standard input
// is; to a pipe the lines wait in the buffer, though the input is a
// terminal. Toggle mode reads "a" and waits for more.
struct Lines {
	const char *name;
	bool ttyout;		// output a terminal, input a pipe held open; else the other way
	std::string early;	// what the output shows while the run waits
};

struct LineByLine : PtyTest, testing::WithParamInterface<Lines> {};

TEST_P(LineByLine, ToATerminalOnly)
{
	const Lines &l = GetParam();
	int m, s;
	ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
	struct termios raw;
	ASSERT_EQ(tcgetattr(s, &raw), 0);
	cfmakeraw(&raw);	// "a" read at once, "\n" sent as it is
	ASSERT_EQ(tcsetattr(s, TCSANOW, &raw), 0);
	Child c = start(pinwatch({.args = {path, "0"}, .env = standin("0x166,..."),
	    .input = l.ttyout ? "a" : "", .holdinput = l.ttyout, .stdinfd = l.ttyout ? -1 : s,
	    .stdoutfd = l.ttyout ? s : -1}));
	close(s);
	if (!l.ttyout) {
		ASSERT_EQ(write(m, "a", 1), 1);
	}
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") == 2 && sleeping(c.pid); }))
	    << log();

	int out = l.ttyout ? m : c.out;
	// A terminal hands on what is written to it a moment later; a pipe at once.
	auto wait = l.early.empty() ? 0ms : 2000ms;
	std::string early = readline(out, wait);
	early += readline(out, wait);
	kill(c.pid, SIGTERM);
	Outcome o = finish(c);
	std::string rest = l.ttyout ? "" : o.out, line;
	while (l.ttyout && !(line = readline(m, 200ms)).empty())
		rest += line;
	close(m);

	EXPECT_EQ(early, l.early);
	EXPECT_EQ(early + rest, w166 + w162);
	EXPECT_TRUE(killedby(o, SIGTERM));
	EXPECT_EQ(o.err, "");
	EXPECT_TRUE(same(given, settings()));
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, LineByLine, testing::Values(
	Lines{"terminal output, pipe input", true, w166 + w162},
	Lines{"pipe output, terminal input", false, ""}),
    byname<Lines>);

// A wait that fails (not by a signal) is reported and ends the run, where
// trying again at once would spin.
struct FailedWait : PtyTest, testing::WithParamInterface<const char *> {};

TEST_P(FailedWait, IsReportedAndEndsTheRun)
{
	std::vector<std::string> env = standin("0x166,...");
	env.push_back("STUBMODEM_PPOLL=EINVAL");

	Outcome o = run(pinwatch({.args = {path, GetParam()}, .env = env, .holdinput = true,
	    .limit = 3s}));

	EXPECT_TRUE(exited(o, 1));
	EXPECT_EQ(o.out, w166);
	EXPECT_EQ(o.err, "ERROR: failed to wait: Invalid argument\n");
	EXPECT_EQ(countlines(log(), "get"), 1);
	EXPECT_TRUE(same(given, settings()));
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, FailedWait, testing::Values("0.01", "0"));

// Another process hangs the tty up under the run (TIOCVHANGUP, as a getty
// does). The run's descriptor is dead, so the settings go back through a
// fresh open of its path, if the port still has the run's settings: the
// same device, or a message why not. Where the port has other settings
// since, they are kept: a new owner's, or the defaults that the
// pseudo-terminal driver resets a hung-up tty to. The run is given a link
// to the tty, which the test may point elsewhere; it sleeps long, as its
// next read would fail, and ends by SIGTERM (the handler restores) or when
// its reader leaves (the main path does).
enum Since { LEFT, KEPT, SETUP };	// the port after the hangup: left reset, the run's kept, a new owner's

// How a new owner sets the port up from the run's settings: as a getty
// does, or by one setting alone, which must be enough to count as its own.
void
getty(struct termios &t)
{
	cfmakeraw(&t);
	cfsetspeed(&t, B115200);
}

void noixon(struct termios &t) { t.c_iflag &= ~IXON; }
void opost(struct termios &t) { t.c_oflag |= OPOST; }	// the run's has none
void noclocal(struct termios &t) { t.c_cflag &= ~CLOCAL; }
void echo(struct termios &t) { t.c_lflag |= ECHO; }	// the run's has it off
void vmin(struct termios &t) { t.c_cc[VMIN] = 5; }

struct Hangup {
	const char *name;
	const char *target;	// where the link points at the end; TTY, DIR, PTY (another
				// pseudo-terminal, a bystander's) or a path
	Since since;
	std::string err;	// LINK stands for the link
	bool restored;
	void (*owner)(struct termios &) = getty;	// the new owner's change, for SETUP
	bool reader = false;	// the run ends when its reader leaves, not by SIGTERM
};

struct Hangups : PtyTest, testing::WithParamInterface<Hangup> {};

TEST_P(Hangups, RestoreThroughAFreshOpenOrSaySo)
{
	const Hangup &h = GetParam();
	std::string link = tmpfile("port");
	std::filesystem::create_symlink(path, link);
	Child c = start(pinwatch({.args = {link, "1000"}, .env = standin("0x166,...")}));
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1 && sleeping(c.pid); }));
	struct termios run = settings();

	if (std::string why = hangup(slave); !why.empty()) {
		kill(c.pid, SIGKILL);
		finish(c);
		GTEST_SKIP() << why;
	}
	struct termios owners = run;
	h.owner(owners);
	EXPECT_FALSE(same(run, owners)) << "the new owner changes nothing";
	if (h.since != LEFT) {
		ASSERT_NO_FATAL_FAILURE(setanew(path, h.since == KEPT ? run : owners));
	}
	std::string target = h.target == std::string("TTY") ? path :
	    h.target == std::string("DIR") ? tmpdir : h.target;
	// A bystander's terminal: the run must not open it, which would raise
	// its DTR and RTS and, with HUPCL, drop them at the close.
	int m = -1, s = -1, opens = -1;
	if (h.target == std::string("PTY")) {
		ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
		target = ttyname(s);
		opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		ASSERT_NE(opens, -1) << strerror(errno);
		ASSERT_NE(inotify_add_watch(opens, target.c_str(), IN_OPEN), -1) << strerror(errno);
	}
	std::filesystem::remove(link);
	std::filesystem::create_symlink(target, link);
	if (h.reader) {
		close(c.out);
		c.out = -1;
	} else {
		kill(c.pid, SIGTERM);
	}
	Outcome o = finish(c);

	EXPECT_TRUE(killedby(o, h.reader ? SIGPIPE : SIGTERM));
	EXPECT_EQ(o.err, substitute(h.err, "LINK", link));
	struct termios now = freshsettings(path);
	if (h.restored)
		EXPECT_TRUE(same(given, now));
	else if (h.since == SETUP)
		EXPECT_TRUE(same(owners, now));
	else
		EXPECT_FALSE(same(given, now));
	if (opens != -1) {
		char event[4096];
		EXPECT_EQ(read(opens, event, sizeof(event)), -1) << "the run opened " << target;
		close(opens);
		close(m);
		close(s);
	}
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, Hangups, testing::Values(
	// As a UART's driver keeps them through a hangup.
	Hangup{"same device, the run's settings kept", "TTY", KEPT, "", true},
	Hangup{"same device, set up by a new owner", "TTY", SETUP, "", false},
	Hangup{"same device, a new owner's IXON off", "TTY", SETUP, "", false, noixon},
	Hangup{"same device, a new owner's OPOST on", "TTY", SETUP, "", false, opost},
	Hangup{"same device, a new owner's CLOCAL off", "TTY", SETUP, "", false, noclocal},
	Hangup{"same device, a new owner's ECHO on", "TTY", SETUP, "", false, echo},
	Hangup{"same device, a new owner's VMIN", "TTY", SETUP, "", false, vmin},
	Hangup{"same device, reset by the driver", "TTY", LEFT, "", false},
	Hangup{"reader gone, the run's settings kept", "TTY", KEPT, "", true, getty, true},
	Hangup{"reader gone, set up by a new owner", "TTY", SETUP, "", false, getty, true},
	Hangup{"reader gone, another device", "/dev/null", KEPT,
	    notrestored("LINK", elsewhere),
	    false, getty, true},
	Hangup{"another device", "/dev/null", KEPT,
	    notrestored("LINK", elsewhere),
	    false},
	Hangup{"another terminal", "PTY", KEPT,
	    notrestored("LINK", elsewhere),
	    false},
	Hangup{"reader gone, another terminal", "PTY", KEPT,
	    notrestored("LINK", elsewhere),
	    false, getty, true},
	Hangup{"open refused", "DIR", KEPT,
	    notrestored("LINK", "Is a directory"), false},
	// Like an unplugged adapter: the device went, and its settings with it.
	Hangup{"device gone", "/nonexistent", KEPT, "", false}),
    byname<Hangup>);

// With standard error closed, the fresh open after a hangup must not take
// its number: the message that the path now names another device would be
// sent out on that device.
TEST_F(InUse, AFreshOpenNeverTakesAClosedStandardStream)
{
	int m, s;
	ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
	std::string other = ttyname(s);
	std::string link = tmpfile("port");
	std::filesystem::create_symlink(path, link);
	Child c = start(pinwatch({.args = {link, "1000"}, .env = standin("0x166,..."),
	    .closed = 2}));
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1 && sleeping(c.pid); }));

	if (std::string why = hangup(slave); !why.empty()) {
		kill(c.pid, SIGTERM);
		finish(c);
		close(m);
		close(s);
		GTEST_SKIP() << why;
	}
	std::filesystem::remove(link);
	std::filesystem::create_symlink(other, link);
	kill(c.pid, SIGTERM);
	Outcome o = finish(c);

	EXPECT_TRUE(killedby(o, SIGTERM));
	struct pollfd sent = {m, POLLIN, 0};
	EXPECT_EQ(poll(&sent, 1, 100), 0) << "the message went out on " << other;
	close(m);
	close(s);
}

// Another process points the run's link at another terminal during the
// run, with no hangup (a device renamed, an `ln -sf`): the descriptor held
// all along is still the port and puts its settings back, however the run
// ends, with nothing said; the other terminal, a bystander's, is neither
// opened (which would raise its DTR and RTS) nor changed.
struct Moved {
	const char *name;
	const char *interval;
	HeldEnd end;
};

struct MovedLink : PtyTest, testing::WithParamInterface<Moved> {};

TEST_P(MovedLink, TheHeldPortIsRestoredAndTheOtherLeftAlone)
{
	const Moved &m = GetParam();
	int om, os;
	ASSERT_EQ(openpty(&om, &os, nullptr, nullptr, nullptr), 0);
	std::string other = ttyname(os);
	struct termios others;
	ASSERT_EQ(tcgetattr(os, &others), 0);
	std::string link = tmpfile("port");
	std::filesystem::create_symlink(path, link);
	Child c = start(pinwatch({.args = {link, m.interval}, .env = standin("0x166,..."),
	    .holdinput = true}));
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1 && sleeping(c.pid); }));
	EXPECT_FALSE(same(given, settings())) << "the run's settings were not applied";
	int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	ASSERT_NE(opens, -1) << strerror(errno);
	ASSERT_NE(inotify_add_watch(opens, other.c_str(), IN_OPEN), -1) << strerror(errno);

	std::filesystem::remove(link);
	std::filesystem::create_symlink(other, link);
	Outcome o = endheld(c, m.end);

	EXPECT_TRUE(endedas(o, m.end));
	EXPECT_EQ(o.err, "");
	EXPECT_TRUE(same(given, settings())) << "the held port's settings were not put back";
	char event[4096];
	EXPECT_EQ(read(opens, event, sizeof(event)), -1) << "the run opened " << other;
	struct termios now;
	ASSERT_EQ(tcgetattr(os, &now), 0);
	EXPECT_TRUE(same(others, now)) << "the other terminal's settings changed";
	close(opens);
	close(om);
	close(os);
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, MovedLink, testing::Values(
	Moved{"SIGTERM, monitor", "1000", BYSIGTERM},
	Moved{"SIGTERM, toggle", "0", BYSIGTERM},
	Moved{"end of input, toggle", "0", BYINPUT},
	Moved{"reader gone, monitor", "1000", BYREADER}),
    byname<Moved>);

// A terminal on standard output that closes (its master side, as a
// terminal window does) under a shell that sends its jobs no SIGHUP: the
// run ends as its next write to the hung-up terminal would have ended it,
// also when no line would be written any more.
struct ClosedTerminal : PtyTest, testing::WithParamInterface<const char *> {};

TEST_P(ClosedTerminal, EndsTheRunWithinASecond)
{
	int m, s;
	ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
	fcntl(m, F_SETFD, FD_CLOEXEC);	// the run must not hold the terminal open
	Child c = start(pinwatch({.args = {path, GetParam()}, .env = standin("0x166,..."),
	    .holdinput = true, .stdoutfd = s}));
	close(s);
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1 && sleeping(c.pid); }));

	close(m);
	bool prompt = endsorkilled(c.pid, 1s);
	Outcome o = finish(c);

	EXPECT_TRUE(prompt) << "the run went on after its terminal closed";
	if (prompt) {
		EXPECT_TRUE(exited(o, 1));
		EXPECT_EQ(o.err, lost + "Input/output error\n");
	}
	EXPECT_EQ(countlines(log(), "get"), 1) << "the run read the tty again first";
	EXPECT_TRUE(same(given, settings()));
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, ClosedTerminal, testing::Values("1000", "0"));

// Output that poll cannot tell about its reader is not watched, and the
// run does not spin on it: a hung-up terminal (always "hung up"), a file.
struct Unwatchable {
	const char *name;
	bool terminal;	// a hung-up terminal, else a file
};

struct UnwatchableOutput : PtyTest, testing::WithParamInterface<Unwatchable> {};

TEST_P(UnwatchableOutput, IsNotWatched)
{
	int out, m = -1;
	if (GetParam().terminal) {
		ASSERT_EQ(openpty(&m, &out, nullptr, nullptr, nullptr), 0);
		close(m);	// the terminal is hung up
	} else
		out = memfile("");
	// Nothing is printed to the terminal: its writes would fail.
	Child c = start(pinwatch({.args = {path, "0.02"},
	    .env = standin(GetParam().terminal ? "0..." : "0x166..."), .stdoutfd = out}));
	std::this_thread::sleep_for(300ms);
	kill(c.pid, SIGTERM);
	Outcome o = finish(c);

	EXPECT_TRUE(killedby(o, SIGTERM));
	EXPECT_EQ(o.err, "");
	int reads = countlines(log(), "get");
	EXPECT_GE(reads, 2);
	EXPECT_LE(reads, 20) << "the run spun on its output";
	EXPECT_TRUE(same(given, settings()));
	if (!GetParam().terminal) {
		EXPECT_EQ(contents(out), w166);
	}
	close(out);
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, UnwatchableOutput, testing::Values(
	Unwatchable{"hung-up terminal", true}, Unwatchable{"file", false}),
    byname<Unwatchable>);

} // namespace
