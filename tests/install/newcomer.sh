#!/bin/sh
# newcomer.sh SOURCE: scripts/newcomer --sources gives the root the mirrors
# and proxies of this machine's apt, read by apt from sample sources (one
# line a source, deb822, both, with other archives beside Debian's) and
# settings, one case a folder with apt's own configuration pointed at it
# (APT_CONFIG), none of this machine's.
set -u
source=$1
. "$(dirname "$0")/need.sh"
need apt-config apt
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
codename=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
fail=0

# start NAME [SETTING...]: a new case, its apt.conf holding the SETTINGs.
start() {
	name=$1
	shift
	dir=$tmp/$name
	mkdir -p "$dir/parts" "$dir/sources.list.d" "$dir/lists" "$dir/cache"
	{
		echo "Dir::Etc::main \"/dev/null\";"
		echo "Dir::Etc::parts \"$dir/parts\";"
		echo "Dir::Etc::sourcelist \"$dir/sources.list\";"
		echo "Dir::Etc::sourceparts \"$dir/sources.list.d\";"
		echo "Dir::State::lists \"$dir/lists\";"
		echo "Dir::Cache \"$dir/cache\";"
		for setting in "$@"; do
			echo "$setting"
		done
	} >"$dir/apt.conf"
	: >"$dir/sources.list"
}
# want STATUS <EXPECTED: newcomer --sources on the case ends so and prints that.
want() {
	cat >"$dir/want"
	APT_CONFIG=$dir/apt.conf "$source/scripts/newcomer" --sources >"$dir/got" 2>"$dir/err"
	status=$?
	if [ $status -ne "$1" ] || ! cmp -s "$dir/want" "$dir/got"; then
		echo "$name: want status $1 and:"
		cat "$dir/want"
		echo "got status $status and:"
		cat "$dir/got" "$dir/err"
		fail=1
	fi
}

start one-line
cat >"$dir/sources.list" <<LIST
# Debian, through a local mirror
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian/ bookworm main contrib
deb-src http://src.example/debian bookworm main
deb http://mirror.example/debian bookworm-updates main
deb http://security.example/debian-security bookworm-security main non-free-firmware
LIST
want 0 <<OUT
deb http://mirror.example/debian bookworm main
deb http://mirror.example/debian bookworm-updates main
deb http://security.example/debian-security bookworm-security main
OUT

start deb822
cat >"$dir/sources.list.d/debian.sources" <<LIST
Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
LIST
want 0 <<OUT
deb http://mirror.example/debian bookworm main
deb http://mirror.example/debian bookworm-updates main
deb http://security.example/debian-security bookworm-security main
OUT

# Other archives first, one with a Debian suite's name, and Debian's own in
# both forms; switched off or misnamed files do not count.
start mixed
cat >"$dir/sources.list.d/a-docker.list" <<LIST
deb https://download.example/linux/debian bookworm stable
LIST
cat >"$dir/sources.list.d/b-node.sources" <<LIST
Types: deb
URIs: https://node.example/node_20.x
Suites: nodistro
Components: main
LIST
cat >"$dir/sources.list.d/c-off.sources" <<LIST
Types: deb
URIs: http://off.example/debian-security
Suites: bookworm-security
Components: main
Enabled: no
LIST
cat >"$dir/sources.list.d/d-debian.sources" <<LIST
Types: deb deb-src
URIs: http://first.example/debian http://second.example/debian
Suites: bookworm
Components: main
LIST
echo 'deb http://old.example/debian-security bookworm-security main' \
	>"$dir/sources.list.d/e-old.list.disabled"
cat >"$dir/sources.list" <<LIST
deb http://security.example/debian-security bookworm-security main
LIST
want 0 <<OUT
deb http://first.example/debian bookworm main
deb http://first.example/debian bookworm-updates main
deb http://security.example/debian-security bookworm-security main
OUT

# No security archive: this machine's release names the suite.
start no-security
echo "deb http://mirror.example/debian $codename main" >"$dir/sources.list"
want 0 <<OUT
deb http://mirror.example/debian bookworm main
deb http://mirror.example/debian bookworm-updates main
OUT

# A proxy for each scheme, or DIRECT, which is none.
start proxies 'Acquire::http::Proxy "http://proxy.example:3142/";' \
	'Acquire::https::Proxy "http://tls-proxy.example:8080";'
echo 'deb http://mirror.example/debian bookworm main' >"$dir/sources.list"
echo 'deb http://mirror.example/debian-security bookworm-security main' >>"$dir/sources.list"
want 0 <<OUT
deb http://mirror.example/debian bookworm main
deb http://mirror.example/debian bookworm-updates main
deb http://mirror.example/debian-security bookworm-security main
Acquire::http::Proxy "http://proxy.example:3142/";
Acquire::https::Proxy "http://tls-proxy.example:8080";
OUT
start direct 'Acquire::http::Proxy "DIRECT";'
echo 'deb http://mirror.example/debian bookworm main' >"$dir/sources.list"
echo 'deb http://mirror.example/debian-security bookworm-security main' >>"$dir/sources.list"
want 0 <<OUT
deb http://mirror.example/debian bookworm main
deb http://mirror.example/debian bookworm-updates main
deb http://mirror.example/debian-security bookworm-security main
OUT

# Only a security archive, or only others: no root can be made.
start no-archive
echo 'deb http://mirror.example/debian-security bookworm-security main' >"$dir/sources.list"
want 1 </dev/null
if ! grep -q 'no mirror of bookworm with main' "$dir/err"; then
	echo "no-archive: the refusal does not say what is missing:"
	cat "$dir/err"
	fail=1
fi
exit $fail
