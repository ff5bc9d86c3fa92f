// The poll loop, run against the modem-line stand-in on a pseudo-terminal.
#include "harness.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <ostream>

#include <poll.h>
#include <sys/syscall.h>

namespace {

struct Monitor {
	const char *get;	// the words the tty reports, one per read
	std::string out;	// the status lines printed
	const char *why;	// the text of the error that ends the run
};

static std::ostream &
operator<<(std::ostream &os, const Monitor &m)
{
	return os << "words " << m.get;
}

struct Monitoring : PtyTest, testing::WithParamInterface<Monitor> {};

TEST_P(Monitoring, PrintsALineForEachChangedWord)
{
	const Monitor &m = GetParam();

	Outcome o = run(pinwatch({.args = {path, "0.001"}, .env = standin(m.get)}));

	EXPECT_TRUE(exited(o, 0));
	EXPECT_EQ(o.out, m.out);
	EXPECT_EQ(o.err, failedread(m.why));
	EXPECT_EQ(countlines(log(), "set"), 0) << log();
	EXPECT_TRUE(same(given, settings()));
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, Monitoring, testing::Values(
	Monitor{"0x1ff,EIO", all, "Input/output error"},
	Monitor{"0x001,EIO", "DSR dtr rts stx srx cts cd ri dsr\n", "Input/output error"},
	Monitor{"0x100,EIO", "dsr dtr rts stx srx cts cd ri DSR\n", "Input/output error"},
	Monitor{"0x166,ENOTTY", w166, "Inappropriate ioctl for device"},
	Monitor{"0x2a,EIO", "dsr DTR rts STX srx CTS cd ri dsr\n", "Input/output error"},
	Monitor{"0xd4,EIO", "dsr dtr RTS stx SRX cts CD RI dsr\n", "Input/output error"},
	Monitor{"-1,EIO", all, "Input/output error"},
	// Bits above 0x100 do not show, yet count as a change.
	Monitor{"0x2000,EIO", none, "Input/output error"},
	Monitor{"0x166,0x2166,-0x7ffffe9a,EIO", w166 + w166 + w166, "Input/output error"},
	// A first word of 0 is no change; a later one is.
	Monitor{"0,0,EIO", "", "Input/output error"},
	Monitor{"0x1ff,0,EIO", all + none, "Input/output error"},
	// An unchanged word prints nothing, a word that comes back prints again.
	Monitor{"0x166,0x166,0x162,0x162,0x166,EIO", w166 + w162 + w166, "Input/output error"},
	Monitor{"0x166,EPERM", w166, "Operation not permitted"}));

struct Loop : PtyTest {};

TEST_F(Loop, MonitorSleepsTheIntervalBetweenReads)
{
	auto begin = std::chrono::steady_clock::now();
	Outcome o = run(pinwatch({.args = {path, "1.25"}, .env = standin("0x166,EIO")}));
	std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;

	EXPECT_TRUE(exited(o, 0));
	EXPECT_EQ(o.out, w166);
	EXPECT_GE(took.count(), 1.25);
	EXPECT_LT(took.count(), 4.0);
}

// An interval, and the requests it leads to on input "a" with the words
// 0x166, then the same, then a refusal.
struct Mode {
	const char *interval;
	const char *log;
};

static std::ostream &
operator<<(std::ostream &os, const Mode &m)
{
	return os << "interval \"" << m.interval << "\"";
}

struct Modes : PtyTest, testing::WithParamInterface<Mode> {};

TEST_P(Modes, ChosenFromTheInterval)
{
	Outcome o = run(pinwatch({.args = {path, GetParam().interval},
	    .env = standin("0x166,=,EIO"), .input = "a"}));

	EXPECT_TRUE(exited(o, 0));
	EXPECT_EQ(log(), GetParam().log);
}

static const char toggled[] = "get 0x166\nset 0x162\nget 0x162\n";
static const char monitored[] = "get 0x166\nget 0x166\nget EIO\n";

INSTANTIATE_TEST_SUITE_P(Pinwatch, Modes, testing::Values(
	Mode{"0", toggled}, Mode{"0.0", toggled}, Mode{"not a number", toggled},
	Mode{"1e-10", toggled}, Mode{"-1e-10", toggled},
	Mode{"1e-9", monitored}, Mode{"0.02", monitored}, Mode{"1e-9s", monitored}));

struct Toggle {
	const char *get;	// the words the tty reports
	const char *set;	// which writes the tty refuses
	const char *input;
	std::string out;
	std::string err;
	const char *log;	// the requests as the tty saw them
};

static std::ostream &
operator<<(std::ostream &os, const Toggle &t)
{
	return os << "words " << t.get << ", writes " << t.set << ", input " << testing::PrintToString(std::string(t.input));
}

struct Toggling : PtyTest, testing::WithParamInterface<Toggle> {};

TEST_P(Toggling, InvertsRtsOncePerCharacter)
{
	const Toggle &t = GetParam();

	Outcome o = run(pinwatch({.args = {path, "0"}, .env = standin(t.get, t.set),
	    .input = t.input}));

	EXPECT_TRUE(exited(o, 0));
	EXPECT_EQ(o.out, t.out);
	EXPECT_EQ(o.err, t.err);
	EXPECT_EQ(log(), t.log);
	EXPECT_TRUE(same(given, settings()));
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, Toggling, testing::Values(
	// Four characters, the newline included, invert RTS four times.
	Toggle{"0x166,=,=,=,=", "", "abc\n", w166 + w162 + w166 + w162 + w166, "",
	    "get 0x166\nset 0x162\nget 0x162\nset 0x166\n"
	    "get 0x166\nset 0x162\nget 0x162\nset 0x166\nget 0x166\n"},
	// Every other bit goes back as read, those above 0x100 included.
	Toggle{"0x2040,=,=", "", "xy",
	    "dsr dtr rts stx srx cts CD ri dsr\ndsr dtr RTS stx srx cts CD ri dsr\n"
	    "dsr dtr rts stx srx cts CD ri dsr\n", "",
	    "get 0x2040\nset 0x2044\nget 0x2044\nset 0x2040\nget 0x2040\n"},
	// A first word of 0 prints nothing; the word read back does.
	Toggle{"0,=", "", "a", "dsr dtr RTS stx srx cts cd ri dsr\n", "",
	    "get 0\nset 0x4\nget 0x4\n"},
	// A line that changes between characters shows at the next one.
	Toggle{"0x166,0x126,=", "", "ab", w166 + "dsr DTR RTS stx srx CTS cd ri DSR\n"
	    "dsr DTR rts stx srx CTS cd ri DSR\n", "",
	    "get 0x166\nset 0x162\nget 0x126\nset 0x122\nget 0x122\n"},
	// A refused write is reported alone, the loop goes on from the word
	// as it is, and the next character tries again.
	Toggle{"0x166,=,=,=", "ok,EIO", "abc", w166 + w162 + w166,
	    setfailed("Input/output error"),
	    "get 0x166\nset 0x162\nget 0x162\nset 0x166 EIO\n"
	    "get 0x162\nset 0x166\nget 0x166\n"},
	Toggle{"0x166,=,=", "ENOTTY,ok", "ab", w166 + w162,
	    setfailed("Inappropriate ioctl for device"),
	    "get 0x166\nset 0x162 ENOTTY\nget 0x166\nset 0x162\nget 0x162\n"},
	// Another process drops DTR once the word is read and raises it after
	// the next read: each character changes RTS alone, and DTR stays as that
	// process left it.
	Toggle{"0x166-0x2,=+0x2,=", "", "ab", w166 + "dsr dtr rts stx srx CTS CD ri DSR\n" + w166,
	    "", "get 0x166\nlines 0x164\nset 0x160\nget 0x160\nlines 0x162\nset 0x166\n"
	    "get 0x166\n"},
	// No input: the state is shown, nothing is written.
	Toggle{"0x166", "", "", w166, "", "get 0x166\n"}));

TEST_F(Loop, ToggleEndsWithAReadErrorOnStandardInput)
{
	Outcome o = run(pinwatch({.args = {path, "0"}, .env = standin("0x166"),
	    .stdinpath = "/"}));

	EXPECT_TRUE(exited(o, 1));
	EXPECT_EQ(o.out, w166);
	EXPECT_EQ(o.err, inputfailed("Is a directory"));
	EXPECT_EQ(log(), "get 0x166\n");
	EXPECT_TRUE(same(given, settings()));
}

TEST_F(Loop, ToggleFromAFailedReadEndsAsMonitorDoes)
{
	Outcome o = run(pinwatch({.args = {path, "0"}, .env = standin("0x166,=,EIO"),
	    .input = "abc"}));

	EXPECT_TRUE(exited(o, 0));
	EXPECT_EQ(o.out, w166 + w162);
	EXPECT_EQ(o.err, failedread("Input/output error"));
	EXPECT_EQ(log(), "get 0x166\nset 0x162\nget 0x162\nset 0x166\nget EIO\n");
	EXPECT_TRUE(same(given, settings()));
}

// A signal ends a run that waits in its sleep or its read.
struct Ending {
	int sig;
	const char *interval;
	int reads;		// how many words the run reads before it waits
	std::string out;
};

static std::ostream &
operator<<(std::ostream &os, const Ending &e)
{
	return os << strsignal(e.sig) << " at interval " << e.interval;
}

struct Signals : PtyTest, testing::WithParamInterface<Ending> {};

TEST_P(Signals, RestoreTheTtyWriteTheLinesAndDieByTheSignal)
{
	const Ending &e = GetParam();
	// Standard output is a pipe: the lines wait in the stream's buffer.
	Child c = start(pinwatch({.args = {path, e.interval},
	    .env = standin("0x166,0,0x1ff,..."), .input = "ab", .holdinput = true}));
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= e.reads; })) << log();
	ASSERT_TRUE(eventually([&] { return sleeping(c.pid); }));
	EXPECT_FALSE(same(given, settings())) << "the run's settings were not applied";
	struct pollfd out = {c.out, POLLIN, 0};
	EXPECT_EQ(poll(&out, 1, 0), 0) << "status lines left the buffer before the end";

	kill(c.pid, e.sig);
	Outcome o = finish(c);

	EXPECT_TRUE(killedby(o, e.sig));
	EXPECT_EQ(o.out, e.out);
	EXPECT_EQ(o.err, "");
	EXPECT_TRUE(same(given, settings()));
}

