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

namespace {

using cases::operator<<;

// The reader of the output leaves, at the start or after a line (`| head
// -1`): the run ends by SIGPIPE, or, where the caller ignores SIGPIPE, says
// so, the tty's settings back.
struct Gone {
	const char *name;
	const char *interval;
	std::string get;		// the stand-in's words
	std::string input{};
	bool afteraline = false;	// the reader reads a line first
	bool ignorepipe = false;
	int sig = 0;			// the signal that ends the run, or
	int code = 0;			// its exit status
	std::string err{};
};

struct ReaderGone : PtyTest, testing::WithParamInterface<Gone> {};

TEST_P(ReaderGone, EndsTheRunWithTheSettingsBack)
{
	const Gone &g = GetParam();
	Child c = start(pinwatch({.args = {path, g.interval}, .env = standin(g.get),
	    .input = g.input, .ignorepipe = g.ignorepipe}));
	std::string head;
	if (g.afteraline)
		readuntil(c.out, head, [](const std::string &s) {
			return s.find('\n') != std::string::npos;
		}, patience);
	close(c.out);
	c.out = -1;
	Outcome o = finish(c);

	EXPECT_TRUE(g.sig ? killedby(o, g.sig) : exited(o, g.code));
	EXPECT_EQ(o.err, g.err);
	EXPECT_TRUE(same(given, settings()));
	if (g.afteraline) {
		EXPECT_EQ(head.substr(0, w166.size()), w166);
	}
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, ReaderGone, testing::Values(
	Gone{.name = "reader gone, toggle", .interval = "0", .get = "0x166,...",
	    .input = std::string(2000, 'x'), .afteraline = true, .sig = SIGPIPE},
	Gone{.name = "reader gone before the first block, monitor", .interval = "0.001",
	    .get = changing(300), .sig = SIGPIPE},
	Gone{.name = "reader gone, seen in a long sleep", .interval = "1000", .get = "0x166,...",
	    .sig = SIGPIPE},
	Gone{.name = "reader gone, SIGPIPE ignored", .interval = "0.001", .get = changing(300),
	    .ignorepipe = true, .code = 1, .err = lost + "Broken pipe\n"}),
    byname<Gone>);

// SIGTERM while the run waits to write (its reader stalls, then reads all
// or leaves), or while input is always ready: the tty's settings go back
// at once, without waiting for the reader, the run ends by SIGTERM, and a
// second signal changes nothing but what the stalled write waits for.
enum When {
	INABLOCKEDWRITE,	// a full pipe of one page, input held open
	INTHELASTWRITE,		// of a run that ended at the end of its input
	WHILEINPUTISREADY,	// input from /dev/zero, the lines never changing
};

struct Blocked {
	const char *name;
	When when;
	int second = 0;			// a second signal, once the write has waited 300 ms
	bool atonce = false;		// the second comes with the first
	bool leave = false;		// then the stalled reader leaves
	bool whole = false;		// the output is read to its end: every line owed is there
};

struct BlockedWrite : PtyTest, testing::WithParamInterface<Blocked> {};

TEST_P(BlockedWrite, TheSignalRestoresAtOnceAndEndsTheRun)
{
	const Blocked &b = GetParam();
	Spawn s = pinwatch({.args = {path, "0"}, .env = standin("0x166,..."),
	    .input = std::string(400, 'x'), .holdinput = true, .outpipesize = 4096});
	if (b.when == INTHELASTWRITE) {
		s.input = std::string(200, 'x');
		s.holdinput = false;
	} else if (b.when == WHILEINPUTISREADY) {
		s.env = standin("0x166...");
		s.input = "";
		s.holdinput = false;
		s.stdinpath = "/dev/zero";
		s.outpipesize = 0;
	}
	Child c = start(s);

	if (b.when == INABLOCKEDWRITE) {
		ASSERT_TRUE(eventually([&] { return blockedin(c.pid, SYS_write); }));
		kill(c.pid, SIGTERM);
		EXPECT_TRUE(eventually([&] { return same(given, settings()); }))
		    << "the settings wait for the stalled reader";
	} else if (b.when == INTHELASTWRITE) {
		ASSERT_TRUE(eventually([&] {
			return countlines(log(), "get") == (int)s.input.size() + 1 &&
			    blockedin(c.pid, SYS_write);
		})) << log();
		EXPECT_TRUE(same(given, settings())) << "the ending did not restore the tty first";
		kill(c.pid, SIGTERM);
	} else {
		ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 20; }));
		kill(c.pid, SIGTERM);
		EXPECT_TRUE(endswithin(c.pid, 1s)) << "the signal waits behind ready input";
	}
	if (b.second && b.atonce) {
		// A relay, or a supervisor's TERM and HUP: the same request.
		kill(c.pid, b.second);
		std::this_thread::sleep_for(200ms);
	} else if (b.second) {
		std::this_thread::sleep_for(300ms);
	}
	if (b.second || b.leave) {
		EXPECT_TRUE(blockedin(c.pid, SYS_write)) << "the write gave up on the reader";
	}
	if (b.second && !b.atonce) {
		kill(c.pid, b.second);
		EXPECT_TRUE(endswithin(c.pid, 1s)) << "the second signal waits for the reader";
	}
	if (b.leave) {
		close(c.out);
		c.out = -1;
	}
	Outcome o = finish(c);

	EXPECT_TRUE(killedby(o, SIGTERM));
	EXPECT_EQ(o.err, "");
	EXPECT_TRUE(same(given, settings()));
	if (b.whole) {
		EXPECT_EQ(o.out, printed(log()));
		EXPECT_NE(o.out, "");
	}
}

