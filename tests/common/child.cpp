#include "child.h"
#include "emulator.h"
#include "proc.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace std::chrono_literals;

// Every test ends what it started, whether it passed, failed or gave up
// half way: a shell's job under timeout(1), in a process group of its own,
// or a child whose parent the test killed. The test program is a
// subreaper, so orphans come back to it and not to init; at the end of
// each test it kills every process below it that was not there at the
// test's start (a global environment's, such as the guests), and what is
// left at the end of the program. CTest, when a test program runs out of
// time, kills the program's tree, which holds the orphans too.
namespace {

void
below(pid_t pid, std::vector<pid_t> &all)
{
	for (pid_t kid : children(pid)) {
		all.push_back(kid);
		below(kid, all);
	}
}

std::vector<pid_t>
descendants()
{
	std::vector<pid_t> all;

	below(getpid(), all);
	return all;
}

// Kills and collects what is below the test program, but the kept; a
// zombie is done with, and collected when it is the program's own.
void
endall(const std::vector<pid_t> &kept)
{
	auto deadline = std::chrono::steady_clock::now() + patience;

	for (;;) {
		std::vector<pid_t> left;
		for (pid_t p : descendants())
			if (std::find(kept.begin(), kept.end(), p) == kept.end() &&
			    (state(p) != 'Z' || waitpid(p, nullptr, WNOHANG) == 0))
				left.push_back(p);
		if (left.empty())
			return;
		if (std::chrono::steady_clock::now() > deadline) {
			fprintf(stderr, "%zu processes of the test would not end\n", left.size());
			return;
		}
		for (pid_t p : left)
			kill(p, SIGKILL);
		std::this_thread::sleep_for(1ms);
	}
}

struct Reaper : testing::EmptyTestEventListener {
	std::vector<pid_t> kept;

	void OnTestStart(const testing::TestInfo &) override { kept = descendants(); }
	void OnTestEnd(const testing::TestInfo &) override { endall(kept); }
	void OnTestProgramEnd(const testing::UnitTest &) override { endall({}); }
};

[[maybe_unused]] const bool reaping = [] {
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	testing::UnitTest::GetInstance()->listeners().Append(new Reaper);
	return true;
}();

} // namespace

unsigned
testseed()
{
	const char *given = getenv("SUITE_SEED");
	unsigned seed = given ? (unsigned)strtoul(given, nullptr, 10) : std::random_device()();

	printf("seed %u (SUITE_SEED=%u runs it again)\n", seed, seed);
	fflush(stdout);
	return seed;
}

static void
check(bool ok, const std::string &what)
{
	if (!ok)
		throw std::runtime_error(what + ": " + strerror(errno));
}

const std::vector<std::string> &
emulator()
{
	static const std::vector<std::string> words{EMULATOR_WORDS};

	return words;
}

bool
emulated()
{
	return !emulator().empty();
}

Command
command(const Spawn &spawn)
{
	bool emulate = spawn.built && emulated();
	// Taking element 0 is valid because emulate implies a non-empty list.
	Command c{.file = emulate ? emulator()[0] : spawn.program};

	if (emulate) {
		// With the words {q, -L, /r}, argv0 "x", program /b/p and one argument "a", argv becomes q
		// -L /r -0 x /b/p a. The emulator's options must all come before the program's path.
		c.argv = emulator();
		// qemu-user's own option for the program's argv[0].
		if (!spawn.argv0.empty())
			c.argv.insert(c.argv.end(), {"-0", spawn.argv0});
		c.argv.push_back(spawn.program);
	} else
		c.argv.push_back(spawn.argv0.empty() ? spawn.program : spawn.argv0);
	c.argv.insert(c.argv.end(), spawn.args.begin(), spawn.args.end());
	return c;
}

// Under emulation a preload is the emulated program's: the host's loader of
// qemu-user, itself linked dynamically, would try the library too and print
// that it cannot. qemu-user sets in the program's environment what
// QEMU_SET_ENV holds, as by its -E, and the host's programs ignore it.
// Commas part its settings, so no path with one can go.
static void
preloadinguest(std::vector<std::string> &env)
{
	auto preload = std::find_if(env.begin(), env.end(),
	    [](const std::string &e) { return e.rfind("LD_PRELOAD=", 0) == 0; });

	if (preload == env.end())
		return;
	// A copy, since the erase below destroys the entry it comes from.
	std::string set = *preload;
	if (set.find(',') != std::string::npos)
		throw std::runtime_error("qemu-user cannot hand on a preload with a comma: " + set);
	env.erase(preload);
	for (auto &e : env)
		if (e.rfind("QEMU_SET_ENV=", 0) == 0) {
			e += "," + set;
			return;
		}
	env.push_back("QEMU_SET_ENV=" + set);
}