// Toggle mode reads "ab", then waits for more; monitor mode polls on.
INSTANTIATE_TEST_SUITE_P(Pinwatch, Signals, testing::Values(
	Ending{SIGTERM, "0.01", 4, w166 + none + all},
	Ending{SIGINT, "0.01", 4, w166 + none + all},
	Ending{SIGHUP, "0.01", 4, w166 + none + all},
	Ending{SIGTERM, "1000", 1, w166},
	Ending{SIGTERM, "0", 3, w166 + none + all},
	Ending{SIGINT, "0", 3, w166 + none + all},
	Ending{SIGHUP, "0", 3, w166 + none + all}));

// Standard output is a one-page pipe that nobody reads yet, so the second
// flush of the stream's buffer blocks, in the last line before the read.
TEST_F(Loop, SignalInABlockedWriteDoesNotWaitForInput)
{
	Child c = start(pinwatch({.args = {path, "0"}, .env = standin("0x166,..."),
	    .input = std::string(240, 'x'), .holdinput = true, .outpipesize = 4096}));
	ASSERT_TRUE(eventually([&] { return blockedin(c.pid, SYS_write); }));
	ASSERT_EQ(countlines(log(), "get"), 241) << "not blocked in the last line's write";

	kill(c.pid, SIGTERM);
	Outcome o = finish(c);

	EXPECT_TRUE(killedby(o, SIGTERM));
	EXPECT_TRUE(same(given, settings()));
}

// nohup's promise holds: a hangup ignored at start stays ignored.
TEST_F(Loop, IgnoredHangupStaysIgnored)
{
	Child c = start(pinwatch({.args = {path, "0.01"}, .env = standin("0x166,..."),
	    .ignorehup = true}));
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 2; }));

	kill(c.pid, SIGHUP);
	int before = countlines(log(), "get");
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") > before + 2; }))
	    << "the run stopped after SIGHUP";
	kill(c.pid, SIGTERM);
	Outcome o = finish(c);

	EXPECT_TRUE(killedby(o, SIGTERM));
	EXPECT_EQ(o.out, w166);
	EXPECT_TRUE(same(given, settings()));
}

} // namespace
