#!/bin/sh
# skipped.sh SOURCE: scripts/skipped.awk, on the JUnit file of a real CTest
# run, lists each kind of skip the suite makes with its reason, groups the
# cases of one parameterised test, and leaves out what passed or failed.
set -u
source=$1
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# A test for each kind: a shell test's 77, GoogleTest's skip message (two
# cases of one test, one of another), a GoogleTest case that skipmain ended
# with 77, cases skipped inside a test that passed, a failed test, and a
# pass that only mentions skipping.
cat >"$tmp/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
function(case name status text)
  add_test(NAME ${name} COMMAND sh -c "printf '${text}'; exit ${status}")
endfunction()
case(shell.tool 77 "skipped: lint is not installed (Debian package lint)\\n")
set_tests_properties(shell.tool PROPERTIES SKIP_RETURN_CODE 77)
foreach(param one two)
  case(P/Hang.Up/${param} 0 "[ RUN      ] P/Hang.Up/${param}\\nx.cpp:1: Skipped\\nneeds root: <&>\\n[  SKIPPED ] P/Hang.Up/${param}\\n")
endforeach()
case(P/Hang.Other/one 0 "x.cpp:2: Skipped\\nno device\\n[  SKIPPED ] P/Hang.Other/one\\n")
set_tests_properties(P/Hang.Up/one P/Hang.Up/two P/Hang.Other/one PROPERTIES
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
case(M/Check.Run/one 77 "x.cpp:3: Skipped\\nskipped: no valgrind\\nSKIPPED M/Check.* (1 case): skipped: no valgrind\\nevery case skipped\\n")
set_tests_properties(M/Check.Run/one PROPERTIES SKIP_RETURN_CODE 77)
case(guest 0 "ran\\nSKIPPED Arm.* (3 cases): no arm guest\\nSKIPPED Acm.* (1 case): no modules\\n")
case(broken 1 "skipped: not really\\n")
case(fine 0 "skipped: a word in the output\\n")
CMAKE
if ! { cmake -S "$tmp" -B "$tmp/build" && ctest --test-dir "$tmp/build" --output-junit junit.xml; } \
    >"$tmp/log" 2>&1 && ! grep -q 'tests failed out of' "$tmp/log"; then
	cat "$tmp/log"
	exit 1
fi
awk -v stage=suite -f "$source/scripts/skipped.awk" "$tmp/build/junit.xml" >"$tmp/got"
cat >"$tmp/want" <<'LIST'
=== suite: 9 skipped:
    M/Check.Run/one: no valgrind
    P/Hang.Other/one: no device
    P/Hang.Up/* (2 cases): needs root: <&>
    guest, Acm.* (1 case): no modules
    guest, Arm.* (3 cases): no arm guest
    shell.tool: lint is not installed (Debian package lint)
LIST
diff -u "$tmp/want" "$tmp/got"
