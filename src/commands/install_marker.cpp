#include "commands/install_marker.h"

#include <algorithm>

namespace qv::install {
namespace {

bool safe_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

const std::string kFolderPrefix = std::string(kProgramFolder) + "/";

}  // namespace

std::expected<Marker, std::string> parse_marker(std::string_view text) {
    Marker marker;
    bool has_kind = false;
    std::size_t line_number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            return std::unexpected("line " + std::to_string(line_number) + " of the install marker is not key=value");
        }
        const auto key = line.substr(0, equals);
        const std::string value(line.substr(equals + 1));
        if (key == "kind") {
            if (value == "per-user") {
                marker.kind = Kind::PerUser;
            } else if (value == "package") {
                marker.kind = Kind::Package;
            } else {
                return std::unexpected("the install marker names an unknown kind: " + value);
            }
            has_kind = true;
        } else if (key == "version") {
            marker.version = value;
        } else if (key == "prefix") {
            marker.prefix = value;
        } else if (key == "file") {
            if (!safe_relative(value)) {
                return std::unexpected("the install marker lists a path outside its prefix: " + value);
            }
            marker.files.push_back(value);
        }
        // Other keys are left for later versions of the installer.
    }
    if (!has_kind) return std::unexpected("the install marker names no kind");
    if (marker.version.empty()) return std::unexpected("the install marker names no version");
    if (marker.prefix.empty() || marker.prefix.front() != '/') {
        return std::unexpected("the install marker names no absolute prefix");
    }
    return marker;
}

std::string format_marker(const Marker& marker) {
    std::string out =
        "# Quenvik install marker: written by the installer. The program's updater replaces this\n"
        "# folder only when it holds this file with kind=per-user; uninstalling removes exactly\n"
        "# the files listed here.\n";
    out += "kind=";
    out += marker.kind == Kind::Package ? "package" : "per-user";
    out += "\nversion=" + marker.version + "\nprefix=" + marker.prefix + "\n";
    for (const auto& file : marker.files) out += "file=" + file + "\n";
    return out;
}

Marker updated_marker(const Marker& installed, const std::string& version,
                      const std::vector<std::string>& folder_files) {
    Marker marker{.kind = installed.kind, .version = version, .prefix = installed.prefix, .files = {}};
    const std::string marker_path = kFolderPrefix + kMarkerName;
    for (const auto& file : installed.files) {
        if (!file.starts_with(kFolderPrefix)) marker.files.push_back(file);
    }
    std::vector<std::string> inside;
    for (const auto& file : folder_files) {
        const std::string path = kFolderPrefix + file;
        if (path != marker_path) inside.push_back(path);
    }
    std::sort(inside.begin(), inside.end());
    marker.files.insert(marker.files.end(), inside.begin(), inside.end());
    marker.files.push_back(marker_path);
    return marker;
}

}  // namespace qv::install
