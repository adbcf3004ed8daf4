// One running program per data folder, whichever session or desktop it was started from.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qv::os {

// Why the lock was not taken.
struct LockRefusal {
    // True when another live process holds the lock; false when the folder or its lock
    // file could not be made or locked at all.
    bool held_elsewhere = false;
    // What the user reads: who holds the lock, or the system's own error text and the path.
    std::string message;
};

// An exclusive lock on a file in the program's data folder, held for as long as the
// object lives. It is the kernel's whole-file lock (flock) on an open file, so it ends
// with its holder however that ends, crash included, and no stale lock is ever left to
// clear by hand. The file is opened close-on-exec: a child the program starts (the node,
// the web view's helpers) never inherits it, so the lock ends with the program even when
// the node lives on.
//
// The holder writes its process id and host name into the file, only so that a refused
// start can say who is in the way. The file is never removed: removing a lock file lets a
// third process lock a new file while a second still waits on the old one.
class InstanceLock {
public:
    static constexpr const char* kFileName = "instance.lock";

    // Takes the lock on `folder`/instance.lock at once or not at all, making the folder
    // (mode 0700, as the user's data folders are made) when it is missing.
    static std::expected<InstanceLock, LockRefusal> take(const std::filesystem::path& folder);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace qv::os
