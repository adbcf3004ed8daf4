// The install marker: a small text file the installer writes into the program folder,
// naming the kind of install, its version, its prefix and every file it put there. The
// updater replaces only a folder that holds one of kind per-user, and uninstalling
// removes exactly the files it lists.
//
//   # a comment line
//   kind=per-user            (or package)
//   version=0.2.5
//   prefix=/home/someone/.local
//   file=lib/quenvik/quenvik (one line per file or link, relative to the prefix)
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::install {

// The marker's file name inside the program folder.
inline constexpr const char* kMarkerName = "quenvik-install.marker";
// The program folder relative to the prefix.
inline constexpr const char* kProgramFolder = "lib/quenvik";

enum class Kind { PerUser, Package };

struct Marker {
    Kind kind = Kind::PerUser;
    std::string version;
    std::string prefix;
    std::vector<std::string> files;
};

// Reads a marker; the error names the first line or field that is wrong. A file listed
// with an absolute path or with ".." is refused, so no marker can point outside its prefix.
std::expected<Marker, std::string> parse_marker(std::string_view text);

std::string format_marker(const Marker& marker);

// The marker of a per-user install after an update: the same kind, prefix and files
// outside the program folder, the new version, and the program folder's files as
// `folder_files` (paths relative to the program folder) with the marker itself last.
Marker updated_marker(const Marker& installed, const std::string& version,
                      const std::vector<std::string>& folder_files);

}  // namespace qv::install