// A block of output is 120 lines, 4080 bytes: 400 lines fill the pipe.
INSTANTIATE_TEST_SUITE_P(Pinwatch, BlockedWrite, testing::Values(
	Blocked{.name = "SIGTERM in a blocked write, then the reader leaves",
	    .when = INABLOCKEDWRITE, .leave = true},
	Blocked{.name = "SIGTERM in a blocked write", .when = INABLOCKEDWRITE, .whole = true},
	Blocked{.name = "second SIGTERM while the write waits", .when = INABLOCKEDWRITE,
	    .second = SIGTERM},
	Blocked{.name = "SIGHUP with the SIGTERM while the write waits", .when = INABLOCKEDWRITE,
	    .second = SIGHUP, .atonce = true, .whole = true},
	Blocked{.name = "SIGTERM in the last write after the end of input",
	    .when = INTHELASTWRITE, .whole = true},
	Blocked{.name = "SIGINT into the last write after SIGTERM", .when = INTHELASTWRITE,
	    .second = SIGINT},
	Blocked{.name = "SIGTERM with input always ready", .when = WHILEINPUTISREADY,
	    .whole = true}),
    byname<Blocked>);

// Output that cannot be written (/dev/full, standard output closed, a
// device that takes nothing) is a failure, said once, and the run ends
// soon after, the tty's settings back; writes cut short by a signal or
// refused for now are made again and lose nothing.
enum Out { APIPE, DEVFULL, CLOSED };

struct Lost {
	const char *name;
	const char *interval;
	std::string get;		// the stand-in's words
	std::string input{};
	Out out = APIPE;
	const char *writes = "";	// the stand-in's answers to writes on standard output
	bool sigterm = false;		// SIGTERM in the sleep, after four reads
	int code = 0;			// the exit status, unless SIGTERM ends it
	std::string err{};		// standard error; TTY stands for the tty's path
	bool whole = false;		// the output is read to its end: every line owed is there
	int maxreads = 0;		// the run ends within this many reads, when set
};

struct LostOutput : PtyTest, testing::WithParamInterface<Lost> {};

TEST_P(LostOutput, IsSaidOnceAndEndsTheRun)
{
	const Lost &l = GetParam();
	int full = l.out == DEVFULL ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
	std::vector<std::string> env = standin(l.get);
	if (*l.writes)
		env.push_back(std::string("STUBMODEM_WRITE=") + l.writes);
	Child c = start(pinwatch({.args = {path, l.interval}, .env = env, .input = l.input,
	    .stdoutfd = full, .closed = l.out == CLOSED ? 1 : -1}));
	if (full != -1)
		close(full);
	if (l.sigterm) {
		ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 4; })) << log();
		ASSERT_TRUE(eventually([&] { return sleeping(c.pid); }));
		kill(c.pid, SIGTERM);
	}
	Outcome o = finish(c);

	EXPECT_TRUE(l.sigterm ? killedby(o, SIGTERM) : exited(o, l.code));
	EXPECT_EQ(o.err, substitute(l.err, "TTY", path));
	EXPECT_TRUE(same(given, settings()));
	if (l.whole) {
		EXPECT_EQ(o.out, printed(log()));
		EXPECT_NE(o.out, "");
	}
	if (l.maxreads) {
		EXPECT_LE(countlines(log(), "get"), l.maxreads) << "the lost lines went unnoticed";
	}
}

