# Run by cpack on the staged package, before it is packed: the programs
# stripped, the manual pages compressed, zsh's completion where Debian's zsh
# finds it, and the copyright file and the changelog that Debian's policy
# asks for in the documentation folder.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc ${root}/share/doc/${CPACK_PACKAGE_NAME})

# Machine-readable, with the licence text indented and its blank lines as " .".
file(READ ${CPACK_RESOURCE_FILE_LICENSE} licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${licence}")
set(holders ${CMAKE_MATCH_1})
string(REGEX REPLACE "^.*\n\n(Permission)" "\\1" licence "${licence}")
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
file(WRITE ${doc}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}

Files: *
Copyright: ${holders}
License: Expat
 ${licence}
")

# SOURCE_DATE_EPOCH's time, set by cmake/deb-config.cmake.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${doc}/changelog @ONLY)

# gzip -9n, as the policy says: best compression, no name or time stamp.
file(GLOB pages ${root}/share/man/man*/*)
foreach(file ${doc}/changelog ${pages})
  execute_process(COMMAND gzip -9n ${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# Debian's zsh looks in site-functions under /usr/local only; under /usr a
# package's completions go to vendor-completions.
file(MAKE_DIRECTORY ${root}/share/zsh/vendor-completions)
file(RENAME ${root}/share/zsh/site-functions/_pinwatch
  ${root}/share/zsh/vendor-completions/_pinwatch)
file(REMOVE_RECURSE ${root}/share/zsh/site-functions)

# As dh_strip does: no debug information, symbols or compiler notes.
file(GLOB programs ${root}/bin/*)
foreach(file ${programs})
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note ${file}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
