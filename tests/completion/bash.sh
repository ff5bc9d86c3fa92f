#!/bin/bash
# bash.sh COMPLETION: the bash completion's function, called as bash calls it
# (COMP_WORDS split as bash splits them, COMP_CWORD, COMP_LINE, COMP_POINT),
# on a table of lines, in a folder of its own that stands in for / (its dev/
# and sys/class/tty/, fixture.sh): it offers the ports and the folders on the
# way to them, and nothing else.
set -u

# bash.sh --row COMPLETION ROOT HOME LINE FOLDER: COMPREPLY, a word a line,
# for LINE typed in FOLDER with the cursor at its ^ (else at its end), as bash
# fills the variables: COMP_WORDS split at blanks and at COMP_WORDBREAKS, a
# run of those a word of its own.
row() {
	local completion=$1 root=$2 home=$3 line=$4 folder=$5
	local typed=${line/^/} point i c word= breaks=${COMP_WORDBREAKS//[[:blank:]]/} kind last=blank
	point=${line%%^*}
	point=${#point}
	COMP_WORDS=()
	for ((i = 0; i < ${#typed}; i++)); do
		c=${typed:i:1}
		case $c in
		[[:blank:]]) kind=blank ;;
		*) [[ $breaks == *"$c"* ]] && kind=break || kind=word ;;
		esac
		if [[ $kind != "$last" && -n $word ]]; then
			COMP_WORDS+=("$word")
			word=
		fi
		[[ $kind == blank ]] || word+=$c
		if ((i < point)); then
			COMP_CWORD=${#COMP_WORDS[@]}
		fi
		last=$kind
	done
	[[ -z $word ]] || COMP_WORDS+=("$word")
	# At a blank, or at the end after one, the cursor starts a new word.
	if [[ $point -eq 0 || ${typed:point-1:1} == [[:blank:]] ]]; then
		COMP_CWORD=${#COMP_WORDS[@]}
		COMP_WORDS+=("")
	fi
	COMP_LINE=$typed
	COMP_POINT=$point
	cd "$folder" && HOME=$home && _pinwatch_root=$root && . "$completion" || return 1
	COMPREPLY=(unset)
	_pinwatch pinwatch "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
	printf '%s\n' "${COMPREPLY[@]}"
}
if [[ ${1-} == --row ]]; then
	shift
	row "$@"
	exit
fi

completion=$(cd "$(dirname "$1")" && pwd -P)/${1##*/}
export LC_ALL=C
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/fixture.sh"
fixture "$tmp" || exit 1

fail=0
# LINE|REPLIES (space-separated, in bash's sorted order; empty for none)|FOLDER
while IFS='|' read -r line want folder; do
	[[ $line ]] || continue
	got=$(timeout 5 bash "$0" --row "$completion" "$root" "$home" "$line" "${folder:-$tmp}" 2>"$tmp/err")
	status=$?
	verdict "$line" "$folder" "$want" "${got//$'\n'/ }" $status
done <<TABLE
pinwatch |/dev/serial/ /dev/ttyACM0 /dev/ttyS1 /dev/ttyUSB0 /dev/ttyUSB1|
pinwatch /|/dev/|
pinwatch /d|/dev/|
pinwatch /u|
pinwatch /dev|/dev/|
pinwatch /dev/|/dev/serial/ /dev/ttyACM0 /dev/ttyS1 /dev/ttyUSB0 /dev/ttyUSB1|
pinwatch /dev/tty|/dev/ttyACM0 /dev/ttyS1 /dev/ttyUSB0 /dev/ttyUSB1|
pinwatch /dev/ttyU|/dev/ttyUSB0 /dev/ttyUSB1|
pinwatch /dev/tty^XYZ|/dev/ttyACM0 /dev/ttyS1 /dev/ttyUSB0 /dev/ttyUSB1|
pinwatch /dev/ttyS^ 0.5|/dev/ttyS1|
pinwatch /dev/ttyS0|
pinwatch /dev/tty0|
pinwatch /dev/n|
pinwatch /dev/c|
pinwatch /dev/p|
pinwatch /dev/b|
pinwatch /dev/i|
pinwatch /dev/serial/|/dev/serial/by-id/ /dev/serial/by-path/|
pinwatch /dev/serial/by-id/|/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0|
pinwatch /dev/serial/by-path/|/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0 /dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0|
pinwatch /dev/serial/by-path/pci-0000:00:14.0-usb-0:|2:1.0 3:1.0-port0|
pinwatch /dev/serial/by-path/pci-0000:00:14.0-usb-0:3|3:1.0-port0|
pinwatch /dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0 |
pinwatch /dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0 0.|
pinwatch /dev/ttyUSB0 |
pinwatch /dev/ttyUSB0 /dev/t|
pinwatch /dev/ttyUSB0 0 |
pinwatch /dev/ttyUSB0 0 /dev/|
pinwatch -|-h --help|
pinwatch --|--help|
pinwatch -h |
pinwatch --help |
pinwatch --help /dev/|
pinwatch ~/|~/board ~/links/|
pinwatch ~/n|
pinwatch ~/links/|~/links/adapter|
pinwatch tty|ttyACM0 ttyS1 ttyUSB0 ttyUSB1|$root/dev
pinwatch s|serial/|$root/dev
pinwatch serial/by-id/u|serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0|$root/dev
pinwatch n|
pinwatch ttyS1||$home
TABLE
exit $fail
