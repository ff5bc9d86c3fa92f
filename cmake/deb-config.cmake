# Read by cpack before it builds a package: who signs it, and the tools that
# read its dependencies from the programs.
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

# Without file cpack fails with nothing to say what is missing, and without
# dpkg-shlibdeps it makes a package that depends on nothing.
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
