// The command line, refused templates, prefixes that grow too long and
// failed writes: exit status, both outputs, and whether input was read.
#include "run.h"

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const std::string input = "a\nb\n";

// Runs with input in a memory file, so that its offset afterwards tells
// how much tagpipe read.
struct Seen {
	Outcome res;
	off_t read;
};

Seen
runonfile(Spawn r)
{
	int fd = memfile(input);
	r.stdinfd = fd;
	Seen s{ run(tagpipe(r)), lseek(fd, 0, SEEK_CUR) };
	close(fd);
	return s;
}

struct CliCase {
	const char *name;
	std::vector<std::string> args;
	bool posixly;		// POSIXLY_CORRECT set
	std::string out;
	char badopt;		// the option getopt complains about, or 0
	bool usage;		// the usage line on standard error
	int status;
};

const CliCase clicases[] = {
	{ "NoArgument", {}, false, "", 0, true, 255 },
	{ "HelpOption", { "-h" }, false, "", 0, true, 255 },
	{ "HelpAfterTemplate", { "%d ", "-h" }, false, "", 0, true, 255 },
	{ "HelpAfterTemplatePosix", { "%d ", "-h" }, true, "", 0, true, 255 },
	{ "UnknownOption", { "-x" }, false, "", 'x', true, 255 },
	{ "UnknownAfterTemplate", { "%d ", "-x" }, false, "", 'x', true, 255 },
	{ "UnknownAfterTemplatePosix", { "%d ", "-x" }, true, "", 'x', true, 255 },
	{ "DashTemplateIsOptions", { "-%d " }, false, "", '%', true, 255 },
	{ "DashAloneIsTemplate", { "-" }, false, "-a\n-b\n", 0, false, 0 },
	{ "DoubleDashAlone", { "--" }, false, "", 0, true, 255 },
	{ "DoubleDashThenDashTemplate", { "--", "-%d " }, false, "-0 a\n-1 b\n", 0, false, 0 },
	{ "DoubleDashThenDashTemplatePosix", { "--", "-%d " }, true, "-0 a\n-1 b\n", 0, false, 0 },
	{ "TemplateThenDoubleDash", { "<%d>", "--", "-x" }, false, "<0>a\n<1>b\n", 0, false, 0 },
	{ "OptionAfterDoubleDashIgnored", { "--", "%d ", "-h" }, false, "0 a\n1 b\n", 0, false, 0 },
	{ "ExtraArgumentsIgnored", { "%d ", "more", "args" }, false, "0 a\n1 b\n", 0, false, 0 },
	{ "ExtraArgumentsIgnoredPosix", { "%d ", "more" }, true, "0 a\n1 b\n", 0, false, 0 },
};

class Cli : public testing::TestWithParam<CliCase> {};

TEST_P(Cli, StatusAndOutputs)
{
	const CliCase &c = GetParam();
	Spawn r{ .args = c.args };
	if (c.posixly)
		r.env = { "POSIXLY_CORRECT=1" };
	Seen s = runonfile(r);

	std::string err;
	if (c.badopt)
		err = std::string(TAGPIPE) + ": invalid option -- '" + c.badopt + "'\n";
	if (c.usage)
		err += usageline(TAGPIPE);
	EXPECT_EQ(s.res.out, c.out);
	EXPECT_EQ(s.res.err, err);
	EXPECT_EQ(exitcode(s.res), c.status);
	if (c.status != 0) {
		EXPECT_EQ(s.read, 0) << "input was read";
	}
}

INSTANTIATE_TEST_SUITE_P(Table, Cli, testing::ValuesIn(clicases),
    byname<CliCase>);

TEST(Cli, UsageNamesProgramAsInvoked)
{
	Outcome res = run(tagpipe({ .argv0 = "tp" }));

	EXPECT_EQ(res.err, usageline("tp"));
	EXPECT_EQ(exitcode(res), 255);
}

struct RefusedCase {
	const char *name, *tmpl, *err;
};

// Each "%%" counts as one byte of the prefix.
const std::string percents = std::string(34, '%') + "%2147483000d";
const std::string a4000 = std::string(4000, 'a') + "%100d";
// A conversion whose message outgrows the 8 KiB message buffer: cut, with its line end.
const std::string dashes = "%" + std::string(9000, '-') + "s";
const std::string dashescut = ("tagpipe: conversion \"" + dashes).substr(0, 8190) + "\n";

