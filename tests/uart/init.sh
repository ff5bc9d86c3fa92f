#!/bin/sh
# The guest's first process. It runs every case against the real 8250 driver
# (/dev/ttyS1 is the port under test, /dev/ttyS0 the console), then those of
# a USB serial adapter (below), and frames the results on the console for the
# host. With guest=arm64 on the kernel's command line it is the arm64 guest's
# instead: its port under test is a 16550 on PCI, /dev/ttyS0, and its console
# ttyAMA0. The framing:
#   @@@ CASE          a case begins
#   --- KEY LENGTH    followed by LENGTH bytes (4096 at most) and a newline
#   @@@ done          every case ran
# Called with an argument, it runs that one case (uartctl loop uses this to
# run a case while it holds the port in loopback).

# Another build's programs, when the cases are that build's, come first.
PATH=${build:+/$build:}/bin
export PATH
port=/dev/ttyS1
[ "${guest-}" = arm64 ] && port=/dev/ttyS0

put() { # KEY FILE, its first 4 KiB: a runaway output must not flood the console
	head -c 4096 "$2" >/tmp/put
	printf -- '--- %s %s\n' "$1" "$(wc -c </tmp/put)"
	cat /tmp/put
	echo
}

val() { # KEY TEXT
	printf '%s\n' "$2" >/tmp/val
	put "$1" /tmp/val
}

outputs() { # what the last run wrote to /tmp/out and /tmp/err
	put out /tmp/out
	put err /tmp/err
}

alive() { # PID, not yet ended (a zombie has ended)
	[ -e /proc/$1 ] && ! grep -q '^State:.*Z' /proc/$1/status 2>/dev/null
}

finish() { # PID: puts its exit status, or "hung" when it outlives 5 seconds
	i=0
	while alive $1 && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
	if alive $1; then
		kill -9 $1
		wait $1
		val status hung
	else
		wait $1
		val status $?
	fi
}

txcount() { # the port's transmit count
	sed -n 's/^1:.* tx:\([0-9]*\).*/\1/p' /proc/tty/driver/serial
}

case_toggle() {
	printf 'abc\n' | pinwatch $port 0 >/tmp/out 2>/tmp/err &
	finish $!
	outputs
	val word "$(uartctl get $port)"
}

# Toggle mode while another process drops DTR before the first character
# and raises it before the second: each character changes RTS alone.
dtrtoggle() { # PORT
	rm -f /tmp/in
	mkfifo /tmp/in
	pinwatch $1 0 </tmp/in >/tmp/out 2>/tmp/err &
	pid=$!
	exec 3>/tmp/in
	sleep 0.3
	uartctl line $1 dtr 0
	printf a >&3
	sleep 0.3
	uartctl line $1 dtr 1
	printf b >&3
	sleep 0.3
	exec 3>&-
	finish $pid
	rm /tmp/in
	outputs
}

case_dtrtoggle() {
	dtrtoggle $port
	val word "$(uartctl get $port)"
}

case_monitor() {
	# A session leader without a controlling tty: had it taken the port as
	# one, the hangup would kill it with SIGHUP.
	setsid pinwatch $port 0.05 >/tmp/out 2>/tmp/err &
	pid=$!
	sleep 0.5
	val during "$(uartctl show $port)"
	uartctl line $port dtr 0
	sleep 0.5
	uartctl line $port dtr 1
	sleep 0.5
	uartctl hangup $port
	finish $pid
	outputs
}

sigterm() { # PORT [STEP...]: a run on PORT, STEP done while it watches, ended by SIGTERM
	p=$1
	shift
	uartctl set $p
	val before "$(uartctl show $p)"
	pinwatch $p ${interval:-0.05} >/tmp/out 2>/tmp/err &
	pid=$!
	sleep 0.5
	val during "$(uartctl show $p)"
	"$@"
	val waiting "$(wc -c </tmp/out)"
	kill -TERM $pid
	finish $pid
	val after "$(uartctl show $p)"
	outputs
}

case_sigterm() {
	sigterm $port
}

