/*
 * pinwatch - watch or toggle the modem-control lines of a serial tty
 *
 * pinwatch [ttypath] [seconds]
 *
 * With a nonzero interval, print a status line whenever the lines change.
 * With an interval of zero, invert RTS once per character of standard input.
 */

#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

/* The tty's settings before the run, put back by closeserial. */
static struct termios oldterminfo;

/*
 * How a run ends, shared with the signal handler. The ending signals are
 * blocked except while the run waits and while it writes status lines,
 * so the handler never meets the tty half opened or half closed.
 */
static struct {
	volatile sig_atomic_t caught;	/* the signal that asked the run to end, 0 while none has */
	volatile sig_atomic_t fd;	/* the tty the handler restores, -1 while none is held */
	sigset_t handled;		/* the ending signals not ignored at start */
	sigset_t waiting;		/* the signal mask while the run waits */
	int pipedies;			/* SIGPIPE not ignored at start: a gone reader ends the run by it */
} ending = { 0, -1, {}, {}, 0 };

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
	/* A second run would take the first run's settings for the tty's own. */
	if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
		perror("openserial(): flock()");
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
	ending.fd = -1;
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

/*
 * The first ending signal puts the tty's settings back at once, since a
 * write of status lines may go on waiting for a stalled reader; a second
 * one ends the process then and there, by the first.
 */
static void
onsignal(int sig)
{
	int saved = errno;

	if (ending.caught) {
		signal(ending.caught, SIG_DFL);
		raise(ending.caught);	/* delivered when the handler returns */
	} else {
		ending.caught = sig;
		if (ending.fd != -1)
			tcsetattr(ending.fd, TCSANOW, &oldterminfo);
	}
	errno = saved;
}

/*
 * SA_RESTART: a write of status lines that a signal interrupts goes on,
 * where one failed with EINTR would make stdio drop its buffer. A signal
 * ignored at start (nohup, a background job) stays ignored. SIGPIPE,
 * unless ignored, stays blocked: a gone reader shows as EPIPE, and the
 * run restores the tty before it dies by it.
 */
static void
catchsignals(void)
{
	static const int sigs[] = { SIGINT, SIGTERM, SIGHUP };
	struct sigaction sa, old;
	sigset_t block;
	size_t i;

	sigemptyset(&ending.handled);
	for (i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++) {
		sigaction(sigs[i], NULL, &old);
		if (old.sa_handler != SIG_IGN)
			sigaddset(&ending.handled, sigs[i]);
	}
	block = ending.handled;
	sigaction(SIGPIPE, NULL, &old);
	if ((ending.pipedies = old.sa_handler != SIG_IGN))
		sigaddset(&block, SIGPIPE);
	sigprocmask(SIG_BLOCK, &block, &ending.waiting);
	if (ending.pipedies)
		sigaddset(&ending.waiting, SIGPIPE);
	for (i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++)
		sigdelset(&ending.waiting, sigs[i]);

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = onsignal;
	sa.sa_mask = ending.handled;
	sa.sa_flags = SA_RESTART;
	for (i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++)
		if (sigismember(&ending.handled, sigs[i]))
			sigaction(sigs[i], &sa, NULL);
}

/*
 * Whether an ending signal has come. A wait that finds its input ready
 * returns without delivering one, so a pending one is taken here.
 */
static int
ended(void)
{
	static const struct timespec now = { 0, 0 };
	int sig;

	if (!ending.caught && (sig = sigtimedwait(&ending.handled, NULL, &now)) > 0)
		ending.caught = sig;
	return ending.caught;
}

/* Writes status lines with the ending signals let through; 0 when a write failed. */
static int
writestatus(int status)
{
	sigprocmask(SIG_UNBLOCK, &ending.handled, NULL);
	printstatus(stdout, status);
	sigprocmask(SIG_BLOCK, &ending.handled, NULL);
	return !ferror(stdout);
}

[[noreturn]] static void
die(int sig)
{
	sigset_t set;

	signal(sig, SIG_DFL);
	raise(sig);
	sigemptyset(&set);
	sigaddset(&set, sig);
	sigprocmask(SIG_UNBLOCK, &set, NULL);
	_exit(1);
}

/*
 * Status lines were lost. A gone reader is SIGPIPE's to report, as for
 * any filter, unless the caller ignores SIGPIPE; an ending signal that
 * came first still decides how the process ends.
 */
static int
lostlines(int err)
{
	if (err != EPIPE || !ending.pipedies)
		fprintf(stderr, "ERROR: failed to write status lines: %s\n", strerror(err));
	else if (!ending.caught)
		die(SIGPIPE);
	return 1;
}

/*
 * The tty is restored: write what is buffered, then end by the signal
 * that asked for it, if one did. A second signal may cut the wait short.
 * After a failed write what is left in the buffer is a cut line: dropped.
 */
[[noreturn]] static void
finish(int status)
{
	int failed, err;

	if (!ferror(stdout)) {
		sigprocmask(SIG_UNBLOCK, &ending.handled, NULL);
		failed = fflush(stdout) == EOF;
		err = errno;
		sigprocmask(SIG_BLOCK, &ending.handled, NULL);
		if (failed)
			status = lostlines(err);
	}
	if (ending.caught)
		die(ending.caught);
	if (ferror(stdout))
		_exit(status);
	exit(status);
}

/* Toggle mode's input has ended: at its end (n 0), or by a read error. */
[[noreturn]] static void
endofinput(int fd, ssize_t n)
{
	if (n == -1)
		perror("ERROR: failed to read standard input");
	closeserial(fd);
	finish(n == -1 ? 1 : 0);
}

int
main(int argc, char *argv[])
{
	const char *ttypath = "/dev/ttyS0";
	double delay = 0.5;
	struct timespec ndelay;
	struct pollfd in = { 0, POLLIN, 0 };
	int fd, monitor, oldstatus, newstatus, rts, err;
	ssize_t n;
	char c;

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
	ending.fd = fd;

	/* The ending signals get through only in the waits and the writes. */
	oldstatus = 0;
	while (!ended()) {
		if (!getstatus(fd, &newstatus)) {
			fprintf(stderr, "ERROR: failed to get status of %s\n", ttypath);
			closeserial(fd);
			finish(0);
		}
		if (newstatus != oldstatus) {
			if (!writestatus(newstatus)) {
				err = errno;
				closeserial(fd);
				finish(lostlines(err));
			}
			oldstatus = newstatus;
		}
		if (ended())
			break;
		if (monitor) {
			ppoll(NULL, 0, &ndelay, &ending.waiting);
			continue;
		}
		rts = oldstatus & TIOCM_RTS;
		/* One byte a time: stdio's read-ahead would hide input from the wait. */
		if (ppoll(&in, 1, NULL, &ending.waiting) == -1 || ended())
			continue;
		if ((n = read(0, &c, 1)) != 1)
			endofinput(fd, n);
		setBIT(&newstatus, TIOCM_RTS, !rts);
		setstatus(fd, newstatus);
	}
	closeserial(fd);
	finish(0);
}
