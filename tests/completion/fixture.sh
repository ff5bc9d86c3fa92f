# Read by the completion tests: "fixture DIR" makes DIR/root, a folder that
# stands in for / (its dev/ and sys/class/tty/), and a home in it,
# DIR/root/home/user, and sets root and home to them. Its ports are
# ttyUSB0, ttyUSB1 (a FIFO, which would hang whatever opened it), ttyACM0 and
# ttyS1, with links to them under dev/serial/; the rest is no port.
# verdict, below, judges a row.
fixture() {
	root=$(cd "$1" && pwd -P)/root
	home=$root/home/user
	mkdir -p "$root"/dev/serial/by-id "$root"/dev/serial/by-path "$root"/dev/pts \
		"$root"/dev/bus/usb/001 "$root"/dev/input "$root"/usr/lib "$home/links" \
		"$home/notes" || return 1
	for tty in ttyUSB0 ttyUSB1 ttyACM0 ttyS1; do
		mkdir -p "$root/sys/class/tty/$tty/device" || return 1
	done
	# Ttys with no device behind them, and other devices.
	mkdir -p "$root"/sys/class/tty/tty0 "$root"/sys/class/tty/console \
		"$root"/sys/class/tty/tty || return 1
	(cd "$root/dev" && touch ttyUSB0 ttyACM0 ttyS1 tty0 tty console null pts/0 \
		bus/usb/001/002 &&
		mkfifo ttyUSB1 &&
		ln -s ../../ttyUSB0 serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 &&
		ln -s ../../ttyACM0 'serial/by-path/pci-0000:00:14.0-usb-0:2:1.0' &&
		ln -s ../../ttyUSB1 'serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0' &&
		ln -s ../null input/event0 && ln -s ../ttyS0 input/gone) || return 1
	# A link to a port, files named as ports and a folder of links.
	ln -s "$root/dev/ttyACM0" "$home/board" &&
		touch "$home/ttyS1" "$home/notes/ttyUSB0" &&
		ln -s ../../../dev/ttyUSB0 "$home/links/adapter"
}

# verdict LINE FOLDER WANT GOT STATUS: a row passes when its completion ended
# with status 0, wrote nothing to $tmp/err and gave WANT; else it is told,
# and fail set.
verdict() {
	[ "$5" -eq 0 ] && [ ! -s "$tmp/err" ] && [ "$4" = "$3" ] && return
	echo "'$1'${2:+ in $2}: want '$3', got '$4', status $5"
	cat "$tmp/err"
	fail=1
}
