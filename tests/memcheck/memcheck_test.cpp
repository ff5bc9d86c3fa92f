// Runs both programs under valgrind's memcheck over inputs that stress their
// fixed buffers and their failure paths. A case fails when memcheck reports
// an invalid access, a use of uninitialised memory or a definite leak, or
// when the program did not take the path the case is meant to reach.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Chosen so that no program of ours exits with it.
constexpr int kMemcheckError = 99;

struct Case {
  const char *name;
  const char *program;            // PINWATCH or TAGPIPE
  std::vector<std::string> args;  // "@pty" and "@file" are replaced per run
  std::vector<std::string> env;   // NAME=value, "@pty" replaced as above
  std::string input;
  int status;                     // the program's own exit status
  const char *stderr_has;         // a text its standard error must hold, or ""
  const char *stdout_has = "";    // a text its standard output must hold
  bool full_output = false;       // standard output is /dev/full
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::string Repeat(char c, size_t n) { return std::string(n, c); }

std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
  return s;
}

int MemFile(const char *name, const std::string &bytes) {
  int fd = memfd_create(name, 0);
  if (fd == -1) return -1;
  if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) return -1;
  lseek(fd, 0, SEEK_SET);
  return fd;
}

struct Result {
  int wstatus;
  std::string out, err;
};

