#!/bin/sh
# deb.sh BUILD NAME VERSION: cpack makes one Debian package holding the two
# programs and their manual pages, with the control fields it was given.
set -u
build=$1
name=$2
version=$3
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	exit 1
fi
arch=$(dpkg --print-architecture)
deb=$tmp/${name}_${version}_$arch.deb
if [ ! -f "$deb" ]; then
	echo "no $deb; cpack made:"
	ls "$tmp"
	exit 1
fi

fail=0
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$tmp/got"
cat >"$tmp/want" <<'LIST'
./usr/bin/pinwatch
./usr/bin/tagpipe
./usr/share/man/man1/pinwatch.1
./usr/share/man/man1/tagpipe.1
LIST
if ! diff -u "$tmp/want" "$tmp/got"; then
	fail=1
fi

field() {
	dpkg-deb -f "$deb" "$1"
}
check() {
	if [ "$2" != "$3" ]; then
		echo "field $1: want '$2', got '$3'"
		fail=1
	fi
}
maintainer=$(sed -n 's/^PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
check Package "$name" "$(field Package)"
check Version "$version" "$(field Version)"
check Architecture "$arch" "$(field Architecture)"
check Section utils "$(field Section)"
check Maintainer "$maintainer" "$(field Maintainer)"
# The dependencies come from the binaries, so the C library must be named.
case $(field Depends) in
libc6*|*' libc6'*) ;;
*) echo "field Depends lacks libc6: '$(field Depends)'"; fail=1 ;;
esac
# A summary line and an extended description under it.
if [ "$(field Description | sed -n '1p')" = "" ] ||
    [ "$(field Description | sed -n '2p')" = "" ]; then
	echo "field Description lacks a summary or its extended text:"
	field Description
	fail=1
fi
exit $fail
