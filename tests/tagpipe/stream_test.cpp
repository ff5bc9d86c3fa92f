// How tagpipe's output reaches a terminal and a pipe, non-blocking and
// interrupted streams, and the memory a very long line takes. These tests
// keep standard input or output open and look at the process while it
// waits.
#include "run.h"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A tagpipe whose standard input is a pipe held by the test.
struct Live {
	Child c;

	Live(const char *tmpl, int out)
	    : c(start(tagpipe({ .args = { tmpl }, .holdinput = true, .stdoutfd = out })))
	{
	}

	void send(const std::string &s)
	{
		for (size_t off = 0; off < s.size(); ) {
			ssize_t n = write(c.in, s.data() + off, s.size() - off);
			ASSERT_GT(n, 0);
			off += n;
		}
	}

	// Waits until tagpipe has taken all input sent and blocks in read(0).
	bool waitidle()
	{
		return eventually([&] {
			int left = -1;
			return ioctl(c.in, FIONREAD, &left) == 0 && left == 0 &&
			    blockedin(c.pid, SYS_read);
		});
	}

	// Ends the input; the status as waitpid reports it.
	int finish()
	{
		close(c.in);
		c.in = -1;
		return ::finish(c).status;
	}
};

TEST(Streams, TerminalGetsEachLineAtOnce)
{
	int master, slave;
	termios raw;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	tcgetattr(slave, &raw);
	cfmakeraw(&raw);
	tcsetattr(slave, TCSANOW, &raw);
	Live tp("%d ", slave);
	close(slave);

	tp.send("first\n");
	const std::string first = "0 first\n", second = "1 second\n";
	EXPECT_EQ(readatleast(master, first.size(), 5s), first);
	tp.send("second\nthi");
	EXPECT_EQ(readatleast(master, second.size(), 5s), second);
	EXPECT_EQ(tp.finish(), 0);
	EXPECT_EQ(readfor(master, 500ms), "2 thi");
	close(master);
}

// A terminal's end of input (^D after a last line cut short, then ^D at
// the start of a line) ends the run: it is not read for a third one.
TEST(Streams, TerminalInputEndsAtItsEnd)
{
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	Child c = start(tagpipe({ .args = { "%d " }, .stdinfd = slave,
	    .limit = std::chrono::seconds(5) }));
	close(slave);
	const std::string typed = "line\nabc\x04\x04";
	ASSERT_EQ(write(master, typed.data(), typed.size()), (ssize_t)typed.size());
	Outcome res = finish(c);
	close(master);

	EXPECT_EQ(res.out, "0 line\n1 abc");
	EXPECT_EQ(res.err, "");
	EXPECT_EQ(exitcode(res), 0);
}

TEST(Streams, PipeGetsBlocksAndAllAtTheEnd)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	Live tp("%d ", p[1]);
	close(p[1]);
	std::string lines, want;
	for (int k = 0; k < 100; k++)
		lines += "line\n";
	want = expected("%d ", lines);

	tp.send(lines);
	ASSERT_TRUE(tp.waitidle());
	EXPECT_EQ(readfor(p[0], 200ms), "") << "a short output went out before the end";
	EXPECT_EQ(tp.finish(), 0);
	EXPECT_EQ(readatleast(p[0], want.size(), 5s), want);
	close(p[0]);
}

// The process waits in poll(2) or ppoll(2), not spinning; with the pipe
// it reads, once it has taken all that was sent.
bool
waitsinpoll(pid_t pid, int pipefd = -1)
{
	return eventually([&] {
		int left = 0;
		return (pipefd == -1 || (ioctl(pipefd, FIONREAD, &left) == 0 && left == 0)) &&
		    (blockedin(pid, SYS_poll) || blockedin(pid, SYS_ppoll));
	});
}

// Input lines of every length class: short, around and over the buffer.
std::string
mixedlines()
{
	std::string s;

	for (size_t len : { 0, 5, 4090, 4091, 4092, 4093, 9000, 30, 70000, 1 })
		s += std::string(len, 'm') + "\n";
	return s + "end without line end";
}

// A parent that hands over its pipe with O_NONBLOCK set and writes in
// pieces, cutting lines: tagpipe waits for each, loses nothing.
TEST(NonBlocking, InputThatPauses)
{
	const std::string input = mixedlines();
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
	Child c = start(tagpipe({ .args = { "%d " }, .stdinfd = p[0] }));
	close(p[0]);

	for (size_t off = 0, piece = 3; off < input.size(); off += piece, piece *= 3) {
		std::string s = input.substr(off, piece);
		ASSERT_EQ(write(p[1], s.data(), s.size()), (ssize_t)s.size());
		EXPECT_TRUE(waitsinpoll(c.pid, p[1]))
		    << "not waiting for input after " << off + s.size() << " bytes";
	}
	close(p[1]);
	Outcome res = finish(c);

	EXPECT_TRUE(res.out == expected("%d ", input))
	    << "output differs, " << res.out.size() << " bytes";
	EXPECT_EQ(res.err, "");
	EXPECT_EQ(exitcode(res), 0);
}

