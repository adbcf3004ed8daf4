/*
 * Takes a whole-file lock without waiting and gives its descriptor to an object whose destructor
 * closes it. Taking it means making the folder, opening the file and trying the lock; the winner
 * then writes its process id and host into the file, while a loser reads them back for its refusal
 * text. The descriptor is the object's only state, and -1 marks one that was moved from and owns
 * nothing.
 */
#include "os/instance_lock.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <sstream>
#include <system_error>
#include <utility>

#include "config.h"

namespace qv::os {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

LockRefusal failure(const std::filesystem::path& path, int error) {
    return {.held_elsewhere = false,
            .message = std::string(config::kProductName) + " cannot lock its data folder: " +
                       path.string() + ": " + system_text(error)};
}

// "(process 4242 on host desk)" from what the holder wrote, or nothing when the file says
// nothing useful yet: the holder writes it just after taking the lock.
std::string holder_text(int fd) {
    std::array<char, 512> buffer{};
    // Reads from offset 0 whatever the descriptor's position; a file that is still empty gives 0
    // and so no holder text.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size() - 1, 0);
    if (n <= 0) return {};
    std::istringstream fields(std::string(buffer.data(), static_cast<size_t>(n)));
    long pid = 0;
    std::string host;
    if (!(fields >> pid) || pid <= 0) return {};
    std::string text = " (process " + std::to_string(pid);
    if (fields >> host) text += " on host " + host;
    return text + ")";
}

// Best effort: a holder that cannot say who it is still holds the lock.
void write_holder(int fd) {
    std::array<char, 256> host{};
    // The last byte is never handed out, so a host name cut to fit still ends in NUL.
    if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    const std::string text = std::to_string(::getpid()) + " " + (host[0] ? host.data() : "unknown") + "\n";
    // Emptied first, or a shorter text would leave the tail of an earlier holder's behind it.
    if (::ftruncate(fd, 0) != 0) return;
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

std::expected<InstanceLock, LockRefusal> InstanceLock::take(const std::filesystem::path& folder) {
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return std::unexpected(failure(folder, errno));
    const std::filesystem::path path = folder / kFileName;
    // Opened without O_TRUNC because the file may belong to a live holder, whose text the refusal
    // still has to read.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(failure(path, errno));
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved at once, since the close below may change errno.
        const int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return std::unexpected(failure(path, error));
        }
        LockRefusal refusal{
            .held_elsewhere = true,
            .message = std::string(config::kProductName) +
                       " is already running for this user in another session" + holder_text(fd) +
                       ". Quit it there before starting it here.",
        };
        ::close(fd);
        return std::unexpected(std::move(refusal));
    }
    // Written only once the lock is held, so a refused start never overwrites the holder's text.
    write_holder(fd);
    return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    // Closing the only descriptor of the open file ends the lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv::os
