# awk -v stage=NAME -f scripts/skipped.awk JUNIT: the cases that a CTest run
# skipped and why, from the JUnit file of its test preset (CTest's log does
# not tell a skip from a pass), as one short list under a line that counts
# them. The reason is a skipped GoogleTest case's message, or the line
# "skipped: WHY" of a test that exited with 77. A test that passed with some
# of its cases skipped names them in lines "SKIPPED SUITE.* (N cases): WHY"
# (tests/common/skipmain.cpp). The cases of one parameterised test with one
# reason make one line.

function text(s) {
	gsub(/&lt;/, "<", s)
	gsub(/&gt;/, ">", s)
	gsub(/&quot;/, "\"", s)
	gsub(/&apos;/, "'", s)
	gsub(/&amp;/, "\\&", s)
	return s
}

function count(what, why, cases, whole) {
	n[what "\t" why] += cases
	one[what "\t" why] = whole
	total += cases
}

/^\t<testcase / {
	name = text($0)
	sub(/^[^"]*"/, "", name)
	sub(/".*/, "", name)
	skip = 0
	why = ""
	after = 0
}

/^\t\t<skipped / {
	skip = 1
}

/<system-out>/ {
	out = 1
	sub(/.*<system-out>/, "")
}

out {
	line = text($0)
	sub(/<\/system-out>.*/, "", line)
	if (line ~ /^SKIPPED [^ ]+ \([0-9]+ cases?\): /) {
		reason = substr(line, index(line, "): ") + 3)
		cases = substr(line, index(line, "(") + 1) + 0
		if (!skip)
			count(name ", " substr(line, 9, index(line, " (") - 9), reason, cases, "")
		else if (why == "")
			why = reason
	} else if (after && why == "")
		why = line
	else if (line ~ /^skipped: / && why == "")
		why = line
	after = line ~ /: Skipped$/
}

/<\/system-out>/ {
	out = 0
}

/^\t<\/testcase>/ && skip {
	whole = name
	if (name ~ /\.[^\/]*\//)
		sub(/\/[^\/]*$/, "/*", name)
	sub(/^skipped: /, "", why)
	count(name, why == "" ? "no reason given" : why, 1, whole)
}

END {
	if (!total) {
		print "=== " stage ": nothing skipped"
		exit
	}
	print "=== " stage ": " total " skipped:"
	for (k in n) {
		split(k, f, "\t")
		if (n[k] == 1 && one[k] != "")
			what = one[k]
		else
			what = f[1] " (" n[k] (n[k] == 1 ? " case)" : " cases)")
		print "    " what ": " f[2] | "sort"
	}
	close("sort")
}
