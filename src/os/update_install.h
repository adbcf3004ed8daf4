// The file and process work of installing an update on Linux: unpacking a verified archive
// into a staging folder beside the installed one, swapping the two folders so a crash at
// any moment leaves one whole version in place, and restarting into the new program.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::os {

// The program every update must contain, at the top of the installed folder.
inline constexpr const char* kUpdateProgramName = "quenvik";

// Fails, with a text the user can act on, when this user may not replace `install_dir`:
// the folder or the one holding it is not writable, or it belongs to another user (as an
// installation by the system's package manager does), or it is a build folder.
std::expected<void, std::string> check_install_folder(const std::filesystem::path& install_dir);

// A file that removes itself when dropped, unless it was released.
class TempFile {
public:
    TempFile() = default;
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
    TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Creates an empty owner-only file with a unique name in `folder`.
std::expected<TempFile, std::string> make_temp_file_in(const std::filesystem::path& folder,
                                                       const std::string& prefix);

// Unpacks a .tar.gz into the existing empty folder `destination`. Refuses, before writing
// the entry, absolute paths, "..", links whose target leaves the folder, paths through a
// link, device files, pipes and sockets, and more than `max_bytes` of unpacked data.
std::expected<void, std::string> unpack_tar_gz(const std::filesystem::path& archive,
                                               const std::filesystem::path& destination,
                                               std::uint64_t max_bytes);

// Unpacks the archive into a new staging folder beside `install_dir` and checks that it
// holds an executable quenvik (at its top, or inside one top folder). Answers the folder
// that should take the installed folder's place; on failure nothing is left behind.
struct Staged {
    std::filesystem::path staging_dir;  // remove this once the swap is done
    std::filesystem::path new_root;     // what becomes the installed folder
};
std::expected<Staged, std::string> stage_update(const std::filesystem::path& archive,
                                                const std::filesystem::path& install_dir,
                                                std::uint64_t max_bytes);

// Where the previous version waits beside the installed folder, from the swap until the
// new version has shown that it starts: "<parent>/.<name>.previous".
std::filesystem::path previous_folder(const std::filesystem::path& install_dir);

// Puts the staged folder in place of `install_dir` with one atomic exchange of names
// (two renames where the file system cannot exchange) and keeps the old version in
// `previous_folder(install_dir)`, replacing one left there by an earlier update; the
// staging folder is removed. On failure the installed folder is unchanged.
std::expected<void, std::string> swap_in_update(const Staged& staged,
                                                const std::filesystem::path& install_dir);

// Puts the previous version back in place of `install_dir` and removes what the update
// had put there. Fails, leaving both folders as they are, when there is no previous one.
std::expected<void, std::string> roll_back_update(const std::filesystem::path& install_dir);

// Removes the previous version once the new one runs; answers whether there was one.
bool remove_previous_version(const std::filesystem::path& install_dir);

// Starts `program` with `args` (program name first) in a session of its own, in place of
// this process: the child gets a socket as QUENVIK_HANDOVER_FD, and the variables named in
// `dropped_env` are left out of its environment. Succeeds once the child writes "ready" on
// the socket; fails, with the child stopped, when it exits first or `limit` passes. On
// success this process must end soon: the child waits for the socket to close (this
// process's end stays open until it exits) before it takes over.
std::expected<void, std::string> hand_over_to(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& dropped_env,
                                              std::chrono::milliseconds limit);

// The new program's side of a hand-over: when this process was started by hand_over_to,
// says "ready" and waits (at most `limit`) for the old process to end. Answers whether
// this start was a hand-over. The variable is removed so no child of ours inherits it.
bool complete_hand_over(std::chrono::milliseconds limit);

// The arguments this process was started with, program name first.
std::vector<std::string> current_arguments();

}  // namespace qv::os
