#include "run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// A child that stops reading must not kill the test with SIGPIPE.
const bool sigpipeignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

void
check(bool ok, const char *what)
{
	if (!ok)
		throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

}  // namespace

std::string
usageline(const std::string &name)
{
	return "USAGE: " + name + " \"<prefix fmt string>\"\n";
}

std::string
expected(const std::string &tmpl, const std::string &input)
{
	std::string out;
	char prefix[4096];
	int k = 0;

	for (size_t pos = 0; pos < input.size(); k++) {
		size_t nl = input.find('\n', pos);
		size_t end = nl == std::string::npos ? input.size() : nl + 1;
		int n = snprintf(prefix, sizeof prefix, tmpl.c_str(), k, 1);

		out.append(prefix, n);
		out.append(input, pos, end - pos);
		pos = end;
	}
	return out;
}

int
memfile(const std::string &data)
{
	int fd = memfd_create("tagpipe-test", MFD_CLOEXEC);

	check(fd >= 0, "memfd_create");
	check(write(fd, data.data(), data.size()) == (ssize_t)data.size(), "write");
	check(lseek(fd, 0, SEEK_SET) == 0, "lseek");
	return fd;
}

int
exitcode(const Result &res)
{
	return WIFEXITED(res.status) ? WEXITSTATUS(res.status) : -1;
}

Result
run(const Spawn &r)
{
	int in[2] = { -1, -1 }, out[2] = { -1, -1 }, err[2];
	posix_spawn_file_actions_t fa;
	posix_spawnattr_t attr;
	sigset_t dflt;
	Result res;
	pid_t pid;

	(void)sigpipeignored;
	if (r.stdinfd < 0)
		check(pipe2(in, O_CLOEXEC) == 0, "pipe");
	if (r.stdoutfd < 0)
		check(pipe2(out, O_CLOEXEC) == 0, "pipe");
	check(pipe2(err, O_CLOEXEC) == 0, "pipe");

	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, r.stdinfd < 0 ? in[0] : r.stdinfd, 0);
	posix_spawn_file_actions_adddup2(&fa, r.stdoutfd < 0 ? out[1] : r.stdoutfd, 1);
	posix_spawn_file_actions_adddup2(&fa, err[1], 2);
	posix_spawnattr_init(&attr);
	sigemptyset(&dflt);
	sigaddset(&dflt, SIGPIPE);
	posix_spawnattr_setsigdefault(&attr, &dflt);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

	std::vector<std::string> envs;
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "POSIXLY_CORRECT=", 16) != 0)
			envs.push_back(*e);
	envs.insert(envs.end(), r.env.begin(), r.env.end());
	std::vector<char *> argv{ const_cast<char *>(r.argv0.c_str()) }, envp;
	for (auto &a : r.args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	for (auto &e : envs)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	errno = posix_spawn(&pid, TAGPIPE, &fa, &attr, argv.data(), envp.data());
	check(errno == 0, "posix_spawn");
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&attr);
	if (in[0] >= 0)
		close(in[0]);
	if (out[1] >= 0)
		close(out[1]);
	close(err[1]);
	if (in[1] >= 0)
		fcntl(in[1], F_SETFL, O_NONBLOCK);

	// Feed the input and drain both outputs at once, so no pipe fills up.
	size_t fed = 0;
	int wfd = in[1];
	if (wfd >= 0 && r.input.empty()) {
		close(wfd);
		wfd = -1;
	}
	int rfd[2] = { out[0], err[0] };
	std::string *dst[2] = { &res.out, &res.err };
	char buf[65536];
	while (wfd >= 0 || rfd[0] >= 0 || rfd[1] >= 0) {
		pollfd p[3] = { { wfd, POLLOUT, 0 }, { rfd[0], POLLIN, 0 }, { rfd[1], POLLIN, 0 } };
		check(poll(p, 3, -1) >= 0 || errno == EINTR, "poll");
		if (wfd >= 0 && p[0].revents) {
			ssize_t n = write(wfd, r.input.data() + fed, r.input.size() - fed);
			if (n > 0)
				fed += n;
			if ((n < 0 && errno != EAGAIN) || fed == r.input.size()) {
				close(wfd);
				wfd = -1;
			}
		}
		for (int k = 0; k < 2; k++) {
			if (rfd[k] < 0 || !p[k + 1].revents)
				continue;
			ssize_t n = read(rfd[k], buf, sizeof buf);
			if (n > 0)
				dst[k]->append(buf, n);
			else {
				close(rfd[k]);
				rfd[k] = -1;
			}
		}
	}
	check(waitpid(pid, &res.status, 0) == pid, "waitpid");
	return res;
}