case_nocarrier() {
	uartctl set $port
	uartctl line $port out2 0
	val word "$(uartctl get $port)"
	pinwatch $port 0.05 >/tmp/out 2>/tmp/err &
	pid=$!
	sleep 0.5
	kill -TERM $pid
	finish $pid
	outputs
	uartctl line $port out2 1
}

case_closed() {
	val before "$(txcount)"
	pinwatch $port 0.05 >&- 2>/tmp/err &
	pid=$!
	sleep 0.5
	uartctl line $port dtr 0
	sleep 0.3
	kill -TERM $pid
	finish $pid
	val after "$(txcount)"
	put err /tmp/err
	uartctl line $port dtr 1
	uartctl send $port ok
	val sent "$(txcount)"
}

case_flush() {
	uartctl set $port
	uartctl send $port xyz
	sleep 0.2
	val before "$(uartctl inq $port)"
	pinwatch $port 0 </dev/null >/tmp/out 2>/tmp/err &
	finish $!
	val after "$(uartctl inq $port)"
	put err /tmp/err
}

case_noargs() {
	val before "$(uartctl show /dev/ttyS0)"
	pinwatch >/tmp/out 2>/tmp/err &
	pid=$!
	sleep 1
	val fds "$(for f in /proc/$pid/fd/*; do readlink $f; done)"
	val sleep "$(uartctl sleepreq $pid)"
	val during "$(uartctl show /dev/ttyS0)"
	uartctl line /dev/ttyS0 dtr 0
	sleep 1.2
	uartctl line /dev/ttyS0 dtr 1
	sleep 1.2
	kill -TERM $pid
	finish $pid
	val after "$(uartctl show /dev/ttyS0)"
	outputs
}

case_absent() {
	pinwatch /dev/ttyS3 >/tmp/out 2>/tmp/err &
	finish $!
	outputs
}

# How a run ends: the reader gone, a second run on the port.

case_readergone() {
	# More lines than a pipe holds, so the run writes after head has gone.
	uartctl set $port
	val before "$(uartctl show $port)"
	yes | head -c 4000 | { pinwatch $port 0 2>/tmp/err; echo $? >/tmp/status; } |
	    head -1 >/tmp/out
	val status "$(cat /tmp/status)"
	val after "$(uartctl show $port)"
	outputs
}

case_secondrun() {
	uartctl set $port
	val before "$(uartctl show $port)"
	pinwatch $port 0.05 >/tmp/out1 2>/tmp/err1 &
	pid=$!
	sleep 0.5
	val during "$(uartctl show $port)"
	uartctl send $port xyz
	sleep 0.2
	val inq "$(uartctl inq $port)"
	# A second run let through would go on watching: finish bounds it.
	pinwatch $port 0.05 >/tmp/out 2>/tmp/err &
	finish $!
	val held "$(uartctl show $port)"
	val inqafter "$(uartctl inq $port)"
	outputs
	kill -TERM $pid
	sleep 0.5
	kill -9 $pid 2>/dev/null
	wait $pid
	val first $?
	val after "$(uartctl show $port)"
}

case_grepline() {
	# stdbuf -oL | grep -m1: grep leaves with its line, and nothing on the
	# port changes after it. The guest has no stdbuf; it hands the program
	# this variable.
	uartctl set $port
	val before "$(uartctl show $port)"
	rm -f /tmp/out /tmp/status
	{ _STDBUF_O=L pinwatch $port 0.1 2>/tmp/err & echo $! >/tmp/pid; wait $!; echo $? >/tmp/status; } |
	    grep -m1 CTS >/tmp/out &
	i=0
	while [ ! -s /tmp/out ] && [ $i -lt 100 ]; do sleep 0.02; i=$((i + 1)); done
	t0=$(now)
	i=0
	while [ ! -s /tmp/status ] && [ $i -lt 150 ]; do sleep 0.02; i=$((i + 1)); done
	val took $(($(now) - t0))
	[ -s /tmp/status ] || kill -9 $(cat /tmp/pid)
	wait
	val status "$(cat /tmp/status)"
	val after "$(uartctl show $port)"
	outputs
}