// Runs valgrind on the program with the given standard input and keeps what
// the program writes (standard output may be /dev/full instead); memcheck's
// report goes to standard error.
Result RunUnderMemcheck(const std::string &program, const std::vector<std::string> &args,
                        const std::vector<std::string> &env, const std::string &input,
                        bool full_output) {
  int in = MemFile("stdin", input);
  int err = MemFile("stderr", "");
  int out = full_output ? open("/dev/full", O_WRONLY) : MemFile("stdout", "");
  std::vector<std::string> argv = {VALGRIND,
                                   "-q",
                                   "--error-exitcode=" + std::to_string(kMemcheckError),
                                   "--leak-check=full",
                                   "--errors-for-leak-kinds=definite",
                                   "--track-origins=yes",
                                   program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> cargv;
  for (auto &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto &e : env) putenv(strdup(e.c_str()));
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  Result r{};
  waitpid(pid, &r.wstatus, 0);
  r.out = full_output ? "" : ReadAll(out);
  r.err = ReadAll(err);
  close(in);
  close(out);
  close(err);
  return r;
}

// A template of 4093 literal bytes and a number: lines 0 to 9 fit, line 10
// does not.
const std::string kGrowing = Repeat('p', 4093) + "%d";

std::string Lines(int n) {
  std::string s;
  for (int k = 0; k < n; k++) s += "l\n";
  return s;
}

// The preloaded stand-in answers for the pseudo-terminal's modem lines, so
// that the loop runs: see tests/pinwatch/stubmodem.cpp.
std::vector<std::string> Modem(const char *gets, const char *sets) {
  return {std::string("LD_PRELOAD=") + STUBMODEM, "STUBMODEM_TTY=@pty",
          std::string("STUBMODEM_GET=") + gets, std::string("STUBMODEM_SET=") + sets};
}

const Case kCases[] = {
    // tagpipe: lines at and around the buffer's edge for a 4-byte prefix,
    // lines of several buffers, a last line without line end
    {"tagpipe_edges", TAGPIPE, {"%3d "}, {}, Repeat('a', 4090) + "\n" + Repeat('b', 4091) + "\n" +
         Repeat('c', 4092) + "\n" + Repeat('d', 3 * 4096 + 7) + "\n" + Repeat('e', 9000), 0, "",
     "d\n  4 eee"},
    {"tagpipe_newline_in_prefix", TAGPIPE, {"%d\n"}, {}, Repeat('x', 20000) + "\nend", 0, ""},
    {"tagpipe_longest_prefix", TAGPIPE, {"%4094d"}, {}, "ab\ncd\n", 0, ""},
    {"tagpipe_zero_bytes", TAGPIPE, {"%c|%d "}, {}, std::string("a\0b\n\0\n\0\0\0", 9) +
         Repeat('z', 5000) + std::string("\0", 1), 0, "", "\2|1 \0\0\0zzz"},
    {"tagpipe_star_width", TAGPIPE, {"%-*d|"}, {}, "one\ntwo\nthree\n", 0, ""},
    {"tagpipe_short_modifiers", TAGPIPE, {"%hhx %hd "}, {}, "one\ntwo\n", 0, ""},
    {"tagpipe_empty_template", TAGPIPE, {""}, {}, "one\n" + Repeat('y', 8191) + "\n", 0, ""},
    {"tagpipe_empty_input", TAGPIPE, {"%d "}, {}, "", 0, ""},
    {"tagpipe_refused_s", TAGPIPE, {"%s"}, {}, "x\n", 1, "tagpipe: "},
    {"tagpipe_refused_n", TAGPIPE, {"%n"}, {}, "x\n", 1, "tagpipe: "},
    {"tagpipe_refused_float", TAGPIPE, {"%f"}, {}, "x\n", 1, "tagpipe: "},
    {"tagpipe_refused_long", TAGPIPE, {"%ld"}, {}, "x\n", 1, "tagpipe: "},
    {"tagpipe_refused_three_arguments", TAGPIPE, {"%d%d%d"}, {}, "x\n", 1, "tagpipe: "},
    {"tagpipe_refused_star_arguments", TAGPIPE, {"%*d%*d"}, {}, "x\n", 1, "tagpipe: "},
    {"tagpipe_refused_unfinished", TAGPIPE, {"abc%"}, {}, "x\n", 1, "tagpipe: "},
    {"tagpipe_prefix_too_long", TAGPIPE, {"%5000d"}, {}, "x\n", 1, "tagpipe: "},
    {"tagpipe_prefix_grows_too_long", TAGPIPE, {kGrowing}, {}, Lines(11), 1, "tagpipe: "},
    {"tagpipe_usage", TAGPIPE, {}, {}, "", 255, "USAGE: "},
    {"tagpipe_unknown_option", TAGPIPE, {"-x", "%d"}, {}, "", 255, "USAGE: "},
    {"tagpipe_write_error", TAGPIPE, {"%d "}, {}, Repeat('w', 100000) + "\n", 1,
     "tagpipe: write error: ", "", true},

    // pinwatch: a pseudo-terminal refuses TIOCMGET, so each run ends at the
    // first status read after opening and configuring the tty
    {"pinwatch_pty_monitor", PINWATCH, {"@pty", "0.01"}, {}, "", 0, "getstatus: TIOCMGET"},
    {"pinwatch_pty_toggle", PINWATCH, {"@pty", "0"}, {}, "abc\n", 0, "getstatus: TIOCMGET"},
    {"pinwatch_monitor_loop", PINWATCH, {"@pty", "0.001"},
     Modem("0,0x166,0x1FF,-1,0x2000,0x2000,0x001,EIO", ""), "", 0, "getstatus: TIOCMGET",
     "dsr dtr rts stx srx cts cd ri dsr\nDSR dtr rts stx srx cts cd ri dsr\n"},
    {"pinwatch_toggle_loop", PINWATCH, {"@pty", "0"}, Modem("0x166,...", "ok,EIO,ok"),
     "abc\n", 0, "setstatus: TIOCMSET",
     "dsr DTR RTS stx srx CTS CD ri DSR\ndsr DTR rts stx srx CTS CD ri DSR\n"},
    {"pinwatch_missing_path", PINWATCH, {"/nonexistent/tty", "1"}, {}, "", 1,
     "Error while initializing /nonexistent/tty."},
    {"pinwatch_regular_file", PINWATCH, {"@file", "1"}, {}, "", 1, "Error while initializing "},
    {"pinwatch_refused_interval", PINWATCH, {"@pty", "nan"}, {}, "", 1,
     "ERROR: invalid interval nan"},
    {"pinwatch_help", PINWATCH, {"--help"}, {}, "", 255, "USAGE: pinwatch"},
};

class Memcheck : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (access(VALGRIND, X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    ASSERT_EQ(openpty(&master_, &slave_, ptyname_, nullptr, nullptr), 0) << strerror(errno);
    char tmpl[] = "/tmp/memcheck-file-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_NE(fd, -1) << strerror(errno);
    close(fd);
    file_ = tmpl;
  }
  void TearDown() override {
    if (master_ != -1) close(master_);
    if (slave_ != -1) close(slave_);
    if (!file_.empty()) unlink(file_.c_str());
  }

  std::vector<std::string> Args(const std::vector<std::string> &args) const {
    std::vector<std::string> out;
    for (auto a : args) {
      if (size_t at = a.find("@pty"); at != std::string::npos) a.replace(at, 4, ptyname_);
      out.push_back(a == "@file" ? file_ : a);
    }
    return out;
  }

  int master_ = -1, slave_ = -1;
  char ptyname_[256] = "";
  std::string file_;
};

TEST_P(Memcheck, Clean) {
  const Case &c = GetParam();
  Result r = RunUnderMemcheck(c.program, Args(c.args), Args(c.env), c.input, c.full_output);
  ASSERT_TRUE(WIFEXITED(r.wstatus)) << "killed by signal " << WTERMSIG(r.wstatus) << "\n" << r.err;
  int status = WEXITSTATUS(r.wstatus);
  ASSERT_NE(status, kMemcheckError) << "memcheck found errors:\n" << r.err;
  EXPECT_EQ(status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(c.stdout_has), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Memcheck, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
