// GoogleTest's main, for tests that skip where a tool is missing. A run whose
// every case skipped exits with 77, which CTest reports as a skip; a failed
// case fails the run as always, and where only some cases skipped the run
// passes or fails on the others. Either way the skipped parts are listed at
// the end, each suite with its reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace {

constexpr int allskipped = 77;

// The first skip message of a case, without the file and line gtest adds.
std::string skipreason(const testing::TestResult &r)
{
	for (int i = 0; i < r.total_part_count(); i++)
		if (r.GetTestPartResult(i).skipped())
			return r.GetTestPartResult(i).message();
	return "";
}

void listskips(const testing::UnitTest &u)
{
	std::map<std::pair<std::string, std::string>, int> skips;

	for (int i = 0; i < u.total_test_suite_count(); i++) {
		const testing::TestSuite &s = *u.GetTestSuite(i);
		for (int j = 0; j < s.total_test_count(); j++) {
			const testing::TestInfo &t = *s.GetTestInfo(j);
			if (t.should_run() && t.result()->Skipped())
				skips[{ s.name(), skipreason(*t.result()) }]++;
		}
	}
	for (const auto &[key, n] : skips)
		printf("SKIPPED %s.* (%d %s): %s\n", key.first.c_str(), n,
		    n == 1 ? "case" : "cases", key.second.c_str());
}

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	int status = RUN_ALL_TESTS();
	const testing::UnitTest &u = *testing::UnitTest::GetInstance();

	listskips(u);
	if (status != 0 || u.failed_test_count() > 0)
		return 1;
	if (u.test_to_run_count() > 0 && u.skipped_test_count() == u.test_to_run_count()) {
		printf("every case skipped\n");
		return allskipped;
	}
	return 0;
}
