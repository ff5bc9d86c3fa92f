/*
 * pinwatch - watch or toggle the modem-control lines of a serial tty
 *
 * pinwatch [ttypath] [seconds]
 *
 * With a nonzero interval, print a status line whenever the lines change.
 * With an interval of zero, invert RTS once per character of standard input.
 *
 * Every run ends in endrun, whichever way it ends: by itself, with its
 * status, or by an ending signal, whose handler puts the port's settings
 * back at once and, where a call under way might never return, jumps to
 * the end once.
 */

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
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

/* The port's settings before the run, put back at its end. */
static struct termios oldterminfo;
/* The run's settings as the driver keeps them: changed since, the port has a new owner. */
static struct termios runterminfo;

/* A restore's failure when the port's path names another device now. */
static const int elsewhere = -1;

/*
 * What the signal handler shares with the run, and nothing else. The
 * signals caught (the ending ones, and a stop on the run's own terminal)
 * are blocked except while the run waits, reads and writes, and while it
 * changes the port, so the handler never meets the port half set up.
 */
static struct {
	volatile sig_atomic_t caught;	/* the signal that asked the run to end, 0 while none has */
	volatile sig_atomic_t fd = -1;	/* the port the handler puts back, -1 while none is held */
	volatile sig_atomic_t asking;	/* runterminfo is only what the run asks for yet */
	volatile sig_atomic_t why;	/* why the handler's restore failed, 0 when it did not */
	volatile sig_atomic_t writing = -1;	/* the descriptor being written, -1 while none is */
	volatile sig_atomic_t jump;	/* the call under way is left by a jump to the end */
	volatile sig_atomic_t again;	/* stopped by the keyboard since: the run takes its terminal again */
	int stopsout;			/* SIGTTOU not ignored at start: job control may stop a write */
	const char *path;		/* the port's, for a fresh open after a hangup */
	struct timespec asked;		/* when the first ending signal came */
	struct timespec began;		/* when the write under way began */
	sigjmp_buf end;			/* where the jump lands, the ending signals blocked again, not a stop */
} ending;

/* The signals as the run found them, and the masks it works under. */
static struct {
	sigset_t caught;		/* the ending signals not ignored at start, and a stop taken */
	sigset_t ending;		/* the ending signals caught, let through alone while the port is set up */
	sigset_t waiting;		/* the mask while the run waits */
	struct sigaction handler;	/* how each signal caught is taken */
	int pipedies;			/* SIGPIPE not ignored at start: a gone reader ends the run by it */
	int stops;			/* SIGTSTP neither ignored nor blocked at start */
} sigs;

/* The signals that end a run, its port's settings put back first. */
static const int endingsigs[] = { SIGINT, SIGTERM, SIGHUP };
static const size_t nendingsigs = sizeof(endingsigs) / sizeof(endingsigs[0]);

/*
 * Status lines on their way out, written with write(2) from this buffer:
 * stdio would drop what a non-blocking output did not take at once.
 */
static struct {
	char buf[4096];			/* whole lines only, 120 of them */
	size_t len;
	int eachline;			/* each line goes out as it is made */
	int watchfd;			/* standard output where poll shows its reader leaving, or -1 */
	int gone;			/* the error that leaving stands for: EPIPE, or EIO for a terminal */
	int err;			/* why a write failed, 0 while none has */
} out;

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

static void catchstop(int);
static void letthrough(const sigset_t *);
[[noreturn]] static void endrun(int);

/* Output. */

/*
 * Writes all of buf, waiting for room where fd is non-blocking. The ending
 * signals come through meanwhile, since a write may wait for a stalled
 * reader. Returns 0, or why the write failed.
 */
