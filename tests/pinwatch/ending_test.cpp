// How a run ends: the reader of its output gone, a signal at any moment,
// output lost, a second run on the same tty. However it ends, the tty gets
// its earlier settings back and no status line printed is lost or cut.
#include "harness.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

// What the test does while the run goes on.
enum Act {
	Nothing,
	ReadALineAndLeave,	// `| head -1`
	SigtermInTheSleep,
	SigtermInABlockedWrite,	// the reader stalls, then reads everything
	SigtermInTheLastWrite,	// of a run that ended at the end of its input
	SigtermWhileInputIsReady,
};

struct End {
	const char *name;
	const char *interval;
	std::string get;		// the stand-in's words
	std::string input{};
	bool holdinput = false;
	const char *stdinpath = "";
	bool gone = false;		// the reader of standard output has gone at start
	bool devfull = false;		// standard output is /dev/full
	const char *writes = "";	// the stand-in's answers to writes on standard output
	int closed = -1;
	int outpipesize = 0;
	bool ignorepipe = false;
	Act act = Nothing;
	int second = 0;			// a second signal, once the write has waited 300 ms
	bool atonce = false;		// the second comes with the first
	bool leave = false;		// then the stalled reader leaves
	int sig = 0;			// the signal that ends the run, or
	int code = 0;			// its exit status
	std::string err{};		// standard error; TTY stands for the tty's path
	bool whole = false;		// the output is read to its end: every line owed is there
	int maxreads = 0;		// the run ends within this many reads, when set
};

static std::ostream &
operator<<(std::ostream &os, const End &e)
{
	return os << e.name;
}

static const std::string lost = "ERROR: failed to write status lines: ";
static const std::string getfailed =
    "getstatus: TIOCMGET: Input/output error\nERROR: failed to get status of TTY\n";

struct Endings : PtyTest, testing::WithParamInterface<End> {
	std::string head;	// what a reader that left read first

	void act(const End &e, Child &c);
};

void
Endings::act(const End &e, Child &c)
{
	switch (e.act) {
	case Nothing:
		break;
	case ReadALineAndLeave: {
		char buf[4096];
		ssize_t n;
		while (head.find('\n') == std::string::npos &&
		    (n = read(c.out, buf, sizeof(buf))) > 0)
			head.append(buf, n);
		close(c.out);
		c.out = -1;
		break;
	}
	case SigtermInTheSleep:
		ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 4; })) << log();
		ASSERT_TRUE(eventually([&] { return sleeping(c.pid); }));
		kill(c.pid, SIGTERM);
		break;
	case SigtermInABlockedWrite:
		ASSERT_TRUE(eventually([&] { return blockedin(c.pid, SYS_write); }));
		kill(c.pid, SIGTERM);
		EXPECT_TRUE(eventually([&] { return same(given, settings()); }))
		    << "the settings wait for the stalled reader";
		break;
	case SigtermInTheLastWrite:
		ASSERT_TRUE(eventually([&] {
			return countlines(log(), "get") == (int)e.input.size() + 1 &&
			    blockedin(c.pid, SYS_write);
		})) << log();
		EXPECT_TRUE(same(given, settings())) << "the ending did not restore the tty first";
		kill(c.pid, SIGTERM);
		break;
	case SigtermWhileInputIsReady:
		ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 20; }));
		kill(c.pid, SIGTERM);
		EXPECT_TRUE(endswithin(c.pid, 1s)) << "the signal waits behind ready input";
		break;
	}
	if (e.second && e.atonce) {
		// A relay, or a supervisor's TERM and HUP: the same request.
		kill(c.pid, e.second);
		std::this_thread::sleep_for(200ms);
	} else if (e.second) {
		std::this_thread::sleep_for(300ms);
	}
	if (e.second || e.leave) {
		EXPECT_TRUE(blockedin(c.pid, SYS_write)) << "the write gave up on the reader";
	}
	if (e.second && !e.atonce) {
		kill(c.pid, e.second);
		EXPECT_TRUE(endswithin(c.pid, 1s)) << "the second signal waits for the reader";
	}
	if (e.leave) {
		close(c.out);
		c.out = -1;
	}
}

