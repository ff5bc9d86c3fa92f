# Read by cpack before it builds a package: the maintainer comes from the
# cache setting or else, by Debian's convention, from DEBFULLNAME and
# DEBEMAIL (or a DEBEMAIL of the form "Name <address>").
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
  if("$ENV{DEBEMAIL}" MATCHES "<.*>")
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "$ENV{DEBEMAIL}")
  elseif(NOT "$ENV{DEBFULLNAME}" STREQUAL "" AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    message(FATAL_ERROR "The Debian package needs a maintainer: set DEBFULLNAME "
      "and DEBEMAIL in the environment, or configure with "
      "-DPACKAGE_MAINTAINER=\"Name <address>\".")
  endif()
endif()