static int
writeall(int fd, const char *buf, size_t len)
{
	struct pollfd room = { fd, POLLOUT, 0 };
	size_t done = 0;
	ssize_t n;
	int err = 0;

	clock_gettime(CLOCK_MONOTONIC, &ending.began);
	ending.writing = fd;
	sigprocmask(SIG_UNBLOCK, &sigs.caught, NULL);
	while (done < len && !err) {
		if ((n = write(fd, buf + done, len - done)) > 0)
			done += n;
		else if (n == 0)
			err = EIO;	/* no progress, and none to come */
		else if (errno == EAGAIN || errno == EWOULDBLOCK) {
			if (poll(&room, 1, -1) == -1 && errno != EINTR)
				err = errno;
		} else if (errno != EINTR)
			err = errno;
	}
	sigprocmask(SIG_BLOCK, &sigs.caught, NULL);
	ending.writing = -1;
	return err;
}

/* Returns 0 when the buffered lines were lost; what a failed write left is dropped. */
static int
flushout(void)
{
	if (out.len > 0 && !out.err)
		out.err = writeall(STDOUT_FILENO, out.buf, out.len);
	out.len = 0;
	return !out.err;
}

/*
 * A message of our own comes after the lines printed before it (2>&1), in
 * one write. Only a path longer than any the system takes would not fit:
 * it is cut, and the message keeps its line end.
 */
[[gnu::format(printf, 1, 2)]] static void
say(const char *fmt, ...)
{
	static char msg[8192];
	va_list ap;
	int n;

	flushout();
	va_start(ap, fmt);
	n = vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	if (n >= (int)sizeof(msg)) {
		n = sizeof(msg) - 1;
		msg[n - 1] = '\n';
	}
	if (n > 0)
		writeall(STDERR_FILENO, msg, n);
}

/* As perror(3) words it. */
static void
complain(const char *prefix)
{
	say("%s: %s\n", prefix, strerror(errno));
}

