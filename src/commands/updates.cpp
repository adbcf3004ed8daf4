#include "commands/updates.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/install_marker.h"
#include "commands/minisign.h"
#include "commands/update_manifest.h"
#include "config.h"
#include "net/http_client.h"
#include "net/utf8.h"
#include "os/files.h"
#include "os/process.h"
#include "os/update_install.h"

namespace qv::updates {
namespace fs = std::filesystem;

namespace {

// Unpacked data may be larger than the archive, but not without bound.
constexpr std::uint64_t kUnpackFactor = 4;
constexpr std::chrono::milliseconds kProgressInterval{50};

constexpr const char* kNoKeyText =
    "This copy of Quenvik was built without an update key, so it does not update itself: "
    "updates come from wherever it was installed";

std::expected<Manifest, std::string> fetch_manifest(const UpdaterSettings& settings) {
    if (settings.endpoint.empty()) return std::unexpected("no update address is set up in this build");
    auto response = net::perform({.method = "GET",
                                  .url = settings.endpoint,
                                  .headers = {{"Accept", "application/json"}},
                                  .timeout_ms = settings.manifest_timeout_ms});
    if (!response) return std::unexpected("cannot reach the update server: " + response.error());
    if (response->status < 200 || response->status > 299) {
        return std::unexpected("the update server answered HTTP " + std::to_string(response->status));
    }
    return parse_manifest(response->body, settings.platform);
}

struct Check {
    Manifest manifest;
    bool newer = false;
};

std::expected<Check, std::string> run_check(const UpdaterSettings& settings) {
    auto running = parse_semver(settings.current_version);
    if (!running) return std::unexpected("the running version " + running.error());
    auto manifest = fetch_manifest(settings);
    if (!manifest) return std::unexpected(manifest.error());
    // parse_manifest has checked the version text already.
    const bool newer = compare(*parse_semver(manifest->version), *running) > 0;
    return Check{.manifest = std::move(*manifest), .newer = newer};
}

json progress_payload(std::uint64_t received, std::optional<std::uint64_t> total) {
    json payload = json::object();
    payload["received"] = received;
    payload["total"] = total ? json(*total) : json(nullptr);
    return payload;
}

std::optional<fs::path> program_folder(const UpdaterSettings& settings) {
    if (!settings.install_dir.empty()) return settings.install_dir;
    auto executable = os::current_executable();
    if (!executable) return std::nullopt;
    return executable->parent_path();
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// The install marker of the program folder, or the text that tells the user why this copy
// does not update itself.
std::expected<install::Marker, std::string> per_user_marker(const fs::path& folder) {
    const auto text = read_file(folder / install::kMarkerName);
    if (!text) {
        return std::unexpected("Quenvik runs from " + folder.string() +
                               ", which is not a per-user install made by its installer, so it does "
                               "not update itself: update it the way it was installed, or install it "
                               "for this user with make install-user");
    }
    auto marker = install::parse_marker(*text);
    if (!marker) {
        return std::unexpected("the install marker in " + folder.string() + " cannot be read (" +
                               marker.error() + "), so Quenvik does not update itself");
    }
    if (marker->kind == install::Kind::Package) {
        return std::unexpected(
            "Quenvik was installed by the system's package manager: it is updated there (for "
            "example with sudo apt upgrade), not by itself");
    }
    return marker;
}

// The files of a program folder, relative to it, for the install marker.
std::vector<std::string> folder_files(const fs::path& folder) {
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const auto type = it->symlink_status(error).type();
        if (type == fs::file_type::regular || type == fs::file_type::symlink) {
            files.push_back(fs::relative(it->path(), folder, error).generic_string());
        }
    }
    return files;
}

// A node the installer put beside the program is not part of a release; it moves into the
// new folder so the wallet keeps its node.
std::expected<void, std::string> carry_node(const install::Marker& installed, const fs::path& old_folder,
                                            const fs::path& new_folder) {
    const std::string inside = std::string(install::kProgramFolder) + "/";
    for (const auto& file : installed.files) {
        if (!file.starts_with(inside)) continue;
        const std::string name = file.substr(inside.size());
        if (!name.starts_with("phoenixd") || name.find('/') != std::string::npos) continue;
        const fs::path from = old_folder / name;
        const fs::path to = new_folder / name;
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(from, error)) || fs::exists(fs::symlink_status(to, error))) {
            continue;
        }
        if (!fs::copy_file(from, to, error)) {
            return std::unexpected("cannot keep the node " + name + ": " + error.message());
        }
        fs::permissions(to, fs::status(from).permissions(), error);
    }
    return {};
}

