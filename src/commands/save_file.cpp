/*
 * Checks a save request from the page, lets the supplied chooser ask the user for a path, and
 * writes the text there. The command body fixes the order: check_save_request runs first, so a bad
 * request never opens a dialog, and writing starts only once a path has come back. Failures travel
 * up as error texts, while a cancelled dialog counts as a normal answer.
 */
#include "commands/save_file.h"

#include <sys/stat.h>

#include "net/utf8.h"
#include "os/files.h"

namespace qv {

// Matches exactly, so "CSV" or an empty name gives nothing and the request is refused.
std::optional<SaveKind> save_kind_from_name(std::string_view name) {
    if (name == "csv") return SaveKind::Csv;
    if (name == "json") return SaveKind::Json;
    if (name == "text") return SaveKind::Text;
    return std::nullopt;
}

SaveFilter save_filter(SaveKind kind) {
    switch (kind) {
        case SaveKind::Csv:
            return {"CSV files", "*.csv"};
        case SaveKind::Json:
            return {"JSON files", "*.json"};
        case SaveKind::Text:
            // Leaves the switch for the return below, which also gives a value outside the enum a
            // usable filter.
            break;
    }
    return {"Text files", "*.txt"};
}

namespace {

// The longest file name the common Linux file systems take, in bytes.
constexpr std::size_t kMaxFileNameBytes = 255;

std::expected<void, std::string> check_file_name(std::string_view name) {
    if (name.empty()) return std::unexpected("The file needs a name.");
    // Counts bytes, not characters: 85 characters of three bytes each make 255 and pass, 86 make
    // 258 and fail.
    if (name.size() > kMaxFileNameBytes) return std::unexpected("The file name is too long.");
    if (!net::is_valid_utf8(name)) return std::unexpected("The file name is not valid text.");
    if (name == "." || name == "..") return std::unexpected("The file name is not a file name.");
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters; the cast keeps accented and other non-ASCII names acceptable.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\') return std::unexpected("The file name may not name a folder.");
        if (byte < 0x20 || byte == 0x7f) return std::unexpected("The file name holds a control character.");
    }
    return {};
}

}  // namespace

std::expected<SaveRequest, std::string> check_save_request(std::string_view suggested_name, std::string_view kind,
                                                           std::size_t text_bytes) {
    const auto known = save_kind_from_name(kind);
    if (!known) return std::unexpected("Unknown kind of file: " + std::string(kind));
    if (auto name = check_file_name(suggested_name); !name) return std::unexpected(name.error());
    // Exactly 64 MiB still passes; one byte more is refused.
    if (text_bytes > kMaxSavedTextBytes) {
        return std::unexpected("The text is too large to save (more than " +
                               std::to_string(kMaxSavedTextBytes / (1024 * 1024)) + " MiB).");
    }
    return SaveRequest{std::string(suggested_name), *known};
}

std::expected<void, std::string> save_text_atomically(const std::filesystem::path& path, std::string_view text) {
    // Replacing a file must not change who may read it.
    mode_t mode = os::new_file_mode();
    struct stat info{};
    // stat follows symbolic links, so the mode is that of the link's target. The mask 07777 keeps
    // the set-user-ID, set-group-ID and sticky bits along with the permissions. If nothing is
    // there, or it is not a regular file, the default for new files stands.
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) mode = info.st_mode & 07777;
    return os::write_file_atomically(path, text, mode);
}

void register_save_file_commands(CommandTable& table, ChooseSavePath choose) {
    table.add({
        .name = "save_text_file",
        // The dialog waits on a person, so the call waits on a worker of its own.
        .mode = Mode::Async,
        .args = {{"name", ArgType::Text}, {"text", ArgType::Text}, {"kind", ArgType::Text}},
        .body = [choose = std::move(choose)](const json& args, CallContext&) -> Result {
            // A reference into args, so a text of many megabytes is not copied; it stays valid
            // because args outlives the body's call.
            const auto& text = args.at("text").get_ref<const std::string&>();
            auto request = check_save_request(args.at("name").get_ref<const std::string&>(),
                                              args.at("kind").get_ref<const std::string&>(), text.size());
            if (!request) return std::unexpected(request.error());
            const SavePathChoice chosen = choose(*request);
            if (!chosen) return std::unexpected(chosen.error());
            // The outer level tells whether a dialog could be shown, the inner one whether the
            // user picked a path.
            if (!chosen->has_value()) return json{{"saved", false}};
            const std::filesystem::path& path = **chosen;
            if (auto written = save_text_atomically(path, text); !written) return std::unexpected(written.error());
            // Takes the name from the chosen path, since the user may have changed the suggested
            // one in the dialog.
            return json{{"saved", true}, {"name", path.filename().string()}};
        },
    });
}

}  // namespace qv
