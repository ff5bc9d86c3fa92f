#!/bin/sh
# leftovers.sh TEST_PROGRAM NEVERENDS: cases of the pinwatch area, run on a
# pinwatch that never ends by itself (NEVERENDS, which also leaves a process
# of its own behind at once), fail and leave no process behind: not when
# they fail and end (a shell's job under timeout in a process group of its
# own, a job whose shell the test killed, a child of a forked leader), and
# not when CTest stops one that has run out of its time.
set -u
program=$1
neverends=$2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
# Every process of the runs inherits the mark in its environment; this
# shell and ctest do not have it.
mark=LEFTOVER_MARK=$$.$(date +%s%N)
cat >"$tmp/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(leftovers NONE)
enable_testing()
function(case name)
  add_test(NAME \${name} COMMAND env $mark PINWATCH_UNDER_TEST=$neverends
    $program --gtest_filter=\${name})
endfunction()
case(InUse.StoppedBackgroundJobEndsOnKill)
case(Pinwatch/OwnTerminal.AnEndingSignalEndsTheStoppedRunAtOnce/dashTimeoutTERMAfter200ms)
case(Pinwatch/Jobs.EndByOneKillAtAnyMomentAfterTheStop/CtrlZTERMAfter0ms)
# Out of time: it would wait 10 s for the run.
case(Loop.MonitorSleepsTheIntervalBetweenReads)
set_tests_properties(Loop.MonitorSleepsTheIntervalBetweenReads PROPERTIES TIMEOUT 2)
CMAKE
if ! cmake -S "$tmp" -B "$tmp/build" >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	exit 1
fi
# A process left behind holds the output of its case open, and ctest waits
# for it.
timeout -k 5 40 ctest --test-dir "$tmp/build" -j4 >"$tmp/ctest" 2>&1

# The processes that carry the mark, once those killed have had a moment.
marked() {
	grep -lsa "$mark" /proc/[0-9]*/environ | cut -d/ -f3
}
status=0
if [ "$(grep -c '\*\*\*Failed' "$tmp/ctest")" != 3 ] ||
    [ "$(grep -c '\*\*\*Timeout' "$tmp/ctest")" != 1 ]; then
	echo "not every case failed (three by a check, one out of time):"
	status=1
fi
for i in 1 2 3 4 5 6 7 8 9 10; do
	[ -z "$(marked)" ] && break
	sleep 0.2
done
left=$(marked)
if [ -n "$left" ]; then
	echo "left running after the cases:"
	ps -o pid,ppid,pgid,sid,stat,args -p "$(echo $left | tr ' ' ,)"
	kill -KILL $left 2>/dev/null
	status=1
fi
[ $status -eq 0 ] || cat "$tmp/ctest"
exit $status
