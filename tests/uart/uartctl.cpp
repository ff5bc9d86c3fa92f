/*
 * uartctl - the guest's hands on a serial port while pinwatch runs on it
 *
 * uartctl loop PATH PROG [ARG...]  run PROG with PATH held open in loopback
 * uartctl line PATH dtr|out2 0|1    clear or set DTR or OUT2
 * uartctl get PATH                  print the modem status word in hex
 * uartctl set PATH                  give the tty known, raw settings
 * uartctl show PATH                 print the tty's settings
 * uartctl send PATH TEXT            transmit TEXT, waiting until it is sent
 * uartctl inq PATH                  print the count of bytes waiting to be read
 * uartctl hangup PATH               hang the tty up for every holder
 * uartctl own PATH                  set it up for itself at 115200, as a getty
 * uartctl takeover PATH             hang it up and set it up anew, as a getty
 * uartctl hold PATH SECONDS         hold the tty open for a while
 * uartctl sleepreq PID              print the sleep that PID is asleep in
 *
 * Runs as a static program in the test guest, so it keeps to the C library.
 */

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

/* The C library leaves these two out. */
#define OUT2BIT 0x4000
/* Puts the 8250 in loopback: RTS drives CTS, DTR drives DSR, OUT2 drives CD. */
#define LOOPBIT 0x8000

[[noreturn]] static void
die(const char *what)
{
	perror(what);
	exit(1);
}

[[noreturn]] static void
usage(void)
{
	fprintf(stderr, "usage: uartctl loop|line|get|set|show|send|inq|hangup|own|takeover PATH [ARG...]\n"
	    "       uartctl hold PATH SECONDS\n"
	    "       uartctl sleepreq PID\n");
	exit(2);
}

/* Never blocks for carrier and never becomes the controlling tty. */
static int
openport(const char *path)
{
	int fd;

	if ((fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) == -1)
		die(path);
	return fd;
}

