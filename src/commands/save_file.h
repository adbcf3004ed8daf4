// Saving a text the page made (an export) into a file the user picks in the system's save
// dialog. The page never names a path: it suggests a file name and says what kind of text
// it is; the dialog answers where, and the text goes there through a temporary file beside
// it and a rename, so the file is the old one or the whole new one, never half of it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command_table.h"

namespace qv {

enum class SaveKind { Csv, Json, Text };

// What the save dialog is asked: the name it suggests and the kind of file, for its filter.
struct SaveRequest {
    std::string suggested_name;
    SaveKind kind = SaveKind::Text;
};

// The largest text one call saves. Exports of this program stay far below it; the bound
// keeps a faulty page from filling the disk.
inline constexpr std::size_t kMaxSavedTextBytes = 64u * 1024 * 1024;

// The kind a page names ("csv", "json" or "text").
std::optional<SaveKind> save_kind_from_name(std::string_view name);

// The save dialog's filter for a kind: its title and its file name pattern.
struct SaveFilter {
    const char* title;
    const char* pattern;
};
SaveFilter save_filter(SaveKind kind);

// Checks what the page asked for before any dialog opens: the suggested name is a plain
// file name (no folder, no control characters, valid UTF-8, not "." or ".."), the kind is
// known and the text within kMaxSavedTextBytes. The error text says what is wrong.
std::expected<SaveRequest, std::string> check_save_request(std::string_view suggested_name, std::string_view kind,
                                                           std::size_t text_bytes);

// Where the user chose to save: a path, nothing when they cancelled, or the reason no
// dialog could be shown.
using SavePathChoice = std::expected<std::optional<std::filesystem::path>, std::string>;
using ChooseSavePath = std::function<SavePathChoice(const SaveRequest&)>;

// Writes `text` over `path` atomically. A file that is there keeps its permissions; a new
// one gets the permissions the process's umask leaves of 0666. On failure the file at
// `path` is untouched and no temporary file is left; the error text is the file system's.
std::expected<void, std::string> save_text_atomically(const std::filesystem::path& path, std::string_view text);

// save_text_file {name, text, kind}: asks `choose` where to save, then writes the text
// there. Answers {saved: false} when the user cancelled, else {saved: true, name} with the
// name of the file written.
void register_save_file_commands(CommandTable& table, ChooseSavePath choose);

}  // namespace qv
