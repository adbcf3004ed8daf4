#include "net/download.h"
#include "net/curl_handles.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace qv::net {
namespace {

using Clock = std::chrono::steady_clock;

// "30 s" or "0.25 s".
std::string seconds_text(long ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
    while (text.back() == '0') text.pop_back();
    return text + " s";
}


struct Transfer {
    const DownloadLimits* limits = nullptr;
    const std::function<bool(std::string_view)>* on_data = nullptr;
    const ProgressHandler* on_progress = nullptr;
    CURL* curl = nullptr;
    Clock::time_point started{};
    Clock::time_point last_data{};
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total{};
    bool status_checked = false;
    std::string failure{};
};

std::optional<std::uint64_t> announced_length(CURL* curl) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
        return static_cast<std::uint64_t>(length);
    }
    return std::nullopt;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!transfer->status_checked) {
        transfer->status_checked = true;
        long status = 0;
        curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            transfer->failure = "the server answered HTTP " + std::to_string(status);
            return 0;
        }
        transfer->total = announced_length(transfer->curl);
        if (transfer->total && *transfer->total > transfer->limits->max_bytes) {
            transfer->failure = "the download is larger than the limit of " +
                                std::to_string(transfer->limits->max_bytes) + " bytes";
            return 0;
        }
    }
    transfer->last_data = Clock::now();
    if (transfer->received + length > transfer->limits->max_bytes) {
        transfer->failure = "the download is larger than the limit of " +
                            std::to_string(transfer->limits->max_bytes) + " bytes";
        return 0;
    }
    if (!(*transfer->on_data)(std::string_view(data, length))) {
        if (transfer->failure.empty()) transfer->failure = "the download was stopped";
        return 0;
    }
    transfer->received += length;
    if (*transfer->on_progress) (*transfer->on_progress)(transfer->received, transfer->total);
    return length;
}

// Called by libcurl at least once a second and whenever data moves, so each limit holds to
// within about a second: the place to enforce the first-byte and idle limits, which
// libcurl has no direct options for.
int check_limits(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    using std::chrono::milliseconds;
    if (!transfer->status_checked) {
        if (now - transfer->started > milliseconds(transfer->limits->first_byte_ms)) {
            transfer->failure = "the server sent nothing for " + seconds_text(transfer->limits->first_byte_ms);
            return 1;
        }
    } else if (now - transfer->last_data > milliseconds(transfer->limits->idle_ms)) {
        transfer->failure = "the download stalled for " + seconds_text(transfer->limits->idle_ms);
        return 1;
    }
    return 0;
}

}  // namespace

std::expected<std::uint64_t, std::string> download(
    const std::string& url, const DownloadLimits& limits,
    const std::function<bool(std::string_view)>& on_data, const ProgressHandler& on_progress) {
    init_curl_once();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected("cannot create an HTTP client");
    CURL* curl = easy.get();

    Transfer transfer{.limits = &limits, .on_data = &on_data, .on_progress = &on_progress, .curl = curl};
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A proxy in the environment must not capture requests to this machine itself.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_limits);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    transfer.started = Clock::now();
    transfer.last_data = transfer.started;
    const CURLcode code = curl_easy_perform(curl);
    if (!transfer.failure.empty()) return std::unexpected(transfer.failure);
    if (code != CURLE_OK) {
        return std::unexpected(error_buffer[0] ? std::string(error_buffer)
                                               : std::string(curl_easy_strerror(code)));
    }
    if (!transfer.status_checked) {
        // An empty body never reaches the write callback; its status still counts.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            return std::unexpected("the server answered HTTP " + std::to_string(status));
        }
    }
    return transfer.received;
}

}  // namespace qv::net
