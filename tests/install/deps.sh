#!/bin/sh
# deps.sh SOURCE: what scripts/deps installs for the whole suite, with all
# that those packages pull in on a machine with nothing installed, holds no
# Linux kernel (the guests fetch theirs into the build folder).
set -u
source=$1
. "$(dirname "$0")/need.sh"
need apt-get apt
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

if ! "$source/scripts/deps" --list >"$tmp/list"; then
	echo "scripts/deps --list failed"
	exit 1
fi
fail=0
if grep -n '^linux-image-' "$tmp/list"; then
	echo "scripts/deps installs a kernel (above)"
	fail=1
fi
# apt's own answer, as if the machine had no package at all, so that the
# packages installed here hide none of the dependencies.
apt-cache show g++ >/dev/null 2>&1 || {
	echo "skipped: apt knows no packages here (apt-get update)"
	exit 77
}
if ! apt-get -s -o Dir::State::status=/dev/null install --no-install-recommends \
    $(cat "$tmp/list") >"$tmp/out" 2>&1; then
	cat "$tmp/out"
	exit 1
fi
if ! grep -q '^Inst g++ ' "$tmp/out"; then
	echo "apt would install no g++ on an empty machine: the simulation went wrong"
	cat "$tmp/out"
	exit 1
fi
if grep '^Inst linux-image-' "$tmp/out"; then
	echo "scripts/deps pulls in a kernel (above)"
	fail=1
fi
exit $fail