std::vector<std::string>
environment(const std::vector<std::string> &extra)
{
	std::vector<std::string> env;
	std::string words;

	// An inherited EMULATOR is dropped so that the one pushed below is the only one. The lengths
	// 16 and 9 take in the '=', so longer names with the same start are kept.
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "POSIXLY_CORRECT=", 16) != 0 && strncmp(*e, "EMULATOR=", 9) != 0)
			env.push_back(*e);
	for (const auto &w : emulator())
		words += (words.empty() ? "" : " ") + w;
	env.push_back("EMULATOR=" + words);
	for (const auto &add : extra) {
		// The name keeps its '=', so "PATH=" does not match "PATH_X=1". A setting must therefore
		// contain one: an empty name would match every entry.
		std::string name = add.substr(0, add.find('=') + 1);
		bool merged = false;
		// Earlier extras are in env by now, so two LD_PRELOAD settings a and b end up as "a:b",
		// while for other names the last one wins.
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
	// Comes after the merging, so that the inherited and the added preloads move together.
	if (emulated())
		preloadinguest(env);
	return env;
}

std::vector<std::string>
stubenv(std::vector<std::string> env)
{
	if (emulated()) {
		env.push_back("STUB=");
		return env;
	}
	// Without an LD_PRELOAD entry no STUB is set here. 11 is the length of "LD_PRELOAD=".
	for (auto &v : env)
		if (v.rfind("LD_PRELOAD=", 0) == 0)
			v = "STUB=" + v.substr(11);
	return env;
}

std::string
startwords(bool exec)
{
	return std::string("LD_PRELOAD=$STUB ") + (exec ? "exec " : "") + "$EMULATOR";
}

Spawn
throughshell(Spawn spawn, const std::string &redirections)
{
	std::vector<std::string> args = {"-c", startwords() + " \"$0\" \"$@\"" + redirections,
	    spawn.program};

	args.insert(args.end(), spawn.args.begin(), spawn.args.end());
	spawn.program = "/bin/sh";
	spawn.built = false;
	spawn.argv0.clear();
	spawn.args = args;
	spawn.env = stubenv(spawn.env);
	return spawn;
}

// The result is valid only while the strings live unchanged, so a caller keeps the vector until
// after the exec.
std::vector<char *>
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
	// Not exit(), which would run the test's exit handlers and flush its copied stdio buffers a
	// second time.
	_exit(127);
}

