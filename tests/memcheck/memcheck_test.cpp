// Runs both programs under valgrind's memcheck over inputs that stress their
// fixed buffers and their failure paths. A case fails when memcheck reports
// an invalid access, a use of uninitialised memory or a definite leak, or
// when the program did not take the path the case is meant to reach.
#include "cases.h"
#include "child.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using cases::operator<<;

// Chosen so that no program of ours exits with it.
const int memcheckerror = 99;

struct Case {
	const char *name;
	const char *program;		// PINWATCH or TAGPIPE
	std::vector<std::string> args;	// "@pty" and "@file" are replaced per run
	std::vector<std::string> env;	// NAME=value, "@pty" replaced as above
	std::string input;
	int status;			// the program's own exit status
	const char *errhas;		// a text its standard error must hold, or ""
	const char *outhas = "";	// a text its standard output must hold
	bool tofull = false;		// standard output is /dev/full
};

// Runs valgrind on the program and keeps what the program writes (standard
// output may be /dev/full instead); memcheck's report goes to standard error.
Outcome
undermemcheck(const std::string &program, const std::vector<std::string> &args,
    const std::vector<std::string> &env, const std::string &input, bool tofull)
{
	std::vector<std::string> argv = { "-q",
		"--error-exitcode=" + std::to_string(memcheckerror), "--leak-check=full",
		"--errors-for-leak-kinds=definite", "--track-origins=yes", program };
	int full = tofull ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;

	argv.insert(argv.end(), args.begin(), args.end());
	Outcome o = run({ .program = VALGRIND, .args = argv, .env = env, .input = input,
	    .stdoutfd = full });
	if (full != -1)
		close(full);
	return o;
}

// A template of 4093 literal bytes and a number: lines 0 to 9 fit, line 10
// does not.
const std::string growing = std::string(4093, 'p') + "%d";

std::string
lines(int n)
{
	std::string s;

	for (int k = 0; k < n; k++)
		s += "l\n";
	return s;
}

// The preloaded stand-in answers for the pseudo-terminal's modem lines, so
// that the loop runs: see tests/pinwatch/stubmodem.cpp.
std::vector<std::string>
modem(const char *gets, const char *sets)
{
	return { std::string("LD_PRELOAD=") + STUBMODEM, "STUBMODEM_TTY=@pty",
		std::string("STUBMODEM_GET=") + gets, std::string("STUBMODEM_SET=") + sets };
}

std::string
chars(char c, size_t n)
{
	return std::string(n, c);
}

