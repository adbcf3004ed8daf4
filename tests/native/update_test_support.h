// Helpers for the update tests: throwaway minisign keys and signatures made with the real
// minisign tool, and .tar.gz archives with any entry a hostile archive could hold.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/crypto.h"
#include "os/process.h"
#include "test_support.h"

namespace qv::testing {

// Runs the minisign tool and fails the test when it fails.
inline void run_minisign(const std::vector<std::string>& args) {
    auto child = os::spawn("/usr/bin/minisign", args,
                           {.output = os::Stdio::Pipe, .error = os::Stdio::Pipe});
    // ASSERT leaves this function only, so a caller carries on after a failure with the test
    // already marked failed. If the tool wrote no file, read_text then gives it an empty string.
    ASSERT_TRUE(child.has_value()) << child.error();
    auto finished = child->collect(std::chrono::seconds(30));
    ASSERT_TRUE(finished.has_value()) << finished.error();
    ASSERT_EQ(finished->exit_code, 0) << finished->output << finished->error;
}

// The secret key stays a path because minisign reads it from a file. The struct does not own that
// file, so the key can sign only while its folder exists.
struct SigningKey {
    std::filesystem::path secret_file;
    std::string public_file_text;
    // Encodes the whole public key file, comment line included, not just the key line.
    std::string public_base64() const { return os::base64(os::bytes_of(public_file_text)); }
};

// A fresh key pair without a password, in `dir`.
inline SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name) {
    SigningKey key{.secret_file = dir / (name + ".key"), .public_file_text = {}};
    const auto pub = dir / (name + ".pub");
    // -W makes a key without a password, so neither this call nor later signing has to ask for
    // one; -f lets a repeated name replace the earlier pair.
    run_minisign({"-G", "-f", "-W", "-p", pub.string(), "-s", key.secret_file.string()});
    key.public_file_text = read_text(pub);
    return key;
}

// Signs `file` and answers the signature file's text.
inline std::string sign_file(const SigningKey& key, const std::filesystem::path& file,
                             bool legacy = false,
                             const std::string& trusted_comment = "quenvik update") {
    // The signature lands beside the signed file, so "a.tar.gz" gives "a.tar.gz.minisig", and a
    // folder listed afterwards holds both.
    const auto sig = file.string() + ".minisig";
    std::vector<std::string> args{"-S", "-s", key.secret_file.string(), "-m", file.string(),
                                  "-x", sig, "-t", trusted_comment};
    // Goes in right after -S and selects minisign's legacy signature format.
    if (legacy) args.insert(args.begin() + 1, "-l");
    run_minisign(args);
    return read_text(sig);
}

// A hard link keeps the regular file type and is marked by a non-empty `hardlink`; a symbolic link
// needs both its type and `link`. Contents matter for regular files alone.
struct TarEntry {
    std::string path;
    mode_t type = AE_IFREG;
    std::string contents{};
    std::string link{};       // symbolic link target
    std::string hardlink{};   // hard link target
    mode_t perm = 0644;
};

inline void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        // The path is handed on as given, with no check here, so a test can store names an
        // ordinary archiver would change or refuse.
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_filetype(entry, item.type);
        archive_entry_set_perm(entry, item.perm);
        if (!item.link.empty()) archive_entry_set_symlink(entry, item.link.c_str());
        if (!item.hardlink.empty()) archive_entry_set_hardlink(entry, item.hardlink.c_str());
        if (item.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
        // The size goes into the header, so it must be set before the header is written and match
        // the data after it: a regular file holding "hello" gets 5, while folders, devices and
        // links get 0.
        archive_entry_set_size(entry, item.type == AE_IFREG && item.hardlink.empty()
                                          ? static_cast<la_int64_t>(item.contents.size()) : 0);
        archive_write_header(out, entry);
        if (item.type == AE_IFREG && !item.contents.empty()) {
            archive_write_data(out, item.contents.data(), item.contents.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the gzip stream; before that the file is
    // incomplete.
    archive_write_close(out);
    archive_write_free(out);
}

// Every file below `dir` with its type, mode and contents, to show a folder is unchanged.
inline std::string snapshot(const std::filesystem::path& dir) {
    std::string out;
    std::vector<std::filesystem::path> paths;
    for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) paths.push_back(item.path());
    // Sorted because the iterator's order is unspecified and two snapshots are compared as
    // strings.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        // Looks at a link itself, not its target, so a dangling link is still listed and a linked
        // file's contents are not read through it.
        const auto status = std::filesystem::symlink_status(p);
        out += std::filesystem::relative(p, dir).string() + " " +
               std::to_string(static_cast<int>(status.type())) + " " +
               std::to_string(static_cast<int>(status.permissions())) + "\n";
        // Opening other types could fail or, for a named pipe, block.
        if (status.type() == std::filesystem::file_type::regular) out += read_text(p) + "\n";
    }
    return out;
}

}  // namespace qv::testing