const RefusedCase refused[] = {
	{ "String", "%s", "tagpipe: conversion \"%s\" not allowed in template\n" },
	{ "Count", "a%nb", "tagpipe: conversion \"%n\" not allowed in template\n" },
	{ "Pointer", "%p", "tagpipe: conversion \"%p\" not allowed in template\n" },
	{ "Float", "%5.2f", "tagpipe: conversion \"%5.2f\" not allowed in template\n" },
	{ "Exponent", "%e", "tagpipe: conversion \"%e\" not allowed in template\n" },
	{ "Long", "%ld", "tagpipe: conversion \"%l\" not allowed in template\n" },
	{ "LongLong", "%lld", "tagpipe: conversion \"%l\" not allowed in template\n" },
	{ "Intmax", "%jd", "tagpipe: conversion \"%j\" not allowed in template\n" },
	{ "Size", "%zu", "tagpipe: conversion \"%z\" not allowed in template\n" },
	{ "Ptrdiff", "%td", "tagpipe: conversion \"%t\" not allowed in template\n" },
	{ "LongDouble", "%Lf", "tagpipe: conversion \"%L\" not allowed in template\n" },
	{ "WideChar", "%lc", "tagpipe: conversion \"%l\" not allowed in template\n" },
	{ "Positional", "%1$d", "tagpipe: conversion \"%1$\" not allowed in template\n" },
	{ "ThreeConversions", "%d%d%d", "tagpipe: template takes more than two arguments\n" },
	{ "StarAndTwoConversions", "%*d%d", "tagpipe: template takes more than two arguments\n" },
	{ "TwoStars", "%*.*d", "tagpipe: template takes more than two arguments\n" },
	{ "Unfinished", "50%", "tagpipe: unfinished conversion \"%\" at end of template\n" },
	{ "UnfinishedFlags", "x%-08", "tagpipe: unfinished conversion \"%-08\" at end of template\n" },
	{ "Prefix4095", "%4095d", "tagpipe: prefix of line 0 is 4095 bytes, longer than 4094\n" },
	{ "PrefixHuge", "%100000x", "tagpipe: prefix of line 0 is 100000 bytes, longer than 4094\n" },
	{ "CannotBeFormatted", "%2147483647d%2147483647d",
	  "tagpipe: prefix of line 0 cannot be formatted\n" },
	// 2 + 2 * INT_MAX bytes: 0 in a 32-bit size_t.
	{ "CannotBeFormattedPastWordSize", "ab%2147483647d%2147483647d",
	  "tagpipe: prefix of line 0 cannot be formatted\n" },
	{ "CharAndPrecisionPastWordSize", "ab%2147483647c%.2147483647x",
	  "tagpipe: prefix of line 0 cannot be formatted\n" },
	{ "HugeWidthGrouped", "%'2147483647d",
	  "tagpipe: prefix of line 0 is 2147483647 bytes, longer than 4094\n" },
	{ "HugeWidthAfterPercents", percents.c_str(),
	  "tagpipe: prefix of line 0 is 2147483017 bytes, longer than 4094\n" },
	{ "HugePrecisionGrouped", "<%'.100000d>",
	  "tagpipe: prefix of line 0 is 100002 bytes, longer than 4094\n" },
	{ "WidthPastIntMax", "%2147483648d", "tagpipe: prefix of line 0 cannot be formatted\n" },
	// Ten times INT_MAX: the digits past it still count, none is dropped.
	{ "WidthFarPastIntMax", "%21474836470d", "tagpipe: prefix of line 0 cannot be formatted\n" },
	{ "PrecisionPastIntMax", "%'.99999999999x",
	  "tagpipe: prefix of line 0 cannot be formatted\n" },
	{ "CharPrecisionPastIntMax", "%.4294967296c", "tagpipe: prefix of line 0 cannot be formatted\n" },
	{ "LongOnlyOnceFormatted", a4000.c_str(),
	  "tagpipe: prefix of line 0 is 4100 bytes, longer than 4094\n" },
	// A control byte is shown escaped: the message stays one line.
	{ "LineEnd", "%\n", "tagpipe: conversion \"%\\012\" not allowed in template\n" },
	{ "LineEndAfterFlags", "ab %-5\n", "tagpipe: conversion \"%-5\\012\" not allowed in template\n" },
	{ "EscapeByte", "%\x1b[31m", "tagpipe: conversion \"%\\033\" not allowed in template\n" },
	{ "Delete", "%\x7f", "tagpipe: conversion \"%\\177\" not allowed in template\n" },
	{ "Utf8Character", "%\xc3\xa9|",
	  "tagpipe: conversion \"%\xc3\xa9\" not allowed in template\n" },
	{ "Utf8FourBytes", "%\xf0\x9f\x99\x82",
	  "tagpipe: conversion \"%\xf0\x9f\x99\x82\" not allowed in template\n" },
	{ "LongerThanMessageBuffer", dashes.c_str(), dashescut.c_str() },
};

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, OneLineNothingReadNothingWritten)
{
	const RefusedCase &c = GetParam();
	Seen s = runonfile({ .args = { c.tmpl } });

	EXPECT_EQ(s.res.err, c.err);
	EXPECT_EQ(s.res.out, "");
	EXPECT_EQ(exitcode(s.res), 1);
	EXPECT_EQ(s.read, 0) << "input was read";
}

