// Child processes without a shell: the program path and every argument reach the child
// exactly as given, so no argument is ever parsed as a command line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::os {

// What a child's standard output or error is connected to.
enum class Stdio { Inherit, Discard, Pipe };

struct SpawnOptions {
    // Empty keeps the parent's working directory.
    std::filesystem::path working_dir{};
    // Discard gives the child an empty standard input (it reads end of file at once);
    // Pipe connects it to this program, which feeds it through `Child::collect`.
    Stdio input = Stdio::Inherit;
    Stdio output = Stdio::Inherit;
    Stdio error = Stdio::Inherit;
    // Starts the child in a session of its own, so a terminal's Ctrl-C or hang-up that
    // ends this program does not reach a child meant to outlive it.
    bool new_session = false;
    // Variables set (or replaced) in the child's environment; the rest is inherited.
    std::vector<std::pair<std::string, std::string>> environment{};
};

// What a finished child left behind. `exit_code` is the code it passed to exit, or
// 128 + the signal number when a signal ended it, as a shell would report it.
struct Finished {
    int exit_code = 0;
    std::string output{};
    std::string error{};
};

class ChildKiller;

// Takes a child's standard output piece by piece, as it is read, instead of once at the end.
class OutputListener {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~OutputListener() = default;
    // Each piece read from the child's standard output, in order, as soon as it is read.
    virtual void on_output(std::string_view piece) = 0;
    // When the listener next wants `on_wake` even if no output comes (for example to pass on
    // what it held back), or nothing. Asked after every piece and every wake.
    virtual std::optional<Clock::time_point> wake_at() const { return std::nullopt; }
    virtual void on_wake() {}
};

// A started child. Dropping the handle closes its pipes but neither stops nor waits for
// the process: a long-lived child (the node) must outlive the handle and the program.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // Asks without blocking whether the child has ended: its exit code once it has,
    // nothing while it still runs, or the system's error text when the question fails.
    std::expected<std::optional<int>, std::string> try_wait();

    // Writes `input` to the child's standard input (when that is a pipe) and closes it, while
    // reading both output pipes to their end (those that are pipes), then waits for the
    // child. Writing and reading go together, so no size of input or output can stall the
    // exchange. A child that ends or closes its input before reading everything simply gets
    // less: the rest is dropped, and this program is not ended by SIGPIPE. When `limit`
    // passes first the child is killed and the error says so.
    //
    // With a `listener`, standard output goes to it piece by piece as it is read and
    // `Finished::output` stays empty.
    std::expected<Finished, std::string> collect(
        std::optional<std::chrono::milliseconds> limit = std::nullopt, std::string_view input = {},
        OutputListener* listener = nullptr);

    // A handle that can end this child from another thread while it is collected, and that
    // never reaches another process that later gets the same number; the system's error
    // text when it cannot be made.
    std::expected<ChildKiller, std::string> killer() const;

    // Sends a signal; false when the child is already gone.
    bool signal(int number);

private:
    friend std::expected<Child, std::string> spawn(const std::filesystem::path&,
                                                   const std::vector<std::string>&,
                                                   const SpawnOptions&);
    Child(pid_t pid, int input_fd, int output_fd, int error_fd);
    void close_pipes();

    pid_t pid_ = -1;
    int input_fd_ = -1;
    int output_fd_ = -1;
    int error_fd_ = -1;
    std::optional<int> exit_code_{};
};

// Ends one child with SIGKILL from any thread, at most once it has ended: a signal sent after
// the child is gone (even once it has been waited for) reaches nobody.
class ChildKiller {
public:
    explicit ChildKiller(int pid_fd) : pid_fd_(pid_fd) {}
    ChildKiller(ChildKiller&& other) noexcept;
    ChildKiller& operator=(ChildKiller&& other) noexcept;
    ChildKiller(const ChildKiller&) = delete;
    ChildKiller& operator=(const ChildKiller&) = delete;
    ~ChildKiller();
    // True when the signal was delivered, false when the child had already ended.
    bool kill() const;

private:
    int pid_fd_ = -1;
};

// Starts `program` (a path, not looked up on PATH) with `args` (not counting the program
// itself). The child inherits the environment and standard input but no other open file
// of this program. The error is the system's text, for example "No such file or
// directory".
std::expected<Child, std::string> spawn(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const SpawnOptions& options = {});

// Runs `program` with `input` as its whole standard input (empty by default), collects its
// standard output and error in full and waits for it to end, killing it when `limit`
// passes first. The input is written while both outputs are read, so no amount of either
// can stall it; text given as input never shows in the child's argument list, which every
// user of the computer can read.
std::expected<Finished, std::string> run_and_collect(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> limit = std::nullopt, std::string_view input = {});

// The full path of the running program's own executable, when the system can tell.
std::optional<std::filesystem::path> current_executable();

}  // namespace qv::os
