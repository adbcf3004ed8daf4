// Helpers every kind of native test uses: where the sources are, an environment variable
// set for one scope, a loopback port reserved for this test program, a throwaway folder,
// small file reads and writes, and waiting for a state instead of a time.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace qv::testing {

// The source tree: QUENVIK_SOURCE_DIR when the test runner names it, else the tree this
// header lives in.
inline std::filesystem::path source_dir() {
    if (const char* dir = std::getenv("QUENVIK_SOURCE_DIR")) return dir;
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// Sets or clears an environment variable for one scope; child processes started in that
// scope inherit it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Whether something on 127.0.0.1 accepts a connection on `port`.
inline bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A port on 127.0.0.1 that this test program alone may use until the reservation ends.
// Handing on a port that was merely free a moment ago races with everything else on the
// machine: the kernel gives the same ports to outgoing connections, and ctest runs two
// test programs at once. So the port comes from below the kernel's ephemeral range (it
// never hands those out by itself), is claimed with a lock file that other test programs
// respect, and is checked to be bindable before it is handed on; a port that fails any
// step is passed over for the next. Nothing listens on it unless the test starts a server
// there, so it also serves as an address that refuses connections.
class ReservedPort {
public:
    ReservedPort() {
        // Ports 20000-32767 lie below Linux's default ephemeral range (32768-60999).
        constexpr int kFirst = 20000, kCount = 12768;
        const int start = static_cast<int>((::getpid() * 7919u + ::time(nullptr)) % kCount);
        for (int i = 0; i < kCount && port_ == 0; ++i) {
            const int port = kFirst + (start + i) % kCount;
            const std::string lock_path = "/tmp/qv-test-port-" + std::to_string(port) + ".lock";
            const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (lock < 0) continue;
            if (::flock(lock, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
                ::close(lock);
                continue;
            }
            lock_fd_ = lock;
            port_ = port;
        }
    }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    ~ReservedPort() {
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    // 0 when no port could be reserved at all.
    int port() const { return port_; }

private:
    static bool bindable(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    int port_ = 0;
    int lock_fd_ = -1;
};

// A fresh folder under the system's temporary folder, removed with everything in it when
// the scope ends.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Polls `condition` until it holds or ten seconds have passed; answers its last value.
// Starts of doubles and nodes take a variable time on a busy machine, so tests wait for
// states, not times.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace qv::testing
