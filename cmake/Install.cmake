# What `cmake --install` puts under a prefix P (~/.local for one user, /usr for the Debian
# package). Other parts of the program rely on this layout, the updater above all:
#
#   P/lib/quenvik/            the program folder, owned by the program: quenvik, quenvik-ai,
#                             the node when the build folder holds one beside quenvik, and
#                             the install marker quenvik-install.marker
#   P/bin/quenvik             a relative link to ../lib/quenvik/quenvik
#   P/share/applications/<application id>.desktop
#   P/share/icons/hicolor/... the icon set
#
# The marker names the kind of install (per-user, or package for the Debian package), the
# version, the prefix and every file the install made. The environment variable
# QUENVIK_INSTALL_KIND chooses the kind; it is per-user when unset.
#
# The paths are fixed rather than taken from GNUInstallDirs: Debian's library folder is
# multiarch (lib/x86_64-linux-gnu), but the program folder must be P/lib/quenvik on every
# machine, because the updater and the uninstaller find the marker there.

set(QUENVIK_PROGRAM_DIR lib/quenvik)

# The application id names the launcher entry, so it is read from the one place that
# defines it for the program.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/config.h.in QUENVIK_BUNDLE_LINE REGEX "kBundleIdentifier = ")
string(REGEX REPLACE ".*kBundleIdentifier = \"([^\"]+)\".*" "\\1" QUENVIK_APPLICATION_ID "${QUENVIK_BUNDLE_LINE}")
if(NOT QUENVIK_APPLICATION_ID MATCHES "^[A-Za-z0-9_.-]+$")
  message(FATAL_ERROR "Could not read kBundleIdentifier from src/config.h.in")
endif()

# `cmake --install` never builds, and CPack's own install step builds nothing either: the
# package and install scripts check that the programs were built and take them as they are,
# so packaging a test build in CI does not start a second compile of every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The link in bin/ is made once in the build folder and installed as a link, so the install
# records it like any other file.
set(QUENVIK_LINK_DIR ${CMAKE_BINARY_DIR}/install-link)
file(MAKE_DIRECTORY ${QUENVIK_LINK_DIR})
file(CREATE_LINK ../${QUENVIK_PROGRAM_DIR}/quenvik ${QUENVIK_LINK_DIR}/quenvik SYMBOLIC)

# First: the settings the install-time scripts read, then the check that the program folder
# under this prefix is ours to write.
install(CODE "
set(QUENVIK_PROGRAM_DIR \"${QUENVIK_PROGRAM_DIR}\")
set(QUENVIK_INSTALL_VERSION \"${PROJECT_VERSION}\")
set(QUENVIK_APPLICATION_ID \"${QUENVIK_APPLICATION_ID}\")
set(QUENVIK_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/icons/${QUENVIK_APPLICATION_ID}.desktop.in\")
include(\"${CMAKE_SOURCE_DIR}/cmake/InstallBegin.cmake\")")

install(TARGETS quenvik quenvik-ai RUNTIME DESTINATION ${QUENVIK_PROGRAM_DIR})
# The build copies binaries/phoenixd-<triple> beside the program only when it was fetched;
# without it the install carries no node, and the program finds one elsewhere.
install(PROGRAMS $<TARGET_FILE_DIR:quenvik>/${QUENVIK_NODE_BINARY}
  DESTINATION ${QUENVIK_PROGRAM_DIR} OPTIONAL)
install(FILES ${QUENVIK_LINK_DIR}/quenvik DESTINATION bin)
install(DIRECTORY icons/hicolor DESTINATION share/icons)

# Last: the launcher entry, which names the installed program by its absolute path, and the
# marker listing everything above.
install(CODE "include(\"${CMAKE_SOURCE_DIR}/cmake/InstallFinish.cmake\")")
