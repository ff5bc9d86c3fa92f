#!/bin/sh
# fetch.sh ARCH DEST: Debian's kernel for ARCH (amd64 or arm64), the modules
# of its USB serial cases and its static busybox, for that guest, into DEST.
# Nothing is installed: the packages come from this machine's own sources
# through a private apt state, so the machine's kernels, modules and package
# architectures stay as they are, and are unpacked into DEST. What was
# fetched is listed in DEST/ready, after the files taken from the packages;
# a run that cannot fetch says why in DEST/missing and ends with status 0, so
# that the build goes on and the guest's cases skip. A later build tries
# again; one with DEST/ready for the same files does nothing.
set -eu
arch=$1
dest=$2
# The USB stacks of both kinds of adapter, host and gadget side, are under
# drivers/usb; libcomposite and usb_f_acm also need configfs, where it is a
# module. modules.builtin names what the kernel has built in. The patterns
# are tar's: the shell leaves them as they are (set -f).
files="./boot/vmlinuz-* ./bin/busybox ./lib/modules/*/modules.builtin
./lib/modules/*/kernel/drivers/usb/* ./lib/modules/*/kernel/fs/configfs/*"
[ "$(head -1 "$dest/ready" 2>/dev/null)" = "$(set -f; echo $files)" ] && exit 0

missing() {
	mkdir -p "$dest"
	rm -rf "$dest/apt"
	printf '%s\n' "$*" >"$dest/missing"
	echo "fetch.sh: the $arch guest's cases will skip: $*" >&2
	exit 0
}

case $arch in
amd64) qemu=qemu-system-x86_64 qemupackage=qemu-system-x86 ;;
arm64) qemu=qemu-system-aarch64 qemupackage=qemu-system-arm ;;
*) echo "usage: fetch.sh amd64|arm64 DEST" >&2; exit 2 ;;
esac
command -v $qemu >/dev/null || missing "$qemu not found (package $qemupackage)"
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
	missing "apt-get and dpkg-deb not found: the $arch packages come from Debian's archive"

rm -rf "$dest"
apt="$dest/apt"
mkdir -p "$apt/lists/partial" "$apt/archives/partial"
: >"$apt/status"
set -- -q -o Dir::State="$apt" -o Dir::State::status="$apt/status" \
	-o Dir::Cache="$apt" -o Debug::NoLocking=1 -o APT::Sandbox::User=root \
	-o APT::Architecture=$arch -o APT::Architectures=$arch \
	-o Acquire::Retries=1 -o Acquire::http::Timeout=20
apt-get "$@" --error-on=any update >"$dest/apt.log" 2>&1 ||
	missing "apt-get update for $arch failed ($(grep -m1 '^[WE]:' "$dest/apt.log"))"
# The metapackage names the current kernel, whose package holds the image
# and the modules.
kernel=$(apt-cache "$@" depends linux-image-$arch 2>>"$dest/apt.log" |
	sed -n 's/^ *Depends: \(linux-image-[^ ]*\).*/\1/p' | head -1)
[ -n "$kernel" ] || missing "no $arch kernel package in this machine's apt sources"
(cd "$apt/archives" && apt-get "$@" download "$kernel" busybox-static) \
	>>"$dest/apt.log" 2>&1 ||
	missing "apt-get download $kernel busybox-static failed ($(grep -m1 '^[WE]:' "$dest/apt.log"))"

(set -f; echo $files) >"$dest/ready.new"
for deb in "$apt"/archives/*.deb; do
	dpkg-deb --fsys-tarfile "$deb" |
		(set -f; tar -x -C "$dest" --wildcards $files 2>/dev/null) || true
	echo "$(dpkg-deb -W --showformat='${Package} ${Version}' "$deb"), $(wc -c <"$deb") bytes" \
		>>"$dest/ready.new"
done
ls "$dest"/boot/vmlinuz-* "$dest/bin/busybox" >/dev/null 2>&1 ||
	missing "the $arch packages held no kernel or no busybox: see $dest/apt.log"
rm -rf "$apt"
mv "$dest/ready.new" "$dest/ready"
