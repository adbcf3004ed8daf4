#include "os/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

namespace qv::os {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHandOverVariable = "QUENVIK_HANDOVER_FD";

std::string system_error_text(int number) { return std::generic_category().message(number); }

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Splits a relative archive path into its parts, without "." parts. Fails for absolute
// paths and for ".." anywhere.
std::expected<std::vector<std::string>, std::string> safe_parts(const std::string& name) {
    if (!name.empty() && name[0] == '/') {
        return std::unexpected("the update archive holds an absolute path: " + name);
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if (part == "..") {
            return std::unexpected("the update archive holds a path that leaves its folder: " + name);
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// True when a link at `parts` pointing to `target` stays inside the unpacked folder.
bool link_stays_inside(const std::vector<std::string>& parts, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    std::vector<std::string> resolved(parts.begin(), parts.end() - 1);
    std::size_t start = 0;
    while (start <= target.size()) {
        const auto end = std::min(target.find('/', start), target.size());
        const std::string part = target.substr(start, end - start);
        if (part == "..") {
            if (resolved.empty()) return false;
            resolved.pop_back();
        } else if (!part.empty() && part != ".") {
            resolved.push_back(part);
        }
        start = end + 1;
    }
    return true;
}

std::expected<void, std::string> sync_path(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(path.string() + ": " + system_error_text(errno));
    const int result = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    if (result != 0) return std::unexpected(path.string() + ": " + system_error_text(saved));
    return {};
}

bool is_executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

// Flushes every file and folder below `root` to the disk, so a power cut after the swap
// cannot leave the new version with files the disk never received.
std::expected<void, std::string> sync_tree(const fs::path& root) {
    std::error_code error;
    std::vector<fs::path> paths{root};
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const auto type = it->symlink_status(error).type();
        if (type == fs::file_type::regular || type == fs::file_type::directory) paths.push_back(it->path());
    }
    if (error) return std::unexpected(root.string() + ": " + error.message());
    for (const auto& path : paths) {
        if (auto synced = sync_path(path); !synced) return synced;
    }
    return {};
}

}  // namespace

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<TempFile, std::string> make_temp_file_in(const fs::path& folder,
                                                       const std::string& prefix) {
    std::string pattern = (folder / (prefix + "XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return std::unexpected(folder.string() + ": " + system_error_text(errno));
    ::close(fd);
    return TempFile(fs::path(pattern));
}

std::expected<void, std::string> check_install_folder(const fs::path& install_dir) {
    struct stat info {};
    if (::stat(install_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::unexpected("the installed folder " + install_dir.string() + " cannot be found");
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(
            "the installed folder " + install_dir.string() +
            " belongs to another user, as an installation by the system's package manager "
            "does; update it the way it was installed");
    }
    // A program started from its build folder would otherwise swap the whole build away.
    if (::access((install_dir / "CMakeCache.txt").c_str(), F_OK) == 0) {
        return std::unexpected("Quenvik runs from its build folder " + install_dir.string() +
                               "; updates install only into an installed copy");
    }
    const fs::path parent = install_dir.parent_path();
    for (const fs::path& folder : {install_dir, parent}) {
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            return std::unexpected("this user cannot write to " + folder.string() + " (" +
                                   system_error_text(errno) +
                                   "), so the update cannot replace the installed folder");
        }
    }
    return {};
}

std::expected<void, std::string> unpack_tar_gz(const fs::path& archive_path,
                                               const fs::path& destination,
                                               std::uint64_t max_bytes) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return std::unexpected("cannot start unpacking the update");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // The library's own guards stay on as a second line behind the checks below.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);
    auto damaged = [&](archive* a) {
        const char* text = archive_error_string(a);
        return std::unexpected(std::string("the update archive is damaged: ") +
                               (text ? text : "unknown error"));
    };
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        return damaged(reader.get());
    }

    std::set<std::string> links;
    std::set<std::string> files;
    std::uint64_t unpacked = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return damaged(reader.get());

        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        auto parts = safe_parts(name);
        if (!parts) return std::unexpected(parts.error());
        if (parts->empty()) continue;  // the archive's own top "." folder
        for (std::size_t i = 1; i < parts->size(); ++i) {
            if (links.contains(join(*parts, i))) {
                return std::unexpected("the update archive holds a path through a link: " + name);
            }
        }
        const std::string relative = join(*parts, parts->size());

        const mode_t type = archive_entry_filetype(entry);
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            auto target = safe_parts(hardlink);
            if (!target) return std::unexpected(target.error());
            const std::string target_relative = join(*target, target->size());
            if (!files.contains(target_relative)) {
                return std::unexpected("the update archive holds a link that leaves its folder: " + name);
            }
            archive_entry_set_hardlink(entry, (destination / target_relative).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*parts, target)) {
                return std::unexpected("the update archive holds a link that leaves its folder: " + name +
                                       " -> " + (target ? target : ""));
            }
            links.insert(relative);
        } else if (type == AE_IFREG) {
            files.insert(relative);
            unpacked += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
        } else if (type != AE_IFDIR) {
            return std::unexpected("the update archive holds a device file, pipe or socket: " + name);
        }
        if (unpacked > max_bytes) {
            return std::unexpected("the update archive unpacks to more than " +
                                   std::to_string(max_bytes) + " bytes");
        }