TEST_P(Endings, RestoreTheTtyAndLoseNoLine)
{
	const End &e = GetParam();
	int full = e.devfull ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
	std::vector<std::string> env = standin(e.get);
	if (*e.writes)
		env.push_back(std::string("STUBMODEM_WRITE=") + e.writes);
	Child c = start(pinwatch({.args = {path, e.interval}, .env = env,
	    .input = e.input, .holdinput = e.holdinput, .stdinpath = e.stdinpath,
	    .stdoutfd = full, .closed = e.closed, .ignorepipe = e.ignorepipe,
	    .outpipesize = e.outpipesize}));
	if (full != -1)
		close(full);
	if (e.gone) {
		close(c.out);
		c.out = -1;
	}

	act(e, c);
	Outcome o = finish(c);

	EXPECT_TRUE(e.sig ? killedby(o, e.sig) : exited(o, e.code));
	std::string err = e.err;
	if (size_t at = err.find("TTY"); at != std::string::npos)
		err.replace(at, 3, path);
	EXPECT_EQ(o.err, err);
	EXPECT_TRUE(same(given, settings()));
	if (e.whole) {
		EXPECT_EQ(o.out, printed(log()));
		EXPECT_NE(o.out, "");
	}
	if (e.act == ReadALineAndLeave) {
		EXPECT_EQ(head.substr(0, w166.size()), w166);
	}
	if (e.maxreads) {
		EXPECT_LE(countlines(log(), "get"), e.maxreads) << "the lost lines went unnoticed";
	}
}

// A block of output is 120 lines, 4080 bytes.
INSTANTIATE_TEST_SUITE_P(Pinwatch, Endings, testing::Values(
	End{.name = "reader gone, toggle", .interval = "0", .get = "0x166,...",
	    .input = std::string(2000, 'x'), .act = ReadALineAndLeave, .sig = SIGPIPE},
	End{.name = "reader gone before the first block, monitor", .interval = "0.001",
	    .get = changing(300), .gone = true, .sig = SIGPIPE},
	End{.name = "reader gone, seen in a long sleep", .interval = "1000", .get = "0x166,...",
	    .gone = true, .sig = SIGPIPE},
	End{.name = "SIGTERM in a blocked write, then the reader leaves", .interval = "0",
	    .get = "0x166,...", .input = std::string(400, 'x'), .holdinput = true,
	    .outpipesize = 4096, .act = SigtermInABlockedWrite, .leave = true, .sig = SIGTERM},
	End{.name = "reader gone, SIGPIPE ignored", .interval = "0.001", .get = changing(300),
	    .gone = true, .ignorepipe = true, .code = 1, .err = lost + "Broken pipe\n"},
	End{.name = "SIGTERM in a blocked write", .interval = "0", .get = "0x166,...",
	    .input = std::string(400, 'x'), .holdinput = true, .outpipesize = 4096,
	    .act = SigtermInABlockedWrite, .sig = SIGTERM, .whole = true},
	End{.name = "second SIGTERM while the write waits", .interval = "0", .get = "0x166,...",
	    .input = std::string(400, 'x'), .holdinput = true, .outpipesize = 4096,
	    .act = SigtermInABlockedWrite, .second = SIGTERM, .sig = SIGTERM},
	End{.name = "SIGHUP with the SIGTERM while the write waits", .interval = "0",
	    .get = "0x166,...", .input = std::string(400, 'x'), .holdinput = true,
	    .outpipesize = 4096, .act = SigtermInABlockedWrite, .second = SIGHUP, .atonce = true,
	    .sig = SIGTERM, .whole = true},
	End{.name = "SIGTERM in the last write after the end of input", .interval = "0",
	    .get = "0x166,...", .input = std::string(200, 'x'), .outpipesize = 4096,
	    .act = SigtermInTheLastWrite, .sig = SIGTERM, .whole = true},
	End{.name = "SIGINT into the last write after SIGTERM", .interval = "0",
	    .get = "0x166,...", .input = std::string(200, 'x'), .outpipesize = 4096,
	    .act = SigtermInTheLastWrite, .second = SIGINT, .sig = SIGTERM},
	End{.name = "SIGTERM with input always ready", .interval = "0", .get = "0x166...",
	    .stdinpath = "/dev/zero", .act = SigtermWhileInputIsReady, .sig = SIGTERM,
	    .whole = true},
	End{.name = "/dev/full, monitor", .interval = "0.001", .get = "0x166,0,0x1ff,EIO",
	    .devfull = true, .code = 1, .err = getfailed + lost + "No space left on device\n"},
	End{.name = "/dev/full, toggle", .interval = "0", .get = "0x166,...",
	    .input = std::string(1000, 'x'), .devfull = true, .code = 1,
	    .err = lost + "No space left on device\n", .maxreads = 122},
	End{.name = "/dev/full, then SIGTERM", .interval = "0.01", .get = "0x166,0,0x1ff,...",
	    .devfull = true, .act = SigtermInTheSleep, .sig = SIGTERM,
	    .err = lost + "No space left on device\n"},
	// Writes cut short by a signal, or refused for now, are made again.
	End{.name = "writes interrupted or refused for now", .interval = "0.001",
	    .get = "0x166,0,0x1ff,EIO", .writes = "EINTR,EAGAIN", .err = getfailed,
	    .whole = true},
	// A device that takes nothing: a write returns 0, and every later one would.
	End{.name = "writes take nothing, monitor", .interval = "0.001",
	    .get = "0x166,0,0x1ff,EIO", .writes = "0...", .code = 1,
	    .err = getfailed + lost + "Input/output error\n"},
	End{.name = "writes take nothing, toggle", .interval = "0", .get = "0x166,...",
	    .input = std::string(1000, 'x'), .writes = "0...", .code = 1,
	    .err = lost + "Input/output error\n", .maxreads = 122},
	End{.name = "standard output closed, toggle", .interval = "0", .get = "0x166,...",
	    .input = "abc", .closed = 1, .code = 1, .err = lost + "Bad file descriptor\n"}),
    byname<End>);

