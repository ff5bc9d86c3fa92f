# Read by cpack before it builds a package: the maintainer comes from the
# cache setting or else, as for dch, from DEBFULLNAME and DEBEMAIL, where a
# DEBEMAIL of the form "Name <address>" gives the name if DEBFULLNAME does not.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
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
