// The command line: help, paths that cannot be run on, refused intervals.
#include "harness.h"

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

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
		if (a == "TTY")
			a = path;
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

TEST(Pinwatch, StartFailuresNameThePathAndExitOne)
{
	char dir[] = "/tmp/pinwatch-test.XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string regular = std::string(dir) + "/file";
	std::ofstream(regular) << "not a tty\n";

	struct Case {
		std::string path, err;
	} cases[] = {
		{std::string(dir) + "/missing",
		    "openserial(): open(): No such file or directory\n"
		    "Error while initializing " + std::string(dir) + "/missing.\n"},
		{regular,
		    "openserial(): tcgetattr(): Inappropriate ioctl for device\n"
		    "Error while initializing " + regular + ".\n"},
		{"/dev/null",
		    "openserial(): tcgetattr(): Inappropriate ioctl for device\n"
		    "Error while initializing /dev/null.\n"},
		{dir,
		    "openserial(): open(): Is a directory\n"
		    "Error while initializing " + std::string(dir) + ".\n"},
		// Look like the help options, yet are paths.
		{"-H",
		    "openserial(): open(): No such file or directory\n"
		    "Error while initializing -H.\n"},
		{"-help",
		    "openserial(): open(): No such file or directory\n"
		    "Error while initializing -help.\n"},
		{"--help=yes",
		    "openserial(): open(): No such file or directory\n"
		    "Error while initializing --help=yes.\n"},
		{fits, toolong + "Error while initializing " + fits + ".\n"},	// 8191 bytes
		{past, toolong + "Error while initializing " + past + "\n"},	// 8192: the dot gives way
		{far, farcut},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path.size() < 100 ? c.path :
		    "a path of " + std::to_string(c.path.size()) + " bytes");
		Outcome o = run(pinwatch({.args = {c.path, "0.5"}, .cwd = dir}));
		EXPECT_TRUE(exited(o, 1));
		EXPECT_EQ(o.err, c.err);
		EXPECT_EQ(o.out, "");
	}
	EXPECT_EQ(slurp(regular), "not a tty\n");
	std::filesystem::remove_all(dir);
}

// The same messages on a standard error that takes a page at a time, not
// waiting (2>&1 into a non-blocking one-page pipe): the long one goes out
// in several writes, and comes out once and whole.
TEST(Pinwatch, ALongMessageTakenInPartsComesOutOnceAndWhole)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
	ASSERT_NE(fcntl(p[0], F_SETPIPE_SZ, 4096), -1);
	Child c = start({.program = "/bin/sh",
	    .args = {"-c", "exec $EMULATOR \"$0\" \"$1\" 2>&1", PINWATCH, far}, .stdoutfd = p[1]});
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
