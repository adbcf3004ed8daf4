// User folders and safe file writing.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qv::os {

// True when the file's metadata can be read (links followed); an error counts as absent.
bool path_exists(const std::filesystem::path& path);

// The program's own data folder: the user's data folder (XDG_DATA_HOME, else
// ~/.local/share) with the program's name. The web view keeps the page's storage there and
// the instance lock lives there, so both always name the same folder. It is not created
// here.
std::filesystem::path program_data_dir();

// The user's download folder: the XDG download directory when one is set, else
// ~/Downloads. It is not created here.
std::filesystem::path downloads_dir();

// Writes `contents` to `path` through a temporary file in the same folder and a rename,
// so the file is either the old one or the whole new one, never half-written. The file is
// created with `mode` permissions. The error text is the file system's own.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view contents, mode_t mode);

// The permissions a new file gets when made with 0666 under this process's umask, read
// without changing the umask (other threads may be making files meanwhile).
mode_t new_file_mode();

// What `create_file_atomically` did: wrote the new file, or found the name taken.
enum class CreateOutcome { Created, NameTaken };

// Writes `contents` to a new file at `path` and never replaces anything already there
// (a file, a folder or a link of that name makes it answer NameTaken). The text is written
// and flushed to a temporary file in the same folder first and then linked under its name
// in one step, so the file appears whole or not at all. The error text is the file system's.
std::expected<CreateOutcome, std::string> create_file_atomically(const std::filesystem::path& path,
                                                                 std::string_view contents, mode_t mode);

// The home folder the user database names for this process's effective user, whatever
// HOME says; nothing when the database has no such user or names no folder.
std::optional<std::filesystem::path> home_from_user_database();

// Why a folder that must be private to this user cannot be used.
enum class PrivateFolderProblem {
    System,        // the file system refused; `text` is its reason
    SymbolicLink,  // the path is a symbolic link, which could lead anywhere
    OtherOwner,    // the folder belongs to another user
};

struct PrivateFolderError {
    PrivateFolderProblem problem = PrivateFolderProblem::System;
    std::string text;
};

// What making a folder private found.
struct PrivateFolder {
    bool created = false;
    // The permissions it had when they let other users in; they are now the owner's alone.
    std::optional<mode_t> loosened_mode{};
};

// Makes `path` a folder that only this user can enter: creates it (and missing parents)
// with permissions 0700, or takes away every group and other permission of an existing
// one. A symbolic link or a folder of another user is refused and left as it is.
std::expected<PrivateFolder, PrivateFolderError> make_private_folder(
    const std::filesystem::path& path);

}  // namespace qv::os
