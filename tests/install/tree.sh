#!/bin/sh
# tree.sh BUILD SOURCE: cmake --install into an empty prefix lays out the
# two programs, their manual pages and pinwatch's shell completions, and
# nothing else.
set -u
build=$1
source=$2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

if ! cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	exit 1
fi
(cd "$tmp/prefix" && find . ! -type d | sort) >"$tmp/got"
cat >"$tmp/want" <<'LIST'
./bin/pinwatch
./bin/tagpipe
./share/bash-completion/completions/pinwatch
./share/fish/vendor_completions.d/pinwatch.fish
./share/man/man1/pinwatch.1
./share/man/man1/tagpipe.1
./share/zsh/site-functions/_pinwatch
LIST
fail=0
if ! diff -u "$tmp/want" "$tmp/got"; then
	fail=1
fi
for prog in pinwatch tagpipe; do
	if [ ! -x "$tmp/prefix/bin/$prog" ] ||
	    ! cmp -s "$build/$prog" "$tmp/prefix/bin/$prog"; then
		echo "bin/$prog is not the built $prog, executable"
		fail=1
	fi
	if ! cmp -s "$source/man/$prog.1" "$tmp/prefix/share/man/man1/$prog.1"; then
		echo "share/man/man1/$prog.1 differs from man/$prog.1"
		fail=1
	fi
done
for pair in pinwatch.bash:bash-completion/completions/pinwatch \
    _pinwatch:zsh/site-functions/_pinwatch \
    pinwatch.fish:fish/vendor_completions.d/pinwatch.fish; do
	if ! cmp -s "$source/completion/${pair%%:*}" "$tmp/prefix/share/${pair#*:}"; then
		echo "share/${pair#*:} differs from completion/${pair%%:*}"
		fail=1
	fi
done
exit $fail
