// The command line: help, paths that cannot be run on, refused intervals.
#include "harness.h"

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

using cases::operator<<;

static const char helptext[] =
    "USAGE: pinwatch [ttypath] [seconds]\n"
    " ttypath:\n"
    "   The path of the tty who's control lines will be monitored\n"
    "   or updated depending on the value of seconds. Default\n"
    "   path is /dev/ttyS0\n"
    " seconds:\n"
    "   If seconds is non zero program will monitor the status bits\n"
    "   Printing the value of control bits at the specified interval.\n"
    "   If seconds is zero then the program will read status\n"
    "   updates from standard input and update the bits. Default\n"
    "   value for seconds is 0.500000\n";

// The tty's path stands in for TTY, so a run that opened it would show.
struct Help : PtyTest, testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Help, PrintsTheTextAndOpensNothing)
{
	std::vector<std::string> args = GetParam();
	for (auto &a : args)
		a = substitute(a, "TTY", path);
	putwaiting("waiting\n");

	Outcome o = run(pinwatch({.args = args}));

	EXPECT_TRUE(exited(o, 255));
	EXPECT_EQ(o.err, helptext);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(waiting(), 8) << "the tty's waiting input was flushed";
	EXPECT_TRUE(same(given, settings()));
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, Help,
    testing::Values(std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"},
	std::vector<std::string>{"-h", "TTY", "0.5"},
	std::vector<std::string>{"--help", "TTY"},
	std::vector<std::string>{"--help", "--help"}));

// Paths longer than the system takes. The second message of the longest
// passes the 8 KiB buffer: it is cut to the buffer, less the zero byte,
// and keeps its line end.
static const std::string fits(8164, 'x'), past(8165, 'x'), far(9000, 'x');
static const std::string toolong = "openserial(): open(): File name too long\n";
static const std::string farcut =
    toolong + "Error while initializing " + far.substr(0, 8165) + "\n";

// A start that fails names the path and exits with 1. DIR stands for a
// folder of the test's own, the runs' working directory, which holds a
// regular file, "file".
struct Start {
	const char *name;
	std::string path;
	std::string err;
};

struct StartFailure : testing::TestWithParam<Start> {
	std::string dir;

	void SetUp() override
	{
		char name[] = "/tmp/pinwatch-test.XXXXXX";
		ASSERT_NE(mkdtemp(name), nullptr);
		dir = name;
		std::ofstream(dir + "/file") << "not a tty\n";
	}
	void TearDown() override
	{
		if (!dir.empty())
			std::filesystem::remove_all(dir);
	}
};

TEST_P(StartFailure, NamesThePathAndExitsOne)
{
	const Start &c = GetParam();

	Outcome o = run(pinwatch({.args = {substitute(c.path, "DIR", dir), "0.5"}, .cwd = dir}));

	EXPECT_TRUE(exited(o, 1));
	EXPECT_EQ(o.err, substitute(c.err, "DIR", dir));
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(slurp(dir + "/file"), "not a tty\n");
}

const std::string missing = "openserial(): open(): No such file or directory";
const std::string notatty = "openserial(): tcgetattr(): Inappropriate ioctl for device";

INSTANTIATE_TEST_SUITE_P(Pinwatch, StartFailure, testing::Values(
	Start{"missing", "DIR/missing", refused("DIR/missing", missing)},
	Start{"regular file", "DIR/file", refused("DIR/file", notatty)},
	Start{"dev null", "/dev/null", refused("/dev/null", notatty)},
	Start{"directory", "DIR", refused("DIR", "openserial(): open(): Is a directory")},
	// Look like the help options, yet are paths.
	Start{"H", "-H", refused("-H", missing)},
	Start{"help", "-help", refused("-help", missing)},
	Start{"help yes", "--help=yes", refused("--help=yes", missing)},
	Start{"8191 bytes", fits, toolong + "Error while initializing " + fits + ".\n"},
	// 8192: the dot gives way.
	Start{"8192 bytes", past, toolong + "Error while initializing " + past + "\n"},
	Start{"9000 bytes", far, farcut}),
    byname<Start>);

// The same messages on a standard error that takes a page at a time, not
// waiting (2>&1 into a non-blocking one-page pipe): the long one goes out
// in several writes, and comes out once and whole.
TEST(Pinwatch, ALongMessageTakenInPartsComesOutOnceAndWhole)
{
	int p[2];
	pagepipe(p, true);
	Child c = start(throughshell(pinwatch({.args = {far}, .stdoutfd = p[1]}), " 2>&1"));
	close(p[1]);
	// A run that wrote for ever is cut off, and its writes fail.
	std::string got;
	char buf[4096];
	ssize_t n;
	while (got.size() <= 2 * farcut.size() && (n = read(p[0], buf, sizeof(buf))) > 0)
		got.append(buf, n);
	close(p[0]);
	Outcome o = finish(c);

	EXPECT_TRUE(exited(o, 1));
	EXPECT_EQ(got.size(), farcut.size());
	EXPECT_TRUE(got == farcut) << "not the messages, once and whole";
}

// An interval, and whether the run refuses it before touching the tty.
struct Interval {
	const char *arg;
	bool refused;
};

static std::ostream &
operator<<(std::ostream &os, const Interval &i)
{
	return os << "\"" << i.arg << "\"" << (i.refused ? " refused" : " accepted");
}

struct Intervals : PtyTest, testing::WithParamInterface<Interval> {};

TEST_P(Intervals, RefusedBeforeTheTtyIsOpened)
{
	putwaiting("waiting\n");

	Outcome o = run(pinwatch({.args = {path, GetParam().arg}}));

	EXPECT_EQ(o.out, "");
	if (GetParam().refused) {
		EXPECT_TRUE(exited(o, 1));
		EXPECT_EQ(o.err, std::string("ERROR: invalid interval ") + GetParam().arg + "\n");
		EXPECT_EQ(waiting(), 8) << "the tty's waiting input was flushed";
	} else {
		// Opened, configured and read: the pseudo-terminal refuses the read.
		EXPECT_TRUE(exited(o, 0));
		EXPECT_EQ(o.err, failedread("Inappropriate ioctl for device"));
		EXPECT_EQ(waiting(), 0) << "the tty's waiting input was not flushed";
	}
	EXPECT_TRUE(same(given, settings()));
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, Intervals,
    testing::Values(Interval{"nan", true}, Interval{"-NaN", true}, Interval{"inf", true},
	Interval{"-infinity", true}, Interval{"-1", true}, Interval{"-1e-9", true},
	Interval{"9.3e9", true}, Interval{"1e300", true}, Interval{"1e10junk", true},
	Interval{"-9e-10", false}, Interval{"-0", false}, Interval{"9.2e9", false},
	Interval{"junk", false}, Interval{"", false}, Interval{" 1e-9", false},
	// Past a 32-bit time_t, where the build has one.
	Interval{"3e9", sizeof(time_t) < 8}));

} // namespace
