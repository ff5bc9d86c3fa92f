# bash completion for pinwatch PORT [SECONDS]: the first word completes to
# serial ports and the directories on the way to them, the second to
# nothing (no file is an interval), and nothing follows -h or --help.
#
# A port is a name that leads, through any links, to /dev/NAME where the
# kernel's tty NAME has a device behind it (/sys/class/tty/NAME/device):
# ttyS*, ttyUSB*, ttyACM*, ttyAMA* and their links under /dev/serial/, but
# not the consoles, pseudo-terminals, /dev/tty or /dev/null. Nothing is
# opened: opening a port reconfigures it and can drop DTR. Bash's own
# quoting is not undone; udev's names need none.
#
# _pinwatch_root, set by the tests alone, is a folder that stands in for /
# where absolute names and /sys are looked at.

# _pinwatch_ports LOOK SHOW BASE: the names in the folder LOOK that begin with
# BASE, added to COMPREPLY after SHOW, the folder as typed: ports, and the
# folders that hold a port within two levels below, with a slash.
_pinwatch_ports()
{
	local look=$1 show=$2 base=$3 root=${_pinwatch_root-}
	local dev=$root/dev/ restore= above= e t i name IFS=$'\n' -
	local -a entries=() below=() targets=() counts=()
	# Above /dev only the folders on the way to it, unsearched (/proc and
	# /usr are large).
	[[ $look != /* || $dev != "$look"?* ]] || above=1
	shopt -q nullglob || restore+='shopt -u nullglob;'
	! shopt -q failglob || restore+='shopt -s failglob;'
	shopt -s nullglob
	shopt -u failglob
	entries=("$look$base"*)
	for e in "${entries[@]}"; do
		if [[ -d $e && $e != "$dev"* && $dev == "$e"/* ]]; then
			counts+=(-1)
		elif [[ $above ]]; then
			counts+=(0)
		elif [[ -d $e ]]; then
			# Only what stat finds a folder is listed: a glob of */* would
			# try every name in $e as a folder, ports among them.
			local -a sub=("$e"/*) deeper=()
			for t in "${sub[@]}"; do
				[[ ! -d $t ]] || deeper+=("$t"/*)
			done
			below+=("${sub[@]}" "${deeper[@]}")
			counts+=($((${#sub[@]} + ${#deeper[@]})))
		else
			below+=("$e")
			counts+=(1)
		fi
	done
	eval "$restore"
	# A line a name (udev's hold no newline), through no pipe of /dev/fd.
	set -f
	((${#below[@]} == 0)) || targets=($(readlink -m -- "${below[@]}"))
	i=0
	for ((e = 0; e < ${#entries[@]}; e++)); do
		local found=
		if ((counts[e] < 0)); then
			found=1
		else
			for t in "${targets[@]:i:counts[e]}"; do
				name=${t#"$dev"}
				if [[ $t == "$dev"* && $name != */* && -e $t &&
					-e $root/sys/class/tty/$name/device ]]; then
					found=1
					break
				fi
			done
			((i += counts[e]))
		fi
		[[ $found ]] || continue
		name=${entries[e]#"$look"}
		if [[ -d ${entries[e]} ]]; then
			COMPREPLY+=("$show$name/")
		else
			COMPREPLY+=("$show$name")
		fi
	done
}

_pinwatch()
{
	local line typed word n keep= look show IFS=$' \t\n' -
	local -a words
	COMPREPLY=()
	# The word at the cursor, and its place, from the line as typed: bash
	# splits COMP_WORDS at COMP_WORDBREAKS too, and by-path names hold colons.
	# Splitting it takes no globbing, finding names does (local - gives the
	# shell its options back).
	if [[ ${COMP_LINE-} ]]; then
		line=${COMP_LINE:0:COMP_POINT}
		typed=${line##*[[:blank:]]}
		set -f
		words=($line)
		set +f
		n=${#words[@]}
		[[ -z $typed ]] || ((n--))
	else
		typed=${COMP_WORDS[COMP_CWORD]}
		n=$COMP_CWORD
	fi
	((n == 1)) || return 0
	if [[ $typed == -* ]]; then
		COMPREPLY=($(compgen -W '-h --help' -- "$typed"))
		return 0
	fi
	word=${typed:-/dev/}
	show=
	[[ $word != */* ]] || show=${word%/*}/
	case $show in
	/*) look=${_pinwatch_root-}$show ;;
	'~/'*) look=$HOME/${show#'~/'} ;;
	*) look=$show ;;
	esac
	_pinwatch_ports "$look" "$show" "${word##*/}"
	# Readline replaces only the text after the word's last word break (a
	# colon), unless bash's word is the whole of it (a caller that split the
	# line itself).
	if [[ ${COMP_LINE-} && ${COMP_WORDS[COMP_CWORD]-} != "$typed" ]]; then
		keep=${typed%"${typed##*["$COMP_WORDBREAKS"]}"}
	fi
	[[ ${#COMPREPLY[@]} -ne 1 || ${COMPREPLY[0]} != */ ]] ||
		compopt -o nospace 2>&-
	COMPREPLY=("${COMPREPLY[@]#"$keep"}")
}
complete -F _pinwatch pinwatch
