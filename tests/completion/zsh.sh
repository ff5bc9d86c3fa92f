#!/bin/sh
# zsh.sh COMPLETION-FOLDER: zsh parses _pinwatch, and its real completion, in
# an interactive zsh on a pseudo-terminal (zsh.zsh), completes a table of
# lines in a folder of the test's own standing in for / (fixture.sh) to the
# ports and the folders on the way to them, and nothing else.
set -u
folder=$(cd "$1" && pwd -P)
here=$(cd "$(dirname "$0")" && pwd -P)
. "$here/../install/need.sh"
need zsh zsh
if ! zsh -n "$folder/_pinwatch"; then
	echo "zsh does not parse _pinwatch"
	exit 1
fi
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
. "$here/fixture.sh"
fixture "$tmp" || exit 1
LC_ALL=C zsh -f "$here/zsh.zsh" "$folder" "$root" "$home" "$tmp" <<TABLE
pinwatch |serial ttyACM0 ttyS1 ttyUSB0 ttyUSB1|pinwatch /dev/|
pinwatch /|dev|pinwatch /dev/|
pinwatch /u||pinwatch /u|
pinwatch /dev/t|ttyACM0 ttyS1 ttyUSB0 ttyUSB1|pinwatch /dev/tty|
pinwatch /dev/n||pinwatch /dev/n|
pinwatch /dev/c||pinwatch /dev/c|
pinwatch /dev/p||pinwatch /dev/p|
pinwatch /dev/b||pinwatch /dev/b|
pinwatch /dev/i||pinwatch /dev/i|
pinwatch /dev/tty0||pinwatch /dev/tty0|
pinwatch /dev/s|serial|pinwatch /dev/serial/|
pinwatch /dev/serial/by-id/|usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0|pinwatch /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 |
pinwatch /dev/serial/by-path/pci-0000:00:14.0-usb-0:3|pci-0000:00:14.0-usb-0:3:1.0-port0|pinwatch /dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0 |
pinwatch /dev/ttyUSB0 ||pinwatch /dev/ttyUSB0 |
pinwatch /dev/ttyUSB0 /dev/t||pinwatch /dev/ttyUSB0 /dev/t|
pinwatch /dev/ttyUSB0 0 ||pinwatch /dev/ttyUSB0 0 |
pinwatch -|--help -h|pinwatch -|
pinwatch -h ||pinwatch -h |
pinwatch --help /dev/||pinwatch --help /dev/|
pinwatch ~/|board links|pinwatch ~/|
pinwatch ~/n||pinwatch ~/n|
pinwatch tty|ttyACM0 ttyS1 ttyUSB0 ttyUSB1|pinwatch tty|$root/dev
pinwatch ttyS1||pinwatch ttyS1|$home
TABLE
