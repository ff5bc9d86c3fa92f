# Installation and the Debian package: both programs and their manual pages.
include(GNUInstallDirs)

install(TARGETS pinwatch tagpipe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/pinwatch.1 man/tagpipe.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The shells' completions for pinwatch, where each shell looks for them
# (bash-completion loads its file on demand, by the command's name); under
# /usr the package moves zsh's to where Debian's zsh looks there
# (cmake/deb-docs.cmake).
install(FILES completion/pinwatch.bash RENAME pinwatch
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES completion/_pinwatch
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES completion/pinwatch.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# cmake --install and cpack write their list of the files installed into the
# build folder. Made here, by whoever configures, so that a sudo cmake
# --install rewrites that user's file rather than leave one owned by root,
# which the user's next install or cpack could not write.
if(NOT EXISTS ${CMAKE_BINARY_DIR}/install_manifest.txt)
  file(TOUCH ${CMAKE_BINARY_DIR}/install_manifest.txt)
endif()

# Whoever builds the package is its maintainer; the project names no one.
# Left empty, cpack takes DEBFULLNAME and DEBEMAIL, as Debian's own tools do.
set(PACKAGE_MAINTAINER "" CACHE STRING
  "Maintainer field of the Debian package: Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "watch serial modem-control lines, number lines of text")
set(CPACK_PACKAGE_DESCRIPTION [[
pinwatch prints the modem-control lines of a serial tty (DTR, RTS,
CTS, CD, RI, DSR) each time they change, or inverts RTS once per
character of standard input.
tagpipe copies standard input to standard output with a printf-style
prefix, numbered from 0, in front of every line.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# What Debian's policy asks of a package beyond what cpack does itself:
# stripped programs, compressed pages, a copyright file and a changelog.
# The package's date comes from the source (cmake/deb-config.cmake).
set(CPACK_PROJECT_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/deb-config.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-docs.cmake)
include(CPack)
