/*
 * Helpers that the pinwatch tests share: they build a run's command and environment, work out the
 * text it owes, and prepare and check the pseudo-terminal it works on. PtyTest's SetUp opens the
 * pair and keeps its settings in given, and standin() ties a run to that tty and to a log in
 * tmpdir. After the run, printed(log()) is the output to expect, and same(given, settings()) tells
 * whether the settings came back. Once a hangup has killed the slave descriptor, freshsettings and
 * setanew reach the tty by its path instead.
 */
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

std::string
printed(const std::string &log)
{
	static const std::map<long, std::string> lines = {
		{0x166, w166}, {0x162, w162}, {0, none}, {0x1ff, all}};
	std::istringstream s(log);
	std::string line, out;
	// The comparison starts from word 0, so a leading 0 owes no line: 0, 0x166, 0x166, 0 gives
	// w166, then none.
	long old = 0;

	while (std::getline(s, line)) {
		if (line.rfind("get 0", 0) != 0)	// a word read, not a refusal
			continue;
		long word = std::stol(line.substr(4), nullptr, 16);
		if (word == old)
			continue;
		auto it = lines.find(word);
		if (it == lines.end()) {
			// old stays as it was, so the next word is compared with the last known one.
			ADD_FAILURE() << "no line known for " << line;
			continue;
		}
		out += it->second;
		old = word;
	}
	return out;
}

std::string
startline(const std::string &program, bool exec, const char *stdbuf)
{
	if (!stdbuf)
		return startwords(exec) + " " + program;
#ifdef STDBUF_BY_ENV
	return std::string("_STDBUF_O=") + stdbuf + " " + startwords(exec) + " " + program;
#else
	// For "$0", no exec and mode L this gives: LD_PRELOAD=$STUB stdbuf -oL "$0". The shell that
	// runs the line expands $STUB, so its environment must hold it.
	return "LD_PRELOAD=$STUB " + std::string(exec ? "exec " : "") + "stdbuf -o" + stdbuf +
	    " " + program;
#endif
}

std::string
message(const std::string &text)
{
	// Searched for anywhere in a line, so a prompt in front of the message does not hide it.
	static const std::regex said("ERROR: |Error while initializing|[a-z]+\\(\\): |"
	    "[gs]etstatus: TIOCM|USAGE: pinwatch");
	std::istringstream s(text);
	std::string line;

	while (std::getline(s, line))
		if (std::regex_search(line, said))
			return line;
	return "";
}

std::string
changing(int n)
{
	std::string s;

	for (int i = 0; i < n; i++)
		s += i % 2 ? "0x162," : "0x166,";
	// changing(3) is "0x166,0x162,0x166,...". A test may swap the three final dots for an error
	// name, so they must stay last.
	return s + "...";
}

const char *
pinwatchprogram()
{
	static const char *given = getenv("PINWATCH_UNDER_TEST");

	return given && *given ? given : BUILT_PINWATCH;
}

Spawn
pinwatch(Spawn spawn)
{
	spawn.program = PINWATCH;
	spawn.built = true;
	return spawn;
}

int
countlines(const std::string &text, const std::string &start)
{
	// An empty start matches at every line, which counts them all.
	std::istringstream s(text);
	std::string line;
	int n = 0;

	while (std::getline(s, line))
		n += line.rfind(start, 0) == 0;
	return n;
}

bool
endswithin(pid_t pid, std::chrono::milliseconds time)
{
	auto deadline = std::chrono::steady_clock::now() + time;
	siginfo_t info;

	// The test comes before the clock, so a time of 0 ms still looks once.
	do {
		// With WNOHANG, waitid also returns 0 when the child is still running; only si_pid tells
		// the two apart. WNOWAIT leaves the status to be collected later.
		info.si_pid = 0;
		if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	} while (std::chrono::steady_clock::now() < deadline);
	return false;
}

bool
endsorkilled(pid_t pid, std::chrono::milliseconds time)
{
	if (endswithin(pid, time))
		return true;
	kill(pid, SIGKILL);
	return false;
}

