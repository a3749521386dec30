# The Debian package: `cmake --build --preset package --target package`
# (or ./x package) writes build/package/vardel_<project version>_amd64.deb.
include(GNUInstallDirs)

set(VARDEL_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(VARDEL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vardel)

# Debian wants the changelog and manual pages compressed with gzip -9n (no name, no time stamp).
function(vardel_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()
set(VARDEL_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
set(VARDEL_MANUAL_GZ ${CMAKE_BINARY_DIR}/packaging/desktop-shell.1.gz)
# Both carry the project's version, filled in from project(VERSION).
configure_file(${VARDEL_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
configure_file(${VARDEL_PACKAGING_DIR}/desktop-shell.1.in ${CMAKE_BINARY_DIR}/packaging/desktop-shell.1 @ONLY)
vardel_gzip(${CMAKE_BINARY_DIR}/packaging/changelog ${VARDEL_CHANGELOG_GZ})
vardel_gzip(${CMAKE_BINARY_DIR}/packaging/desktop-shell.1 ${VARDEL_MANUAL_GZ})
add_custom_target(vardel_package_docs ALL DEPENDS ${VARDEL_CHANGELOG_GZ} ${VARDEL_MANUAL_GZ})
install(FILES ${VARDEL_PACKAGING_DIR}/copyright ${VARDEL_CHANGELOG_GZ} DESTINATION ${VARDEL_DOC_DIR})
install(FILES ${VARDEL_MANUAL_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vardel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vardel developers")
set(CPACK_PACKAGE_CONTACT "Vardel developers <packages@vardel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for the Vardel relay network")
# The summary above becomes the first line; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vardel keeps connection profiles for a relay network and connects through a
helper agent that opens local HTTP and SOCKS5 proxy ports. Running
connections can be shared with the local network through vardel-gateway,
an authenticating SOCKS5 or HTTP proxy.

The helper agent (set VARDEL_HELPER_BIN, or install vardel-helper in
/usr/lib/vardel) and the tunnel engine are not part of this package.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)