// Two ending signals back to back (a supervisor's TERM and HUP, a Ctrl-C
// and a kill) in either mode: the first ends the run, and the second, which
// comes while the run ends, changes nothing: the port is closed once, no
// message follows, and every line owed is written once, to a file, or to a
// reader that stalls through the final write and then reads it all.
struct Pair {
	const char *name;
	const char *interval;
	std::string get;
	std::string input;
	int reads;		// the run has read the lines this often when the signals come
	bool stalled;		// standard output is a full pipe of one page, else a file
	int first, second;
	int drainfrom = 0;	// from this read on another reader takes the input, so
				// that toggle mode's read waits, when set
	const char *writes = "";	// the stand-in's answers to writes on standard output
	bool intowrite = false;	// the second signal once the final write waits
};

static std::ostream &
operator<<(std::ostream &os, const Pair &p)
{
	return os << p.name;
}

struct SignalPair : PtyTest, testing::WithParamInterface<Pair> {};

TEST_P(SignalPair, EndsTheRunOnce)
{
	const Pair &p = GetParam();
	std::string file = tmpfile("out");
	int out = p.stalled ? -1 : open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	std::vector<std::string> env = standin(p.get);
	if (p.drainfrom)
		env.push_back("STUBMODEM_DRAIN=" + std::to_string(p.drainfrom));
	if (*p.writes)
		env.push_back(std::string("STUBMODEM_WRITE=") + p.writes);
	Child c = start(pinwatch({.args = {path, p.interval}, .env = env,
	    .input = p.input, .holdinput = true, .stdoutfd = out,
	    .outpipesize = p.stalled ? 4096 : 0}));
	if (out != -1)
		close(out);
	ASSERT_TRUE(eventually([&] {
		return countlines(log(), "get") >= p.reads && sleeping(c.pid);
	})) << log();
	if (p.drainfrom) {
		ASSERT_EQ(write(c.in, "y", 1), 1);
		ASSERT_TRUE(eventually([&] {
			return log().find("drain 1\n") != std::string::npos &&
			    blockedin(c.pid, SYS_read);
		})) << log();
	}

	kill(c.pid, p.first);
	if (p.intowrite) {
		ASSERT_TRUE(eventually([&] { return blockedin(c.pid, SYS_write); }));
	}
	kill(c.pid, p.second);
	if (p.stalled) {
		EXPECT_TRUE(eventually([&] { return blockedin(c.pid, SYS_write); }))
		    << "the final write did not wait for the reader";
		std::this_thread::sleep_for(50ms);
	}
	Outcome o = finish(c);

	int sig = WIFSIGNALED(o.status) ? WTERMSIG(o.status) : 0;
	EXPECT_TRUE(sig == p.first || sig == p.second) << "status " << o.status;
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(p.stalled ? o.out : slurp(file), printed(log()));
	EXPECT_TRUE(same(given, settings()));
}