void
PtyTest::SetUp()
{
	// mkdtemp writes the final name over the X's, so this must be a writable array.
	char name[] = "/tmp/pinwatch-test.XXXXXX";

	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << strerror(errno);
	fcntl(master, F_SETFD, FD_CLOEXEC);
	fcntl(slave, F_SETFD, FD_CLOEXEC);
	path = ttyname(slave);
	ASSERT_EQ(tcgetattr(slave, &given), 0);
	given.c_cflag &= ~(CLOCAL | CRTSCTS);
	given.c_oflag = OPOST | ONLCR | OCRNL;
	given.c_lflag &= ~ECHO;	// what the tty sends stays the run's own
	ASSERT_EQ(cfsetispeed(&given, B9600), 0);
	ASSERT_EQ(cfsetospeed(&given, B9600), 0);
	ASSERT_EQ(tcsetattr(slave, TCSANOW, &given), 0);
	// tcsetattr succeeds even if it could make only some of the changes. Reading back ensures that
	// given is what the tty really holds, as later comparisons rely on it.
	ASSERT_TRUE(same(given, settings()));
	ASSERT_NE(mkdtemp(name), nullptr);
	tmpdir = name;
}

void
PtyTest::TearDown()
{
	// tmpdir is set only once the directory exists, so it is empty after a SetUp that failed
	// earlier.
	if (!tmpdir.empty())
		std::filesystem::remove_all(tmpdir);
	close(master);
	close(slave);
}

struct termios
PtyTest::settings() const
{
	struct termios t;

	if (tcgetattr(slave, &t) == -1)
		ADD_FAILURE() << "tcgetattr: " << strerror(errno);
	return t;
}

void
PtyTest::putwaiting(const std::string &text)
{
	// The wait below is for the exact size, so no other input may be queued on the tty.
	ASSERT_EQ(write(master, text.data(), text.size()), (ssize_t)text.size());
	// The line discipline takes it over in the background.
	ASSERT_TRUE(eventually([&] { return waiting() == (int)text.size(); }));
}

int
PtyTest::waiting() const
{
	// Stays -1 if the ioctl fails, which equals no text's size.
	int n = -1;

	ioctl(slave, FIONREAD, &n);
	return n;
}

std::string
PtyTest::sent() const
{
	std::string s;
	char buf[256];
	int flags = fcntl(master, F_GETFL);
	ssize_t n;

	// Without O_NONBLOCK the last read would wait for more bytes instead of ending the loop. What
	// is read is gone: a second call returns only newer bytes.
	fcntl(master, F_SETFL, flags | O_NONBLOCK);
	while ((n = read(master, buf, sizeof(buf))) > 0)
		s.append(buf, n);
	fcntl(master, F_SETFL, flags);
	return s;
}

std::string
PtyTest::tmpfile(const std::string &name) const
{
	return tmpdir + "/" + name;
}

std::vector<std::string>
PtyTest::standin(const std::string &get, const std::string &set) const
{
	// Runs given this environment share one log. A second run at the same time needs its own
	// STUBMODEM_LOG, and a repeated one a removed log, or the counts mix.
	return {
		std::string("LD_PRELOAD=") + STUBMODEM,
		// An instrumented pinwatch then finds its runtime second.
		"ASAN_OPTIONS=verify_asan_link_order=0",
		"STUBMODEM_TTY=" + path,
		"STUBMODEM_GET=" + get,
		"STUBMODEM_SET=" + set,
		"STUBMODEM_LOG=" + tmpfile("log"),
	};
}

std::string
PtyTest::log() const
{
	return slurp(tmpfile("log"));
}

std::string
failedread(const std::string &path, const std::string &why)
{
	return "getstatus: TIOCMGET: " + why + "\nERROR: failed to get status of " + path + "\n";
}

std::string
refused(const std::string &path, const std::string &step)
{
	return step + "\nError while initializing " + path + ".\n";
}

std::string
setfailed(const std::string &why)
{
	return "setstatus: TIOCMSET: " + why + "\n";
}

