// The file and process work of installing an update on Linux: unpacking a verified archive
// into a staging folder beside the installed one, swapping the two folders so a crash at
// any moment leaves one whole version in place, and restarting into the new program.
#pragma once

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

// Puts the staged folder in place of `install_dir` with one atomic exchange of names
// (two renames where the file system cannot exchange), then removes the old version and
// the staging folder. On failure the installed folder is unchanged.
std::expected<void, std::string> swap_in_update(const Staged& staged,
                                                const std::filesystem::path& install_dir);

// The arguments this process was started with, program name first.
std::vector<std::string> current_arguments();

// Replaces this process with `program`, given `args` (program name first). Answers only
// when that fails.
std::string restart_into(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace qv::os