// Processor time of the children reaped so far, in seconds.
double
childcpu()
{
	rusage ru;

	getrusage(RUSAGE_CHILDREN, &ru);
	return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
	    (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Refused before anything is formatted, so a width of billions costs
// nothing, and also when no line comes at all.
TEST_P(Refused, QuicklyAndWithEmptyInput)
{
	const RefusedCase &c = GetParam();
	double before = childcpu();
	Outcome res = run(tagpipe({ .args = { c.tmpl } }));
	double cpu = childcpu() - before;

	EXPECT_EQ(res.err, c.err);
	EXPECT_EQ(res.out, "");
	EXPECT_EQ(exitcode(res), 1);
	EXPECT_LT(cpu, 0.5) << "seconds of processor time";
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, testing::ValuesIn(refused),
    byname<RefusedCase>);

// A prefix that outgrows the buffer with the line number: every line before
// it is written, then one message; unless no such line comes.
struct GrowCase {
	const char *name;
	std::string tmpl;
	int lines, written;
	std::string err;
};

const std::string a4093(4093, 'a');

const GrowCase grows[] = {
	{ "LiteralAndNumber", a4093 + "%d", 11, 10,
	  "tagpipe: prefix of line 10 is 4095 bytes, longer than 4094\n" },
	{ "LiteralAndNumberInputEndsFirst", a4093 + "%d", 10, 10, "" },
	{ "WidthFromNumber", "%*d", 5000, 4095,
	  "tagpipe: prefix of line 4095 is 4095 bytes, longer than 4094\n" },
	{ "WidthFromNumberInputEndsFirst", "%*d", 4095, 4095, "" },
	{ "PrecisionFromNumber", "%.*x ", 4200, 4094,
	  "tagpipe: prefix of line 4094 is 4095 bytes, longer than 4094\n" },
};

class Grow : public testing::TestWithParam<GrowCase> {};

TEST_P(Grow, StopsAfterWritingEarlierLines)
{
	const GrowCase &c = GetParam();
	std::string in, done;
	for (int k = 0; k < c.lines; k++) {
		in += "line\n";
		if (k < c.written)
			done += "line\n";
	}
	Outcome res = run(tagpipe({ .args = { c.tmpl }, .input = in }));

	EXPECT_TRUE(res.out == expected(c.tmpl, done)) << "output differs, " << res.out.size() << " bytes";
	EXPECT_EQ(res.err, c.err);
	EXPECT_EQ(exitcode(res), c.err.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Table, Grow, testing::ValuesIn(grows),
    byname<GrowCase>);

// Lines of 7 bytes: a read of 1000 or 2000 bytes ends inside one.
std::string
shortlines(int n)
{
	std::string s;

	for (int k = 0; k < n; k++)
		s += "abcdef\n";
	return s;
}

// A read that fails ends the run as a failure, after everything read
// before it has been written: also a last line cut short by the failure.
struct ReadErrorCase {
	const char *name;
	std::string stdinpath;	// instead of the input
	int closed;		// standard stream closed at start, or -1
	std::string script;	// the stand-in's reads, when not empty
	size_t read;		// what the reads before the failure take
	std::string err;
};

const ReadErrorCase readerrors[] = {
	{ "Directory", "/", -1, "", 0, "tagpipe: read error: Is a directory\n" },
	{ "ClosedInput", "", 0, "", 0, "tagpipe: read error: Bad file descriptor\n" },
	{ "FailsOnThirdRead", "", -1, "1000,1000,EIO", 2000,
	  "tagpipe: read error: Input/output error\n" },
	{ "InterruptedThenFails", "", -1, "EINTR,1000,EINTR,EIO", 1000,
	  "tagpipe: read error: Input/output error\n" },
};

class ReadError : public testing::TestWithParam<ReadErrorCase> {};

TEST_P(ReadError, WhatWasReadThenTheMessage)
{
	const ReadErrorCase &c = GetParam();
	const std::string input = shortlines(1000);
	int fd = memfile(input);
	Spawn r{ .args = { "%d " }, .stdinpath = c.stdinpath, .closed = c.closed };
	if (!c.script.empty()) {
		r.stdinfd = fd;
		r.env = { std::string("LD_PRELOAD=") + STUBIO, "STUBIO_READ=" + c.script };
	}
	Outcome res = run(tagpipe(r));
	off_t read = lseek(fd, 0, SEEK_CUR);
	close(fd);

	EXPECT_TRUE(res.out == expected("%d ", input.substr(0, c.read)))
	    << "output differs, " << res.out.size() << " bytes";
	EXPECT_EQ(res.err, c.err);
	EXPECT_EQ(exitcode(res), 1);
	if (!c.script.empty()) {
		EXPECT_EQ(read, (off_t)c.read) << "the stand-in's reads did not happen as scripted";
	}
}

INSTANTIATE_TEST_SUITE_P(Table, ReadError, testing::ValuesIn(readerrors),
    byname<ReadErrorCase>);

// With standard output and standard error on one pipe, a failure's message
// comes after every line written before it.
struct FailureCase {
	const char *name;
	std::string tmpl, input;
	const char *script;	// the stand-in's reads, or none
	std::string written, err;
};

const FailureCase failures[] = {
	{ "PrefixGrowsTooLong", a4093 + "%d", shortlines(11), nullptr, shortlines(10),
	  "tagpipe: prefix of line 10 is 4095 bytes, longer than 4094\n" },
	{ "ReadFails", "%d ", shortlines(1000), "1000,EIO", shortlines(1000).substr(0, 1000),
	  "tagpipe: read error: Input/output error\n" },
};

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, MessageAfterTheLinesBeforeIt)
{
	const FailureCase &c = GetParam();
	int fd = memfile(c.input);
	// The stand-in goes into tagpipe alone: the shell may be unable to
	// load it (no sanitizer runtime, another word size or machine).
	Spawn r = tagpipe({ .args = { c.tmpl }, .stdinfd = fd });
	if (c.script)
		r.env = { std::string("LD_PRELOAD=") + STUBIO, std::string("STUBIO_READ=") + c.script };
	Outcome res = run(throughshell(r, " 2>&1"));
	close(fd);

	std::string tail = res.out.substr(res.out.size() - std::min<size_t>(res.out.size(), 80));
	EXPECT_TRUE(res.out == expected(c.tmpl, c.written) + c.err)
	    << "output differs, ends with \"" << tail << "\"";
	EXPECT_EQ(res.err, "");
	EXPECT_EQ(exitcode(res), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, Failure, testing::ValuesIn(failures), byname<FailureCase>);

// Lost output is a failure, whether the write fails in the loop or only
// when the last of it is flushed at the end; a failure in the loop also
// stops the reading.
// CTest starts the program once a case, and every start builds the whole
// table: the 16 MiB line is made in its own row's test alone.
struct FullCase {
	const char *name;
	size_t xs;		/* a line of that many 'x' first */
	const char *text;
};

const FullCase fulls[] = {
	{ "FlushedAtTheEnd", 0, "a\nb\n" },
	{ "WhileCopying", 16 << 20, "\n" },
};

class FullDevice : public testing::TestWithParam<FullCase> {};

TEST_P(FullDevice, FailsTheRun)
{
	const std::string in = std::string(GetParam().xs, 'x') + GetParam().text;
	int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	int infd = memfile(in);
	ASSERT_GE(full, 0);
	Outcome res = run(tagpipe({ .args = { "%d " }, .stdinfd = infd, .stdoutfd = full }));
	off_t read = lseek(infd, 0, SEEK_CUR);
	close(full);
	close(infd);
	EXPECT_EQ(res.err, "tagpipe: write error: No space left on device\n");
	EXPECT_EQ(exitcode(res), 1);
	if (in.size() > 1 << 20) {
		EXPECT_LT(read, 1 << 20) << "went on reading after the output was lost";
	}
}

INSTANTIATE_TEST_SUITE_P(WriteError, FullDevice, testing::ValuesIn(fulls), byname<FullCase>);

// A write that returns 0 for a nonzero count (a device that reports no
// progress) fails the run as a full device does, at once, instead of being
// made again and again; what went out before it stays out.
struct NoProgressCase {
	const char *name;
	const char *script;	// the stand-in's writes
	size_t written;		// what they take before the one that moves nothing
};

const NoProgressCase noprogress[] = {
	{ "AtOnce", "0", 0 },
	{ "AfterAnInterruption", "EINTR,0", 0 },
	{ "AfterAFullPipe", "1000,EAGAIN,0", 1000 },
	{ "AfterShortWrites", "5,7,0", 12 },
};

class NoProgress : public testing::TestWithParam<NoProgressCase> {};

TEST_P(NoProgress, FailsTheRun)
{
	const NoProgressCase &c = GetParam();
	const std::string in = shortlines(1000), all = expected("%d ", in);
	int infd = memfile(in);
	Outcome res = run(tagpipe({ .args = { "%d " },
	    .env = { std::string("LD_PRELOAD=") + STUBIO, std::string("STUBIO_WRITE=") + c.script },
	    .stdinfd = infd, .limit = std::chrono::seconds(3) }));
	close(infd);

	EXPECT_TRUE(res.out == all.substr(0, c.written))
	    << "output differs, " << res.out.size() << " bytes";
	EXPECT_EQ(res.err, "tagpipe: write error: No space left on device\n");
	EXPECT_EQ(exitcode(res), 1);
}

INSTANTIATE_TEST_SUITE_P(WriteError, NoProgress, testing::ValuesIn(noprogress),
    byname<NoProgressCase>);

// A failed wait for a non-blocking standard input or output ends the run
// as a failure that names the wait, not the read or write before it, after
// what went out before it.
struct WaitCase {
	const char *name;
	const char *reads, *writes;	// the stand-in's, the last would block
	bool input;			// the input's wait fails, else the output's
};

const WaitCase waits[] = {
	{ "Input", "1000,EAGAIN", "", true },
	{ "Output", "", "1000,EAGAIN", false },
};

class WaitError : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitError, NamedAsTheWait)
{
	const WaitCase &c = GetParam();
	const std::string in = shortlines(1000), all = expected("%d ", in);
	const std::string out = c.input ? expected("%d ", in.substr(0, 1000)) : all.substr(0, 1000);
	int infd = memfile(in);
	Outcome res = run(tagpipe({ .args = { "%d " },
	    .env = { std::string("LD_PRELOAD=") + STUBIO, std::string("STUBIO_READ=") + c.reads,
		std::string("STUBIO_WRITE=") + c.writes, "STUBIO_POLL=EINVAL" },
	    .stdinfd = infd }));
	close(infd);

	EXPECT_TRUE(res.out == out) << "output differs, " << res.out.size() << " bytes";
	EXPECT_EQ(res.err, "tagpipe: poll error: Invalid argument\n");
	EXPECT_EQ(exitcode(res), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, WaitError, testing::ValuesIn(waits), byname<WaitCase>);

TEST(WriteError, ClosedPipeKillsBySigpipe)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	close(p[0]);
	Outcome res = run(tagpipe({ .args = { "%d " }, .input = std::string(1 << 20, 'x'),
	    .stdoutfd = p[1] }));
	close(p[1]);

	ASSERT_TRUE(WIFSIGNALED(res.status)) << "status " << res.status;
	EXPECT_EQ(WTERMSIG(res.status), SIGPIPE);
}

}  // namespace
