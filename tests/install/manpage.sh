#!/bin/sh
# manpage.sh PAGE: the page renders with every groff warning on and none
# given, and holds the sections a reader looks for.
set -u
page=$1
. "$(dirname "$0")/need.sh"
need man man-db
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

MANWIDTH=80 man --warnings=w -l "$page" >"$tmp/out" 2>"$tmp/err"
rc=$?
fail=0
if [ $rc -ne 0 ]; then
	echo "man exited with status $rc"
	fail=1
fi
if [ -s "$tmp/err" ]; then
	echo "warnings from man:"
	cat "$tmp/err"
	fail=1
fi
for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' EXAMPLES NOTES 'SEE ALSO'; do
	if ! grep -qx "$section" "$tmp/out"; then
		echo "no section $section in the rendered page"
		fail=1
	fi
done
exit $fail