// 200 lines are more than a block: the last of them wait for the end.
INSTANTIATE_TEST_SUITE_P(Pinwatch, SignalPair, testing::Values(
	Pair{"toggle, TERM and HUP, a file", "0", "0x166,...", "abc", 4, false, SIGTERM, SIGHUP},
	Pair{"toggle, INT and TERM, a file", "0", "0x166,...", "abc", 4, false, SIGINT, SIGTERM},
	Pair{"toggle, TERM and HUP, stalled", "0", "0x166,...", std::string(200, 'x'), 201, true,
	    SIGTERM, SIGHUP},
	Pair{"toggle, INT and TERM, stalled", "0", "0x166,...", std::string(200, 'x'), 201, true,
	    SIGINT, SIGTERM},
	// The read is left by a jump, and the end must not be jumped into again:
	// the final write, begun (10 bytes), would begin anew.
	Pair{"toggle, TERM and HUP in its read, a file", "0", "0x166,...", "", 1, false,
	    SIGTERM, SIGHUP, 1},
	Pair{"toggle, INT and TERM in its read, a file", "0", "0x166,...", "", 1, false,
	    SIGINT, SIGTERM, 1},
	Pair{"toggle, TERM in its read, HUP into the final write", "0", "0x166,...",
	    std::string(200, 'x'), 201, true, SIGTERM, SIGHUP, 201, "ok,10", true},
	Pair{"monitor, TERM and HUP, a file", "0.001", changing(200), "", 210, false,
	    SIGTERM, SIGHUP},
	Pair{"monitor, INT and TERM, a file", "0.001", changing(200), "", 210, false,
	    SIGINT, SIGTERM},
	Pair{"monitor, TERM and HUP, stalled", "0.001", changing(200), "", 210, true,
	    SIGTERM, SIGHUP},
	Pair{"monitor, INT and TERM, stalled", "0.001", changing(200), "", 210, true,
	    SIGINT, SIGTERM}),
    byname<Pair>);

// The convention of terminal programs: an exclusive lock on the open tty.
// The second run is refused before it changes anything.
TEST_F(PtyTest, SecondRunIsRefusedWhileTheFirstHoldsTheTty)
{
	Child first = start(pinwatch({.args = {path, "0.01"}, .env = standin("0x166,...")}));
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 2; }));
	struct termios during = settings();
	putwaiting("waiting\n");

	Outcome second = run(pinwatch({.args = {path, "0.01"}}));

	EXPECT_TRUE(exited(second, 1));
	EXPECT_EQ(second.err, "openserial(): flock(): Resource temporarily unavailable\n"
			      "Error while initializing " + path + ".\n");
	EXPECT_EQ(second.out, "");
	EXPECT_EQ(waiting(), 8) << "the second run discarded the tty's input";
	EXPECT_TRUE(same(during, settings())) << "the second run changed the settings";

	kill(first.pid, SIGTERM);
	Outcome o = finish(first);
	EXPECT_TRUE(killedby(o, SIGTERM));
	EXPECT_TRUE(same(given, settings()));

	// The lock ends with the run that held it.
	Outcome third = run(pinwatch({.args = {path, "0.01"}}));
	EXPECT_TRUE(exited(third, 0));
	EXPECT_EQ(third.err, failedread("Inappropriate ioctl for device"));
}

