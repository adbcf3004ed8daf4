# The Debian package, made by CPack from the install rules in Install.cmake
# (scripts/make-package runs it). It installs under /usr, so the program folder is
# /usr/lib/quenvik and its marker says kind=package: the program's updater leaves such an
# install to the package manager.

file(STRINGS ${CMAKE_SOURCE_DIR}/src/config.h.in QUENVIK_WEBSITE_LINE REGEX "kWebsite = ")
string(REGEX REPLACE ".*kWebsite = \"([^\"]+)\".*" "\\1" QUENVIK_WEBSITE "${QUENVIK_WEBSITE_LINE}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenvik)
set(CPACK_PACKAGE_VENDOR "Quenvik")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quenvik developers <hello@quenvik.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI wallet: Lightning wallet, language model chat, Nostr identity")
set(CPACK_PACKAGE_DESCRIPTION "Quenvik keeps a Lightning wallet on a local node, chats with
language models in the cloud or on this computer, and holds one Nostr identity.
It starts the phoenixd node it finds beside itself or on the PATH; the node is
not part of this package.")

# The files are staged under DESTDIR with the prefix /usr, so the launcher entry and the
# marker name /usr and never the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Read by cpack itself: it marks the install as the package's however cpack is started.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUENVIK_WEBSITE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
# Depends is worked out by dpkg-shlibdeps from the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Keys are kept in the desktop's keyring through the Secret Service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")

include(CPack)