hangup() { # PORT hangup|takeover [INTERVAL]: another process hangs the port up, or takes it over
	uartctl set $1
	val before "$(uartctl show $1)"
	setsid pinwatch $1 ${3:-0.05} >/tmp/out 2>/tmp/err &
	pid=$!
	sleep 0.5
	val during "$(uartctl show $1)"
	owner=$(uartctl $2 $1)
	[ -n "$owner" ] && val owner "$owner"
	finish $pid
	val after "$(uartctl show $1)"
	outputs
}

case_hangup() {
	# The port lives on.
	hangup $port hangup
}

# As a getty does: its settings are the port's now. The run reads the lines
# once a second, so the new owner has set the port up (on cdc_acm that waits
# for USB requests) well before the run finds its descriptor dead.
case_takeover() {
	hangup $port takeover 1
}

# Another process sets the port up for itself during the run, without a
# hangup, as a getty started on it does: its settings stay at the end.
owner() { # PORT sigterm|input: the run ends by SIGTERM, or at the end of its input
	uartctl set $1
	val before "$(uartctl show $1)"
	if [ $2 = sigterm ]; then
		pinwatch $1 0.05 >/tmp/out 2>/tmp/err &
	else
		sleep 1 | pinwatch $1 0 >/tmp/out 2>/tmp/err &
	fi
	pid=$!
	sleep 0.5
	val owner "$(uartctl own $1)"
	[ $2 = sigterm ] && kill -TERM $pid
	finish $pid
	val after "$(uartctl show $1)"
	outputs
}

case_ownersigterm() {
	owner $port sigterm
}

case_ownerinput() {
	owner $port input
}

# The run's output is a full FIFO that no one reads, another process hangs
# the port up (the port keeps the run's settings), then SIGTERM: the first
# puts the earlier settings back at once, the second ends the run.
stalledhangup() { # PORT
	uartctl set $1
	val before "$(uartctl show $1)"
	rm -f /tmp/fifo
	mkfifo /tmp/fifo
	exec 3<>/tmp/fifo
	timeout 1 head -c 65536 /dev/zero >&3	# 64 KiB fill it; timeout, should it hold less
	_STDBUF_O=L setsid pinwatch $1 0.05 >&3 2>/tmp/err &
	pid=$!
	sleep 0.5
	val during "$(uartctl show $1)"
	uartctl hangup $1
	sleep 0.2
	kill -TERM $pid
	sleep 0.3
	val first "$(uartctl show $1)"
	kill -TERM $pid
	finish $pid
	exec 3>&-
	val after "$(uartctl show $1)"
	put err /tmp/err
}

case_stalledhangup() {
	stalledhangup $port
}

run() { # CASE [loop]
	printf '@@@ %s%s\n' "${build:+$build.}" "$1"
	if [ "$2" = loop ]; then
		uartctl loop $port /init "$1"
	else
		case_$1
	fi
}

# The USB serial adapter: QEMU's FTDI FT232B on its xHCI controller, bound by
# ftdi_sio as /dev/ttyUSB0. Its input lines read CTS, DSR and CD on, and the
# driver answers DTR and RTS from what it last set; every read of the lines
# is a request over USB. Withdrawing the device's authorization detaches the
# driver and removes the tty, as pulling the cable does.
usb=/dev/ttyUSB0
usbdev=/sys/bus/usb/devices/1-1

now() { # centiseconds since boot
	awk '{ printf "%d\n", $1 * 100 }' /proc/uptime
}

ttywait() { # TTY present|absent: waits up to 10 seconds for TTY to be so
	i=0
	while [ $i -lt 200 ]; do
		if [ -e $1 ]; then
			[ $2 = present ] && return 0
		else
			[ $2 = absent ] && return 0
		fi
		sleep 0.05
		i=$((i + 1))
	done
	return 1
}

usbplug() { # 0|1: unplugs or plugs the adapter back in
	echo $1 >$usbdev/authorized
}