// Between a run's last look at its signals and its wait there is a moment
// in which a signal, only recorded, would leave the run waiting for good.
// The stand-in stretches that moment to 3 ms at every call that may wait,
// and each run gets one signal at a random moment after its first read.
TEST_F(PtyTest, ASignalAtAnyMomentEndsTheRunPromptly)
{
	static const struct {
		const char *interval, *get;
		bool holdinput;
		const char *stdinpath;
	} kinds[] = {
		{"1000", "0x166,...", false, ""},	// monitor: a lost signal sleeps 1000 s
		{"0", "0x166,...", true, ""},		// toggle: ... waits for input that never comes
		{"0", "0x166...", false, "/dev/zero"},	// toggle, input always ready, nothing printed
	};
	static const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
	unsigned seed = std::random_device()();
	std::mt19937 random(seed);

	for (int i = 0; i < 90 && !HasFailure(); i++) {
		const auto &k = kinds[i % 3];
		int sig = sigs[random() % 3];
		auto delay = std::chrono::microseconds(random() % 4000);
		SCOPED_TRACE(testing::Message() << "seed " << seed << ", run " << i << ", "
					       << strsignal(sig) << " after " << delay.count() << " us");
		std::filesystem::remove(tmpfile("log"));
		std::vector<std::string> env = standin(k.get);
		env.push_back("STUBMODEM_WAITDELAY=3000");
		Child c = start(pinwatch({.args = {path, k.interval}, .env = env,
		    .holdinput = k.holdinput, .stdinpath = k.stdinpath}));
		ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1; }));
		std::this_thread::sleep_for(delay);

		kill(c.pid, sig);
		bool prompt = endsorkilled(c.pid, 1s);
		Outcome o = finish(c);

		EXPECT_TRUE(prompt) << "the run went on waiting after the signal";
		EXPECT_TRUE(prompt ? killedby(o, sig) : testing::AssertionSuccess());
		EXPECT_TRUE(same(given, settings()));
	}
}

// A signal that comes while the run ends by itself, at the end of toggle
// mode's input or after monitor mode's failed read, still ends it by that
// signal. The stand-in stretches each wait and read to 150 ms, and the
// signal comes at moments from the start to well into the ending.
TEST_F(PtyTest, ASignalWhileTheRunEndsByItselfDecidesTheEnding)
{
	static const struct {
		const char *name, *interval, *get;
		int last;	// ms: the latest moment that still comes before the run's end
	} kinds[] = {
		{"toggle, at the end of its input", "0", "0x166,...", 240},
		{"monitor, after a failed read", "0.05", "0x166,EIO", 150},
	};

	for (const auto &k : kinds)
		for (int at = 0; at <= k.last && !HasFailure(); at += 15) {
			SCOPED_TRACE(testing::Message() << k.name << ", SIGTERM after " << at << " ms");
			std::filesystem::remove(tmpfile("log"));
			std::vector<std::string> env = standin(k.get);
			env.push_back("STUBMODEM_WAITDELAY=150000");
			env.push_back("_STDBUF_O=L");	// no line left to write at the end
			Child c = start(pinwatch({.args = {path, k.interval}, .env = env}));
			std::this_thread::sleep_for(std::chrono::milliseconds(at));
			ASSERT_FALSE(endswithin(c.pid, 0ms)) << "the run had ended: the moment is too late";

			kill(c.pid, SIGTERM);
			Outcome o = finish(c);

			EXPECT_TRUE(killedby(o, SIGTERM));
			EXPECT_TRUE(same(given, settings()));
		}
}

// The last moment of all: a signal while the port closes (a driver may take
// its time, draining its output) still ends the process by that signal, the
// settings put back before the close. The stand-in stretches the close to
// half a second.
TEST_F(PtyTest, ASignalWhileThePortClosesDecidesTheEnding)
{
	static const struct {
		const char *name, *interval, *get;
	} kinds[] = {
		{"toggle, at the end of its input", "0", "0x166,..."},
		{"monitor, after a failed read", "0.01", "0x166,EIO"},
	};

	for (const auto &k : kinds) {
		SCOPED_TRACE(k.name);
		std::filesystem::remove(tmpfile("log"));
		std::vector<std::string> env = standin(k.get);
		env.push_back("STUBMODEM_CLOSEDELAY=500000");
		env.push_back("_STDBUF_O=L");	// no line left to write after the close
		Child c = start(pinwatch({.args = {path, k.interval}, .env = env, .input = "a"}));
		ASSERT_TRUE(eventually([&] { return log().find("close\n") != std::string::npos; }))
		    << log();

		kill(c.pid, SIGTERM);
		bool during = countlines(log(), "closed") == 0;
		Outcome o = finish(c);

		ASSERT_TRUE(during) << "the close was over before the signal: the moment is too late";
		EXPECT_TRUE(killedby(o, SIGTERM));
		EXPECT_TRUE(same(given, settings()));
	}
}

// A message of the run's own that waits for a standard error no one reads
// (a full pipe) lets the ending signals through, as a status line does:
// the first puts the settings back at once, a later one ends the run by the
// first.
struct Stall {
	const char *name;
	const char *interval;
	const char *get, *set;
	bool nonblocking;
};

std::ostream &
operator<<(std::ostream &os, const Stall &s)
{
	return os << s.name;
}

