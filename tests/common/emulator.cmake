# Writes emulator.h for common/child.cpp: the words of
# CMAKE_CROSSCOMPILING_EMULATOR, which run the test programs of a build for
# another machine (s390x-suite) and which they put before the built programs
# they start, as no binfmt_misc handler runs those by itself; and, under
# emulation, the build machine's numbers of the system calls the tests find
# a child waiting in. /proc shows the emulator's own calls, which are the
# host's (qemu-user's read is the host's read, its poll the host's ppoll).
set(words "")
foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
  string(REPLACE "\\" "\\\\" word "${word}")
  string(REPLACE "\"" "\\\"" word "${word}")
  string(APPEND words "\"${word}\", ")
endforeach()

set(calls "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(names read write poll ppoll)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/common/hostcalls.c)
  list(JOIN names " SYS_" list)
  file(WRITE ${probe} "#include <sys/syscall.h>\nSYS_${list}\n")
  # The build machine's own preprocessor and headers, not the cross ones.
  execute_process(COMMAND cpp -P ${probe} OUTPUT_VARIABLE numbers RESULT_VARIABLE failed)
  string(STRIP "${numbers}" numbers)
  string(REPLACE " " ";" numbers "${numbers}")
  list(LENGTH numbers count)
  if(failed OR NOT count EQUAL 4 OR NOT numbers MATCHES "^[0-9;]+$")
    message(FATAL_ERROR "Under emulation the suite needs the build machine's system "
      "call numbers, from its cpp (Debian package cpp): cpp -P ${probe} gave "
      "'${numbers}'")
  endif()
  foreach(name number IN ZIP_LISTS names numbers)
    string(APPEND calls "{SYS_${name}, ${number}}, ")
  endforeach()
endif()

file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/common/emulator.h CONTENT [[
// Written by tests/common/emulator.cmake.
#define EMULATOR_WORDS @words@
// {this build's number, the host's} of each call.
#define HOST_CALLS @calls@
]] @ONLY)