const Case cases[] = {
	// tagpipe: lines at and around the buffer's edge for a 4-byte prefix,
	// lines of several buffers, a last line without line end
	{ "tagpipe_edges", TAGPIPE, { "%3d " }, {}, chars('a', 4090) + "\n" + chars('b', 4091) +
	    "\n" + chars('c', 4092) + "\n" + chars('d', 3 * 4096 + 7) + "\n" + chars('e', 9000),
	    0, "", "d\n  4 eee" },
	{ "tagpipe_newline_in_prefix", TAGPIPE, { "%d\n" }, {}, chars('x', 20000) + "\nend", 0,
	    "" },
	{ "tagpipe_longest_prefix", TAGPIPE, { "%4094d" }, {}, "ab\ncd\n", 0, "" },
	{ "tagpipe_zero_bytes", TAGPIPE, { "%c|%d " }, {}, std::string("a\0b\n\0\n\0\0\0", 9) +
	    chars('z', 5000) + std::string("\0", 1), 0, "", "\2|1 \0\0\0zzz" },
	{ "tagpipe_star_width", TAGPIPE, { "%-*d|" }, {}, "one\ntwo\nthree\n", 0, "" },
	{ "tagpipe_short_modifiers", TAGPIPE, { "%hhx %hd " }, {}, "one\ntwo\n", 0, "" },
	// "%%" made one '%' of the text while the template is parsed
	{ "tagpipe_many_percents", TAGPIPE, { chars('%', 30) + "%d|%.9c" }, {}, "one\ntwo\n",
	    0, "", "%%%%%%%%%%%%%%%1|\1two" },
	{ "tagpipe_empty_template", TAGPIPE, { "" }, {}, "one\n" + chars('y', 8191) + "\n", 0,
	    "" },
	{ "tagpipe_empty_input", TAGPIPE, { "%d " }, {}, "", 0, "" },
	{ "tagpipe_refused_s", TAGPIPE, { "%s" }, {}, "x\n", 1, "tagpipe: " },
	{ "tagpipe_refused_n", TAGPIPE, { "%n" }, {}, "x\n", 1, "tagpipe: " },
	{ "tagpipe_refused_float", TAGPIPE, { "%f" }, {}, "x\n", 1, "tagpipe: " },
	{ "tagpipe_refused_long", TAGPIPE, { "%ld" }, {}, "x\n", 1, "tagpipe: " },
	{ "tagpipe_refused_three_arguments", TAGPIPE, { "%d%d%d" }, {}, "x\n", 1, "tagpipe: " },
	{ "tagpipe_refused_star_arguments", TAGPIPE, { "%*d%*d" }, {}, "x\n", 1, "tagpipe: " },
	{ "tagpipe_refused_unfinished", TAGPIPE, { "abc%" }, {}, "x\n", 1, "tagpipe: " },
	{ "tagpipe_prefix_too_long", TAGPIPE, { "%5000d" }, {}, "x\n", 1, "tagpipe: " },
	{ "tagpipe_prefix_grows_too_long", TAGPIPE, { growing }, {}, lines(11), 1, "tagpipe: " },
	{ "tagpipe_usage", TAGPIPE, {}, {}, "", 255, "USAGE: " },
	{ "tagpipe_unknown_option", TAGPIPE, { "-x", "%d" }, {}, "", 255, "USAGE: " },
	{ "tagpipe_write_error", TAGPIPE, { "%d " }, {}, chars('w', 100000) + "\n", 1,
	    "tagpipe: write error: ", "", true },

	// pinwatch: a pseudo-terminal refuses TIOCMGET, so each run ends at the
	// first status read after opening and configuring the tty
	{ "pinwatch_pty_monitor", PINWATCH, { "@pty", "0.01" }, {}, "", 0, "getstatus: TIOCMGET" },
	{ "pinwatch_pty_toggle", PINWATCH, { "@pty", "0" }, {}, "abc\n", 0, "getstatus: TIOCMGET" },
	{ "pinwatch_monitor_loop", PINWATCH, { "@pty", "0.001" },
	    modem("0,0x166,0x1FF,-1,0x2000,0x2000,0x001,EIO", ""), "", 0, "getstatus: TIOCMGET",
	    "dsr dtr rts stx srx cts cd ri dsr\nDSR dtr rts stx srx cts cd ri dsr\n" },
	{ "pinwatch_toggle_loop", PINWATCH, { "@pty", "0" }, modem("0x166,...", "ok,EIO,ok"),
	    "abc\n", 0, "setstatus: TIOCMSET",
	    "dsr DTR RTS stx srx CTS CD ri DSR\ndsr DTR rts stx srx CTS CD ri DSR\n" },
	{ "pinwatch_missing_path", PINWATCH, { "/nonexistent/tty", "1" }, {}, "", 1,
	    "Error while initializing /nonexistent/tty." },
	{ "pinwatch_regular_file", PINWATCH, { "@file", "1" }, {}, "", 1,
	    "Error while initializing " },
	{ "pinwatch_refused_interval", PINWATCH, { "@pty", "nan" }, {}, "", 1,
	    "ERROR: invalid interval nan" },
	{ "pinwatch_help", PINWATCH, { "--help" }, {}, "", 255, "USAGE: pinwatch" },
};

// A pseudo-terminal and a regular file to run on.
class Memcheck : public testing::TestWithParam<Case> {
protected:
	int master = -1, slave = -1;
	char ptyname[256] = "";
	std::string file;

	void SetUp() override
	{
		if (access(VALGRIND, X_OK) != 0)
			GTEST_SKIP() << "skipped: valgrind is not installed (Debian package valgrind)";
		ASSERT_EQ(openpty(&master, &slave, ptyname, nullptr, nullptr), 0)
		    << strerror(errno);
		const char *dir = getenv("TMPDIR");
		std::string tmpl = std::string(dir ? dir : "/tmp") + "/memcheck-file-XXXXXX";
		int fd = mkstemp(tmpl.data());
		ASSERT_NE(fd, -1) << tmpl << ": " << strerror(errno);
		close(fd);
		file = tmpl;
	}

	void TearDown() override
	{
		if (master != -1)
			close(master);
		if (slave != -1)
			close(slave);
		if (!file.empty())
			unlink(file.c_str());
	}

	std::vector<std::string> placed(const std::vector<std::string> &args) const
	{
		std::vector<std::string> out;

		for (const auto &a : args)
			out.push_back(a == "@file" ? file : substitute(a, "@pty", ptyname));
		return out;
	}
};

TEST_P(Memcheck, Clean)
{
	const Case &c = GetParam();
	Outcome r = undermemcheck(c.program, placed(c.args), placed(c.env), c.input, c.tofull);

	ASSERT_TRUE(WIFEXITED(r.status)) << "killed by signal " << WTERMSIG(r.status) << "\n"
					 << r.err;
	int status = WEXITSTATUS(r.status);
	ASSERT_NE(status, memcheckerror) << "memcheck found errors:\n" << r.err;
	EXPECT_EQ(status, c.status) << r.err;
	EXPECT_NE(r.err.find(c.errhas), std::string::npos) << r.err;
	EXPECT_NE(r.out.find(c.outhas), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Memcheck, testing::ValuesIn(cases), byname<Case>);

}  // namespace