// A pipe of one page that is full, its writing end blocking or not.
static void
fullpipe(int p[2], bool nonblocking)
{
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_NE(fcntl(p[0], F_SETPIPE_SZ, 4096), -1);
	ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
	std::string fill(4096, 'x');
	while (write(p[1], fill.data(), fill.size()) > 0)
		;
	ASSERT_EQ(fcntl(p[1], F_SETFL, nonblocking ? O_NONBLOCK : 0), 0);
}

struct StalledError : PtyTest, testing::WithParamInterface<Stall> {};

TEST_P(StalledError, LetsTheSignalsThrough)
{
	const Stall &s = GetParam();
	int p[2];
	ASSERT_NO_FATAL_FAILURE(fullpipe(p, s.nonblocking));
	Child c = start({.program = "/bin/sh",
	    .args = {"-c", "LD_PRELOAD=$STUB exec $EMULATOR \"$0\" \"$1\" \"$2\" 2>&1 >/dev/null",
		PINWATCH, path, s.interval},
	    .env = stubenv(standin(s.get, s.set)), .input = "a", .holdinput = true,
	    .stdoutfd = p[1]});
	close(p[1]);
	ASSERT_TRUE(eventually([&] { return log().find(" EIO\n") != std::string::npos && sleeping(c.pid); }))
	    << log();

	kill(c.pid, SIGTERM);
	auto asked = std::chrono::steady_clock::now();
	bool back = eventually([&] { return same(given, settings()); });
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
	std::this_thread::sleep_for(200ms);
	EXPECT_FALSE(endswithin(c.pid, 0ms)) << "the message was not waited for";
	kill(c.pid, SIGHUP);
	bool ended = endsorkilled(c.pid, 1s);
	close(p[0]);
	Outcome o = finish(c);

	EXPECT_TRUE(back);
	EXPECT_LT(took.count(), 0.5) << "the settings waited for the stalled reader";
	EXPECT_TRUE(ended) << "the second signal waited for the stalled reader";
	EXPECT_TRUE(ended ? killedby(o, SIGTERM) : testing::AssertionSuccess());
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, StalledError, testing::Values(
	Stall{"failed read, monitor", "0.01", "0x166,EIO", "", false},
	Stall{"failed read, monitor, non-blocking", "0.01", "0x166,EIO", "", true},
	Stall{"failed TIOCMSET, toggle", "0", "0x166,...", "EIO", false},
	Stall{"failed TIOCMSET, toggle, non-blocking", "0", "0x166,...", "EIO", true}),
    byname<Stall>);

// A hangup by another process ends the run within a second and lets go
// of the port: toggle mode watches its port while it waits for input and
// says so; in monitor mode the next read of the lines fails, as on a real
// driver. A port that is also standard output (a console's) ends the same
// way, not as a hung-up output.
struct Hung {
	const char *name;
	const char *interval;
	bool ownout;	// standard output is the port
};

std::ostream &
operator<<(std::ostream &os, const Hung &h)
{
	return os << h.name;
}

struct HungUp : PtyTest, testing::WithParamInterface<Hung> {};

TEST_P(HungUp, EndsTheRunWithinASecond)
{
	const Hung &h = GetParam();
	bool toggle = strcmp(h.interval, "0") == 0;
	Child c = start(pinwatch({.args = {path, h.interval}, .env = standin("0x166,..."),
	    .holdinput = true, .stdoutfd = h.ownout ? slave : -1}));
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1 && sleeping(c.pid); }));

	if (std::string why = hangup(slave); !why.empty()) {
		kill(c.pid, SIGKILL);
		finish(c);
		GTEST_SKIP() << why;
	}
	bool prompt = endsorkilled(c.pid, 1s);
	Outcome o = finish(c);

	EXPECT_TRUE(prompt) << "the run went on on a hung-up port";
	EXPECT_TRUE(exited(o, 0));
	EXPECT_EQ(o.out, h.ownout ? "" : w166);
	EXPECT_EQ(o.err, toggle ? "ERROR: " + path + " was hung up\n" :
	    failedread("Input/output error"));
	Outcome next = run(pinwatch({.args = {path, "0.01"}}));
	EXPECT_EQ(next.err, failedread("Inappropriate ioctl for device")) << "the port is still held";
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, HungUp, testing::Values(
	Hung{"toggle", "0", false}, Hung{"monitor", "0.05", false},
	Hung{"toggle, the port its standard output", "0", true},
	Hung{"monitor, the port its standard output", "0.05", true}),
    byname<Hung>);

