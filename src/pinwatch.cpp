/*
 * pinwatch - watch or toggle the modem-control lines of a serial tty
 *
 * pinwatch [ttypath] [seconds]
 *
 * With a nonzero interval, print a status line whenever the lines change.
 * With an interval of zero, invert RTS once per character of standard input.
 */

#include <sys/ioctl.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

/* The tty's settings before the run, put back by closeserial. */
static struct termios oldterminfo;

/* The signal that asked the run to end, 0 while none has. */
static volatile sig_atomic_t caught;

/* The status line, one field per bit; the line-enable bit shows as DSR too. */
static const struct {
	int bit;
	const char *set;
	const char *clear;
} fields[] = {
	{ TIOCM_LE, "DSR", "dsr" },
	{ TIOCM_DTR, "DTR", "dtr" },
	{ TIOCM_RTS, "RTS", "rts" },
	{ TIOCM_ST, "STX", "stx" },
	{ TIOCM_SR, "SRX", "srx" },
	{ TIOCM_CTS, "CTS", "cts" },
	{ TIOCM_CAR, "CD", "cd" },
	{ TIOCM_RNG, "RI", "ri" },
	{ TIOCM_DSR, "DSR", "dsr" },
};

static void
usage(void)
{
	fprintf(stderr,
	    "USAGE: pinwatch [ttypath] [seconds]\n"
	    " ttypath:\n"
	    "   The path of the tty who's control lines will be monitored\n"
	    "   or updated depending on the value of seconds. Default\n"
	    "   path is %s\n"
	    " seconds:\n"
	    "   If seconds is non zero program will monitor the status bits\n"
	    "   Printing the value of control bits at the specified interval.\n"
	    "   If seconds is zero then the program will read status\n"
	    "   updates from standard input and update the bits. Default\n"
	    "   value for seconds is %f\n",
	    "/dev/ttyS0", 0.5);
	exit(-1);
}

/*
 * Turn seconds into a sleep request. Returns 0 when no sleep can carry
 * them: NaN, infinite, too large, or negative by a nanosecond or more.
 */
static int
mkdelay(double delay, struct timespec *ndelay)
{
	double ns = delay * 1e9;
	int64_t count;

	if (!(ns > -1.0 && ns < 9223372036854775808.0))
		return 0;
	count = (int64_t)ns;
	ndelay->tv_sec = count / 1000000000;
	ndelay->tv_nsec = count % 1000000000;
	return 1;
}

/*
 * Without O_NONBLOCK the open waits for carrier when CLOCAL is clear;
 * without O_NOCTTY the port could become our controlling terminal.
 */
static int
openserial(const char *devicename)
{
	struct termios attr;
	int fd, moved;

	if ((fd = open(devicename, O_RDWR | O_NOCTTY | O_NONBLOCK)) == -1) {
		perror("openserial(): open()");
		return 0;
	}
	/* Keep off 0..2: 0 means failure, and a closed stdout must not reach the tty. */
	if (fd <= 2) {
		if ((moved = fcntl(fd, F_DUPFD_CLOEXEC, 3)) == -1) {
			perror("openserial(): fcntl()");
			return 0;
		}
		close(fd);
		fd = moved;
	}
	if (tcgetattr(fd, &oldterminfo) == -1) {
		perror("openserial(): tcgetattr()");
		return 0;
	}
	attr = oldterminfo;
	attr.c_cflag |= CRTSCTS | CLOCAL;
	attr.c_oflag = 0;
	if (tcflush(fd, TCIOFLUSH) == -1) {
		perror("openserial(): tcflush()");
		return 0;
	}
	if (tcsetattr(fd, TCSANOW, &attr) == -1) {
		perror("initserial(): tcsetattr()");
		return 0;
	}
	return fd;
}

static void
closeserial(int fd)
{
	tcsetattr(fd, TCSANOW, &oldterminfo);
	if (close(fd) < 0)
		perror("closeserial()");
}

static int
getstatus(int fd, int *status)
{
	if (ioctl(fd, TIOCMGET, status) == -1) {
		perror("getstatus: TIOCMGET");
		return 0;
	}
	return 1;
}

static int
setstatus(int fd, int status)
{
	int word = status;

	if (ioctl(fd, TIOCMSET, &word) == -1) {
		perror("setstatus: TIOCMSET");
		return 0;
	}
	return 1;
}

static void
setBIT(int *status, int bit, int val)
{
	if (val)
		*status |= bit;
	else
		*status &= ~bit;
}

static void
printstatus(FILE *file, int status)
{
	size_t i, n = sizeof(fields) / sizeof(fields[0]);

	for (i = 0; i < n; i++) {
		fputs(status & fields[i].bit ? fields[i].set : fields[i].clear, file);
		fputc(i + 1 < n ? ' ' : '\n', file);
	}
}

static void
onsignal(int sig)
{
	caught = sig;
}

/*
 * No SA_RESTART: a sleep or read in progress returns at once. A signal
 * ignored at start (nohup, a background job) stays ignored.
 */
static void
catchsignals(void)
{
	static const int sigs[] = { SIGINT, SIGTERM, SIGHUP };
	struct sigaction sa, old;
	size_t i;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = onsignal;
	sigemptyset(&sa.sa_mask);
	for (i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++) {
		sigaction(sigs[i], NULL, &old);
		if (old.sa_handler != SIG_IGN)
			sigaction(sigs[i], &sa, NULL);
	}
}

/* Write what is buffered, then die by the signal so the caller sees it. */
[[noreturn]] static void
rethrow(int sig)
{
	fflush(stdout);
	signal(sig, SIG_DFL);
	raise(sig);
	_exit(1);
}

/* Toggle mode's input has ended: at its end, or by a read error. */
static int
endofinput(int fd)
{
	int failed = ferror(stdin);

	if (failed)
		perror("ERROR: failed to read standard input");
	closeserial(fd);
	return failed ? 1 : 0;
}

int
main(int argc, char *argv[])
{
	const char *ttypath = "/dev/ttyS0";
	double delay = 0.5;
	struct timespec ndelay;
	int fd, monitor, oldstatus, newstatus, rts, c;

	if (argc > 1) {
		if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)
			usage();
		ttypath = argv[1];
		if (argc > 2)
			delay = strtod(argv[2], NULL);
	}
	if (!mkdelay(delay, &ndelay)) {
		fprintf(stderr, "ERROR: invalid interval %s\n", argv[2]);
		return 1;
	}
	monitor = ndelay.tv_sec != 0 || ndelay.tv_nsec != 0;

	catchsignals();
	if ((fd = openserial(ttypath)) == 0) {
		fprintf(stderr, "Error while initializing %s.\n", ttypath);
		return 1;
	}

	oldstatus = 0;
	while (!caught) {
		if (!getstatus(fd, &newstatus)) {
			fprintf(stderr, "ERROR: failed to get status of %s\n", ttypath);
			closeserial(fd);
			return 0;
		}
		if (newstatus != oldstatus) {
			printstatus(stdout, newstatus);
			oldstatus = newstatus;
		}
		/* A signal that cut a write of the lines short must not wait. */
		if (caught)
			break;
		if (monitor) {
			nanosleep(&ndelay, NULL);
			continue;
		}
		rts = oldstatus & TIOCM_RTS;
		c = getchar();
		if (caught)
			break;
		if (c == EOF)
			return endofinput(fd);
		setBIT(&newstatus, TIOCM_RTS, !rts);
		setstatus(fd, newstatus);
	}
	closeserial(fd);
	rethrow(caught);
}