case_usbload() {
	for m in /usb/*; do insmod $m || echo "insmod $m failed"; done >/tmp/err 2>&1
	ttywait $usb present
	val ready $?
	put err /tmp/err
}

case_usbtoggle() {
	printf 'ab\n' | pinwatch $usb 0 >/tmp/out 2>/tmp/err &
	finish $!
	outputs
}

dtrdrop() { # PORT: another process drops DTR for a while
	uartctl line $1 dtr 0
	sleep 0.3
	uartctl line $1 dtr 1
	sleep 0.3
}

case_usbdtrtoggle() {
	dtrtoggle $usb
}

case_usbsigterm() {
	sigterm $usb dtrdrop $usb
}

case_usbstalledhangup() {
	stalledhangup $usb
}

case_usbownersigterm() {
	owner $usb sigterm
}

timeend() { # PID T0: waits up to 5 s for PID to end, then says how long since T0
	while alive $1 && [ $(($(now) - $2)) -lt 500 ]; do sleep 0.02; done
	val took $(($(now) - $2))
}

unplug() { # PORT STEP...: a run on PORT, its device taken away by STEP
	p=$1
	shift
	pinwatch $p 0.2 >/tmp/out 2>/tmp/err &
	pid=$!
	sleep 0.6
	t0=$(now)
	"$@"
	timeend $pid $t0
	finish $pid
	outputs
	ttywait $p absent
	val gone $?
}

replug() { # PORT STEP...: the device back by STEP, a new run on PORT
	p=$1
	shift
	"$@"
	ttywait $p present
	val ready $?
	printf a | pinwatch $p 0 >/tmp/out 2>/tmp/err &
	finish $!
	outputs
}

case_usbunplug() {
	unplug $usb usbplug 0
}

case_usbabsent() {
	pinwatch $usb 0.2 >/tmp/out 2>/tmp/err &
	finish $!
	outputs
}

case_usbreplug() {
	replug $usb usbplug 1
}

case_usbtogglegone() {
	mkfifo /tmp/in
	pinwatch $usb 0 </tmp/in >/tmp/out 2>/tmp/err &
	pid=$!
	exec 3>/tmp/in
	printf a >&3
	sleep 0.5
	t0=$(now)
	usbplug 0
	timeend $pid $t0
	finish $pid
	exec 3>&-
	rm /tmp/in
	outputs
}

# Without the modules in the image the host skips these cases.
usbcases() {
	[ -d /usb ] || return
	run usbload
	[ -e $usb ] || return
	for c in toggle dtrtoggle sigterm stalledhangup ownersigterm unplug absent replug togglegone; do
		run usb$c
	done
}

# The USB serial class, cdc_acm, with a far end in the same guest: dummy_hcd
# is a USB host and device controller in software, g_serial with use_acm=1
# makes its device side an ACM gadget, /dev/ttyGS0, and cdc-acm binds that on
# the host side as /dev/ttyACM0. The host side reads CD and DSR on while a
# process holds ttyGS0 open; removing g_serial is an unplug.
acm=/dev/ttyACM0
gs=/dev/ttyGS0
acmready=

gadget() { # plugs the gadget in
	insmod /acm/*-g_serial.ko* use_acm=1
}

case_acmload() {
	# In order, but for what the adapter's stack loaded already.
	for m in /acm/*; do
		n=${m##*/}
		n=${n#*-}
		n=$(echo ${n%%.ko*} | tr - _)
		if [ $n = g_serial ]; then
			gadget
		elif [ ! -d /sys/module/$n ]; then
			insmod $m
		fi || echo "insmod $m failed"
	done >/tmp/err 2>&1
	ttywait $acm present && ttywait $gs present && acmready=1
	val ready $?
	put err /tmp/err
}

farend() { # the far end opens the gadget's tty, holds it a second, closes it
	uartctl hold $gs 1
	sleep 0.5
}

case_acmmonitor() {
	sigterm $acm farend
}

case_acmtoggle() {
	uartctl hold $gs 5 &
	far=$!
	sleep 0.3
	printf 'ab\n' | pinwatch $acm 0 >/tmp/out 2>/tmp/err &
	finish $!
	kill $far
	wait $far 2>/dev/null
	# The far end's close reaches the host side at its next open, which
	# it would hang up for want of carrier: taken in now, it spares the
	# next case.
	uartctl hold $acm 0.3
	outputs
}

