#!/bin/sh
# fetch.sh DEST: Debian's arm64 kernel, its USB modules and its static
# busybox, for the arm64 guest, into DEST. The packages come from this
# machine's own sources through a private apt state, so the machine's
# package architectures stay as they are. What was fetched is listed in
# DEST/ready; a run that cannot fetch says why in DEST/missing and ends with
# status 0, so that the build goes on and the guest's cases skip. A later
# build tries again; one with DEST/ready does nothing.
set -eu
dest=$1
[ -e "$dest/ready" ] && exit 0

missing() {
	mkdir -p "$dest"
	rm -rf "$dest/apt"
	printf '%s\n' "$*" >"$dest/missing"
	echo "fetch.sh: the arm64 guest's cases will skip: $*" >&2
	exit 0
}

command -v qemu-system-aarch64 >/dev/null ||
	missing "qemu-system-aarch64 not found (package qemu-system-arm)"
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
	missing "apt-get and dpkg-deb not found: the arm64 packages come from Debian's archive"

rm -rf "$dest"
apt="$dest/apt"
mkdir -p "$apt/lists/partial" "$apt/archives/partial"
: >"$apt/status"
set -- -q -o Dir::State="$apt" -o Dir::State::status="$apt/status" \
	-o Dir::Cache="$apt" -o Debug::NoLocking=1 -o APT::Sandbox::User=root \
	-o APT::Architecture=arm64 -o APT::Architectures=arm64 \
	-o Acquire::Retries=1 -o Acquire::http::Timeout=20
apt-get "$@" --error-on=any update >"$dest/apt.log" 2>&1 ||
	missing "apt-get update for arm64 failed ($(grep -m1 '^[WE]:' "$dest/apt.log"))"
# The metapackage names the current kernel, whose package holds the image
# and the modules.
kernel=$(apt-cache "$@" depends linux-image-arm64 2>>"$dest/apt.log" |
	sed -n 's/^ *Depends: \(linux-image-[^ ]*\).*/\1/p' | head -1)
[ -n "$kernel" ] || missing "no arm64 kernel package in this machine's apt sources"
(cd "$apt/archives" && apt-get "$@" download "$kernel" busybox-static) \
	>>"$dest/apt.log" 2>&1 ||
	missing "apt-get download $kernel busybox-static failed ($(grep -m1 '^[WE]:' "$dest/apt.log"))"

for deb in "$apt"/archives/*.deb; do
	dpkg-deb --fsys-tarfile "$deb" |
		tar -x -C "$dest" --wildcards \
			'./boot/vmlinuz-*' './lib/modules/*/kernel/drivers/usb/*' './bin/busybox' \
			2>/dev/null || true
	echo "$(dpkg-deb -W --showformat='${Package} ${Version}' "$deb"), $(wc -c <"$deb") bytes" \
		>>"$dest/ready.new"
done
ls "$dest"/boot/vmlinuz-* "$dest/bin/busybox" >/dev/null 2>&1 ||
	missing "the arm64 packages held no kernel or no busybox: see $dest/apt.log"
rm -rf "$apt"
mv "$dest/ready.new" "$dest/ready"
