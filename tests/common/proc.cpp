/*
 * Reads a process's files under /proc afresh on each call and picks single values out of their
 * text, keeping no state between calls. A file that cannot be opened reads as an empty string,
 * which the parsers turn into their "gone" results. The state and processor time both come from
 * the stat line once its name field is cut off.
 */
#include "proc.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

std::string
readproc(pid_t pid, const std::string &name)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/" + name);
	std::stringstream s;

	s << f.rdbuf();
	return s.str();
}

} // namespace

std::string
procstat(pid_t pid)
{
	std::string stat = readproc(pid, "stat");
	// The name in parentheses may itself hold spaces and parentheses, so only the last ')' ends
	// it: "7 (a) b) S 1" gives "S 1".
	size_t paren = stat.rfind(')');

	return paren == std::string::npos || paren + 2 > stat.size() ? "" : stat.substr(paren + 2);
}

char
state(pid_t pid)
{
	std::string st = procstat(pid);

	return st.empty() ? 0 : st[0];
}

bool
sleeping(pid_t pid)
{
	return state(pid) == 'S';
}

std::vector<pid_t>
children(pid_t pid)
{
	std::vector<pid_t> kids;
	// With an error code, opening the directory of a vanished process gives an empty range instead
	// of throwing.
	std::error_code gone;

	for (const auto &task : std::filesystem::directory_iterator(
		 "/proc/" + std::to_string(pid) + "/task", gone)) {
		std::istringstream s(readproc(pid, "task/" + task.path().filename().string() +
		    "/children"));
		for (pid_t kid; s >> kid;)
			kids.push_back(kid);
	}
	return kids;
}

long
fdflags(pid_t pid, int fd)
{
	std::string info = readproc(pid, "fdinfo/" + std::to_string(fd));
	size_t at = info.find("flags:");

	// The kernel prints the flags in octal, so 02004000 must be read in base 8.
	return at == std::string::npos ? -1 : std::stol(info.substr(at + 6), nullptr, 8);
}

int
fdof(pid_t pid, const std::string &path)
{
	std::error_code gone;
	int found = -1;

	for (const auto &e : std::filesystem::directory_iterator(
		 "/proc/" + std::to_string(pid) + "/fd", gone))
		if (std::filesystem::read_symlink(e.path(), gone) == path)
			found = std::max(found, std::stoi(e.path().filename()));
	return found;
}

long
writecalls(pid_t pid)
{
	std::string io = readproc(pid, "io");
	size_t at = io.find("syscw:");

	return at == std::string::npos ? -1 : std::stol(io.substr(at + 6));
}

long
peakmemory(pid_t pid)
{
	std::istringstream st(readproc(pid, "status"));

	for (std::string key; st >> key;)
		if (key == "VmHWM:") {
			long kib;
			return st >> kib ? kib : -1;
		}
	return -1;
}

std::chrono::milliseconds
cputime(pid_t pid)
{
	std::istringstream s(procstat(pid));
	std::string state;
	long field, ticks = 0;

	// The state (field 3), then numbers; utime and stime are fields 14 and 15.
	s >> state;
	for (int i = 4; i <= 15 && s >> field; i++)
		if (i >= 14)
			ticks += field;
	// Ticks become milliseconds: 25 ticks at 100 a second give 250.
	return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}