const std::string getfailed = failedread("TTY", "Input/output error");

INSTANTIATE_TEST_SUITE_P(Pinwatch, LostOutput, testing::Values(
	Lost{.name = "/dev/full, monitor", .interval = "0.001", .get = "0x166,0,0x1ff,EIO",
	    .out = DEVFULL, .code = 1, .err = getfailed + lost + "No space left on device\n"},
	Lost{.name = "/dev/full, toggle", .interval = "0", .get = "0x166,...",
	    .input = std::string(1000, 'x'), .out = DEVFULL, .code = 1,
	    .err = lost + "No space left on device\n", .maxreads = 122},
	Lost{.name = "/dev/full, then SIGTERM", .interval = "0.01", .get = "0x166,0,0x1ff,...",
	    .out = DEVFULL, .sigterm = true, .err = lost + "No space left on device\n"},
	// Writes cut short by a signal, or refused for now, are made again.
	Lost{.name = "writes interrupted or refused for now", .interval = "0.001",
	    .get = "0x166,0,0x1ff,EIO", .writes = "EINTR,EAGAIN", .err = getfailed,
	    .whole = true},
	// A device that takes nothing: a write returns 0, and every later one would.
	Lost{.name = "writes take nothing, monitor", .interval = "0.001",
	    .get = "0x166,0,0x1ff,EIO", .writes = "0...", .code = 1,
	    .err = getfailed + lost + "Input/output error\n"},
	Lost{.name = "writes take nothing, toggle", .interval = "0", .get = "0x166,...",
	    .input = std::string(1000, 'x'), .writes = "0...", .code = 1,
	    .err = lost + "Input/output error\n", .maxreads = 122},
	Lost{.name = "standard output closed, toggle", .interval = "0", .get = "0x166,...",
	    .input = "abc", .out = CLOSED, .code = 1, .err = lost + "Bad file descriptor\n"}),
    byname<Lost>);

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
struct Lock : PtyTest {};

TEST_F(Lock, SecondRunIsRefusedWhileTheFirstHoldsTheTty)
{
	Child first = start(pinwatch({.args = {path, "0.01"}, .env = standin("0x166,...")}));
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 2; }));
	struct termios during = settings();
	putwaiting("waiting\n");

	Outcome second = run(pinwatch({.args = {path, "0.01"}}));

	EXPECT_TRUE(exited(second, 1));
	EXPECT_EQ(second.err,
	    refused(path, "openserial(): flock(): Resource temporarily unavailable"));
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
// and each of 30 runs gets one signal at a random moment after its first
// read.
struct Wait {
	const char *name;
	const char *interval, *get;
	bool holdinput;
	const char *stdinpath;
};

struct SignalAtAnyMoment : PtyTest, testing::WithParamInterface<Wait> {};

TEST_P(SignalAtAnyMoment, EndsTheRunPromptly)
{
	const Wait &w = GetParam();
	static const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
	unsigned seed = testseed();
	std::mt19937 random(seed);

	for (int i = 0; i < 30 && !HasFailure(); i++) {
		int sig = sigs[random() % 3];
		auto delay = std::chrono::microseconds(random() % 4000);
		SCOPED_TRACE(testing::Message() << "seed " << seed << ", run " << i << ", "
					       << strsignal(sig) << " after " << delay.count() << " us");
		std::filesystem::remove(tmpfile("log"));
		std::vector<std::string> env = standin(w.get);
		env.push_back("STUBMODEM_WAITDELAY=3000");
		Child c = start(pinwatch({.args = {path, w.interval}, .env = env,
		    .holdinput = w.holdinput, .stdinpath = w.stdinpath}));
		ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 1; }));
		std::this_thread::sleep_for(delay);

		kill(c.pid, sig);
		bool prompt = endsorkilled(c.pid, 1s);
		Outcome o = finish(c);

		EXPECT_TRUE(prompt) << "the run went on waiting after the signal";
		if (prompt) {
			EXPECT_TRUE(killedby(o, sig));
		}
		EXPECT_TRUE(same(given, settings()));
	}
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, SignalAtAnyMoment, testing::Values(
	// A lost signal sleeps 1000 s.
	Wait{"monitor", "1000", "0x166,...", false, ""},
	// ... waits for input that never comes.
	Wait{"toggle", "0", "0x166,...", true, ""},
	// Input always ready, nothing printed.
	Wait{"toggle, input always ready", "0", "0x166...", false, "/dev/zero"}),
    byname<Wait>);

