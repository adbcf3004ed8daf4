#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace qv::os {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
    posix_spawnattr_t attributes;
    Attributes() { posix_spawnattr_init(&attributes); }
    ~Attributes() { posix_spawnattr_destroy(&attributes); }
};

// Both ends of a pipe, closed on scope exit unless handed on.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
};

// Connects one of the child's standard streams as asked. Pipe ends are created
// close-on-exec; the duplicate the child gets is not, so only it survives the exec. The
// child reads its standard input from the pipe's read end and writes its outputs into the
// write end; this program keeps the other end.
std::expected<void, std::string> wire(Stdio mode, int target, Pipe& pipe,
                                      posix_spawn_file_actions_t& actions) {
    const bool is_input = target == STDIN_FILENO;
    int result = 0;
    switch (mode) {
        case Stdio::Inherit:
            return {};
        case Stdio::Discard:
            result = posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                      is_input ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::Pipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
            pipe.read_end = ends[0];
            pipe.write_end = ends[1];
            result = posix_spawn_file_actions_adddup2(&actions, is_input ? pipe.read_end : pipe.write_end,
                                                      target);
            break;
        }
    }
    if (result != 0) return std::unexpected(system_text(result));
    return {};
}

// Writes as much of `data` as the pipe takes now. Writing to a pipe whose reader has gone
// raises SIGPIPE, which would end this whole program: the signal is held back in this
// thread for the write, and one the write caused is taken off again before it is let
// through, so the write only fails with EPIPE. Answers the bytes written, or -1 with errno.
ssize_t write_without_sigpipe(int fd, std::string_view data) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const ssize_t written = ::write(fd, data.data(), data.size());
    const int write_error = errno;
    if (written < 0 && write_error == EPIPE && !already_pending) {
        const timespec now{};
        while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = write_error;
    return written;
}

}  // namespace

Child::Child(pid_t pid, int input_fd, int output_fd, int error_fd)
    : pid_(pid), input_fd_(input_fd), output_fd_(output_fd), error_fd_(error_fd) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_fd_(std::exchange(other.input_fd_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      error_fd_(std::exchange(other.error_fd_, -1)),
      exit_code_(other.exit_code_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close_pipes();
        pid_ = std::exchange(other.pid_, -1);
        input_fd_ = std::exchange(other.input_fd_, -1);
        output_fd_ = std::exchange(other.output_fd_, -1);
        error_fd_ = std::exchange(other.error_fd_, -1);
        exit_code_ = other.exit_code_;
    }
    return *this;
}

Child::~Child() { close_pipes(); }

void Child::close_pipes() {
    if (input_fd_ >= 0) ::close(std::exchange(input_fd_, -1));
    if (output_fd_ >= 0) ::close(std::exchange(output_fd_, -1));
    if (error_fd_ >= 0) ::close(std::exchange(error_fd_, -1));
}

std::expected<std::optional<int>, std::string> Child::try_wait() {
    if (exit_code_) return exit_code_;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result < 0) return std::unexpected(system_text(errno));
    if (result == 0) return std::optional<int>{};
    exit_code_ = decode_status(status);
    return exit_code_;
}

bool Child::signal(int number) {
    if (exit_code_) return false;
    return ::kill(pid_, number) == 0;
}

ChildKiller::ChildKiller(ChildKiller&& other) noexcept : pid_fd_(std::exchange(other.pid_fd_, -1)) {}

ChildKiller& ChildKiller::operator=(ChildKiller&& other) noexcept {
    if (this != &other) {
        if (pid_fd_ >= 0) ::close(pid_fd_);
        pid_fd_ = std::exchange(other.pid_fd_, -1);
    }
    return *this;
}

ChildKiller::~ChildKiller() {
    if (pid_fd_ >= 0) ::close(pid_fd_);
}

bool ChildKiller::kill() const {
    if (pid_fd_ < 0) return false;
    return ::syscall(SYS_pidfd_send_signal, pid_fd_, SIGKILL, nullptr, 0) == 0;
}

std::expected<ChildKiller, std::string> Child::killer() const {
    // The descriptor is opened while the child cannot yet have been waited for (only
    // `collect` and `try_wait` wait), so it names this child and no later one.
    if (exit_code_) return ChildKiller(-1);
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return std::unexpected(system_text(errno));
    return ChildKiller(fd);
}

