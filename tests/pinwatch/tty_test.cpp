// What a run does to the tty: its settings during and after, its waiting
// input, the descriptor it holds.
#include "harness.h"

#include <csignal>
#include <ostream>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using cases::operator<<;

struct Runs : PtyTest, testing::WithParamInterface<std::vector<std::string>> {};

// A pseudo-terminal refuses TIOCMGET, so each run ends at its first read.
TEST_P(Runs, EndAtTheFirstReadWithTheSettingsBack)
{
	std::vector<std::string> args{path};
	args.insert(args.end(), GetParam().begin(), GetParam().end());
	putwaiting("waiting\n");

	Outcome o = run(pinwatch({.args = args, .input = "abc\n"}));

	EXPECT_TRUE(exited(o, 0));
	EXPECT_EQ(o.err, failedread("Inappropriate ioctl for device"));
	EXPECT_EQ(o.out, "");
	EXPECT_TRUE(same(given, settings()));
	EXPECT_EQ(waiting(), 0) << "input waiting on the tty was not discarded";
	EXPECT_EQ(sent(), "");
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, Runs,
    testing::Values(std::vector<std::string>{}, std::vector<std::string>{"0"},
	std::vector<std::string>{"2.25", "ignored", "--help"}));

// While a run holds the tty, it carries the run's settings.
struct Tty : PtyTest {};

TEST_F(Tty, HeldWithTheRunsSettingsOnAQuietDescriptor)
{
	Child c = start(pinwatch({.args = {path, "0.01"}, .env = standin("0x166,..."),
	    .newsession = true}));
	ASSERT_TRUE(eventually([&] { return countlines(log(), "get") >= 2; }));

	struct termios want = given;
	want.c_cflag |= CRTSCTS | CLOCAL;
	want.c_oflag = 0;
	EXPECT_TRUE(same(want, settings()));

	// Not the controlling terminal of a run that had none.
	pid_t sid = 0;
	EXPECT_EQ(ioctl(master, TIOCGSID, &sid), -1) << "the tty became the session " << sid
						     << "'s controlling terminal";

	// The descriptor: above the standard streams and non-blocking.
	int found = fdof(c.pid, path);
	EXPECT_GE(found, 3);
	long flags = fdflags(c.pid, found);
	EXPECT_TRUE(flags != -1 && (flags & O_NONBLOCK)) << "flags 0" << std::oct << flags;

	kill(c.pid, SIGTERM);
	Outcome o = finish(c);
	EXPECT_TRUE(killedby(o, SIGTERM));
	EXPECT_TRUE(same(given, settings()));
}

// The numbers of the standard streams closed at start, as "0<&- 2>&-" closes them.
struct ClosedStream : PtyTest, testing::WithParamInterface<std::string> {};

// Started with standard streams closed, the tty's descriptor would take
// the lowest: 0 would read as a failed open, 1 and 2 would write to the
// tty, and a move off 0 must not land on a closed 2. With standard output
// closed the line is lost, and that is a failure.
TEST_P(ClosedStream, DoesNotTakeTheTtyOnThoseNumbers)
{
	const std::string &closed = GetParam();
	bool hasout = closed.find('1') == std::string::npos;
	bool haserr = closed.find('2') == std::string::npos;
	std::string redirections;
	for (char fd : closed)
		redirections += std::string(" ") + fd + "<&-";

	Outcome o = run(throughshell(pinwatch({.args = {path, "0.001"}, .env = standin("0x166,EIO")}),
	    redirections));

	EXPECT_TRUE(exited(o, hasout ? 0 : 1));
	EXPECT_EQ(o.out, hasout ? w166 : "");
	EXPECT_EQ(o.err, haserr ? failedread("Input/output error") +
	    (hasout ? "" : lost + "Bad file descriptor\n") : "");
	EXPECT_EQ(sent(), "");
	EXPECT_TRUE(same(given, settings()));
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, ClosedStream, testing::Values("0", "1", "2", "02"),
    [](const testing::TestParamInfo<std::string> &info) { return "closed" + info.param; });

// A step of the set-up that the tty refuses: the message names the
// function and the call, the run is refused before its loop, and the tty
// keeps, or gets back, its earlier settings. The read-back of the run's
// settings is a step as the others: without it the end could not tell
// the run's settings, as the driver keeps them, from a new owner's.
struct RefusedSetup : PtyTest, testing::WithParamInterface<Refusal> {};

TEST_P(RefusedSetup, IsReportedByItsCallAndRestored)
{
	const Refusal &r = GetParam();
	std::vector<std::string> env = standin("EIO");
	env.push_back(std::string(r.var) + "=" + r.script);

	Outcome o = run(pinwatch({.args = {path, "0.01"}, .env = env}));

	EXPECT_TRUE(exited(o, 1));
	EXPECT_EQ(o.err, refused(path, std::string(r.message) + ": Input/output error"));
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(countlines(log(), "get"), 0) << "the loop ran";
	EXPECT_TRUE(same(given, settings()));
}

INSTANTIATE_TEST_SUITE_P(Pinwatch, RefusedSetup, testing::Values(
	Refusal{"settings read", "STUBMODEM_TCGETATTR", "EIO", "openserial(): tcgetattr()"},
	Refusal{"flush", "STUBMODEM_TCFLUSH", "EIO", "openserial(): tcflush()"},
	// Read again once job control has let the flush through.
	Refusal{"settings read after the flush", "STUBMODEM_TCGETATTR", "ok,EIO",
	    "openserial(): tcgetattr()"},
	Refusal{"settings applied", "STUBMODEM_TCSETATTR", "EIO", "initserial(): tcsetattr()"},
	Refusal{"settings read back", "STUBMODEM_TCGETATTR", "ok,ok,EIO", "initserial(): tcgetattr()"}),
    byname<Refusal>);

} // namespace
