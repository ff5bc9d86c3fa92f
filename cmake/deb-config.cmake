# Read by cpack before it builds a package: its maintainer, its date, and the
# tools that read its dependencies from the programs.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# The maintainer comes from the cache setting or else, as for dch, from
# DEBFULLNAME and DEBEMAIL, where a DEBEMAIL of the form "Name <address>"
# gives the name if DEBFULLNAME does not.
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
  set(name "$ENV{DEBFULLNAME}")
  set(address "$ENV{DEBEMAIL}")
  if(address MATCHES "^(.*[^ ]) *<(.+)>$")
    if(name STREQUAL "")
      set(name "${CMAKE_MATCH_1}")
    endif()
    set(address "${CMAKE_MATCH_2}")
  endif()
  if(name STREQUAL "" OR address STREQUAL "")
    message(FATAL_ERROR "The Debian package needs a maintainer: set DEBFULLNAME "
      "and DEBEMAIL in the environment, or configure with "
      "-DPACKAGE_MAINTAINER=\"Name <address>\".")
  endif()
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${name} <${address}>")
endif()

# Two packages of one source are the same bytes, whenever and wherever they
# are made: cpack dates the archives' members, and string(TIMESTAMP) the
# changelog, from SOURCE_DATE_EPOCH, which when not given is the time of the
# last commit or, outside git, of the changelog's template.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND git -C ${CPACK_PROJECT_SOURCE_DIR} log -1 --format=%ct -- .
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP ${CPACK_PROJECT_SOURCE_DIR}/cmake/changelog.in epoch %s UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

# Without file cpack fails with nothing to say what is missing, and without
# dpkg-shlibdeps it makes a package that depends on nothing. A tool that is
# there but may not be run counts as missing, as it does for cpack.
cmake_policy(SET CMP0109 NEW)
set(missing "")
foreach(tool_package file:file dpkg-shlibdeps:dpkg-dev)
  string(REPLACE ":" ";" tool_package ${tool_package})
  list(GET tool_package 0 tool)
  list(GET tool_package 1 package)
  find_program(found ${tool} NO_CACHE)
  if(NOT found)
    string(APPEND missing "\n  ${tool} (Debian package ${package})")
  endif()
  unset(found)
endforeach()
if(missing)
  message(FATAL_ERROR "The Debian package's dependencies are read from its "
    "programs with file and dpkg-shlibdeps, and this machine lacks:${missing}\n"
    "scripts/deps package installs what making the package needs.")
endif()
