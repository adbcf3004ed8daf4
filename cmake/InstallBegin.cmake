# Runs at the start of every install (see Install.cmake). Decides the kind of install and
# refuses, before anything is written, a program folder that this install may not replace:
# one that holds files but no marker (someone else's folder), or one marked as another kind
# of install (a per-user install never writes over the Debian package's files).

# Install scripts run with the oldest policies unless told otherwise.
cmake_policy(VERSION 3.25)

set(QUENVIK_INSTALL_KIND "$ENV{QUENVIK_INSTALL_KIND}")
if(QUENVIK_INSTALL_KIND STREQUAL "")
  set(QUENVIK_INSTALL_KIND per-user)
endif()
if(NOT QUENVIK_INSTALL_KIND MATCHES "^(per-user|package)$")
  message(FATAL_ERROR "QUENVIK_INSTALL_KIND is \"${QUENVIK_INSTALL_KIND}\"; it must be per-user or package.")
endif()

# The marker holds one setting a line, so a prefix with a line break could not be written
# into it; a semicolon would split the install's list of files; and GLib does not start a
# launcher entry whose program path has a % in it (it looks for the escaped "%%" on disk).
if(CMAKE_INSTALL_PREFIX MATCHES "[\r\n;%]")
  message(FATAL_ERROR "The install prefix \"${CMAKE_INSTALL_PREFIX}\" contains a line break, "
    "a semicolon or a percent sign, which the marker or the launcher entry cannot hold; choose another prefix.")
endif()
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
  message(FATAL_ERROR "The install prefix \"${CMAKE_INSTALL_PREFIX}\" is not an absolute path.")
endif()

# The prefix as the installed program will see it (DESTDIR is only where a package is
# staged), without a trailing slash, so the marker and the launcher entry name it one way.
cmake_path(SET QUENVIK_INSTALLED_PREFIX NORMALIZE "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" QUENVIK_INSTALLED_PREFIX "${QUENVIK_INSTALLED_PREFIX}")
# Where the files go now: under DESTDIR when a package is staged.
set(QUENVIK_STAGED_PREFIX "$ENV{DESTDIR}${QUENVIK_INSTALLED_PREFIX}")

set(QUENVIK_MARKER_NAME quenvik-install.marker)
set(_program_dir "${QUENVIK_STAGED_PREFIX}/${QUENVIK_PROGRAM_DIR}")
set(_marker "${_program_dir}/${QUENVIK_MARKER_NAME}")
if(EXISTS "${_program_dir}" OR IS_SYMLINK "${_program_dir}")
  if(IS_SYMLINK "${_program_dir}" OR NOT IS_DIRECTORY "${_program_dir}")
    message(FATAL_ERROR "${_program_dir} is not a folder this install made; it is left as it is.")
  endif()
  if(EXISTS "${_marker}")
    file(STRINGS "${_marker}" _kind_line REGEX "^kind=")
    string(REGEX REPLACE "^kind=" "" _installed_kind "${_kind_line}")
    if(NOT _installed_kind STREQUAL QUENVIK_INSTALL_KIND)
      message(FATAL_ERROR "${_program_dir} holds a ${_installed_kind} install of Quenvik; "
        "a ${QUENVIK_INSTALL_KIND} install does not replace it. "
        "Remove that install first (the Debian package with apt, a per-user install with scripts/uninstall-user).")
    endif()
  else()
    file(GLOB _content LIST_DIRECTORIES true "${_program_dir}/*" "${_program_dir}/.*")
    if(_content)
      message(FATAL_ERROR "${_program_dir} holds files but no Quenvik install marker: it is not ours, "
        "so it is left as it is. Choose another prefix, or move that folder away.")
    endif()
  endif()
endif()