[[noreturn]] static void
child(const Spawn &spawn, const char *file, int in, int out, int err, char *const argv[],
    char *const envp[])
{
	sigset_t none;

	// A signal mask and ignored signals survive execve. Without this the program would inherit the
	// SIGPIPE that start ignores.
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	signal(SIGINT, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	signal(SIGHUP, spawn.ignorehup ? SIG_IGN : SIG_DFL);
	signal(SIGPIPE, spawn.ignorepipe ? SIG_IGN : SIG_DFL);
	if (spawn.newsession && setsid() == -1)
		childfail();
	if (!spawn.cwd.empty() && chdir(spawn.cwd.c_str()) == -1)
		childfail();
	// The copies made by dup2 lack close-on-exec, so they stay open in the program while the
	// pipes' original descriptors close at execve.
	if (dup2(in, 0) == -1 || dup2(out, 1) == -1 || dup2(err, 2) == -1)
		childfail();
	// After the dup2 calls, which would otherwise open the stream again.
	if (spawn.closed >= 0)
		close(spawn.closed);
	execve(file, argv, envp);
	childfail();
}

// Writes what the pipe takes now; true once all is in.
static bool
feed(Child &c)
{
	while (!c.pending.empty()) {
		ssize_t n = write(c.in, c.pending.data(), c.pending.size());
		if (n == -1)
			return errno != EAGAIN;	// a child that stopped reading has all it takes
		c.pending.erase(0, n);
	}
	return true;
}

Child
start(const Spawn &spawn)
{
	Command cmd = command(spawn);
	std::vector<std::string> envv = environment(spawn.env);
	std::vector<char *> argp = pointers(cmd.argv), envp = pointers(envv);
	// An end left at -1 means that there is no pipe for the test to use on that stream.
	int in[2] = {spawn.stdinfd, -1}, out[2] = {-1, spawn.stdoutfd}, err[2];
	Child c{.program = spawn.program, .pending = spawn.input, .limit = spawn.limit};

	// A child that stops reading must not kill the test with SIGPIPE.
	signal(SIGPIPE, SIG_IGN);
	if (!spawn.stdinpath.empty())
		check((in[0] = open(spawn.stdinpath.c_str(), O_RDONLY | O_CLOEXEC)) != -1,
		    "open " + spawn.stdinpath);
	else if (spawn.stdinfd == -1)
		check(pipe2(in, O_CLOEXEC) == 0, "pipe2");
	if (spawn.stdoutfd == -1)
		check(pipe2(out, O_CLOEXEC) == 0, "pipe2");
	check(pipe2(err, O_CLOEXEC) == 0, "pipe2");
	// Needs the pipe made above: with a stdoutfd out[0] is -1 and the check throws.
	if (spawn.outpipesize)
		check(fcntl(out[0], F_SETPIPE_SZ, spawn.outpipesize) != -1, "F_SETPIPE_SZ");

	check((c.pid = fork()) != -1, "fork");
	if (c.pid == 0)
		child(spawn, cmd.file.c_str(), in[0], out[1], err[1], argp.data(), envp.data());
	// Only descriptors opened here are closed; the caller's own stay open. The write ends must go,
	// or finish would never see the outputs end.
	if (in[0] != spawn.stdinfd)
		close(in[0]);
	if (out[1] != spawn.stdoutfd)
		close(out[1]);
	close(err[1]);
	c.in = in[1];
	c.out = out[0];
	c.err = err[0];
	if (c.in == -1) {
		c.pending.clear();
		return c;
	}

	// Non-blocking, so that input larger than the pipe cannot hang start; what is left in pending
	// is for finish to write.
	check(fcntl(c.in, F_SETFL, O_NONBLOCK) == 0, "O_NONBLOCK");
	bool fed = feed(c);
	if (spawn.holdinput) {
		if (!c.pending.empty())
			throw std::runtime_error("held input larger than the pipe");
		check(fcntl(c.in, F_SETFL, 0) == 0, "O_NONBLOCK");
	} else if (fed) {
		close(c.in);
		c.in = -1;
	}
	return c;
}

Outcome
finish(Child &c)
{
	Outcome o;
	// Counted from this call, not from the start of the child.
	auto deadline = std::chrono::steady_clock::now() + c.limit;
	// poll skips negative descriptors, so -1 marks a stream as done or absent. A held input has
	// nothing pending and is not watched.
	struct pollfd fds[3] = {
		{c.pending.empty() ? -1 : c.in, POLLOUT, 0},
		{c.out, POLLIN, 0},
		{c.err, POLLIN, 0},
	};
	std::string *dest[3] = {nullptr, &o.out, &o.err};
	char buf[65536];

	while (fds[0].fd != -1 || fds[1].fd != -1 || fds[2].fd != -1) {
		// Computed anew each round, so output or interruptions do not extend the limit. Less than
		// a millisecond left rounds to 0 and counts as expired.
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline - std::chrono::steady_clock::now());
		int ready = left.count() > 0 ? poll(fds, 3, (int)left.count()) : 0;
		if (ready == -1 && errno == EINTR)
			continue;
		if (ready <= 0) {
			ADD_FAILURE() << c.program << " still running after " << c.limit.count()
				      << " s; killed";
			kill(c.pid, SIGKILL);
			break;
		}
		// A closed read end also wakes poll; feed then fails with EPIPE, returns true and the rest
		// of the input is given up.
		if (fds[0].revents && feed(c)) {
			close(c.in);
			c.in = fds[0].fd = -1;
		}
		for (int i = 1; i < 3; i++) {
			// Any event leads to a read, as a hang-up may come without POLLIN; the read of 0 bytes
			// then retires the stream.
			if (fds[i].fd == -1 || !fds[i].revents)
				continue;
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n > 0) {
				dest[i]->append(buf, n);
				continue;
			}
			fds[i].fd = -1;
		}
	}
	// Closes what the loop left open: a held input, and the outputs after a timeout.
	for (int fd : {c.in, c.out, c.err})
		if (fd != -1)
			close(fd);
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

// What happened instead, after the expectation in r.
static testing::AssertionResult
instead(testing::AssertionResult r, int status)
{
	if (WIFSIGNALED(status))
		return r << "death by signal " << WTERMSIG(status);
	return r << "exit status " << WEXITSTATUS(status);
}

