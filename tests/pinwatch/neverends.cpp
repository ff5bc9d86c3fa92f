// A pinwatch that never ends by itself, for the suite's test of itself: it
// reads the lines of its port twice, as the modem stand-in logs it, leaves
// a process of its own behind, orphaned at once, as a helper that forks
// off would, ignores every ending signal, and reads its input as toggle
// mode does, waiting for it first (a read of a terminal that is not its
// own stops it, as job control stops pinwatch), then sleeps for good. Only
// SIGKILL ends it. With no port named it opens nothing.
#include <csignal>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

static void
leavebehind(void)
{
	pid_t helper = fork();

	if (helper == 0) {
		if (fork() != 0)
			_exit(0);
		return;
	}
	while (helper > 0 && waitpid(helper, nullptr, 0) == -1)
		;
}

int
main(int argc, char **argv)
{
	int fd, status;

	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
		signal(sig, SIG_IGN);
	if (argc > 1 && (fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK)) != -1) {
		ioctl(fd, TIOCMGET, &status);
		ioctl(fd, TIOCMGET, &status);
	}
	leavebehind();
	struct pollfd in = {STDIN_FILENO, POLLIN, 0};
	char c;
	while (poll(&in, 1, -1) >= 0 && read(STDIN_FILENO, &c, 1) > 0)
		;
	for (;;)
		pause();
}
