#include "os/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <fstream>
#include <vector>
#include <glib.h>
#include <unistd.h>

#include "config.h"

namespace qv::os {

bool path_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

namespace {

std::string home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    return g_get_home_dir();
}

// Reads XDG_DOWNLOAD_DIR from user-dirs.dirs on every call, so a test or a user who
// changes it is heard without a restart (GLib caches its own answer for the process).
std::string xdg_download_dir() {
    if (const char* direct = std::getenv("XDG_DOWNLOAD_DIR"); direct && *direct) return direct;
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        config = xdg;
    } else {
        config = home_dir() + "/.config";
    }
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOWNLOAD_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (value.rfind("$HOME", 0) == 0) value = home_dir() + value.substr(5);
        // The home folder itself is what the file says when no download folder is set.
        if (value.empty() || value == home_dir() || value == home_dir() + "/") return {};
        return value;
    }
    return {};
}

std::string errno_text(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

}  // namespace

std::filesystem::path program_data_dir() {
    return std::filesystem::path(g_get_user_data_dir()) / config::kProgramName;
}

std::filesystem::path downloads_dir() {
    std::string dir = xdg_download_dir();
    if (dir.empty()) dir = home_dir() + "/Downloads";
    return dir;
}

namespace {

// Writes `contents` with `mode` to a new temporary file beside `path` and flushes it to the
// disk; answers the temporary file's name, which the caller moves or links into place.
std::expected<std::string, std::string> write_flushed_temp(const std::filesystem::path& path,
                                                           std::string_view contents, mode_t mode) {
    std::string temp = path.string() + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return std::unexpected(errno_text(path.parent_path().string(), errno));
    auto fail = [&](int error) {
        close(fd);
        unlink(temp.c_str());
        return std::unexpected(errno_text(path.string(), error));
    };
    if (fchmod(fd, mode) != 0) return fail(errno);
    size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) return fail(errno);
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        return std::unexpected(errno_text(path.string(), error));
    }
    return temp;
}

}  // namespace

mode_t new_file_mode() {
    // Linux names the umask in the process's status; setting it to read it back would race
    // with any thread that makes a file in between.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        char* end = nullptr;
        const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
        if (end != line.c_str() + 6) return static_cast<mode_t>(0666 & ~mask);
    }
    return 0644;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view contents, mode_t mode) {
    auto temp = write_flushed_temp(path, contents, mode);
    if (!temp) return std::unexpected(temp.error());
    if (rename(temp->c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temp->c_str());
        return std::unexpected(errno_text(path.string(), error));
    }
    return {};
}

std::expected<CreateOutcome, std::string> create_file_atomically(const std::filesystem::path& path,
                                                                 std::string_view contents, mode_t mode) {
    // A name that is already taken is reported before any temporary file is made.
    struct stat existing{};
    if (lstat(path.c_str(), &existing) == 0) return CreateOutcome::NameTaken;
    auto temp = write_flushed_temp(path, contents, mode);
    if (!temp) return std::unexpected(temp.error());
    // link() fails when the name exists, unlike rename(), so a file that appeared in the
    // meantime is never replaced. The temporary name goes away either way.
    const int linked = link(temp->c_str(), path.c_str());
    const int error = linked == 0 ? 0 : errno;
    unlink(temp->c_str());
    if (linked == 0) return CreateOutcome::Created;
    if (error == EEXIST) return CreateOutcome::NameTaken;
    return std::unexpected(errno_text(path.string(), error));
}

std::optional<std::filesystem::path> home_from_user_database() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
            return std::nullopt;
        }
        return std::filesystem::path(entry.pw_dir);
    }
}

std::expected<PrivateFolder, PrivateFolderError> make_private_folder(
    const std::filesystem::path& path) {
    auto system_error = [](int error) {
        return std::unexpected(PrivateFolderError{PrivateFolderProblem::System, std::strerror(error)});
    };
    PrivateFolder result;
    if (::mkdir(path.c_str(), 0700) == 0) {
        result.created = true;
    } else if (errno == ENOENT) {
        // Only the parents get the usual permissions; the folder itself is made private
        // from its first moment.
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return system_error(error.value());
        if (::mkdir(path.c_str(), 0700) == 0) {
            result.created = true;
        } else if (errno != EEXIST) {
            return system_error(errno);
        }
    } else if (errno != EEXIST) {
        return system_error(errno);
    }

    // The folder is opened without following a link, and everything after acts on the
    // open folder, so nothing swapped in at the path between the checks is changed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat link{};
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return std::unexpected(PrivateFolderError{PrivateFolderProblem::SymbolicLink, ""});
        }
        return system_error(error);
    }
    struct stat info{};
    int failure = 0;
    if (::fstat(fd, &info) != 0) {
        failure = errno;
    } else if (info.st_uid != ::geteuid()) {
        ::close(fd);
        return std::unexpected(PrivateFolderError{PrivateFolderProblem::OtherOwner, ""});
    } else {
        // A folder made just now may have lost some of its owner's permissions to the
        // file-creation mask; it gets exactly 0700.
        const mode_t wanted = result.created ? 0700 : (info.st_mode & 07700);
        if ((info.st_mode & 07777) != wanted) {
            if (::fchmod(fd, wanted) != 0) {
                failure = errno;
            } else if (!result.created && (info.st_mode & 077) != 0) {
                result.loosened_mode = info.st_mode & 07777;
            }
        }
    }
    ::close(fd);
    if (failure != 0) return system_error(failure);
    return result;
}

}  // namespace qv::os