static int
loop(const char *path, char **cmd)
{
	int fd, bit = LOOPBIT, status;
	pid_t pid;

	fd = openport(path);
	if (ioctl(fd, TIOCMBIS, &bit) == -1)
		die("TIOCMBIS");
	if ((pid = fork()) == -1)
		die("fork");
	if (pid == 0) {
		execvp(cmd[0], cmd);
		die(cmd[0]);
	}
	while (waitpid(pid, &status, 0) == -1)
		if (errno != EINTR)
			die("waitpid");
	/* The driver keeps the bit past the last close; later cases want a plain port. */
	ioctl(fd, TIOCMBIC, &bit);
	close(fd);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* In loopback DTR drives DSR and OUT2 drives CD. */
static int
line(const char *path, const char *name, const char *val)
{
	int fd = openport(path), bit;

	if (strcmp(name, "dtr") == 0)
		bit = TIOCM_DTR;
	else if (strcmp(name, "out2") == 0)
		bit = OUT2BIT;
	else
		usage();
	if (ioctl(fd, strcmp(val, "0") ? TIOCMBIS : TIOCMBIC, &bit) == -1)
		die("TIOCMBIS/TIOCMBIC");
	return 0;
}

static int
get(const char *path)
{
	int fd = openport(path), word;

	if (ioctl(fd, TIOCMGET, &word) == -1)
		die("TIOCMGET");
	printf("%#x\n", word);
	return 0;
}

/* Raw settings at SPEED, carrier watched: nothing of what pinwatch sets. */
static int
setraw(int fd, speed_t speed)
{
	struct termios t;

	if (tcgetattr(fd, &t) == -1)
		die("tcgetattr");
	t.c_iflag = 0;
	t.c_oflag = OPOST | ONLCR;
	t.c_cflag = CS8 | CREAD | HUPCL;
	t.c_lflag = 0;
	cfsetispeed(&t, speed);
	cfsetospeed(&t, speed);
	if (tcsetattr(fd, TCSANOW, &t) == -1)
		die("tcsetattr");
	return 0;
}

static int
set(const char *path)
{
	return setraw(openport(path), B19200);
}

static int
showfd(int fd)
{
	struct termios t;

	if (tcgetattr(fd, &t) == -1)
		die("tcgetattr");
	printf("iflag %#x oflag %#x cflag %#x lflag %#x speed %u %u\n",
	    t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag,
	    (unsigned)cfgetispeed(&t), (unsigned)cfgetospeed(&t));
	return 0;
}

static int
show(const char *path)
{
	return showfd(openport(path));
}

/*
 * Waits two seconds at most for the bytes to leave: flow control can stop
 * them for good, and a case that hangs would cost the whole boot.
 */
static int
send(const char *path, const char *text)
{
	int fd = openport(path), tries, queued = 0;
	ssize_t len = strlen(text);

	if (write(fd, text, len) != len)
		die("write");
	for (tries = 0; tries < 100; tries++, usleep(20000))
		if (ioctl(fd, TIOCOUTQ, &queued) == -1 || queued == 0)
			break;
	if (queued != 0) {
		tcflush(fd, TCOFLUSH);
		fprintf(stderr, "uartctl: %d bytes not sent\n", queued);
		return 1;
	}
	return 0;
}

static int
inq(const char *path)
{
	int fd = openport(path), n;

	if (ioctl(fd, TIOCINQ, &n) == -1)
		die("TIOCINQ");
	printf("%d\n", n);
	return 0;
}

static int
hangup(const char *path)
{
	if (ioctl(openport(path), TIOCVHANGUP) == -1)
		die("TIOCVHANGUP");
	return 0;
}

/* A new owner sets the port up for itself. Prints the settings it gave. */
static int
own(const char *path)
{
	int fd = openport(path);

	setraw(fd, B115200);
	return showfd(fd);
}

/*
 * A getty taking the port over: it hangs up whoever holds it, then opens it
 * afresh and sets its own speed, all at once.
 */
static int
takeover(const char *path)
{
	hangup(path);
	return own(path);
}

/* As the far end of a gadget's port: opens it, holds it, closes it. */
static int
hold(const char *path, const char *seconds)
{
	int fd = openport(path);

	usleep((useconds_t)(atof(seconds) * 1e6));
	close(fd);
	return 0;
}

/*
 * /proc/PID/syscall names the call the process is blocked in and its
 * arguments; the request itself is read from the process's memory.
 * A process caught between sleeps is asked again.
 */
static int
sleepreq(const char *pid)
{
	char path[64], line[256];
	unsigned long nr, a1, a2, a3;
	unsigned long req;
	struct timespec ts;
	FILE *f;
	int fd, tries;

	for (tries = 0; tries < 100; tries++, usleep(20000)) {
		snprintf(path, sizeof(path), "/proc/%s/syscall", pid);
		if ((f = fopen(path, "r")) == NULL)
			die(path);
		if (fgets(line, sizeof(line), f) == NULL)
			line[0] = '\0';
		fclose(f);
		if (sscanf(line, "%lu %lx %lx %lx", &nr, &a1, &a2, &a3) != 4)
			continue;
		if (nr == SYS_nanosleep)
			req = a1;
		else if (nr == SYS_clock_nanosleep || nr == SYS_ppoll)
			req = a3;
		else
			continue;
		snprintf(path, sizeof(path), "/proc/%s/mem", pid);
		if ((fd = open(path, O_RDONLY)) == -1)
			die(path);
		if (pread(fd, &ts, sizeof(ts), (off_t)req) != sizeof(ts))
			die("pread");
		printf("%lld %ld\n", (long long)ts.tv_sec, (long)ts.tv_nsec);
		return 0;
	}
	fprintf(stderr, "uartctl: %s is not asleep\n", pid);
	return 1;
}

int
main(int argc, char *argv[])
{
	if (argc < 3)
		usage();
	const char *cmd = argv[1], *arg = argv[2];

	if (strcmp(cmd, "loop") == 0 && argc > 3)
		return loop(arg, argv + 3);
	if (strcmp(cmd, "line") == 0 && argc == 5)
		return line(arg, argv[3], argv[4]);
	if (strcmp(cmd, "send") == 0 && argc == 4)
		return send(arg, argv[3]);
	if (strcmp(cmd, "hold") == 0 && argc == 4)
		return hold(arg, argv[3]);
	if (argc != 3)
		usage();
	if (strcmp(cmd, "get") == 0)
		return get(arg);
	if (strcmp(cmd, "set") == 0)
		return set(arg);
	if (strcmp(cmd, "show") == 0)
		return show(arg);
	if (strcmp(cmd, "inq") == 0)
		return inq(arg);
	if (strcmp(cmd, "hangup") == 0)
		return hangup(arg);
	if (strcmp(cmd, "own") == 0)
		return own(arg);
	if (strcmp(cmd, "takeover") == 0)
		return takeover(arg);
	if (strcmp(cmd, "sleepreq") == 0)
		return sleepreq(arg);
	usage();
}
