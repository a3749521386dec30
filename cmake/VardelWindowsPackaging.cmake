# What a Windows user downloads, from the release build (preset windows-release; ./x
# package): the per-user installer vardel-setup-VERSION-x64.exe (NSIS) and the portable
# folder vardel-VERSION-windows-x64.zip, both in build/package beside the Debian package.
set(VARDEL_WINDOWS_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/build/package CACHE PATH "Where the Windows installer and zip go")
find_program(VARDEL_MAKENSIS makensis REQUIRED)

set(VARDEL_WINDOWS_ICON ${CMAKE_SOURCE_DIR}/packaging/windows/vardel.ico)
set(VARDEL_INSTALLER_SCRIPT ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi)
set(VARDEL_SETUP ${VARDEL_WINDOWS_PACKAGE_DIR}/vardel-setup-${PROJECT_VERSION}-x64.exe)
set(VARDEL_PORTABLE_ZIP ${VARDEL_WINDOWS_PACKAGE_DIR}/vardel-${PROJECT_VERSION}-windows-x64.zip)

add_custom_command(
  OUTPUT ${VARDEL_SETUP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VARDEL_WINDOWS_PACKAGE_DIR}
  COMMAND ${VARDEL_MAKENSIS} -V2 -NOCD
          -DVERSION=${PROJECT_VERSION}
          -DDESKTOP_SHELL=$<TARGET_FILE:desktop-shell>
          -DGATEWAY=$<TARGET_FILE:vardel-gateway>
          -DICON=${VARDEL_WINDOWS_ICON}
          -DOUTFILE=${VARDEL_SETUP}
          ${VARDEL_INSTALLER_SCRIPT}
  DEPENDS desktop-shell vardel-gateway ${VARDEL_INSTALLER_SCRIPT} ${VARDEL_WINDOWS_ICON}
  COMMENT "Making the Windows installer ${VARDEL_SETUP}"
  VERBATIM)

# The portable folder: the two programs, the marker that keeps the data beside them, and
# the folder for the helper and the engine.
set(VARDEL_PORTABLE_STAGE ${CMAKE_BINARY_DIR}/portable/Vardel)
add_custom_command(
  OUTPUT ${VARDEL_PORTABLE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/portable
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VARDEL_PORTABLE_STAGE}/sidecars/windows ${VARDEL_WINDOWS_PACKAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:desktop-shell> $<TARGET_FILE:vardel-gateway> ${VARDEL_PORTABLE_STAGE}
  COMMAND ${CMAKE_COMMAND} -E touch ${VARDEL_PORTABLE_STAGE}/vardel-portable
  COMMAND ${CMAKE_COMMAND} -E rm -f ${VARDEL_PORTABLE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/portable
          ${CMAKE_COMMAND} -E tar cf ${VARDEL_PORTABLE_ZIP} --format=zip Vardel
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS desktop-shell vardel-gateway
  COMMENT "Making the portable Windows zip ${VARDEL_PORTABLE_ZIP}"
  VERBATIM)

add_custom_target(windows_packages ALL DEPENDS ${VARDEL_SETUP} ${VARDEL_PORTABLE_ZIP})
