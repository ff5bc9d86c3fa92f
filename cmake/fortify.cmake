# Whether fortified calls keep 64-bit time. Debian 12's 32-bit C library
# fortifies ppoll by a call of its 32-bit-time ppoll even with _TIME_BITS=64,
# which then reads a 64-bit tv_sec as tv_sec and tv_nsec: an interval of 0.5
# becomes no wait at all. ppoll is the only fortified call with a time in it,
# so a build fortifies only where the fortified ppoll is the plain one.
function(fortify_keeps_time64 result)
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/fortify)
  file(WRITE ${dir}/probe.cpp [[
#include <poll.h>
int wait(const struct timespec *t) { return ppoll(nullptr, 0, t, nullptr); }
]])
  foreach(level 0 2)
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} -O2 -D_FORTIFY_SOURCE=${level} ${time64_flags}
        -c probe.cpp -o probe${level}.o
      WORKING_DIRECTORY ${dir} RESULT_VARIABLE failed)
    if(NOT failed)
      execute_process(COMMAND ${CMAKE_NM} -u probe${level}.o
        WORKING_DIRECTORY ${dir} OUTPUT_VARIABLE calls${level} RESULT_VARIABLE failed)
    endif()
    if(failed)
      message(FATAL_ERROR "fortify probe: ${CMAKE_CXX_COMPILER} or ${CMAKE_NM} failed")
    endif()
    string(REGEX MATCHALL "[_a-z0-9]*ppoll[_a-z0-9]*" calls${level} "${calls${level}}")
  endforeach()
  if(calls0 STREQUAL calls2)
    set(${result} TRUE PARENT_SCOPE)
  else()
    message(STATUS "Fortified ppoll calls ${calls2} instead of ${calls0}: not fortified")
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
