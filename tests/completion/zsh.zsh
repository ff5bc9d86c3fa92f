# zsh -f zsh.zsh COMPLETION-FOLDER ROOT HOME TMP <TABLE: types each line of
# TABLE (LINE|MATCHES|BUFFER|FOLDER) in FOLDER (else ROOT) into an interactive
# zsh on a pseudo-terminal, with compinit, _pinwatch from COMPLETION-FOLDER,
# ROOT standing in for / and HOME as its home, then Tab (complete-word). The
# matches that the completion adds (sorted) and the line it leaves must be
# MATCHES and BUFFER. Exits 1 on any other.
zmodload zsh/zpty || exit 1
folder=$1 root=$2 home=$3 tmp=$4
zpty z env -i PATH=$PATH TERM=dumb LC_ALL=C zsh -f -i || exit 1
# Each compadd's matches, and the line after the Tab, into the row's file.
zpty -w z "PS1=''; fpath=(${(q)folder} \$fpath); autoload -Uz compinit; compinit -u -D
_pinwatch_root=${(q)root}; HOME=${(q)home}"
zpty -w z 'compadd() {
	if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
	local -a hits
	builtin compadd -A hits "$@"
	(( $#hits )) && print -rl -- "match "${^hits} >>$row
	builtin compadd "$@"
}
row-done() { print -r -- "buffer $BUFFER" >>$row; print -r -- "done" >>$row; BUFFER=; }
zle -N row-done; bindkey "^T" row-done; bindkey "^I" complete-word'
# The shell set up, within a minute however loaded the machine.
zpty -w z "print ready >${(q)tmp}/ready"
for i in {1..600}; do
	[[ -s $tmp/ready ]] && break
	sleep 0.1
done
[[ -s $tmp/ready ]] || { print "zsh did not start within a minute"; zpty -d z; exit 1; }
fail=0 n=0
while IFS='|' read -r line want buffer in; do
	(( n++ ))
	zpty -w z "row=${(q)tmp}/row.$n; cd ${(q)${in:-$root}}"
	zpty -w -n z "$line"$'\t\x14'
	for i in {1..200}; do
		[[ -f $tmp/row.$n && "$(<$tmp/row.$n)" == *done ]] && break
		sleep 0.05
	done
	got=(${(f)"$(<$tmp/row.$n)"}) 2>/dev/null
	matches=(${${(M)got:#match *}#match })
	matches=${(j: :)${(o)matches}}
	after=${${(M)got:#buffer *}#buffer }
	if [[ ${got[-1]-} != done ]]; then
		print -r -- "'$line': no end to the completion within 10 s"
		fail=1
		break
	elif [[ $matches != "$want" || $after != "$buffer" ]]; then
		print -r -- "'$line'${in:+ in $in}: want matches '$want' and '$buffer', got '$matches' and '$after'"
		fail=1
	fi
done
zpty -d z
(( n > 0 )) || { print "no rows"; exit 1; }
exit $fail