std::expected<Finished, std::string> Child::collect(std::optional<std::chrono::milliseconds> limit,
                                                   std::string_view input, OutputListener* listener) {
    using Clock = std::chrono::steady_clock;
    const auto deadline_at = limit ? Clock::now() + *limit : Clock::time_point::max();
    auto remaining_ms = [&]() -> int {
        if (!limit) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    };
    // The wait for output also ends when the listener asked to be woken, rounded up so a
    // wake is never early.
    auto wait_ms = [&]() -> int {
        const int until_limit = remaining_ms();
        const auto wake = listener ? listener->wake_at() : std::nullopt;
        if (!wake) return until_limit;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
        const int until_wake = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
        return until_limit < 0 ? until_wake : std::min(until_limit, until_wake);
    };
    auto wake_if_due = [&]() {
        if (!listener) return;
        const auto wake = listener->wake_at();
        if (wake && Clock::now() >= *wake) listener->on_wake();
    };
    auto give_up = [&]() -> std::unexpected<std::string> {
        signal(SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exit_code_ = decode_status(status);
        close_pipes();
        return std::unexpected(std::string("the program did not finish in time"));
    };

    Finished finished;
    char buffer[8192];
    // The child sees the end of its input once everything is written, or at once when
    // there is nothing to write.
    std::string_view unwritten = input;
    if (input_fd_ >= 0 && unwritten.empty()) ::close(std::exchange(input_fd_, -1));
    while (input_fd_ >= 0 || output_fd_ >= 0 || error_fd_ >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        if (output_fd_ >= 0) fds[count++] = {output_fd_, POLLIN, 0};
        if (error_fd_ >= 0) fds[count++] = {error_fd_, POLLIN, 0};
        if (input_fd_ >= 0) fds[count++] = {input_fd_, POLLOUT, 0};
        const int ready = ::poll(fds, count, wait_ms());
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        wake_if_due();
        if (ready == 0) {
            if (limit && remaining_ms() == 0) return give_up();
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].fd == input_fd_) {
                if (!(fds[i].revents & (POLLOUT | POLLHUP | POLLERR))) continue;
                // At most one pipe buffer at a time, so the outputs are read in between.
                const ssize_t put = write_without_sigpipe(input_fd_, unwritten.substr(0, 65536));
                if (put > 0) unwritten.remove_prefix(static_cast<std::size_t>(put));
                const bool retry = put < 0 && (errno == EAGAIN || errno == EINTR);
                // A write error (EPIPE: the child closed its input or ended) means the child
                // takes no more; what it did not read is dropped and its outputs still count.
                if (unwritten.empty() || (put < 0 && !retry)) ::close(std::exchange(input_fd_, -1));
                continue;
            }
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            std::string& into = fds[i].fd == output_fd_ ? finished.output : finished.error;
            if (got > 0 && listener && fds[i].fd == output_fd_) {
                listener->on_output(std::string_view(buffer, static_cast<std::size_t>(got)));
            } else if (got > 0) {
                into.append(buffer, static_cast<std::size_t>(got));
            } else {
                int& fd = fds[i].fd == output_fd_ ? output_fd_ : error_fd_;
                ::close(std::exchange(fd, -1));
            }
        }
    }
    // The pipes can close before the process ends, so the wait keeps to the limit too.
    // Without a limit a blocking wait answers the moment the child ends; with one, the
    // child's pid descriptor becomes readable when it ends, so no polling delay is added.
    if (!limit && !exit_code_) {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(pid_, &status, 0);
        } while (result < 0 && errno == EINTR);
        if (result < 0) return std::unexpected(system_text(errno));
        exit_code_ = decode_status(status);
    }
    const int pid_fd = exit_code_ ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    while (true) {
        auto state = try_wait();
        if (!state) {
            if (pid_fd >= 0) ::close(pid_fd);
            return std::unexpected(state.error());
        }
        if (*state) break;
        if (Clock::now() >= deadline_at) {
            if (pid_fd >= 0) ::close(pid_fd);
            return give_up();
        }
        if (pid_fd >= 0) {
            pollfd ended{pid_fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(deadline_at, Clock::now() + std::chrono::seconds(1)) - Clock::now());
            ::poll(&ended, 1, static_cast<int>(std::clamp<long long>(left.count(), 1, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (pid_fd >= 0) ::close(pid_fd);
    finished.exit_code = *exit_code_;
    return finished;
}

std::expected<Child, std::string> spawn(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const SpawnOptions& options) {
    FileActions files;
    Pipe input;
    Pipe output;
    Pipe error;
    if (auto wired = wire(options.input, STDIN_FILENO, input, files.actions); !wired) {
        return std::unexpected(wired.error());
    }
    // This program's end of the input pipe never blocks, so that `collect` can go on
    // reading the child's outputs while the child is not reading its input.
    if (input.write_end >= 0 && ::fcntl(input.write_end, F_SETFL, O_NONBLOCK) != 0) {
        return std::unexpected(system_text(errno));
    }
    if (auto wired = wire(options.output, STDOUT_FILENO, output, files.actions); !wired) {
        return std::unexpected(wired.error());
    }
    if (auto wired = wire(options.error, STDERR_FILENO, error, files.actions); !wired) {
        return std::unexpected(wired.error());
    }
    // Nothing else this program holds open (sockets, the window's files) may leak into a
    // child that can outlive it.
    if (int failed = posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1)) {
        return std::unexpected(system_text(failed));
    }
    if (!options.working_dir.empty()) {
        if (int failed = posix_spawn_file_actions_addchdir_np(&files.actions,
                                                              options.working_dir.c_str())) {
            return std::unexpected(system_text(failed));
        }
    }

    // A GUI program may ignore SIGPIPE or block signals; a child starts with the defaults.
    Attributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes.attributes, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes.attributes, flags);

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    // The inherited environment, less each variable that is set anew.
    std::vector<std::string> environment_text;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const bool replaced = std::any_of(
            options.environment.begin(), options.environment.end(), [&](const auto& setting) {
                return text.size() > setting.first.size() && text.starts_with(setting.first) &&
                       text[setting.first.size()] == '=';
            });
        if (!replaced) environment_text.emplace_back(text);
    }
    for (const auto& [name, value] : options.environment) environment_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : environment_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int result = posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes,
                                   argv.data(), envp.data());
    if (result != 0) return std::unexpected(system_text(result));

    Child child(pid, std::exchange(input.write_end, -1), std::exchange(output.read_end, -1),
                std::exchange(error.read_end, -1));
    return child;
}

std::expected<Finished, std::string> run_and_collect(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    std::optional<std::chrono::milliseconds> limit,
                                                    std::string_view input) {
    auto child = spawn(program, args,
                       {.input = input.empty() ? Stdio::Discard : Stdio::Pipe,
                        .output = Stdio::Pipe,
                        .error = Stdio::Pipe});
    if (!child) return std::unexpected(child.error());
    return child->collect(limit, input);
}

std::optional<std::filesystem::path> current_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

}  // namespace qv::os
