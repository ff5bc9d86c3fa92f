#!/bin/sh
# lintian.sh SOURCE: the Debian package of a release build, its maintainer
# given in the cache, draws no error or warning from lintian and is hardened.
set -u
source=$1
. "$(dirname "$0")/need.sh"
need lintian lintian
need file file
need dpkg-shlibdeps dpkg-dev
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

maintainer='Package Test <package-test@example.org>'
if ! { cmake -S "$source" -B "$tmp/build" -DBUILD_TESTING=OFF \
	-DPACKAGE_MAINTAINER="$maintainer" &&
    cmake --build "$tmp/build" &&
    (cd "$tmp/build" && cpack -G DEB); } >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	exit 1
fi
deb=$(ls "$tmp"/build/*.deb)
fail=0
if [ "$(dpkg-deb -f "$deb" Maintainer)" != "$maintainer" ]; then
	echo "field Maintainer is not the cache setting's '$maintainer'"
	fail=1
fi
# Hardening shows at the info level only, so those tags are looked for.
# lintian leaves files in TMPDIR: here they go with the rest.
TMPDIR=$tmp lintian --display-info --fail-on error,warning "$deb" >"$tmp/out" 2>&1 || fail=1
cat "$tmp/out"
if grep -q ' hardening-' "$tmp/out"; then
	fail=1
fi
exit $fail
