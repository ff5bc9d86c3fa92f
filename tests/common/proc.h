// What /proc shows of a running child: its state, its children, its open
// descriptors and their flags, its write calls, its peak memory, the
// processor time it has spent.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

// The fields of /proc/PID/stat behind the process's name, from its state
// on ("S 1234 ..."); "" once it has gone.
std::string procstat(pid_t pid);
// Its state: 'R', 'S', 'T', 'Z' and so on; 0 once it has gone.
char state(pid_t pid);
// It sleeps in a system call (its sleep or its read).
bool sleeping(pid_t pid);
// Its children, those of every thread.
std::vector<pid_t> children(pid_t pid);
// The open flags (O_NONBLOCK and the rest) of its descriptor fd; -1 when it
// has none open there.
long fdflags(pid_t pid, int fd);
// The descriptor it holds the file at path open on, the highest; -1 when none.
int fdof(pid_t pid, const std::string &path);
// The write calls it has made so far (syscw); -1 once it has gone.
long writecalls(pid_t pid);
// Its peak resident memory so far, in KiB (VmHWM); -1 once it has gone.
long peakmemory(pid_t pid);
// Processor time, user and system, that it has spent so far.
std::chrono::milliseconds cputime(pid_t pid);