std::string
inputfailed(const std::string &why)
{
	return "ERROR: failed to read standard input: " + why + "\n";
}

std::string
hungupmessage(const std::string &path)
{
	return "ERROR: " + path + " was hung up\n";
}

std::string
notrestored(const std::string &path, const std::string &why)
{
	return "ERROR: could not put back the settings of " + path + ": " + why + "\n";
}

testing::AssertionResult
same(const struct termios &want, const struct termios &have)
{
	// Collects every difference before returning, so one failure shows them all; flags print in
	// octal.
	auto r = testing::AssertionFailure();
	bool ok = true;

#define FIELD(f)                                                                 \
	if (want.f != have.f) {                                                  \
		r << #f " is 0" << std::oct << have.f << ", expected 0" << want.f \
		  << std::dec << "; ";                                           \
		ok = false;                                                      \
	}
	FIELD(c_iflag)
	FIELD(c_oflag)
	FIELD(c_cflag)
	FIELD(c_lflag)
	FIELD(c_line)
	FIELD(c_ispeed)
	FIELD(c_ospeed)
#undef FIELD
	if (memcmp(want.c_cc, have.c_cc, sizeof(want.c_cc)) != 0) {
		r << "c_cc differs; ";
		ok = false;
	}
	return ok ? testing::AssertionSuccess() : r;
}

// vhangup(2) hangs up the caller's controlling terminal as TIOCVHANGUP
// does, so a child of a new session makes the tty its own and calls it,
// its hangup signal ignored; 0 or the error.
static int
vhangupby(int fd)
{
	pid_t pid = fork();

	if (pid == -1)
		return errno;
	if (pid == 0) {
		// The hangup signals the session's leader, this child, which would die before it could
		// report success.
		signal(SIGHUP, SIG_IGN);
		// The order matters: only a session leader without a terminal can take one, and vhangup
		// acts on the terminal taken. The chain stops at the first failure, so errno is that
		// call's.
		_exit(setsid() != -1 && ioctl(fd, TIOCSCTTY, 0) == 0 && vhangup() == 0 ? 0 : errno);
	}
	int status;
	while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
		;
	return WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
}

std::string
hangup(int fd)
{
	if (ioctl(fd, TIOCVHANGUP) == 0)
		return "";
	int err = errno;
	const char *call = "TIOCVHANGUP";
	// qemu-user passes no TIOCVHANGUP on, but it does vhangup.
	if (err == ENOSYS && emulated()) {
		// err now holds the second call's error, so the reason names vhangup with its own error.
		if ((err = vhangupby(fd)) == 0)
			return "";
		call = "vhangup";
	}
	return std::string(err == EPERM ? "needs root: " : "") + call + ": " + strerror(err);
}

struct termios
freshsettings(const std::string &path)
{
	struct termios t{};
	// O_NOCTTY keeps the tty from becoming the test's own controlling terminal.
	int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);

	if (fd == -1 || tcgetattr(fd, &t) == -1)
		ADD_FAILURE() << path << ": " << strerror(errno);
	if (fd != -1)
		close(fd);
	return t;
}

void
setanew(const std::string &path, const struct termios &t)
{
	int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);

	ASSERT_NE(fd, -1) << strerror(errno);
	ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0) << strerror(errno);
	close(fd);
}

Outcome
endheld(Child &c, HeldEnd how)
{
	if (how == BYSIGTERM) {
		kill(c.pid, SIGTERM);
	} else {
		// A reference, so that the -1 lands in c before finish sees it: the closed number may soon
		// name another file.
		int &gone = how == BYINPUT ? c.in : c.out;
		close(gone);
		gone = -1;
	}
	return finish(c);
}

testing::AssertionResult
endedas(const Outcome &o, HeldEnd how)
{
	// SIGPIPE is owed only where the run does not ignore it; with it ignored, a run whose reader
	// leaves exits with 1.
	return how == BYINPUT ? exited(o, 0) : killedby(o, how == BYSIGTERM ? SIGTERM : SIGPIPE);
}
