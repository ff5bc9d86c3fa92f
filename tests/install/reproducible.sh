#!/bin/sh
# reproducible.sh SOURCE COMPILER: the Debian package of one source, built by
# COMPILER in two fresh folders at two moments, is the same bytes; its
# changelog is dated by SOURCE_DATE_EPOCH when given, else by the last commit.
set -u
source=$1
compiler=$2
. "$(dirname "$0")/need.sh"
need file file
need dpkg-shlibdeps dpkg-dev
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# package FOLDER: a release build of its own and its package, with no
# SOURCE_DATE_EPOCH given.
package() {
	dir=$tmp/$1
	{ cmake -S "$source" -B "$dir" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER="$compiler" -DPACKAGE_MAINTAINER='Package Test <package-test@example.org>' &&
	    cmake --build "$dir" --parallel &&
	    (cd "$dir" && env -u SOURCE_DATE_EPOCH cpack -G DEB); } >"$tmp/log" 2>&1 || {
		cat "$tmp/log"
		exit 1
	}
	deb=$(ls "$dir"/*.deb)
}
# changelog DEB: the date of its newest entry.
changelog() {
	dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/share/doc/pinwatch-tagpipe/changelog.gz |
	    gzip -dc | sed -n 's/^ -- .*>  //p' | head -1
}

fail=0
package first
first=$deb
sleep 1
package second/deeper
if ! cmp "$first" "$deb"; then
	echo "two builds of one source differ"
	fail=1
fi
if epoch=$(git -C "$source" log -1 --format=%ct -- . 2>/dev/null) && [ -n "$epoch" ]; then
	want=$(LC_ALL=C date -u -d "@$epoch" '+%a, %d %b %Y %H:%M:%S +0000')
	if [ "$(changelog "$first")" != "$want" ]; then
		echo "changelog dated '$(changelog "$first")', not the last commit's '$want'"
		fail=1
	fi
else
	echo "not a git checkout (or no git): the date of the last commit not checked"
fi
if ! (cd "$tmp/first" && SOURCE_DATE_EPOCH=86400 cpack -G DEB -B "$tmp/epoch") >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	exit 1
fi
deb=$(ls "$tmp"/epoch/*.deb)
if [ "$(changelog "$deb")" != 'Fri, 02 Jan 1970 00:00:00 +0000' ]; then
	echo "changelog dated '$(changelog "$deb")' with SOURCE_DATE_EPOCH=86400"
	fail=1
fi
exit $fail