        // Only permission bits travel: no set-user-id program comes out of an update.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (destination / relative).c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return damaged(writer.get());
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK) return damaged(reader.get());
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return damaged(writer.get());
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return damaged(writer.get());
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return damaged(writer.get());
    return {};
}

std::expected<Staged, std::string> stage_update(const fs::path& archive_path,
                                                const fs::path& install_dir,
                                                std::uint64_t max_bytes) {
    const fs::path parent = install_dir.parent_path();
    std::string pattern = (parent / ("." + install_dir.filename().string() + ".update-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(parent.string() + ": " + system_error_text(errno));
    }
    const fs::path staging(pattern);
    auto fail = [&](std::string text) -> std::expected<Staged, std::string> {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return std::unexpected(std::move(text));
    };

    if (auto unpacked = unpack_tar_gz(archive_path, staging, max_bytes); !unpacked) {
        return fail(unpacked.error());
    }
    fs::path root = staging;
    if (!is_executable_file(staging / kUpdateProgramName)) {
        // An archive made of the folder itself holds one top folder with the program.
        std::error_code error;
        std::vector<fs::path> entries;
        for (const auto& item : fs::directory_iterator(staging, error)) entries.push_back(item.path());
        if (error || entries.size() != 1 || !fs::is_directory(fs::symlink_status(entries[0])) ||
            !is_executable_file(entries[0] / kUpdateProgramName)) {
            return fail("the update archive holds no executable quenvik program");
        }
        root = entries[0];
    }
    // The new folder takes the installed folder's permissions, not the staging folder's
    // owner-only ones.
    struct stat info {};
    if (::stat(install_dir.c_str(), &info) == 0) ::chmod(root.c_str(), info.st_mode & 07777);
    if (auto synced = sync_tree(staging); !synced) {
        return fail("cannot write the update to the disk: " + synced.error());
    }
    return Staged{.staging_dir = staging, .new_root = root};
}

fs::path previous_folder(const fs::path& install_dir) {
    return install_dir.parent_path() / ("." + install_dir.filename().string() + ".previous");
}

std::expected<void, std::string> swap_in_update(const Staged& staged, const fs::path& install_dir) {
    const fs::path previous = previous_folder(install_dir);
    std::error_code ignored;
    // A previous version left by an earlier update that was never confirmed is older than
    // the one running now, which is the one to keep.
    fs::remove_all(previous, ignored);
    // After the exchange the new root's path holds the old version, which moves aside.
    if (::renameat2(AT_FDCWD, staged.new_root.c_str(), AT_FDCWD, install_dir.c_str(),
                    RENAME_EXCHANGE) == 0) {
        if (::rename(staged.new_root.c_str(), previous.c_str()) != 0) {
            const int saved = errno;
            ::renameat2(AT_FDCWD, staged.new_root.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE);
            return std::unexpected("cannot keep the previous version: " + system_error_text(saved));
        }
    } else {
        if (errno != EINVAL && errno != ENOSYS) {
            return std::unexpected("cannot put the update in place: " + system_error_text(errno));
        }
        // Without an exchange the old folder is moved aside first; if the new one then
        // cannot follow, the old one goes back.
        if (::rename(install_dir.c_str(), previous.c_str()) != 0) {
            return std::unexpected("cannot put the update in place: " + system_error_text(errno));
        }
        if (::rename(staged.new_root.c_str(), install_dir.c_str()) != 0) {
            const int saved = errno;
            ::rename(previous.c_str(), install_dir.c_str());
            return std::unexpected("cannot put the update in place: " + system_error_text(saved));
        }
    }
    // The new names must reach the disk too; the new version is in place either way.
    (void)sync_path(install_dir.parent_path());
    fs::remove_all(staged.staging_dir, ignored);
    return {};
}

std::expected<void, std::string> roll_back_update(const fs::path& install_dir) {
    const fs::path previous = previous_folder(install_dir);
    struct stat info {};
    if (::lstat(previous.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::unexpected("the previous version is no longer beside " + install_dir.string());
    }
    if (::renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) {
            return std::unexpected("cannot put the previous version back: " + system_error_text(errno));
        }
        const fs::path failed = install_dir.parent_path() / ("." + install_dir.filename().string() + ".failed");
        std::error_code ignored;
        fs::remove_all(failed, ignored);
        if (::rename(install_dir.c_str(), failed.c_str()) != 0) {
            return std::unexpected("cannot put the previous version back: " + system_error_text(errno));
        }
        if (::rename(previous.c_str(), install_dir.c_str()) != 0) {
            const int saved = errno;
            ::rename(failed.c_str(), install_dir.c_str());
            return std::unexpected("cannot put the previous version back: " + system_error_text(saved));
        }
        fs::remove_all(failed, ignored);
    } else {
        // The exchange left the failed version at the previous version's name.
        std::error_code ignored;
        fs::remove_all(previous, ignored);
    }
    (void)sync_path(install_dir.parent_path());
    return {};
}

bool remove_previous_version(const fs::path& install_dir) {
    std::error_code error;
    return fs::remove_all(previous_folder(install_dir), error) > 0;
}

std::vector<std::string> current_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

std::expected<void, std::string> hand_over_to(const fs::path& program,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& dropped_env,
                                              std::chrono::milliseconds limit) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        return std::unexpected("cannot start the new version: " + system_error_text(errno));
    }
    // The child's end becomes descriptor 3; everything is prepared before fork, since only
    // async-signal-safe calls may run between fork and exec in a threaded program.
    constexpr int kChildFd = 3;
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (name == kHandOverVariable) continue;
        if (std::find(dropped_env.begin(), dropped_env.end(), name) != dropped_env.end()) continue;
        environment.emplace_back(text);
    }
    environment.push_back(std::string(kHandOverVariable) + "=" + std::to_string(kChildFd));
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = args;
    if (arguments.empty()) arguments.push_back(program.string());
    std::vector<char*> argv;
    for (auto& arg : arguments) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string path = program.string();
    // The new version outlives this process. Standard streams that are pipes or sockets
    // lead to whoever started this process, which may stop reading once it has ended, and a
    // write there would then end the new version; they become /dev/null. Terminals and
    // files stay.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    bool detach[3] = {false, false, false};
    for (int fd = 0; fd < 3; ++fd) {
        struct stat info {};
        detach[fd] = null_fd >= 0 && ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
    }

    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int saved = errno;
        ::close(sockets[0]);
        ::close(sockets[1]);
        if (null_fd >= 0) ::close(null_fd);
        return std::unexpected("cannot start the new version: " + system_error_text(saved));
    }
    if (pid == 0) {
        ::setsid();
        for (int fd = 0; fd < 3; ++fd) {
            if (detach[fd]) ::dup2(null_fd, fd);
        }
        if (sockets[1] == kChildFd) {
            ::fcntl(kChildFd, F_SETFD, 0);
        } else if (::dup2(sockets[1], kChildFd) < 0) {
            ::_exit(127);
        }
        ::close_range(kChildFd + 1, ~0U, 0);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(sockets[1]);
    if (null_fd >= 0) ::close(null_fd);
    const int own_end = sockets[0];

    auto stop_child = [&](std::string why) -> std::expected<void, std::string> {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(own_end);
        return std::unexpected(std::move(why));
    };
    auto exit_text = [](int status) {
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status) == 127 ? std::string("it could not be run")
                                              : "it exited with status " + std::to_string(WEXITSTATUS(status));
        }
        if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
        return std::string("it ended");
    };

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    bool closed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return stop_child("it did not start within " + std::to_string(limit.count() / 1000) + " s");
        }
        const int wait_ms = static_cast<int>(std::min<long long>(left.count(), closed ? 50 : 200));
        if (closed) {
            ::poll(nullptr, 0, wait_ms);
        } else {
            pollfd waiting{.fd = own_end, .events = POLLIN, .revents = 0};
            const int ready = ::poll(&waiting, 1, wait_ms);
            if (ready < 0 && errno != EINTR) return stop_child("cannot watch the new version start");
            if (ready > 0) {
                char buffer[64];
                const ssize_t got = ::read(own_end, buffer, sizeof buffer);
                if (got > 0) {
                    received.append(buffer, static_cast<std::size_t>(got));
                    if (received.find("ready\n") != std::string::npos) return {};
                    if (received.size() > 256) return stop_child("it answered something other than ready");
                    continue;
                }
                // The child closed its end: it is ending, or will never say ready.
                closed = true;
            }
        }
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            ::close(own_end);
            return std::unexpected(exit_text(status));
        }
        if (ended < 0 && errno == ECHILD) {
            ::close(own_end);
            return std::unexpected("it ended before it had started");
        }
    }
}

bool complete_hand_over(std::chrono::milliseconds limit) {
    const char* value = std::getenv(kHandOverVariable);
    if (value == nullptr) return false;
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    ::unsetenv(kHandOverVariable);
    if (end == value || *end != '\0' || fd < 0 || fd > 1024) return false;
    const int socket = static_cast<int>(fd);
    ::fcntl(socket, F_SETFD, FD_CLOEXEC);
    const char ready[] = "ready\n";
    if (::write(socket, ready, sizeof ready - 1) != static_cast<ssize_t>(sizeof ready - 1)) {
        ::close(socket);
        return true;
    }
    // The old process's end closes when it exits; nothing else is ever sent.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{.fd = socket, .events = POLLIN, .revents = 0};
        const int got = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        char buffer[16];
        const ssize_t read = ::read(socket, buffer, sizeof buffer);
        if (read <= 0) break;
    }
    ::close(socket);
    return true;
}

}  // namespace qv::os
