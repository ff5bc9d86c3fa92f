// libFuzzer target for tagpipe. An input is a template, a zero byte and a
// body of text (no zero byte: all template, empty body). Two checks:
//
// - the template is refused, or its prefix for a range of line numbers,
//   each alone and in runs of consecutive lines (where the number may be
//   counted up in place), is what snprintf(template, number, 1) gives,
//   length and bytes;
// - the filter's output is, for each input line k, snprintf(template, k, 1)
//   and then the line's bytes; a prefix of 4095 bytes or more ends the run
//   with status 1, after all lines before it: for line 0 always, for a
//   later line only when that line comes.
//
// The program's own functions are reached by compiling its source here with
// its main renamed; its standard input and output are memory files, filled
// and emptied for each run. snprintf is handed the template without what
// ISO C leaves undefined (see tests/tagpipe/reference.h).

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define main tagpipe_main
#include "../src/tagpipe.cpp"
#undef main

#include "../tests/tagpipe/reference.h"

namespace {

int infd = -1, outfd = -1;
FILE *realerr, *nullerr;  // tagpipe's refusals would drown the fuzzer's report

[[noreturn]] void fail(const char *what) {
  fprintf(realerr, "tagpipe_fuzz: %s\n", what);
  abort();
}

// Width and precision digits past four make snprintf pad for long enough
// to stall the fuzzer without reaching any new path in tagpipe: a prefix
// is refused from 4095 bytes on.
bool toolong(const std::string &tmpl) {
  size_t run = 0;
  for (char c : tmpl) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run > 4) return true;
  }
  return false;
}

// The template is trusted only once tagpipe has accepted it.
std::string libraryprefix(const char *tmpl, int num, int *n) {
  static char buf[LINESIZE];
  *n = reference(tmpl, num, buf, sizeof buf);
  return *n < 0 ? std::string() : std::string(buf, (size_t)*n < sizeof buf ? *n : sizeof buf - 1);
}

// Whether the got bytes of prefix in the line's buffer are the library's for num.
bool sameprefix(const char *tmpl, int num, int got) {
  int want;
  std::string bytes = libraryprefix(tmpl, num, &want);
  return got == want &&
         (got < 0 || (size_t)got >= LINESIZE - 1 || memcmp(theLine.bytes, bytes.data(), got) == 0);
}

// As a width from '*', a large number would pad for too long.
bool padsforlong(const char *tmpl, int num) {
  return strchr(tmpl, '*') && (num > 65536 || num < -65536);
}

// Each number alone, then runs of lines one after the other, as the filter
// asks for them: across digit counts, INT_MAX and the count's wrap to 0.
void checkprefixes(const char *tmpl) {
  static const int nums[] = {0, 1, 7, 9, 10, 99, 100, 255, 256, 4095, 65535, 65536,
                             -1, -9, -128, -32768, INT_MAX, INT_MIN};
  static const unsigned firsts[] = {0, 97, 99997, INT_MAX - 2u, UINT_MAX - 2u};

  for (int num : nums)
    if (!padsforlong(tmpl, num) && !sameprefix(tmpl, num, formatprefix(&theLine, &theTemplate, num)))
      fail("prefix differs from snprintf");
  for (unsigned first : firsts) {
    theLine.hdr.kept.until = 0;
    for (unsigned num = first; num != first + 6; num++)
      if (!padsforlong(tmpl, (int)num) &&
          !sameprefix(tmpl, (int)num, lineprefix(&theLine, &theTemplate, num)))
        fail("prefix of consecutive lines differs from snprintf");
  }
}

// What the filter must write for body, and the status it must end with.
std::string expected(const char *tmpl, const std::string &body, int *status) {
  std::string out;
  size_t at = 0;

  for (int k = 0; k == 0 || at < body.size(); k++) {
    int n;
    std::string prefix = libraryprefix(tmpl, k, &n);
    if (n < 0 || (size_t)n >= LINESIZE - 1) {
      *status = 1;
      return out;
    }
    if (at == body.size()) break;
    size_t end = body.find('\n', at);
    end = end == std::string::npos ? body.size() : end + 1;
    out += prefix;
    out.append(body, at, end - at);
    at = end;
  }
  *status = 0;
  return out;
}

std::string readback(int fd) {
  std::string s(lseek(fd, 0, SEEK_END), '\0');
  if (pread(fd, s.data(), s.size(), 0) != (ssize_t)s.size()) fail("cannot read the output back");
  return s;
}

int runfilter(const std::string &body) {
  if (ftruncate(infd, 0) || ftruncate(outfd, 0) ||
      pwrite(infd, body.data(), body.size(), 0) != (ssize_t)body.size() ||
      lseek(infd, 0, SEEK_SET) || lseek(outfd, 0, SEEK_SET))
    fail("cannot set up the memory files");
  setupstreams();
  return copylines();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  infd = memfd_create("input", 0);
  outfd = memfd_create("output", 0);
  realerr = stderr;
  if (infd == -1 || outfd == -1) fail("cannot make memory files");
  if (dup2(infd, STDIN_FILENO) == -1 || dup2(outfd, STDOUT_FILENO) == -1)
    fail("cannot make the memory files standard input and output");
  if (!(nullerr = fopen("/dev/null", "w"))) fail("cannot open /dev/null");
  stderr = nullerr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input((const char *)data, size);
  size_t zero = input.find('\0');
  std::string tmpl = input.substr(0, zero);
  std::string body = zero == std::string::npos ? "" : input.substr(zero + 1);

  if (toolong(tmpl)) return -1;
  theLine = LINE{};
  theTemplate = TEMPLATE{};
  theLine.hdr.prefixfmt = tmpl.c_str();
  if (!parsetemplate(&theLine, &theTemplate)) return 0;
  checkprefixes(tmpl.c_str());

  int want;
  std::string out = expected(tmpl.c_str(), body, &want);
  int status = runfilter(body);
  if (status != want) fail("exit status differs from the prefix-per-line rule");
  if (readback(outfd) != out) fail("output differs from the prefix-per-line rule");
  return 0;
}