// The new program must run on this computer and be the version the release says it is.
std::expected<void, std::string> check_new_program(const fs::path& program, const std::string& version,
                                                   long timeout_ms) {
    auto finished = os::run_and_collect(program, {"--version"}, std::chrono::milliseconds(timeout_ms));
    if (!finished) {
        return std::unexpected("Quenvik " + version + " cannot run on this computer (" + finished.error() +
                               "); nothing was installed");
    }
    if (finished->exit_code != 0) {
        std::string why = std::string(net::trim(net::lossy_utf8(finished->error)));
        if (why.size() > 300) why.resize(300);
        return std::unexpected("Quenvik " + version + " cannot run on this computer (it exited with status " +
                               std::to_string(finished->exit_code) + (why.empty() ? "" : ": " + why) +
                               "); nothing was installed");
    }
    const std::string answer(net::trim(net::lossy_utf8(finished->output)));
    if (answer != std::string(config::kProgramName) + " " + version) {
        return std::unexpected("the update's program says it is \"" + answer.substr(0, 80) +
                               "\", not Quenvik " + version + "; nothing was installed");
    }
    return {};
}

std::expected<void, std::string> default_hand_over(const fs::path& program, long timeout_ms) {
    std::vector<std::string> args{program.string()};
    // Options go with the new program; an address it was opened with was handled already.
    auto current = os::current_arguments();
    for (std::size_t i = 1; i < current.size(); ++i) {
        if (current[i].starts_with("--")) args.push_back(current[i]);
    }
    // A version pretended by a test must not follow into the real new program.
    return os::hand_over_to(program, args, {"QUENVIK_UPDATE_CURRENT_VERSION"},
                            std::chrono::milliseconds(timeout_ms));
}

}  // namespace

std::string UpdaterSettings::config_platform() { return config::kUpdatePlatform; }

bool ProgressThrottle::ready(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) return false;
    last_ = now;
    return true;
}

std::chrono::milliseconds ProgressThrottle::wait_before_last(Clock::time_point now) const {
    if (!last_ || now - *last_ >= interval_) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(interval_ - (now - *last_));
}

std::string running_version() {
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    if (auto executable = os::current_executable()) {
        if (auto text = read_file(executable->parent_path() / "test-version")) {
            const std::string version(net::trim(text->substr(0, text->find('\n'))));
            if (parse_semver(version)) return version;
        }
    }
#endif
    return config::kVersion;
}

UpdaterSettings settings_from_build() {
    UpdaterSettings settings{
        .endpoint = config::kUpdateEndpoint,
        .public_key = config::kUpdatePublicKey,
        .current_version = running_version(),
    };
    settings.limits.max_bytes = config::kUpdateMaxDownloadBytes;
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    if (const char* value = std::getenv("QUENVIK_UPDATE_ENDPOINT")) settings.endpoint = value;
    if (const char* value = std::getenv("QUENVIK_UPDATE_PUBKEY")) settings.public_key = value;
    if (const char* value = std::getenv("QUENVIK_UPDATE_CURRENT_VERSION")) settings.current_version = value;
#endif
    return settings;
}

