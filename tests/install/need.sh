# Read by the install tests before their first case: "need TOOL PACKAGE"
# reports the test skipped, naming the tool, where TOOL is not on PATH.
# Status 77 is the tests' SKIP_RETURN_CODE.
need() {
	command -v "$1" >/dev/null && return
	echo "skipped: $1 is not installed (Debian package $2)"
	exit 77
}