// The run ends by itself, at the end of toggle mode's input or after
// monitor mode's failed read.
struct Itself {
	const char *name;
	const char *interval, *get;
	int last = 0;	// ms: the latest moment that still comes before the run's end (the first table)
};

// A signal that comes while the run ends by itself still ends it by that
// signal. The stand-in stretches each wait and read to 150 ms, and the
// signal comes at moments from the start to well into the ending.
struct SignalAsTheRunEnds : PtyTest, testing::WithParamInterface<Itself> {};

TEST_P(SignalAsTheRunEnds, DecidesTheEnding)
{
	const Itself &k = GetParam();

	for (int at = 0; at <= k.last && !HasFailure(); at += 15) {
		SCOPED_TRACE(testing::Message() << "SIGTERM after " << at << " ms");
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

INSTANTIATE_TEST_SUITE_P(Pinwatch, SignalAsTheRunEnds, testing::Values(
	Itself{"toggle, at the end of its input", "0", "0x166,...", 240},
	Itself{"monitor, after a failed read", "0.05", "0x166,EIO", 150}),
    byname<Itself>);

// The last moment of all: a signal while the port closes (a driver may take
// its time, draining its output) still ends the process by that signal, the
// settings put back before the close. The stand-in stretches the close to
// half a second.
struct SignalAsThePortCloses : PtyTest, testing::WithParamInterface<Itself> {};

TEST_P(SignalAsThePortCloses, DecidesTheEnding)
{
	const Itself &k = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Pinwatch, SignalAsThePortCloses, testing::Values(
	Itself{"toggle, at the end of its input", "0", "0x166,..."},
	Itself{"monitor, after a failed read", "0.01", "0x166,EIO"}),
    byname<Itself>);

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

struct StalledError : PtyTest, testing::WithParamInterface<Stall> {};

TEST_P(StalledError, LetsTheSignalsThrough)
{
	const Stall &s = GetParam();
	int p[2];
	pagepipe(p, s.nonblocking, true);
	Child c = start(throughshell(pinwatch({.args = {path, s.interval}, .env = standin(s.get, s.set),
	    .input = "a", .holdinput = true, .stdoutfd = p[1]}), " 2>&1 >/dev/null"));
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
	if (ended) {
		EXPECT_TRUE(killedby(o, SIGTERM));
	}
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
	EXPECT_EQ(o.err, toggle ? hungupmessage(path) :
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
struct ToggleWait : PtyTest {};

TEST_F(ToggleWait, GoesOnWhenItsPortReceivesData)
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
TEST_F(ToggleWait, NonBlockingInputTakenByAnotherReaderIsWaitedForAgain)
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
	pagepipe(p, false, true);
	Child c = start(throughshell(pinwatch({.args = {locked ? path : tmpfile("missing"), "0.01"},
	    .stdoutfd = p[1]}), " 2>&1 >/dev/null"));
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
	pagepipe(p, s.nonblocking, true);
	std::vector<std::string> env = standin(s.get, s.set);
	env.push_back("_STDBUF_O=L");	// the first line goes out at once
	Child c = start(throughshell(pinwatch({.args = {path, s.interval}, .env = env, .holdinput = true,
	    .stdoutfd = p[1]}), monitor ? "" : " 2>&1 >/dev/null"));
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
	if (ended) {
		EXPECT_TRUE(killedby(o, SIGTERM));
	}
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
struct Owner {
	const char *name;
	const char *interval;
	HeldEnd end;
};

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

	Outcome o = endheld(c, w.end);

	EXPECT_TRUE(endedas(o, w.end));
	EXPECT_TRUE(same(owners, settings())) << "the new owner's settings were undone";
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, NewOwner, testing::Values(
	Owner{"SIGTERM, monitor", "1000", BYSIGTERM},
	Owner{"SIGTERM, toggle", "0", BYSIGTERM},
	Owner{"end of input, toggle", "0", BYINPUT},
	Owner{"reader gone, monitor", "1000", BYREADER}),
    byname<Owner>);

} // namespace