static void
usage(void)
{
	say(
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

/* The file st describes is the character device that fd is. */
static int
samedevice(int fd, const struct stat *st)
{
	struct stat sfd;

	return fstat(fd, &sfd) == 0 && S_ISCHR(st->st_mode) && sfd.st_rdev == st->st_rdev;
}

/*
 * Lines go out one by one to a terminal, or where stdbuf(1) asks for line
 * buffering or none (it asks stdio, which these writes do not go through);
 * else in blocks. A pipe or a socket shows its reader's leaving to poll,
 * and a terminal its hangup (closed under a shell that sends its jobs no
 * SIGHUP): a file never does, and a terminal hung up already always would.
 * The port itself as standard output (a console's) is hung up as a port.
 */
static void
setupoutput(int fd)
{
	const char *mode = getenv("_STDBUF_O");
	struct pollfd term = { STDOUT_FILENO, 0, 0 };
	struct stat st = {};
	int tty = isatty(STDOUT_FILENO);

	out.eachline = tty || (mode != NULL && (strcmp(mode, "L") == 0 || strcmp(mode, "0") == 0));
	out.watchfd = -1;
	if (fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
		out.gone = EPIPE;
	else if (tty && poll(&term, 1, 0) == 0 && !samedevice(fd, &st))
		out.gone = EIO;
	else
		return;
	out.watchfd = STDOUT_FILENO;
}

/*
 * The line is made whole before it is handed on, so that it leaves in one
 * write even unbuffered. Returns 0 when status lines were lost.
 */
static int
printstatus(int status)
{
	char line[34];
	size_t i, len, at = 0, n = sizeof(fields) / sizeof(fields[0]);
	const char *label;

	for (i = 0; i < n; i++) {
		label = status & fields[i].bit ? fields[i].set : fields[i].clear;
		len = strlen(label);
		memcpy(line + at, label, len);
		at += len;
		line[at++] = i + 1 < n ? ' ' : '\n';
	}
	if (out.len + at > sizeof(out.buf) && !flushout())
		return 0;
	memcpy(out.buf + out.len, line, at);
	out.len += at;
	return !out.eachline || flushout();
}

/* The port: its settings and its lines. */

/*
 * A descriptor of ours keeps off 0..2, where a closed standard stream
 * would send what is meant for it to the port. Returns -1 with errno set
 * when fd is -1 or cannot be moved.
 */
static int
offstdio(int fd)
{
	int moved, err;

	if (fd == -1 || fd > 2)
		return fd;
	moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	err = errno;
	close(fd);
	errno = err;
	return moved;
}

static int
samesettings(const struct termios *a, const struct termios *b)
{
	return a->c_iflag == b->c_iflag && a->c_oflag == b->c_oflag &&
	    a->c_cflag == b->c_cflag && a->c_lflag == b->c_lflag &&
	    memcmp(a->c_cc, b->c_cc, sizeof(a->c_cc)) == 0 &&
	    cfgetispeed(a) == cfgetispeed(b) && cfgetospeed(a) == cfgetospeed(b);
}

/*
 * The one restore rule: the earlier settings go back through fd where the
 * port still has the run's own, as other settings are a new owner's (a
 * getty sets the port up for itself, with or without a hangup). While the
 * run's settings are being set the driver's version of them is not known
 * yet, and any but the earlier ones are the run's. The check and the
 * restore are adjacent calls; an owner's change that lands between them
 * is undone. Returns 0, or the error that stopped it.
 */
static int
putback(int fd)
{
	struct termios now;

	if (tcgetattr(fd, &now) == -1)
		return errno;
	if (ending.asking ? samesettings(&now, &oldterminfo) : !samesettings(&now, &runterminfo))
		return 0;
	return tcsetattr(fd, TCSANOW, &oldterminfo) == -1 ? errno : 0;
}

/* A device that has gone took its settings with it. */
static int
gone(int err)
{
	return err == ENOENT || err == ENODEV || err == ENXIO ? 0 : err;
}

/*
 * Every ending's restore, the signal handler's too: it makes only calls
 * that are safe there. A hangup by another process leaves our descriptor
 * dead while the port lives on: its settings go back through a fresh open
 * of the same device. Another device (a replugged adapter's name, a link)
 * is not opened, as that would raise a bystander's DTR and RTS, where the
 * look at the path before the open finds it; a path re-pointed between
 * the look and the open still reaches the other device, which the look
 * after the open finds and closes untouched. Anything else the path names
 * now, the open tells about.
 * Returns 0, or why the settings could not go back: an error, or elsewhere.
 */
static int
restore(int fd)
{
	struct stat st;
	int again, why;

	if (putback(fd) == 0)
		return 0;
	if (stat(ending.path, &st) == -1)
		return gone(errno);
	if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !samedevice(fd, &st))
		return elsewhere;
	if ((again = offstdio(open(ending.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))) == -1)
		return gone(errno);
	why = fstat(again, &st) == 0 && samedevice(fd, &st) ? putback(again) : elsewhere;
	close(again);
	return why;
}

/*
 * Applies the run's settings: the earlier ones with hardware flow control,
 * the modem-status lines ignored and no output processing. The driver may
 * keep less than was asked, so the settings read back are the run's; where
 * they cannot be read the run has no way to tell them from a new owner's
 * at its end, and does not begin. A stop by the keyboard waits until they
 * are read: handed back sooner, the terminal would be read back as the
 * run's. Returns 1, or 0 once the failure is reported.
 */
static int
initserial(int fd)
{
	int set;

	runterminfo = oldterminfo;
	runterminfo.c_cflag |= CRTSCTS | CLOCAL;
	runterminfo.c_oflag = 0;
	letthrough(&sigs.ending);
	set = tcsetattr(fd, TCSANOW, &runterminfo);
	letthrough(NULL);
	if (set == -1) {
		ending.fd = -1;		/* refused: the earlier settings are still the port's */
		complain("initserial(): tcsetattr()");
		return 0;
	}
	if (tcgetattr(fd, &runterminfo) == -1) {
		complain("initserial(): tcgetattr()");
		return 0;
	}
	ending.asking = 0;
	return 1;
}

/*
 * Without O_NONBLOCK the open waits for carrier when CLOCAL is clear;
 * without O_NOCTTY the port could become our controlling terminal. The
 * flush and the change of the settings are stopped by job control where
 * the port is the run's own terminal and the run is in the background, as
 * stty is: the ending signals come through meanwhile. A stop by the
 * keyboard is taken from before the settings are read, and held back
 * until the first wait or write, once the run knows its settings: a stop
 * between the flush and the read would have the run read a line editor's
 * raw mode after bg, and one during the change would leave the run
 * without its settings after fg. Returns the descriptor, 0 once a failure
 * is reported.
 */
static int
openserial(const char *devicename)
{
	int fd, flushed;

	if ((fd = open(devicename, O_RDWR | O_NOCTTY | O_NONBLOCK)) == -1) {
		complain("openserial(): open()");
		return 0;
	}
	/* Off 0..2 also because 0 means failure. */
	if ((fd = offstdio(fd)) == -1) {
		complain("openserial(): fcntl()");
		return 0;
	}
	/*
	 * Locked before the settings are read: a run ending meanwhile would
	 * hand over its own settings as the port's, and a second run would too.
	 */
	if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
		complain("openserial(): flock()");
		return 0;
	}
	catchstop(fd);
	if (tcgetattr(fd, &oldterminfo) == -1) {
		complain("openserial(): tcgetattr()");
		return 0;
	}
	letthrough(&sigs.ending);
	flushed = tcflush(fd, TCIOFLUSH);
	letthrough(NULL);
	if (flushed == -1) {
		complain("openserial(): tcflush()");
		return 0;
	}
	/*
	 * The earlier settings are those the port has once job control lets
	 * the flush through: until a shell hands its terminal to the run in
	 * the foreground, its line editor may have it in a raw mode of its own.
	 */
	if (tcgetattr(fd, &oldterminfo) == -1) {
		complain("openserial(): tcgetattr()");
		return 0;
	}
	/* From here on the end puts the earlier settings back, if need be. */
	ending.asking = 1;
	ending.fd = fd;
	return initserial(fd) ? fd : 0;
}

static void
notrestored(int why)
{
	say("ERROR: could not put back the settings of %s: %s\n", ending.path,
	    why == elsewhere ? "the path names another device now" : strerror(why));
}

/*
 * After an ending signal the handler has put the settings back already.
 * Otherwise the restore is a change that job control may stop, and a
 * signal that comes meanwhile leaves it for the end, which closes the port.
 */
static void
closeserial(int fd)
{
	int why = ending.why;

	if (!ending.caught) {
		letthrough(&sigs.caught);
		why = restore(fd);
		letthrough(NULL);
	}
	ending.fd = -1;
	if (why != 0)
		notrestored(why);
	if (close(fd) < 0)
		complain("closeserial()");
}

/*
 * Continued after a stop by the keyboard, the run takes its terminal again
 * as it did at the start: the earlier settings are those the terminal has
 * once job control lets a change through, and the run's are made from
 * them. tcdrain, which changes nothing, is that change: after bg job
 * control stops it, as it stops stty, until fg, and an ending signal
 * meanwhile ends the run at once. A terminal that still has the run's
 * settings was not handed back.
 */
static void
takeagain(int fd)
{
	struct termios now;
	int drained;

	ending.again = 0;
	letthrough(&sigs.caught);
	while ((drained = tcdrain(fd)) == -1 && errno == EINTR)
		;
	letthrough(NULL);
	if (drained == -1) {
		complain("takeagain(): tcdrain()");
		endrun(1);
	}
	if (tcgetattr(fd, &now) == -1) {
		complain("takeagain(): tcgetattr()");
		endrun(1);
	}
	if (samesettings(&now, &runterminfo))
		return;
	oldterminfo = now;
	ending.asking = 1;
	if (!initserial(fd))
		endrun(1);
}

static int
getstatus(int fd, int *status)
{
	if (ioctl(fd, TIOCMGET, status) == -1) {
		complain("getstatus: TIOCMGET");
		return 0;
	}
	return 1;
}

/*
 * RTS alone goes to the tty as status has it. The other output lines stay
 * as they are now: another process may have changed DTR since status was
 * read, and writing the whole word back would undo that.
 */
static int
setstatus(int fd, int status)
{
	int rts = TIOCM_RTS;

	if (ioctl(fd, status & TIOCM_RTS ? TIOCMBIS : TIOCMBIC, &rts) == -1) {
		complain("setstatus: TIOCMSET");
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

/* Signals and endings. */

/*
 * Lets the signals in set through for a call that might never return (a
 * read or a change of the port that job control stops), to be left by a
 * jump to the end if one ends the run; or, with none, holds every signal
 * caught back again. errno stays as the call left it.
 */
static void
letthrough(const sigset_t *set)
{
	int saved = errno;

	if (set != NULL) {
		ending.jump = 1;
		sigprocmask(SIG_UNBLOCK, set, NULL);
	} else {
		sigprocmask(SIG_BLOCK, &sigs.caught, NULL);
		ending.jump = 0;
	}
	errno = saved;
}

/* Milliseconds from a to b. */
static long
elapsed(const struct timespec *a, const struct timespec *b)
{
	return (long)(b->tv_sec - a->tv_sec) * 1000 + (b->tv_nsec - a->tv_nsec) / 1000000;
}

/*
 * A write to a terminal that job control holds back (a background job
 * under stty tostop) would stop the run again as soon as it went on.
 */
static int
heldback(int fd)
{
	struct termios attr;
	pid_t fg;

	return ending.stopsout && (fg = tcgetpgrp(fd)) > 0 && fg != getpgrp() &&
	    tcgetattr(fd, &attr) == 0 && (attr.c_lflag & TOSTOP);
}

/* Ends the process by sig, in the handler too. */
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
 * The first ending signal puts the port's settings back at once, since a
 * write may go on waiting for a stalled reader. A later one ends the
 * process then and there, by the first, once that write has waited:
 * copies that come with the first (a relay, a supervisor's TERM and HUP)
 * are the same request and cut nothing short. A write that job control
 * holds back is not waited for. A read or a change of the port under way
 * is left by a jump to the end, and only once: the end itself waits for
 * nothing that needs one.
 */
static void
asktoend(int sig)
{
	static const long repeat = 100;	/* ms: later than this, a signal is a new request */
	struct timespec now;

	if (!ending.caught) {
		clock_gettime(CLOCK_MONOTONIC, &ending.asked);
		ending.caught = sig;
		if (ending.fd != -1)
			ending.why = restore(ending.fd);
		if (ending.writing != -1 && heldback(ending.writing))
			die(sig);
	} else if (ending.writing != -1) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (elapsed(&ending.asked, &now) >= repeat &&
		    elapsed(&ending.began, &now) >= repeat)
			die(ending.caught);
	}
	if (ending.jump) {
		ending.jump = 0;
		siglongjmp(ending.end, 1);
	}
}

/*
 * A stop by the keyboard on the run's own terminal, taken as a screen
 * program takes it: the terminal goes back as it was before the run, under
 * the one restore rule, and the run stops there. Continued, it takes the
 * terminal again at its next wait.
 */
static void
suspend(void)
{
	sigset_t stop;

	if (ending.fd != -1 && !ending.caught) {
		putback(ending.fd);
		ending.again = 1;
	}
	sigemptyset(&stop);
	sigaddset(&stop, SIGTSTP);
	signal(SIGTSTP, SIG_DFL);
	raise(SIGTSTP);
	sigprocmask(SIG_UNBLOCK, &stop, NULL);
	sigprocmask(SIG_BLOCK, &stop, NULL);
	sigaction(SIGTSTP, &sigs.handler, NULL);
}

/* The handler of every signal caught; each kind has its own work. */
static void
onsignal(int sig)
{
	int saved = errno;

	if (sigismember(&sigs.ending, sig))
		asktoend(sig);
	else if (sig == SIGTSTP)
		suspend();
	errno = saved;
}

/*
 * SA_RESTART: a write that a signal interrupts goes on where it was. A
 * signal ignored at start (nohup, a background job) stays ignored.
 * SIGPIPE, unless ignored, stays blocked: a gone reader shows as EPIPE,
 * and the run restores the port before it dies by it. SIGTTOU is held back
 * in the handler: job control does not stop its restore of a background
 * run's own terminal, which would then never end.
 */
static void
catchsignals(void)
{
	struct sigaction sa, old;
	sigset_t block;
	size_t i;

	sigemptyset(&sigs.caught);
	for (i = 0; i < nendingsigs; i++) {
		sigaction(endingsigs[i], NULL, &old);
		if (old.sa_handler != SIG_IGN)
			sigaddset(&sigs.caught, endingsigs[i]);
	}
	sigs.ending = block = sigs.caught;
	sigaction(SIGPIPE, NULL, &old);
	if ((sigs.pipedies = old.sa_handler != SIG_IGN))
		sigaddset(&block, SIGPIPE);
	sigprocmask(SIG_BLOCK, &block, &sigs.waiting);
	sigaction(SIGTTOU, NULL, &old);
	ending.stopsout = old.sa_handler != SIG_IGN && !sigismember(&sigs.waiting, SIGTTOU);
	sigaction(SIGTSTP, NULL, &old);
	sigs.stops = old.sa_handler != SIG_IGN && !sigismember(&sigs.waiting, SIGTSTP);
	if (sigs.pipedies)
		sigaddset(&sigs.waiting, SIGPIPE);
	for (i = 0; i < nendingsigs; i++)
		sigdelset(&sigs.waiting, endingsigs[i]);

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = onsignal;
	sa.sa_mask = sigs.caught;
	sigaddset(&sa.sa_mask, SIGTTOU);
	sigaddset(&sa.sa_mask, SIGTSTP);
	sa.sa_flags = SA_RESTART;
	sigs.handler = sa;
	for (i = 0; i < nendingsigs; i++)
		if (sigismember(&sigs.caught, endingsigs[i]))
			sigaction(endingsigs[i], &sa, NULL);
}

/*
 * On the run's own terminal (tcgetpgrp answers on the controlling terminal
 * alone) a stop by the keyboard hands the terminal back first, as a screen
 * program does, where and when an ending signal would come through, but
 * while the port is set up; elsewhere a stop stays the default one.
 */
static void
catchstop(int fd)
{
	sigset_t stop;

	if (!sigs.stops || tcgetpgrp(fd) == -1)
		return;
	sigemptyset(&stop);
	sigaddset(&stop, SIGTSTP);
	sigprocmask(SIG_BLOCK, &stop, NULL);
	sigaddset(&sigs.caught, SIGTSTP);
	sigaction(SIGTSTP, &sigs.handler, NULL);
}

/*
 * Every run ends here, once the port is open or has failed to open: by
 * itself with its status, or by the signal that asked it to end, the
 * handler's jump included. The port is closed with its settings put back,
 * then what is buffered is written. Lost status lines are a failure; a
 * gone reader is SIGPIPE's to report, as for any filter, unless the caller
 * ignores SIGPIPE. An ending signal that came first decides how the
 * process ends, and one that comes now ends it by itself.
 */
[[noreturn]] static void
endrun(int status)
{
	size_t i;

	if (ending.fd != -1)
		closeserial(ending.fd);
	if (!flushout()) {
		status = 1;
		if (out.err != EPIPE || !sigs.pipedies)
			say("ERROR: failed to write status lines: %s\n", strerror(out.err));
		else if (!ending.caught)
			die(SIGPIPE);
	}
	if (ending.caught)
		die(ending.caught);
	for (i = 0; i < nendingsigs; i++)
		if (sigismember(&sigs.caught, endingsigs[i]))
			signal(endingsigs[i], SIG_DFL);
	sigprocmask(SIG_UNBLOCK, &sigs.caught, NULL);
	exit(status);
}

/* The loop. */

/*
 * Turn seconds into a sleep request. Returns 0 when no sleep can carry
 * them: NaN, infinite, too large for the count or for the platform's
 * time_t, or negative by a nanosecond or more.
 */
static int
mkdelay(double delay, struct timespec *ndelay)
{
	double ns = delay * 1e9;
	int64_t count;

	if (!(ns > -1.0 && ns < 9223372036854775808.0))
		return 0;
	count = (int64_t)ns;
	ndelay->tv_sec = (time_t)(count / 1000000000);
	ndelay->tv_nsec = count % 1000000000;
	return ndelay->tv_sec == count / 1000000000;
}

/*
 * Both modes' wait, for the interval t (null: for an event alone), the
 * signals caught let through for the wait alone, in one call. Continued
 * after a stop, the run first takes its terminal again. The run ends
 * after an ending signal, or when the wait fails: trying again at once would
 * spin. Standard output, the first of fds, is watched where it can be,
 * asking for no event: a reader that has gone, or its terminal hung up,
 * shows there as an error, and the run ends as a write would have ended
 * it. Returns what ppoll does.
 */
static int
await(struct pollfd *fds, nfds_t n, const struct timespec *t)
{
	int ready;

	if (ending.caught)
		endrun(0);
	if (ending.again)
		takeagain(ending.fd);
	if ((ready = ppoll(fds, n, t, &sigs.waiting)) == -1 && errno != EINTR) {
		complain("ERROR: failed to wait");
		endrun(1);
	}
	if (fds[0].revents) {
		out.err = out.gone;
		endrun(1);
	}
	return ready;
}

/*
 * Toggle mode: one character of standard input, read a byte a time, as
 * stdio's read-ahead would hide input from the wait, which also watches
 * the port for a hangup. The read lets the ending signals through, for job
 * control may stop it; a signal leaves it by the jump. At the end of the
 * input, or a failed read, the run ends.
 */
static void
nextchar(int fd, const char *devicename)
{
	struct pollfd fds[3] = {
		{ out.watchfd, 0, 0 }, { fd, 0, 0 }, { STDIN_FILENO, POLLIN, 0 }
	};
	ssize_t n;
	char c;

	for (;;) {
		if (await(fds, 3, NULL) <= 0)
			continue;
		if (fds[1].revents) {
			say("ERROR: %s was hung up\n", devicename);
			endrun(0);
		}
		if (fds[2].revents == 0)
			continue;
		letthrough(&sigs.caught);
		n = read(STDIN_FILENO, &c, 1);
		letthrough(NULL);
		if (n == 1)
			return;
		/* Another reader may have taken the character since the wait. */
		if (n == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
			continue;
		if (n == -1)
			complain("ERROR: failed to read standard input");
		endrun(n == -1 ? 1 : 0);
	}
}

/* Opens the port and works on it until the run ends; a null t is toggle mode. */
[[noreturn]] static void
watch(const char *ttypath, const struct timespec *t)
{
	struct pollfd output = { -1, 0, 0 };
	int fd, oldstatus = 0, newstatus, rts;

	if ((fd = openserial(ttypath)) == 0) {
		say("Error while initializing %s.\n", ttypath);
		endrun(1);
	}
	setupoutput(fd);
	output.fd = out.watchfd;
	while (!ending.caught) {
		if (!getstatus(fd, &newstatus)) {
			say("ERROR: failed to get status of %s\n", ttypath);
			endrun(0);
		}
		if (newstatus != oldstatus) {
			if (!printstatus(newstatus))
				endrun(1);
			oldstatus = newstatus;
		}
		if (t != NULL) {
			await(&output, 1, t);
			continue;
		}
		rts = oldstatus & TIOCM_RTS;
		nextchar(fd, ttypath);
		setBIT(&newstatus, TIOCM_RTS, !rts);
		setstatus(fd, newstatus);
	}
	endrun(0);
}

int
main(int argc, char *argv[])
{
	const char *ttypath = "/dev/ttyS0";
	double delay = 0.5;
	struct timespec ndelay;

	if (argc > 1) {
		if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)
			usage();
		ttypath = argv[1];
		if (argc > 2)
			delay = strtod(argv[2], NULL);
	}
	if (!mkdelay(delay, &ndelay)) {
		say("ERROR: invalid interval %s\n", argv[2]);
		return 1;
	}
	catchsignals();
	ending.path = ttypath;
	/* The handler's jump lands here. */
	if (sigsetjmp(ending.end, 1) != 0)
		endrun(0);
	watch(ending.path, ndelay.tv_sec != 0 || ndelay.tv_nsec != 0 ? &ndelay : NULL);
}
