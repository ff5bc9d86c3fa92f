#!/bin/sh
# fish.sh COMPLETION: fish parses pinwatch.fish, and its completion engine
# (complete -C) completes a table of lines in a folder of the test's own
# standing in for / (fixture.sh) to the ports and the folders on the way to
# them, and nothing else.
set -u
completion=$(cd "$(dirname "$1")" && pwd -P)/${1##*/}
here=$(cd "$(dirname "$0")" && pwd -P)
. "$here/../install/need.sh"
need fish fish
if ! fish --no-config -n "$completion"; then
	echo "fish does not parse ${1##*/}"
	exit 1
fi
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
. "$here/fixture.sh"
fixture "$tmp" || exit 1
export LC_ALL=C
fail=0
# LINE|COMPLETIONS (space-separated, sorted)|FOLDER
while IFS='|' read -r line want folder; do
	got=$(cd "${folder:-$tmp}" && HOME=$home timeout 5 fish --no-config -c \
		'set _pinwatch_root $argv[1]; source $argv[2]; and complete -C $argv[3]' \
		"$root" "$completion" "$line" 2>"$tmp/err")
	status=$?
	got=$(printf '%s\n' "$got" | cut -f1 | sort | tr '\n' ' ')
	verdict "$line" "$folder" "$want" "${got% }" $status
done <<TABLE
pinwatch |/dev/serial/ /dev/ttyACM0 /dev/ttyS1 /dev/ttyUSB0 /dev/ttyUSB1|
pinwatch /|/dev/|
pinwatch /u||
pinwatch /dev/t|/dev/ttyACM0 /dev/ttyS1 /dev/ttyUSB0 /dev/ttyUSB1|
pinwatch /dev/n||
pinwatch /dev/c||
pinwatch /dev/p||
pinwatch /dev/b||
pinwatch /dev/i||
pinwatch /dev/tty0||
pinwatch /dev/serial/|/dev/serial/by-id/ /dev/serial/by-path/|
pinwatch /dev/serial/by-path/pci-0000:00:14.0-usb-0:3|/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0|
pinwatch /dev/ttyUSB0 ||
pinwatch /dev/ttyUSB0 /dev/t||
pinwatch /dev/ttyUSB0 0 ||
pinwatch -|--help -h|
pinwatch -h ||
pinwatch --help /dev/||
pinwatch ~/|~/board ~/links/|
pinwatch ~/n||
pinwatch tty|ttyACM0 ttyS1 ttyUSB0 ttyUSB1|$root/dev
pinwatch ttyS1||$home
TABLE
exit $fail
