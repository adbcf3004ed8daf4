# Runs at the end of every install (see Install.cmake), after InstallBegin.cmake and the
# file rules: writes the launcher entry, then the install marker that lists every file this
# install made, the marker itself last. Both are written under a temporary name and renamed,
# so an install that stops half-way never leaves a half-written entry or marker.

# Install scripts run with the oldest policies unless told otherwise.
cmake_policy(VERSION 3.25)

# Writes CONTENT to RELATIVE under the prefix, through a temporary file beside it, and
# records it like the install's own files: by its path without DESTDIR, as CMake does.
function(quenvik_install_text relative content)
  set(destination "${QUENVIK_STAGED_PREFIX}/${relative}")
  cmake_path(GET destination PARENT_PATH folder)
  file(MAKE_DIRECTORY "${folder}")
  set(temporary "${destination}.installing")
  file(WRITE "${temporary}" "${content}")
  file(CHMOD "${temporary}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(RENAME "${temporary}" "${destination}")
  message(STATUS "Installing: ${destination}")
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES}
    "${QUENVIK_INSTALLED_PREFIX}/${relative}" PARENT_SCOPE)
endfunction()

# The program's path as one argument of the entry's Exec key. The desktop entry format
# wants an argument with a space or a shell character in double quotes, with \ " ` $
# escaped inside them, and every % doubled; the key's value is then escaped once more as a
# string, which doubles each backslash.
function(quenvik_exec_argument path out)
  string(REPLACE "%" "%%" argument "${path}")
  if(argument MATCHES "[ \t\"'\\\\<>~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" argument "${argument}")
    string(REPLACE "\"" "\\\"" argument "${argument}")
    string(REPLACE "`" "\\`" argument "${argument}")
    string(REPLACE "$" "\\$" argument "${argument}")
    set(argument "\"${argument}\"")
    string(REPLACE "\\" "\\\\" argument "${argument}")
  endif()
  set(${out} "${argument}" PARENT_SCOPE)
endfunction()

# The launcher entry starts the program where it is installed, named by its absolute path:
# a desktop's launcher does not search the user's PATH the way a terminal does, and
# ~/.local/bin is often not on it.
quenvik_exec_argument("${QUENVIK_INSTALLED_PREFIX}/${QUENVIK_PROGRAM_DIR}/quenvik" QUENVIK_DESKTOP_EXEC)
file(READ "${QUENVIK_DESKTOP_TEMPLATE}" _entry)
string(REPLACE "@QUENVIK_DESKTOP_EXEC@" "${QUENVIK_DESKTOP_EXEC}" _entry "${_entry}")
quenvik_install_text("share/applications/${QUENVIK_APPLICATION_ID}.desktop" "${_entry}")

# Every file the install made, relative to the prefix, once each and in install order. CMake
# lists them by their paths under the prefix, without DESTDIR.
set(_marker_relative "${QUENVIK_PROGRAM_DIR}/${QUENVIK_MARKER_NAME}")
cmake_path(SET _base NORMALIZE "${QUENVIK_INSTALLED_PREFIX}/")
set(_listed)
foreach(_installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  cmake_path(SET _installed NORMALIZE "${_installed}")
  cmake_path(RELATIVE_PATH _installed BASE_DIRECTORY "${_base}" OUTPUT_VARIABLE _relative)
  if(_relative MATCHES "^\\.\\./|^\\.\\.$|^/" OR _relative STREQUAL "")
    message(FATAL_ERROR "The install wrote ${_installed}, outside its prefix ${QUENVIK_INSTALLED_PREFIX}.")
  endif()
  if(NOT _relative STREQUAL _marker_relative)
    list(APPEND _listed "${_relative}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _listed)
list(APPEND _listed "${_marker_relative}")

set(_marker "# Quenvik install marker: written by the installer. The program's updater replaces \
this folder only when it holds this file with kind=per-user; uninstalling removes exactly the \
files listed here.
kind=${QUENVIK_INSTALL_KIND}
version=${QUENVIK_INSTALL_VERSION}
prefix=${QUENVIK_INSTALLED_PREFIX}
")
foreach(_relative IN LISTS _listed)
  string(APPEND _marker "file=${_relative}\n")
endforeach()
quenvik_install_text("${_marker_relative}" "${_marker}")