// Standard output a non-blocking pipe of one page whose reader pauses, then
// takes the output in small reads: short writes and full pipes, nothing lost.
TEST(NonBlocking, OutputWhoseReaderPauses)
{
	std::string input;
	for (int k = 0; k < 40; k++)
		input += mixedlines() + "\n";
	int infd = memfile(input);
	int p[2];
	pagepipe(p, true);
	Child c = start(tagpipe({ .args = { "%d " }, .stdinfd = infd, .stdoutfd = p[1] }));
	close(p[1]);
	close(infd);

	EXPECT_TRUE(waitsinpoll(c.pid)) << "not waiting for the full pipe";
	std::string out;
	char buf[1000];
	for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0; )
		out.append(buf, n);
	close(p[0]);
	Outcome res = finish(c);

	EXPECT_TRUE(out == expected("%d ", input)) << "output differs, " << out.size() << " bytes";
	EXPECT_EQ(res.err, "");
	EXPECT_EQ(exitcode(res), 0);
}

// Standard output and error on one non-blocking pipe of one page (2>&1, as
// an event loop hands it over) whose reader takes a page every 20 ms, and
// a read that fails at the end: the output fills the pipe exactly, so the
// message has to wait for room as the output did. All output, then it.
TEST(NonBlocking, MessageOnAPipeWhoseReaderPauses)
{
	const std::string msg = "tagpipe: read error: Input/output error\n";
	std::string input;
	for (int k = 0; k < 1000; k++)
		input += "abcdef\n";
	// Line 1000, cut short by the failure, has a prefix of 5 bytes.
	input += std::string(3 * 4096 - expected("%d ", input).size() - 5, 'z');
	const std::string want = expected("%d ", input);
	ASSERT_EQ(want.size(), 3u * 4096);
	int infd = memfile(input);
	int p[2];
	pagepipe(p, true);
	// The stand-in goes to tagpipe alone, not to the shell.
	Child c = start(throughshell(tagpipe({ .args = { "%d " },
	    .env = { std::string("LD_PRELOAD=") + STUBIO, "STUBIO_READ=ok,EIO" },
	    .stdinfd = infd, .stdoutfd = p[1] }), " 2>&1"));
	close(p[1]);
	close(infd);

	std::string out;
	char buf[8192];
	for (ssize_t n = 1; n > 0; out.append(buf, n)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		if ((n = read(p[0], buf, sizeof buf)) < 0)
			n = 0;
	}
	close(p[0]);
	Outcome res = finish(c);

	std::string tail = out.substr(out.size() - std::min<size_t>(out.size(), 60));
	EXPECT_TRUE(out == want + msg) << out.size() << " bytes, ending \"" << tail << "\"";
	EXPECT_EQ(res.err, "");
	EXPECT_EQ(exitcode(res), 1);
}

// Reads and writes that are interrupted, would block or move less than
// asked, as the stand-in scripts them: every byte once, in order.
TEST(Interrupted, ShortAndRetriedCallsLoseNothing)
{
	const std::string input = mixedlines();
	int infd = memfile(input);
	Outcome res = run(tagpipe({ .args = { "[%d] " },
	    .env = { std::string("LD_PRELOAD=") + STUBIO,
		"STUBIO_READ=EINTR,1,EAGAIN,7,EINTR,4091,1,EAGAIN,ok,3,EINTR,100",
		"STUBIO_WRITE=EINTR,1,EAGAIN,5000,EINTR,3,EAGAIN,2,1,EINTR,9" },
	    .stdinfd = infd }));
	close(infd);

	EXPECT_TRUE(res.out == expected("[%d] ", input))
	    << "output differs, " << res.out.size() << " bytes";
	EXPECT_EQ(res.err, "");
	EXPECT_EQ(exitcode(res), 0);
}

// Peak resident memory while a line streams through, read from /proc while
// the process still waits for input.
long
peakkib(const std::string &data)
{
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	Live tp("%d ", null);
	close(null);
	tp.send(data);
	EXPECT_TRUE(tp.waitidle());
	long kib = peakmemory(tp.c.pid);
	EXPECT_EQ(tp.finish(), 0);
	return kib;
}

TEST(Memory, LineOf64MiBInConstantMemory)
{
	long small = peakkib(std::string(1024, 'y'));
	long big = peakkib(std::string(64 << 20, 'x'));

	ASSERT_GT(small, 0);
	// The stream buffers (64 KiB each) may be touched in full by the long
	// line and not by the short one; anything that grows with the line
	// would be tens of MiB.
	EXPECT_LE(big, small + 512) << "peak " << big << " KiB for 64 MiB, " << small << " KiB for 1 KiB";
}

}  // namespace
