#include "commands/updates.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "commands/minisign.h"
#include "commands/update_manifest.h"
#include "config.h"
#include "net/http_client.h"
#include "os/process.h"
#include "os/update_install.h"

namespace qv::updates {
namespace fs = std::filesystem;

namespace {

// Unpacked data may be larger than the archive, but not without bound.
constexpr std::uint64_t kUnpackFactor = 4;
constexpr std::chrono::milliseconds kProgressInterval{50};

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

}  // namespace

bool ProgressThrottle::ready(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) return false;
    last_ = now;
    return true;
}

std::chrono::milliseconds ProgressThrottle::wait_before_last(Clock::time_point now) const {
    if (!last_ || now - *last_ >= interval_) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(interval_ - (now - *last_));
}

UpdaterSettings settings_from_build() {
    UpdaterSettings settings{
        .endpoint = config::kUpdateEndpoint,
        .public_key = config::kUpdatePublicKey,
        .current_version = config::kVersion,
    };
    settings.limits.max_bytes = config::kUpdateMaxDownloadBytes;
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    if (const char* value = std::getenv("QUENVIK_UPDATE_ENDPOINT")) settings.endpoint = value;
    if (const char* value = std::getenv("QUENVIK_UPDATE_PUBKEY")) settings.public_key = value;
    if (const char* value = std::getenv("QUENVIK_UPDATE_CURRENT_VERSION")) settings.current_version = value;
#endif
    return settings;
}

Result check_for_update(const UpdaterSettings& settings) {
    auto check = run_check(settings);
    if (!check) return std::unexpected(check.error());
    json answer = json::object();
    answer["available"] = check->newer;
    answer["version"] = check->newer ? json(check->manifest.version) : json(nullptr);
    answer["notes"] = check->newer && check->manifest.notes ? json(*check->manifest.notes) : json(nullptr);
    answer["date"] = check->newer && check->manifest.date ? json(*check->manifest.date) : json(nullptr);
    return answer;
}

Result install_update(const UpdaterSettings& settings, EventEmitter& events) {
    // Two installs at once would race for the same folder.
    static std::atomic<bool> busy{false};
    if (busy.exchange(true)) return std::unexpected("an update is already being installed");
    struct Release {
        ~Release() { busy = false; }
    } release;

    auto check = run_check(settings);
    if (!check) return std::unexpected(check.error());
    if (!check->newer) return json(nullptr);
    const Manifest& manifest = check->manifest;

    fs::path install_dir = settings.install_dir;
    if (install_dir.empty()) {
        auto executable = os::current_executable();
        if (!executable) return std::unexpected("cannot tell where Quenvik is installed");
        install_dir = executable->parent_path();
    }
    if (auto allowed = os::check_install_folder(install_dir); !allowed) {
        return std::unexpected(allowed.error());
    }

    // The signature is checked against the key and its trusted comment before anything is
    // downloaded, and against the file before anything of it is unpacked.
    if (settings.public_key.empty()) return std::unexpected("this build has no update signing key");
    auto key = minisign::parse_public_key_base64(settings.public_key);
    if (!key) return std::unexpected("the update signing key of this build is unusable: " + key.error());
    auto signature = minisign::parse_signature_base64(manifest.signature);
    if (!signature) return std::unexpected("the update's signature is unreadable: " + signature.error());
    auto verifier = minisign::Verifier::start(*key, *signature);
    if (!verifier) return std::unexpected("the update's signature is refused: " + verifier.error());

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
    if (auto swapped = os::swap_in_update(*staged, install_dir); !swapped) {
        std::error_code ignored;
        fs::remove_all(staged->staging_dir, ignored);
        return std::unexpected(swapped.error());
    }

    // Restarting replaces this process, so no destructor would remove the download.
    { os::TempFile done = std::move(*archive); }

    const fs::path program = install_dir / os::kUpdateProgramName;
    const std::string failure =
        settings.restart ? settings.restart(program)
                         : os::restart_into(program, [&] {
                               auto args = os::current_arguments();
                               if (args.empty()) args.push_back(program.string());
                               args[0] = program.string();
                               return args;
                           }());
    return std::unexpected("the update is installed, but Quenvik could not restart (" + failure +
                           "); quit and start it again to use the new version");
}

void register_update_commands(CommandTable& table, UpdaterSettings settings) {
    auto shared = std::make_shared<const UpdaterSettings>(std::move(settings));
    table.add({
        .name = "check_for_update",
        .mode = Mode::Async,
        .args = {},
        .body = [shared](const json&, CallContext&) -> Result { return check_for_update(*shared); },
    });
    table.add({
        .name = "install_update",
        .mode = Mode::Async,
        .args = {},
        .body = [shared](const json&, CallContext& context) -> Result {
            return install_update(*shared, context.events);
        },
    });
}

}  // namespace qv::updates
