#!/bin/sh
# deb.sh refusals|contents BUILD NAME VERSION SOURCE
# refusals: cpack makes no package with no maintainer anywhere, or with a tool
# that reads the dependencies from the programs missing or not executable, and
# says what to give or install. contents: cpack makes one Debian package holding the two
# programs stripped, their manual pages compressed, pinwatch's shell
# completions where Debian's shells load them, the copyright file and the
# changelog, with the control fields it was given and the maintainer named by
# DEBFULLNAME and DEBEMAIL.
set -u
mode=$1
build=$2
name=$3
version=$4
source=$5
. "$(dirname "$0")/need.sh"
if [ "$mode" = contents ]; then
	need file file
	need dpkg-shlibdeps dpkg-dev
fi
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail=0
# pack [NAME=VALUE...]: cpack with no DEBFULLNAME or DEBEMAIL but those given.
# The empty maintainer on its command line stands for an empty cache setting,
# whatever this build tree was configured with. The tools it runs are looked
# for on PATH alone, so that a test can hide one.
pack() {
	env -u DEBFULLNAME -u DEBEMAIL "$@" \
		cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" \
		-D CPACK_DEBIAN_PACKAGE_MAINTAINER= \
		-D CMAKE_FIND_USE_CMAKE_SYSTEM_PATH=FALSE >"$tmp/log" 2>&1
}

if [ "$mode" = refusals ]; then
	# No maintainer, or an address without a name.
	for given in '' DEBEMAIL=package-test@example.org; do
		if pack $given; then
			echo "cpack made a package with no maintainer given ($given)"
			fail=1
		elif ! grep -q DEBFULLNAME "$tmp/log" || ! grep -q DEBEMAIL "$tmp/log" ||
		    ! grep -q PACKAGE_MAINTAINER "$tmp/log"; then
			echo "cpack's refusal does not name both ways to give a maintainer:"
			cat "$tmp/log"
			fail=1
		fi
	done
	# Each tool hidden in turn, or there but not executable: a PATH of
	# links to all else on PATH.
	for tool_package in file:file dpkg-shlibdeps:dpkg-dev; do
		tool=${tool_package%:*}
		package=${tool_package#*:}
		for how in missing unrunnable; do
			rm -rf "$tmp/path"
			mkdir "$tmp/path"
			(IFS=:; for dir in $PATH; do ln -s "$dir"/* "$tmp/path" 2>/dev/null; done)
			rm -f "$tmp/path/$tool"
			if [ $how = unrunnable ]; then
				printf '#!/bin/sh\n' >"$tmp/path/$tool"
				chmod 644 "$tmp/path/$tool"
			fi
			if pack PATH="$tmp/path" DEBFULLNAME='Package Test' DEBEMAIL=package-test@example.org; then
				echo "cpack made a package with $tool $how:"
				fail=1
			elif ! grep -q "$tool (Debian package $package)" "$tmp/log" ||
			    ! grep -q 'scripts/deps package' "$tmp/log"; then
				echo "cpack's refusal with $tool $how does not name it and what installs it:"
				fail=1
			else
				continue
			fi
			cat "$tmp/log"
		done
	done
	exit $fail
fi

maintainer='Package Test <package-test@example.org>'
if ! pack DEBFULLNAME='Package Test' DEBEMAIL=package-test@example.org; then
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

dpkg-deb -x "$deb" "$tmp/root"
# As gzip -9n leaves it: no name, no time stamp, best compression.
gzip_9n() {
	[ "$(od -An -tx1 -j3 -N6 "$1" 2>/dev/null | tr -d ' \n')" = 000000000002 ] || {
		echo "${1#"$tmp/root/"} is not compressed with gzip -9n"
		fail=1
	}
}
doc=$tmp/root/usr/share/doc/$name
for prog in pinwatch tagpipe; do
	file=$tmp/root/usr/bin/$prog
	if [ ! -x "$file" ]; then
		echo "no program usr/bin/$prog"
		fail=1
	elif readelf -S "$file" | grep -Eq '\.symtab|\.debug_'; then
		echo "usr/bin/$prog is not stripped"
		fail=1
	fi
	page=$tmp/root/usr/share/man/man1/$prog.1.gz
	if ! gzip -dc "$page" 2>/dev/null | cmp -s - "$source/man/$prog.1"; then
		echo "usr/share/man/man1/$prog.1.gz is not man/$prog.1 compressed"
		fail=1
	fi
	gzip_9n "$page"
done
# Where Debian's bash-completion, zsh and fish look for a package's completions.
for pair in pinwatch.bash:bash-completion/completions/pinwatch \
    _pinwatch:zsh/vendor-completions/_pinwatch \
    pinwatch.fish:fish/vendor_completions.d/pinwatch.fish; do
	if ! cmp -s "$source/completion/${pair%%:*}" "$tmp/root/usr/share/${pair#*:}"; then
		echo "usr/share/${pair#*:} is not completion/${pair%%:*}"
		fail=1
	fi
done
if [ -e "$tmp/root/usr/share/zsh/site-functions" ]; then
	echo "usr/share/zsh/site-functions, where Debian's zsh does not look, is in the package"
	fail=1
fi
# DEP-5, with the licence text of LICENSE in it.
if ! grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
	"$doc/copyright" 2>/dev/null ||
    ! grep -q '^ Permission is hereby granted' "$doc/copyright"; then
	echo "no machine-readable copyright file holding the licence in usr/share/doc/$name"
	fail=1
fi
# The newest entry is this version, signed by the package's maintainer.
changelog=$(gzip -dc "$doc/changelog.gz" 2>/dev/null)
gzip_9n "$doc/changelog.gz"
if [ "$(echo "$changelog" | sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p')" != "$version" ] ||
    ! echo "$changelog" | grep -q "^ -- $maintainer  "; then
	echo "usr/share/doc/$name/changelog.gz lacks an entry for $version by $maintainer:"
	echo "$changelog"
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

# A DEBEMAIL that holds a name gives it where DEBFULLNAME does not.
for fullname in '' 'Package Test'; do
	rm -f "$deb"
	if ! pack DEBFULLNAME="$fullname" DEBEMAIL='Other Test <other-test@example.org>'; then
		cat "$tmp/log"
		fail=1
	fi
	check Maintainer "${fullname:-Other Test} <other-test@example.org>" "$(field Maintainer)"
done
exit $fail
