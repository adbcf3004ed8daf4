# Shared by scripts/install-user and scripts/uninstall-user (sourced, not run): reading the
# install marker that `cmake --install` writes into <prefix>/lib/quenvik, removing the files
# it lists, and refreshing the desktop's caches.
#
# The marker holds one key=value a line; lines starting with # are comments:
#   kind=per-user | package
#   version=<version installed>
#   prefix=<the prefix as installed>
#   file=<path relative to the prefix>   one line per file or link, the marker itself last

MARKER_RELATIVE=lib/quenvik/quenvik-install.marker

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# A listed path may only name something under the prefix: not absolute, no "..".
marker_path_is_safe() {
  local path=$1 part
  [ -n "$path" ] || return 1
  case $path in /*) return 1 ;; esac
  local IFS=/
  for part in $path; do
    [ "$part" != .. ] || return 1
  done
  return 0
}

# Reads the marker at $1 into MARKER_KIND, MARKER_VERSION, MARKER_PREFIX and the array
# MARKER_FILES. Fails with a message, and sets nothing to act on, when a line is not
# key=value or a listed path could leave the prefix: a damaged marker must not make an
# uninstall remove the wrong files. Keys it does not know are kept for later versions.
read_marker() {
  local marker=$1 line key value number=0
  MARKER_KIND='' MARKER_VERSION='' MARKER_PREFIX='' MARKER_FILES=()
  local files=()
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    case $line in '' | '#'*) continue ;; esac
    if [[ $line != *=* ]]; then
      echo "$marker, line $number: \"$line\" is not key=value" >&2
      return 1
    fi
    key=${line%%=*}
    value=${line#*=}
    case $key in
      kind) MARKER_KIND=$value ;;
      version) MARKER_VERSION=$value ;;
      prefix) MARKER_PREFIX=$value ;;
      file)
        if ! marker_path_is_safe "$value"; then
          echo "$marker, line $number: \"$value\" is not a path inside the prefix" >&2
          return 1
        fi
        files+=("$value")
        ;;
    esac
  done <"$marker"
  if [ -z "$MARKER_KIND" ]; then
    echo "$marker names no kind of install" >&2
    return 1
  fi
  MARKER_FILES=("${files[@]}")
}

# Removes <prefix>/<path> for each path given, when it is a file or a link; anything else
# found there (a folder, say) is left alone and reported.
remove_listed() {
  local prefix=$1 path
  shift
  for path in "$@"; do
    if [ -L "$prefix/$path" ] || [ -f "$prefix/$path" ]; then
      rm -f -- "$prefix/$path"
    elif [ -e "$prefix/$path" ]; then
      echo "$(basename "$0"): left $prefix/$path in place: it is not a file or a link" >&2
    fi
  done
}

# Lets the desktop see the launcher entry and icons that came or went. Each tool is optional:
# without it the desktop notices the change at its next start.
refresh_desktop_caches() {
  local prefix=$1
  if command -v update-desktop-database >/dev/null && [ -d "$prefix/share/applications" ]; then
    update-desktop-database -q "$prefix/share/applications" 2>/dev/null || true
  fi
  if command -v gtk-update-icon-cache >/dev/null && [ -d "$prefix/share/icons/hicolor" ]; then
    gtk-update-icon-cache -q -f -t "$prefix/share/icons/hicolor" 2>/dev/null || true
  fi
}
