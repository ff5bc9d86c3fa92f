// GoogleTest's main, for tests that skip where a tool is missing. A run whose
// every case skipped exits with 77, which CTest reports as a skip; a failed
// case fails the run as always, and where only some cases skipped the run
// passes or fails on the others, its output naming what was skipped and why.
#include <gtest/gtest.h>

int
main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	int rc = RUN_ALL_TESTS();
	const testing::UnitTest &all = *testing::UnitTest::GetInstance();

	if (rc == 0 && all.test_to_run_count() > 0 &&
	    all.skipped_test_count() == all.test_to_run_count())
		return 77;
	return rc;
}