testing::AssertionResult
exited(const Outcome &o, int code)
{
	// The exit code has a meaning only once WIFEXITED holds, so that is tested first.
	if (WIFEXITED(o.status) && WEXITSTATUS(o.status) == code)
		return testing::AssertionSuccess();
	return instead(testing::AssertionFailure() << "expected exit status " << code << ", got ",
	    o.status);
}

testing::AssertionResult
killedby(const Outcome &o, int sig)
{
	if (WIFSIGNALED(o.status) && WTERMSIG(o.status) == sig)
		return testing::AssertionSuccess();
	return instead(testing::AssertionFailure() << "expected death by signal " << sig
						   << ", got ", o.status);
}

int
exitcode(const Outcome &o)
{
	return WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1;
}

int
memfile(const std::string &data)
{
	int fd = memfd_create("child-test", MFD_CLOEXEC);

	check(fd >= 0, "memfd_create");
	check(write(fd, data.data(), data.size()) == (ssize_t)data.size(), "write");
	// A duplicated descriptor shares its offset, so without the rewind a child given this as
	// standard input would read nothing.
	check(lseek(fd, 0, SEEK_SET) == 0, "lseek");
	return fd;
}

std::string
slurp(const std::string &path)
{
	// A file that cannot be opened gives an empty string, which blockedin relies on for a process
	// that is gone.
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;

	s << f.rdbuf();
	return s.str();
}

void
pagepipe(int p[2], bool nonblocking, bool full)
{
	check(pipe2(p, O_CLOEXEC) == 0, "pipe2");
	check(fcntl(p[0], F_SETPIPE_SZ, 4096) != -1, "F_SETPIPE_SZ");
	check(fcntl(p[1], F_SETFL, O_NONBLOCK) == 0, "O_NONBLOCK");
	std::string fill(4096, 'x');
	while (full && write(p[1], fill.data(), fill.size()) > 0)
		;
	check(fcntl(p[1], F_SETFL, nonblocking ? O_NONBLOCK : 0) == 0, "F_SETFL");
}

std::string
readall(int fd)
{
	std::string s;
	char buf[4096];
	ssize_t n;

	while ((n = read(fd, buf, sizeof(buf))) > 0)
		s.append(buf, n);
	close(fd);
	return s;
}

bool
readuntil(int fd, std::string &text, const std::function<bool(const std::string &)> &done,
    std::chrono::milliseconds time, size_t chunk)
{
	auto end = std::chrono::steady_clock::now() + time;
	char buf[4096];

	while (!done(text)) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    end - std::chrono::steady_clock::now());
		struct pollfd p = {fd, POLLIN, 0};
		if (left.count() <= 0 || poll(&p, 1, (int)left.count()) <= 0)
			return false;
		ssize_t n = read(fd, buf, std::min(chunk, sizeof(buf)));
		if (n <= 0)
			return false;
		text.append(buf, n);
	}
	return true;
}

std::string
readfor(int fd, std::chrono::milliseconds time)
{
	std::string s;

	readuntil(fd, s, [](const std::string &) { return false; }, time);
	return s;
}

std::string
readatleast(int fd, size_t n, std::chrono::milliseconds time)
{
	std::string s;

	readuntil(fd, s, [&](const std::string &t) { return t.size() >= n; }, time);
	return s;
}

std::string
readline(int fd, std::chrono::milliseconds time)
{
	std::string s;

	readuntil(fd, s, [](const std::string &t) { return !t.empty() && t.back() == '\n'; },
	    time, 1);
	return s;
}

// The number under which /proc shows a call of this build's: under
// emulation the host's, by which the emulator makes it.
static long
seenas(long nr)
{
	static const std::vector<std::pair<long, long>> host{HOST_CALLS};

	// Numbers without a pair are returned unchanged.
	for (const auto &[own, seen] : host)
		if (own == nr)
			return seen;
	return nr;
}

bool
blockedin(pid_t pid, long nr)
{
	std::string call = slurp("/proc/" + std::to_string(pid) + "/syscall");

	// The trailing space keeps call 7 from matching a line that starts with "72 ".
	return call.rfind(std::to_string(seenas(nr)) + " ", 0) == 0;
}

bool
eventually(const std::function<bool()> &pred)
{
	auto deadline = std::chrono::steady_clock::now() + patience;

	// pred is tried before the clock is checked, so it runs at least once and a condition that
	// already holds costs no sleep.
	while (!pred()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(2ms);
	}
	return true;
}
