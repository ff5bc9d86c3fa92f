// What tagpipe writes for a template and an input: always the C library's
// prefix for each line number, then the line's own bytes.
#include "run.h"

#include <random>

#include <gtest/gtest.h>

namespace {

struct Case {
	const char *name;
	std::string tmpl, input;
};

std::string
chars(size_t n, char c = 'x')
{
	return std::string(n, c);
}

// "[%d] " is 4 bytes for one-digit numbers: 4091 bytes of text fill the buffer.
const size_t p = 4;

// n times "%%": n percent signs of the prefix.
std::string
percents(size_t n)
{
	return std::string(2 * n, '%');
}

const Case cases[] = {
	{ "WorkedExample", "[%d/%d] ", "alpha\n" + chars(5000) + "\nomega" },
	{ "FitsWithLineEnd", "[%d] ", chars(4095 - p - 1) + "\nnext\n" },
	{ "FillsBufferLineEndAlone", "[%d] ", chars(4095 - p) + "\nnext\n" },
	{ "OneOverWithLineEnd", "[%d] ", chars(4095 - p + 1) + "\nnext\n" },
	{ "FitsAtEnd", "[%d] ", "a\n" + chars(4095 - p - 1) },
	{ "FillsBufferAtEnd", "[%d] ", "a\n" + chars(4095 - p) },
	{ "OneOverAtEnd", "[%d] ", "a\n" + chars(4095 - p + 1) },
	{ "LongerThanTwoBuffers", "%d: ", chars(9000) + "\nb\n" + chars(12000, 'y') },
	{ "ZeroBytesInInput", "%d ", std::string("a\0b\n\0\n\0\0c", 10) },
	{ "ZeroBytePrefix", "%c", "first\nsecond\n\n" },
	{ "LineEndInPrefix", "%d\n", chars(10000) + "\nshort\n" },
	{ "EmptyTemplate", "", "one\n\ntwo" },
	{ "EmptyInput", "%d ", "" },
	{ "LastLineWithoutLineEnd", "%d ", "a\nb" },
	{ "WidthFromLineNumber", "%*d|", "a\nb\nc\nd\n" },
	{ "BothArguments", "%d %d ", "a\nb\n" },
	{ "Prefix4094Bytes", "%4094d", "abc\nde\n\n" },
	{ "OnlyLineEnds", "<%x>", "\n\n\n" },
	{ "PercentLiterals", "%%%d%%%%", "a\nb\n" },
	{ "PercentsBeforeNumber", percents(14) + "%d|", "a\nb\n" },
	{ "PercentsBetweenArguments", "%x" + percents(14) + "%3c|", "a\nb\n" },
	{ "PercentsAroundNumber", percents(40) + "%-3d|" + percents(40), "a\nb\n" },
	{ "PercentsInEveryRun", "%%<%%%d%%|%%%c%%>%%", "a\nb\n" },
	// A precision on %c changes nothing, however large.
	{ "PrecisionOnChar", "%.5000c|", "a\nb\nc\n" },
	// Nor does a length modifier, also with grouping (a sanitizer's
	// printf, handed %hc, reports it on standard error).
	{ "SizeOnCharGrouped", "%'hc|%'hhx|", "a\nb\n" },
	{ "SizeOnCharAfterPercents", percents(15) + "%hhc|", "a\nb\n" },
};

class Output : public testing::TestWithParam<Case> {};

TEST_P(Output, MatchesSnprintfPerLine)
{
	const Case &c = GetParam();
	Outcome res = run(tagpipe({ .args = { c.tmpl }, .input = c.input }));

	EXPECT_EQ(res.out, expected(c.tmpl, c.input));
	EXPECT_EQ(res.err, "");
	EXPECT_EQ(exitcode(res), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Output, testing::ValuesIn(cases),
    byname<Case>);

// Lines of every length class, with every byte value but the line end,
// under templates of different widths.
TEST(Output, SeededRandomLines)
{
	const unsigned seed = 20261220;
	std::mt19937 rng(seed);
	const char *tmpls[] = { "%d ", "[%d/%d] ", "%c", "%d\n", "", "%*d|", "%08x:", "%-6o#", "%+i " };
	auto pick = [&](unsigned lo, unsigned hi) {
		return std::uniform_int_distribution<unsigned>(lo, hi)(rng);
	};

	for (const char *tmpl : tmpls) {
		std::string input;
		for (int line = 0; line < 120; line++) {
			size_t len;
			switch (pick(0, 3)) {
			case 0: len = pick(0, 60); break;
			case 1: len = pick(4080, 4100); break;
			case 2: len = pick(8170, 8200); break;
			default: len = pick(0, 20000); break;
			}
			for (size_t k = 0; k < len; k++) {
				char b = (char)pick(0, 254);
				input += b == '\n' ? '\xff' : b;
			}
			if (line < 119 || pick(0, 1))
				input += '\n';
		}
		SCOPED_TRACE(testing::Message() << "seed " << seed << ", template \"" << tmpl << "\"");
		Outcome res = run(tagpipe({ .args = { tmpl }, .input = input }));
		EXPECT_TRUE(res.out == expected(tmpl, input)) << "output differs";
		EXPECT_EQ(exitcode(res), 0);
	}
}

}  // namespace
