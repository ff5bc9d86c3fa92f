#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace std::chrono_literals;

static const auto patience = 10s;

static std::vector<std::string>
environment(const std::vector<std::string> &extra)
{
	std::vector<std::string> env;

	for (char **e = environ; *e; e++)
		env.push_back(*e);
	for (const auto &add : extra) {
		std::string name = add.substr(0, add.find('=') + 1);
		bool merged = false;
		for (auto &e : env) {
			if (e.rfind(name, 0) != 0)
				continue;
			// A preload already there (a sanitizer runtime) stays first.
			if (name == "LD_PRELOAD=" || name == "ASAN_OPTIONS=")
				e += ":" + add.substr(name.size());
			else
				e = add;
			merged = true;
		}
		if (!merged)
			env.push_back(add);
	}
	return env;
}

static std::vector<char *>
pointers(std::vector<std::string> &strings)
{
	std::vector<char *> p;

	for (auto &s : strings)
		p.push_back(s.data());
	p.push_back(nullptr);
	return p;
}

// In the child nothing can be reported (standard error may be the closed
// stream), so a failed set-up shows as exit status 127.
[[noreturn]] static void
childfail()
{
	_exit(127);
}

Child
start(const Spawn &spawn)
{
	std::vector<std::string> argv{PINWATCH};
	argv.insert(argv.end(), spawn.args.begin(), spawn.args.end());
	std::vector<std::string> envv = environment(spawn.env);
	std::vector<char *> argp = pointers(argv), envp = pointers(envv);
	int in[2], out[2], err[2], input = -1;
	Child c;

	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		throw std::runtime_error("pipe2");
	if (spawn.outpipesize && fcntl(out[0], F_SETPIPE_SZ, spawn.outpipesize) == -1)
		throw std::runtime_error("F_SETPIPE_SZ");
	if (!spawn.stdinpath.empty() &&
	    (input = open(spawn.stdinpath.c_str(), O_RDONLY | O_CLOEXEC)) == -1)
		throw std::runtime_error("open " + spawn.stdinpath);
	if (write(in[1], spawn.input.data(), spawn.input.size()) != (ssize_t)spawn.input.size())
		throw std::runtime_error("write to the child's input");

	if ((c.pid = fork()) == -1)
		throw std::runtime_error("fork");
	if (c.pid == 0) {
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		signal(SIGINT, SIG_DFL);
		signal(SIGTERM, SIG_DFL);
		signal(SIGHUP, spawn.ignorehup ? SIG_IGN : SIG_DFL);
		signal(SIGPIPE, SIG_DFL);
		if (spawn.newsession && setsid() == -1)
			childfail();
		if (!spawn.cwd.empty() && chdir(spawn.cwd.c_str()) == -1)
			childfail();
		if (dup2(input != -1 ? input : in[0], 0) == -1 || dup2(out[1], 1) == -1 ||
		    dup2(err[1], 2) == -1)
			childfail();
		if (spawn.closed >= 0)
			close(spawn.closed);
		execve(argp[0], argp.data(), envp.data());
		childfail();
	}
	if (input != -1)
		close(input);
	close(in[0]);
	close(out[1]);
	close(err[1]);
	if (spawn.holdinput) {
		c.in = in[1];
	} else {
		close(in[1]);
	}
	c.out = out[0];
	c.err = err[0];
	return c;
}

Outcome
finish(Child &c)
{
	Outcome o;
	auto deadline = std::chrono::steady_clock::now() + patience;
	struct pollfd fds[2] = { { c.out, POLLIN, 0 }, { c.err, POLLIN, 0 } };
	std::string *dest[2] = { &o.out, &o.err };
	int open = 2;
	char buf[4096];

	while (open > 0) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0 || poll(fds, 2, (int)left.count()) == 0) {
			ADD_FAILURE() << "pinwatch still running after " << patience.count()
				      << " s; killed";
			kill(c.pid, SIGKILL);
			break;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !fds[i].revents)
				continue;
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n > 0) {
				dest[i]->append(buf, n);
				continue;
			}
			fds[i].fd = -1;
			open--;
		}
	}
	if (c.in != -1)
		close(c.in);
	close(c.out);
	close(c.err);
	while (waitpid(c.pid, &o.status, 0) == -1 && errno == EINTR)
		;
	c = Child();
	return o;
}

Outcome
run(const Spawn &spawn)
{
	Child c = start(spawn);
	return finish(c);
}

testing::AssertionResult
exited(const Outcome &o, int code)
{
	if (WIFEXITED(o.status) && WEXITSTATUS(o.status) == code)
		return testing::AssertionSuccess();
	auto r = testing::AssertionFailure() << "expected exit status " << code << ", got ";
	if (WIFSIGNALED(o.status))
		return r << "death by signal " << WTERMSIG(o.status);
	return r << "exit status " << WEXITSTATUS(o.status);
}

testing::AssertionResult
killedby(const Outcome &o, int sig)
{
	if (WIFSIGNALED(o.status) && WTERMSIG(o.status) == sig)
		return testing::AssertionSuccess();
	auto r = testing::AssertionFailure() << "expected death by signal " << sig << ", got ";
	if (WIFSIGNALED(o.status))
		return r << "death by signal " << WTERMSIG(o.status);
	return r << "exit status " << WEXITSTATUS(o.status);
}

bool
eventually(const std::function<bool()> &pred)
{
	auto deadline = std::chrono::steady_clock::now() + patience;

	while (!pred()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(2ms);
	}
	return true;
}

bool
sleeping(pid_t pid)
{
	std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
	size_t paren = stat.rfind(')');

	return paren != std::string::npos && stat.compare(paren, 4, ") S ") == 0;
}

bool
blockedin(pid_t pid, long nr)
{
	std::string call = slurp("/proc/" + std::to_string(pid) + "/syscall");

	return call.rfind(std::to_string(nr) + " ", 0) == 0;
}

std::string
slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;

	s << f.rdbuf();
	return s.str();
}

int
countlines(const std::string &text, const std::string &start)
{
	std::istringstream s(text);
	std::string line;
	int n = 0;

	while (std::getline(s, line))
		n += line.rfind(start, 0) == 0;
	return n;
}

void
PtyTest::SetUp()
{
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
	ASSERT_TRUE(same(given, settings()));
	ASSERT_NE(mkdtemp(name), nullptr);
	tmpdir = name;
}

void
PtyTest::TearDown()
{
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
	ASSERT_EQ(write(master, text.data(), text.size()), (ssize_t)text.size());
	// The line discipline takes it over in the background.
	ASSERT_TRUE(eventually([&] { return waiting() == (int)text.size(); }));
}

int
PtyTest::waiting() const
{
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
PtyTest::failedread(const std::string &why) const
{
	return "getstatus: TIOCMGET: " + why + "\nERROR: failed to get status of " + path + "\n";
}

testing::AssertionResult
same(const struct termios &want, const struct termios &have)
{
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
