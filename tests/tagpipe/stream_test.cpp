// How tagpipe's output reaches a terminal and a pipe, and the memory a
// very long line takes. These tests keep standard input open and look at
// the process while it waits for more.
#include "run.h"

#include <chrono>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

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

	long hwmkib()
	{
		std::ifstream st("/proc/" + std::to_string(c.pid) + "/status");
		for (std::string key; st >> key; )
			if (key == "VmHWM:") {
				long kib;
				st >> kib;
				return kib;
			}
		return -1;
	}

	// Ends the input; the status as waitpid reports it.
	int finish()
	{
		close(c.in);
		c.in = -1;
		return ::finish(c).status;
	}
};

// Everything readable from fd within ms milliseconds.
std::string
readfor(int fd, int ms)
{
	std::string got;
	char buf[4096];
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);

	for (;;) {
		int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
		    end - std::chrono::steady_clock::now()).count();
		pollfd p{ fd, POLLIN, 0 };
		if (left <= 0 || poll(&p, 1, left) <= 0)
			return got;
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return got;
		got.append(buf, n);
	}
}

// Reads from fd until want has arrived or 5 seconds passed.
std::string
readuntil(int fd, const std::string &want)
{
	std::string got;
	char buf[4096];
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);

	while (got.size() < want.size() && std::chrono::steady_clock::now() < end) {
		pollfd p{ fd, POLLIN, 0 };
		if (poll(&p, 1, 100) <= 0)
			continue;
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			break;
		got.append(buf, n);
	}
	return got;
}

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
	EXPECT_EQ(readuntil(master, "0 first\n"), "0 first\n");
	tp.send("second\nthi");
	EXPECT_EQ(readuntil(master, "1 second\n"), "1 second\n");
	EXPECT_EQ(tp.finish(), 0);
	EXPECT_EQ(readfor(master, 500), "2 thi");
	close(master);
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
	EXPECT_EQ(readfor(p[0], 200), "") << "a short output went out before the end";
	EXPECT_EQ(tp.finish(), 0);
	EXPECT_EQ(readuntil(p[0], want), want);
	close(p[0]);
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
	long kib = tp.hwmkib();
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