Result check_for_update(const UpdaterSettings& settings, Offer& offer) {
    json answer = json::object();
    if (settings.public_key.empty()) {
        // Nothing this copy could install is worth asking the server about.
        answer["available"] = false;
        answer["version"] = nullptr;
        answer["notes"] = nullptr;
        answer["date"] = nullptr;
        answer["installable"] = false;
        answer["reason"] = kNoKeyText;
        return answer;
    }
    auto check = run_check(settings);
    if (!check) return std::unexpected(check.error());
    std::optional<std::string> reason;
    if (auto folder = program_folder(settings); !folder) {
        reason = "cannot tell where Quenvik is installed";
    } else if (auto marker = per_user_marker(*folder); !marker) {
        reason = marker.error();
    }
    {
        std::lock_guard lock(offer.mutex);
        if (check->newer) {
            offer.shown = check->manifest;
        } else {
            offer.shown.reset();
        }
    }
    const bool newer = check->newer;
    answer["available"] = newer;
    answer["version"] = newer ? json(check->manifest.version) : json(nullptr);
    answer["notes"] = newer && check->manifest.notes ? json(*check->manifest.notes) : json(nullptr);
    answer["date"] = newer && check->manifest.date ? json(*check->manifest.date) : json(nullptr);
    answer["installable"] = !reason.has_value();
    answer["reason"] = newer && reason ? json(*reason) : json(nullptr);
    return answer;
}