// Data from the far end is no hangup: the wait, which watches the port for
// a hangup alone, goes on, and the next character still inverts RTS.
TEST_F(PtyTest, ToggleModeGoesOnWhenItsPortReceivesData)
{
	Child c = start(pinwatch({.args = {path, "0"}, .env = standin("0x166,..."),
	    .holdinput = true}));
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1 && sleeping(c.pid); }));

	putwaiting("x\n");	// a whole line, which a canonical tty shows to poll
	EXPECT_EQ(write(c.in, "a", 1), 1);
	EXPECT_TRUE(eventually([&] {
		return (countlines(log(), "get") == 2 && sleeping(c.pid)) || endswithin(c.pid, 0ms);
	})) << log();
	EXPECT_FALSE(endswithin(c.pid, 0ms)) << "the run ended when the far end sent data";
	kill(c.pid, SIGTERM);
	Outcome o = finish(c);

	EXPECT_TRUE(killedby(o, SIGTERM));
	EXPECT_EQ(o.out, w166 + w162);
	EXPECT_EQ(o.err, "");
	EXPECT_TRUE(same(given, settings()));
}

// On a non-blocking standard input, another reader may take the character
// between the run's wait and its read: the read finds nothing, and the run
// waits again, the input's flags as the caller set them.
TEST_F(PtyTest, NonBlockingInputTakenByAnotherReaderIsWaitedForAgain)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
	ASSERT_EQ(write(p[1], "x", 1), 1);
	std::vector<std::string> env = standin("0x166,...");
	env.push_back("STUBMODEM_DRAIN=1");
	Child c = start(pinwatch({.args = {path, "0"}, .env = env, .stdinfd = p[0]}));
	ASSERT_TRUE(eventually([&] { return log().find("drain 1\n") != std::string::npos; }));
	std::this_thread::sleep_for(200ms);

	EXPECT_FALSE(endswithin(c.pid, 0ms)) << "the run ended when its input was taken";
	EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK) << "the run changed the input's flags";
	kill(c.pid, SIGTERM);
	Outcome o = finish(c);
	close(p[0]);
	close(p[1]);

	EXPECT_TRUE(killedby(o, SIGTERM));
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(countlines(log(), "set"), 0);
	EXPECT_TRUE(same(given, settings()));
}

