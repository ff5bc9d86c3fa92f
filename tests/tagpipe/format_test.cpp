// tagpipe's own prefix formatter against the C library's snprintf, over
// every allowed conversion, flag, width, precision and length modifier.
#include "reference.h"

#include <climits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#define main tagpipe_main
#include "../../src/tagpipe.cpp"
#undef main

namespace {

std::vector<std::string>
templates()
{
	const char convs[] = "diouxXc";
	const char flagset[] = "-+ #0";
	const char *widths[] = { "", "1", "7", "*" };
	const char *precs[] = { "", ".", ".0", ".3", ".12", ".*" };
	const char *sizes[] = { "", "h", "hh" };
	std::vector<std::string> out;

	for (const char *conv = convs; *conv; conv++)
		for (unsigned mask = 0; mask < 32; mask++)
			for (const char *w : widths)
				for (const char *p : precs)
					for (const char *sz : sizes) {
						std::string flags;
						for (int f = 0; f < 5; f++)
							if (mask & (1u << f))
								flags += flagset[f];
						if (*w == '*' && std::string(p) == ".*")
							continue;	// three arguments: refused
						out.push_back("%" + flags + w + p + sz + *conv);
					}
	return out;
}

std::vector<int>
numbers()
{
	std::vector<int> out = { 0, 1, -1, 9, 10, 99, 100, INT_MAX, INT_MIN,
	    127, 128, -128, -129, 255, 256, 32767, 32768, -32768, -32769, 65535, 65536 };
	std::mt19937 rng(7);
	for (int k = 0; k < 12; k++)
		out.push_back((int)rng());
	return out;
}

// Compares the prefix of n bytes in the line's buffer with the library's
// for the template at one number; true when they agree.
testing::AssertionResult
sameprefix(const std::string &tmpl, int num, int n)
{
	char ref[LINESIZE];

	// A width or precision from a huge number is too long for the buffer
	// either way; the library would pad a gigabyte to say so.
	// (A negative precision counts as none, a negative width as its size;
	// %c has no precision.)
	bool precstar = tmpl.find(".*") != std::string::npos;
	bool widthstar = !precstar && tmpl.find('*') != std::string::npos;
	bool huge = (widthstar && (num > 4094 || num < -4094)) || (precstar && num > 4094 && tmpl.back() != 'c');
	if (huge) {
		if (n < 0 || n >= (int)LINESIZE - 1)
			return testing::AssertionSuccess();
		return testing::AssertionFailure() << "\"" << tmpl << "\" at " << num << ": " << n << " bytes";
	}
	int want = reference(tmpl, num, ref, sizeof ref);
	if (want < 0 || want >= (int)LINESIZE - 1) {
		if (n < 0 || n >= (int)LINESIZE - 1)
			return testing::AssertionSuccess();
	} else if (n == want && memcmp(theLine.bytes, ref, n) == 0)
		return testing::AssertionSuccess();
	return testing::AssertionFailure() << "\"" << tmpl << "\" at " << num << ": got \""
	    << std::string(theLine.bytes, n >= 0 && n < (int)LINESIZE ? n : 0) << "\" (" << n
	    << "), snprintf \"" << std::string(ref, want >= 0 && want < (int)LINESIZE ? want : 0)
	    << "\" (" << want << ")";
}

// The line keeps the template's address: it must outlive the parse's use.
bool
parse(const char *tmpl)
{
	theLine.hdr.prefixfmt = tmpl;
	return parsetemplate(&theLine, &theTemplate);
}

// Formats one template at one number; true when it agrees with the library.
testing::AssertionResult
agrees(const std::string &tmpl, int num)
{
	if (!parse(tmpl.c_str()))
		return testing::AssertionFailure() << "refused \"" << tmpl << "\"";
	return sameprefix(tmpl, num, formatprefix(&theLine, &theTemplate, num));
}

// The prefixes of count lines from number first on, asked for one after
// the other as the filter asks: true when every one agrees.
testing::AssertionResult
linesagree(const std::string &tmpl, unsigned first, int count)
{
	if (!parse(tmpl.c_str()))
		return testing::AssertionFailure() << "refused \"" << tmpl << "\"";
	theLine.hdr.kept.until = 0;
	for (unsigned num = first; num != first + count; num++) {
		testing::AssertionResult r = sameprefix(tmpl, (int)num, lineprefix(&theLine, &theTemplate, num));
		if (!r)
			return r << " (lines from " << (int)first << " on)";
	}
	return testing::AssertionSuccess();
}

// Every template at every number: the first 20 disagreements, and none expected.
void
expectagreement(const std::vector<std::string> &tmpls)
{
	std::vector<int> nums = numbers();
	int failures = 0;

	for (const std::string &t : tmpls)
		for (int num : nums) {
			testing::AssertionResult r = agrees(t, num);
			if (!r && ++failures <= 20)
				ADD_FAILURE() << r.message();
		}
	EXPECT_EQ(failures, 0);
}

TEST(Formatter, EverySingleConversionLikeSnprintf)
{
	expectagreement(templates());
}

// Literal text, "%%" and a second conversion that takes the value 1.
TEST(Formatter, WithLiteralsAndSecondArgumentLikeSnprintf)
{
	const char *seconds[] = { "|%-3x", "%c", " %+.2d", "%%%#o" };
	std::vector<std::string> tmpls;
	int k = 0;

	for (const std::string &t : templates()) {
		if (t.find('*') != std::string::npos)
			continue;
		tmpls.push_back("a%%b" + t + seconds[k++ % 4] + "]");
	}
	expectagreement(tmpls);
}

// Where the digit count grows and where the number passes INT_MAX
// (turning negative for d and i), and where the count wraps to 0: the
// lines around them.
const unsigned boundaries[] = { 0, 95, 99995, 999999995, INT_MAX - 5u, UINT_MAX - 5u };

// Consecutive lines, where a template that changes only in its number's
// digits is counted up in place and any other formatted anew.
TEST(Formatter, ConsecutiveLinesLikeSnprintf)
{
	std::vector<std::string> tmpls = templates();
	int failures = 0;

	for (const char *t : { "a%%b%d%c]", "%u|%-3x", "%+i%%%#o", "% d\n", "%'d" })
		tmpls.push_back(t);
	tmpls.push_back(std::string(40, '%') + "%d|" + std::string(40, '%'));
	for (const std::string &t : tmpls)
		for (unsigned first : boundaries) {
			testing::AssertionResult r = linesagree(t, first, 12);
			if (!r && ++failures <= 20)
				ADD_FAILURE() << r.message();
		}
	EXPECT_EQ(failures, 0);
}

// Counted templates across every growth of the digit count.
TEST(Formatter, CountedAcrossEveryDigitCount)
{
	for (const char *t : { "%d ", "[%u/%d] ", "%+i" }) {
		unsigned end = 10;
		for (int k = 1; k <= 9; k++, end *= 10)
			EXPECT_TRUE(linesagree(t, end - 3, 6));
	}
}

// Only a template whose prefix changes in the digits alone is counted: a
// width or precision pads by the digit count, a length modifier wraps.
struct Counting {
	const char *tmpl;
	bool counted;
};

std::ostream &
operator<<(std::ostream &os, const Counting &c)
{
	return os << '"' << c.tmpl << '"' << (c.counted ? " counted" : " formatted anew");
}

class Counted : public testing::TestWithParam<Counting> {};

TEST_P(Counted, OnlyWhereTheDigitsAloneChange)
{
	const Counting &c = GetParam();

	ASSERT_TRUE(parse(c.tmpl)) << c.tmpl;
	theLine.hdr.kept.until = 0;
	lineprefix(&theLine, &theTemplate, 7);
	// Counted up to line 9, the last with one digit.
	EXPECT_EQ(theLine.hdr.kept.until, c.counted ? 10u : 0u) << c.tmpl;
	if (c.counted) {
		size_t len = theLine.hdr.kept.len;
		EXPECT_EQ(lineprefix(&theLine, &theTemplate, 8), (int)len) << c.tmpl;
	}
}

INSTANTIATE_TEST_SUITE_P(Formatter, Counted, testing::Values(
	Counting{ "%d ", true }, Counting{ "%i", true }, Counting{ "%u", true },
	Counting{ "a%%b%+d|", true }, Counting{ "% i", true }, Counting{ "%-0#'d", true },
	Counting{ "%d%5.3x", true }, Counting{ "%%%%%u%c", true },
	Counting{ "%5d", false }, Counting{ "%.1d", false }, Counting{ "%.0d", false },
	Counting{ "%hd", false }, Counting{ "%hhu", false }, Counting{ "%x", false },
	Counting{ "%o", false }, Counting{ "%c", false }, Counting{ "%*d", false },
	Counting{ "%.*d", false }, Counting{ "%c%d", false }));

// Grouping, which adds nothing in the C locale, and runs of "%%" of every
// length from none to 40 before a conversion, each one '%' of the text.
TEST(Formatter, GroupingAndRunsOfPercents)
{
	std::vector<std::string> tmpls = { "%'d", "%'+12d|%x", "%'u", "%'.*i]" };

	for (int k = 0; k <= 40; k++)
		for (const char *conv : { "%-4x", "%'*d", "%c" })
			for (const char *tail : { "", "]", "%%" })
				tmpls.push_back(std::string(2 * k, '%') + conv + tail);
	expectagreement(tmpls);
}

// A width or precision past INT_MAX, on c too, where a precision changes
// nothing else: the library cannot format it, and tagpipe refuses it.
class PastIntMax : public testing::TestWithParam<const char *> {};

TEST_P(PastIntMax, RefusedLikeTheLibrary)
{
	const char *t = GetParam();
	char ref[LINESIZE];

	theLine.hdr.prefixfmt = t;
	testing::internal::CaptureStderr();
	bool accepted = parsetemplate(&theLine, &theTemplate);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	    "tagpipe: prefix of line 0 cannot be formatted\n") << t;
	EXPECT_FALSE(accepted) << t;
	EXPECT_LT(reference(t, 0, ref, sizeof ref), 0) << t << ": the library formatted it";
}

INSTANTIATE_TEST_SUITE_P(Formatter, PastIntMax, testing::Values("%2147483648d", "%21474836470d",
    "%.2147483648x", "%4294967296c", "%.4294967296c", "%'#.99999999999hc", "<%d|%-.2147483648c>"));

}  // namespace