Result install_update(const UpdaterSettings& settings, Offer& offer, EventEmitter& events) {
    // Two installs at once would race for the same folder.
    static std::atomic<bool> busy{false};
    if (busy.exchange(true)) return std::unexpected("an update is already being installed");
    struct Release {
        ~Release() { busy = false; }
    } release;

    if (settings.public_key.empty()) return std::unexpected(kNoKeyText);

    // The release the user was shown, not whatever the manifest says by now.
    std::optional<Manifest> shown;
    {
        std::lock_guard lock(offer.mutex);
        shown = offer.shown;
    }
    if (!shown) {
        auto check = run_check(settings);
        if (!check) return std::unexpected(check.error());
        if (!check->newer) return json(nullptr);
        shown = std::move(check->manifest);
    }
    const Manifest& manifest = *shown;
    {
        auto running = parse_semver(settings.current_version);
        if (!running) return std::unexpected("the running version " + running.error());
        if (compare(*parse_semver(manifest.version), *running) <= 0) return json(nullptr);
    }

    auto folder = program_folder(settings);
    if (!folder) return std::unexpected("cannot tell where Quenvik is installed");
    const fs::path install_dir = *folder;
    auto marker = per_user_marker(install_dir);
    if (!marker) return std::unexpected(marker.error());
    if (auto allowed = os::check_install_folder(install_dir); !allowed) {
        return std::unexpected(allowed.error());
    }

    // The signature is checked against the key and its trusted comment before anything is
    // downloaded, and against the file before anything of it is unpacked. The comment is
    // signed with the release, so it and not the manifest says which release this is.
    auto key = minisign::parse_public_key_base64(settings.public_key);
    if (!key) return std::unexpected("the update signing key of this build is unusable: " + key.error());
    auto signature = minisign::parse_signature_base64(manifest.signature);
    if (!signature) return std::unexpected("the update's signature is unreadable: " + signature.error());
    auto verifier = minisign::Verifier::start(*key, *signature);
    if (!verifier) return std::unexpected("the update's signature is refused: " + verifier.error());
    const std::string expected_comment =
        std::string(config::kProgramName) + " " + manifest.version + " " + settings.platform;
    if (signature->trusted_comment != expected_comment) {
        return std::unexpected("the update's signature is for \"" + signature->trusted_comment.substr(0, 120) +
                               "\", not for \"" + expected_comment + "\"; nothing was installed");
    }

    auto archive = os::make_temp_file_in(install_dir.parent_path(), ".quenvik-download-");
    if (!archive) return std::unexpected("cannot store the download: " + archive.error());
    std::ofstream out(archive->path(), std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot store the download in " + archive->path().string());

    ProgressThrottle throttle(kProgressInterval);
    std::uint64_t last_received = 0;
    std::optional<std::uint64_t> last_total;
    auto downloaded = net::download(
        manifest.url, settings.limits,
        [&](std::string_view piece) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
            verifier->update({bytes, piece.size()});
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            return static_cast<bool>(out);
        },
        [&](std::uint64_t received, std::optional<std::uint64_t> total) {
            last_received = received;
            last_total = total;
            if (throttle.ready(ProgressThrottle::Clock::now())) {
                events.emit(kProgressEvent, progress_payload(received, total));
            }
        });
    out.close();
    if (!downloaded) {
        const std::string reason = out.fail() ? "cannot write the download to disk" : downloaded.error();
        return std::unexpected("the download failed: " + reason);
    }
    if (out.fail()) return std::unexpected("the download failed: cannot write the download to disk");
    std::this_thread::sleep_for(throttle.wait_before_last(ProgressThrottle::Clock::now()));
    throttle.ready(ProgressThrottle::Clock::now());
    events.emit(kProgressEvent, progress_payload(last_received, last_total));

    if (auto verified = verifier->finish(); !verified) {
        return std::unexpected("the update's signature does not verify: " + verified.error());
    }

    const std::uint64_t unpack_cap = settings.limits.max_bytes * kUnpackFactor;
    auto staged = os::stage_update(archive->path(), install_dir, unpack_cap);
    if (!staged) return std::unexpected(staged.error());
    auto discard = [&](std::string text) -> Result {
        std::error_code ignored;
        fs::remove_all(staged->staging_dir, ignored);
        return std::unexpected(std::move(text));
    };
    if (auto runs = check_new_program(staged->new_root / os::kUpdateProgramName, manifest.version,
                                      settings.version_timeout_ms);
        !runs) {
        return discard(runs.error());
    }
    if (auto carried = carry_node(*marker, install_dir, staged->new_root); !carried) {
        return discard(carried.error());
    }
    const auto new_marker = install::updated_marker(*marker, manifest.version, folder_files(staged->new_root));
    if (auto written = os::write_file_atomically(staged->new_root / install::kMarkerName,
                                                 install::format_marker(new_marker), 0644);
        !written) {
        return discard("cannot write the install marker: " + written.error());
    }
    if (auto swapped = os::swap_in_update(*staged, install_dir); !swapped) {
        return discard(swapped.error());
    }
    { os::TempFile done = std::move(*archive); }

    // The previous version stays beside the new one until the new one has started.
    const fs::path program = install_dir / os::kUpdateProgramName;
    auto handed = settings.hand_over ? settings.hand_over(program)
                                     : default_hand_over(program, settings.hand_over_timeout_ms);
    if (!handed) {
        const std::string why = "Quenvik " + manifest.version + " did not start (" + handed.error() + ")";
        if (auto back = os::roll_back_update(install_dir); !back) {
            return std::unexpected(why + ", and the previous version could not be put back: " + back.error());
        }
        {
            std::lock_guard lock(offer.mutex);
            offer.shown.reset();
        }
        return std::unexpected(why + ", so version " + settings.current_version + " is back in place");
    }
    if (settings.quit) settings.quit();
    json answer = json::object();
    answer["installed"] = manifest.version;
    return answer;
}

void register_update_commands(CommandTable& table, UpdaterSettings settings) {
    auto shared = std::make_shared<const UpdaterSettings>(std::move(settings));
    auto offer = std::make_shared<Offer>();
    table.add({
        .name = "check_for_update",
        .mode = Mode::Async,
        .args = {},
        .body = [shared, offer](const json&, CallContext&) -> Result { return check_for_update(*shared, *offer); },
    });
    table.add({
        .name = "install_update",
        .mode = Mode::Async,
        .args = {},
        .body = [shared, offer](const json&, CallContext& context) -> Result {
            return install_update(*shared, *offer, context.events);
        },
    });
}

}  // namespace qv::updates