// A message at start (the port missing, or locked by another run) that
// waits for room on a full standard error: a signal that comes meanwhile
// decides how the process ends, once the message is out.
struct StartMessage : PtyTest, testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(StartMessage, ASignalMeanwhileDecidesTheEnding)
{
	auto [locked, sig] = GetParam();
	int held = -1;
	if (locked) {
		held = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
		ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0) << strerror(errno);
	}
	int p[2];
	ASSERT_NO_FATAL_FAILURE(fullpipe(p, false));
	Child c = start({.program = "/bin/sh",
	    .args = {"-c", "exec $EMULATOR \"$0\" \"$1\" 0.01 2>&1 >/dev/null", PINWATCH,
		locked ? path : tmpfile("missing")},
	    .stdoutfd = p[1]});
	close(p[1]);
	ASSERT_TRUE(eventually([&] { return blockedin(c.pid, SYS_write); }));

	kill(c.pid, sig);
	std::this_thread::sleep_for(50ms);
	std::string err = readall(p[0]);
	Outcome o = finish(c);
	if (held != -1)
		close(held);

	EXPECT_TRUE(killedby(o, sig));
	EXPECT_NE(err.find("Error while initializing"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, StartMessage, testing::Combine(testing::Bool(),
    testing::Values(SIGTERM, SIGINT)),
    [](const testing::TestParamInfo<std::tuple<bool, int>> &info) {
	    return std::string(std::get<0>(info.param) ? "Locked" : "Missing") +
		sigabbrev_np(std::get<1>(info.param));
    });

// Another process hangs the port up while the run's output waits for a
// reader that never comes (the status line on a full standard output, or
// toggle mode's hung-up message on a full standard error); the port keeps
// the run's settings, as a UART does. The first SIGTERM puts the earlier
// settings back at once, through a fresh open; a second one ends the run by
// SIGTERM.
struct StalledHangup : PtyTest, testing::WithParamInterface<Stall> {};

TEST_P(StalledHangup, TheFirstSignalRestoresThroughAFreshOpen)
{
	const Stall &s = GetParam();
	bool monitor = strcmp(s.interval, "0") != 0;
	int p[2];
	ASSERT_NO_FATAL_FAILURE(fullpipe(p, s.nonblocking));
	std::vector<std::string> env = stubenv(standin(s.get, s.set));
	env.push_back("_STDBUF_O=L");	// the first line goes out at once
	Child c = start({.program = "/bin/sh",
	    .args = {"-c", std::string("LD_PRELOAD=$STUB exec $EMULATOR \"$0\" \"$1\" \"$2\"") +
		(monitor ? "" : " 2>&1 >/dev/null"), PINWATCH, path, s.interval},
	    .env = env, .holdinput = true, .stdoutfd = p[1]});
	close(p[1]);
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1 && sleeping(c.pid); }));
	struct termios run = settings();

	if (std::string why = hangup(slave); !why.empty()) {
		kill(c.pid, SIGKILL);
		finish(c);
		close(p[0]);
		GTEST_SKIP() << why;
	}
	ASSERT_NO_FATAL_FAILURE(setanew(path, run));
	std::this_thread::sleep_for(100ms);	// toggle mode meets the hangup
	kill(c.pid, SIGTERM);
	bool back = eventually([&] { return same(given, freshsettings(path)); });
	std::this_thread::sleep_for(200ms);
	EXPECT_FALSE(endswithin(c.pid, 0ms)) << "the output was not waited for";
	kill(c.pid, SIGTERM);
	bool ended = endsorkilled(c.pid, 1s);
	close(p[0]);
	Outcome o = finish(c);

	EXPECT_TRUE(back) << "the first signal left the run's settings on the port";
	EXPECT_TRUE(ended) << "the second signal waited for the stalled reader";
	EXPECT_TRUE(ended ? killedby(o, SIGTERM) : testing::AssertionSuccess());
	EXPECT_TRUE(same(given, freshsettings(path)));
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, StalledHangup, testing::Values(
	Stall{"status line, monitor", "0.01", "0x166,...", "", false},
	Stall{"status line, monitor, non-blocking", "0.01", "0x166,...", "", true},
	Stall{"hung-up message, toggle", "0", "0x166,...", "", false}),
    byname<Stall>);

// Another process sets the port up for itself during the run, without a
// hangup (a getty started on it, here a new speed): however the run ends,
// the new owner's settings stay, and the earlier ones do not come back
// over them.
enum Ending { BYSIGTERM, BYINPUT, BYREADER };

struct Owner {
	const char *name;
	const char *interval;
	Ending end;
};

std::ostream &
operator<<(std::ostream &os, const Owner &o)
{
	return os << o.name;
}

struct NewOwner : PtyTest, testing::WithParamInterface<Owner> {};

TEST_P(NewOwner, KeepsItsSettingsAtTheEnd)
{
	const Owner &w = GetParam();
	Child c = start(pinwatch({.args = {path, w.interval}, .env = standin("0x166,..."),
	    .holdinput = true}));
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1 && sleeping(c.pid); }));
	struct termios owners = settings();
	ASSERT_EQ(cfsetspeed(&owners, B115200), 0);
	ASSERT_EQ(tcsetattr(slave, TCSANOW, &owners), 0);

	if (w.end == BYSIGTERM)
		kill(c.pid, SIGTERM);
	int &gone = w.end == BYINPUT ? c.in : c.out;
	if (w.end != BYSIGTERM) {
		close(gone);
		gone = -1;
	}
	Outcome o = finish(c);

	EXPECT_TRUE(w.end == BYINPUT ? exited(o, 0) :
	    killedby(o, w.end == BYSIGTERM ? SIGTERM : SIGPIPE));
	EXPECT_TRUE(same(owners, settings())) << "the new owner's settings were undone";
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, NewOwner, testing::Values(
	Owner{"SIGTERM, monitor", "1000", BYSIGTERM},
	Owner{"SIGTERM, toggle", "0", BYSIGTERM},
	Owner{"end of input, toggle", "0", BYINPUT},
	Owner{"reader gone, monitor", "1000", BYREADER}),
    byname<Owner>);