case_acmdtrtoggle() {
	uartctl hold $gs 5 &
	far=$!
	sleep 0.3
	dtrtoggle $acm
	kill $far
	wait $far 2>/dev/null
	uartctl hold $acm 0.3
}

case_acmhangup() {
	hangup $acm hangup
}

case_acmtakeover() {
	hangup $acm takeover 1
}

case_acmgadget() {
	# pinwatch on the gadget's side, a tty without modem-control lines,
	# while the host side would receive whatever it sent on the line.
	# The host side does not watch carrier, or the gadget side's opens and
	# closes would hang it up. The gadget's tty is held open meanwhile, so
	# that what the run leaves on it stays there to be seen, whatever the
	# driver does at a last close.
	uartctl set $acm
	stty -F $acm clocal
	uartctl hold $acm 5 &
	host=$!
	uartctl hold $gs 5 &
	held=$!
	sleep 0.3
	uartctl set $gs
	val before "$(uartctl show $gs)"
	pinwatch $gs 0.05 >/tmp/out 2>/tmp/err &
	finish $!
	val after "$(uartctl show $gs)"
	sleep 0.3
	val received "$(uartctl inq $acm)"
	# What the host side counts when bytes do come.
	uartctl send $gs ok
	sleep 0.3
	val sent "$(uartctl inq $acm)"
	kill $host $held
	wait $host $held 2>/dev/null
	uartctl hold $acm 0.3
	outputs
}

case_acmunplug() {
	unplug $acm rmmod g_serial
}

case_acmreplug() {
	replug $acm gadget
}

# The guest's own programs run every case, the other builds those that
# could differ with the processor, the word size or the C library.
acmall="acmmonitor acmtoggle acmdtrtoggle acmhangup acmtakeover acmgadget acmunplug acmreplug"
acmbuild="acmmonitor acmtoggle acmunplug acmreplug"

# Each other build of the programs (its folder, /BUILD, in the image) runs
# the cases that could differ with the processor, the word size or the C
# library, named BUILD.CASE.
buildall="toggle dtrsigterm longwait"

case_dtrsigterm() {
	sigterm $port dtrdrop $port
}

ticks() { # PID: the processor time it has used so far, in ticks of 10 ms
	awk '{ print $14 + $15 }' /proc/$1/stat 2>/dev/null || echo 0
}

cputime() { # the processor time the run ($pid) takes in a second
	t0=$(ticks $pid)
	sleep 1
	val ticks $(($(ticks $pid) - t0))
}

case_longwait() {
	# 3e9 seconds does not fit a 32-bit time_t.
	interval=3e9
	sigterm $port cputime
	unset interval
}

buildcases() { # BUILD CASE...: these cases of the build in /BUILD
	[ -d /$1 ] || return
	build=$1
	export build
	PATH=/$1:/bin
	shift
	for c; do
		case $c in
		usb*) [ -e $usb ] && run $c ;;
		acm*) [ -n "$acmready" ] && run $c ;;
		*) run $c loop ;;
		esac
	done
	unset build
	PATH=/bin
}

if [ $# -gt 0 ]; then
	case_$1
	exit
fi

/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
exec </dev/console >/dev/console 2>&1
# Results go out byte for byte.
stty -opost

if [ "${guest-}" = arm64 ]; then
	[ -d /usb ] && run usbload
	[ -d /acm ] && run acmload
	buildcases arm64 $buildall usbtoggle $acmall
	buildcases armhf $buildall usbtoggle $acmbuild
	buildcases armhf-time32 longwait
	printf '@@@ done\n'
	poweroff -f
fi

run toggle loop
run dtrtoggle loop
run monitor loop
run sigterm
run nocarrier loop
run closed loop
run flush loop
run noargs
run absent
run readergone loop
run secondrun loop
run grepline loop
run hangup
run takeover
run stalledhangup
run ownersigterm
run ownerinput
usbcases
[ -d /acm ] && run acmload
for c in $acmall; do
	[ -n "$acmready" ] && run $c
done
buildcases i386 $buildall
printf '@@@ done\n'
poweroff -f
