#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

namespace qv::net {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool is_http_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                            std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

namespace {

// A line break in a header would let a value smuggle in further headers.
bool is_header_safe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string base64(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(data.data()),
                                        static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

struct Sink {
    const std::function<bool(std::string_view)>* on_data = nullptr;
    std::string* collected = nullptr;
    bool stopped_by_caller = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t length = size * count;
    if (sink->collected) {
        sink->collected->append(data, length);
        return length;
    }
    if (!(*sink->on_data)(std::string_view(data, length))) {
        sink->stopped_by_caller = true;
        return 0;  // makes libcurl abort the transfer
    }
    return length;
}

std::expected<HttpResponse, std::string> run(const HttpRequest& request, Sink& sink) {
    init_curl_once();
    if (!is_http_token(request.method)) return std::unexpected("invalid HTTP method");

    EasyHandle easy(curl_easy_init());
    if (!easy) return std::unexpected("cannot create an HTTP client");
    CURL* curl = easy.get();

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Only web addresses: a URL from a page must never reach files or other protocols.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);

    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }

    HeaderList headers;
    auto add_header = [&](const std::string& line) -> bool {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) return false;
        headers.release();
        headers.reset(grown);
        return true;
    };
    // libcurl would otherwise wait for a "100 Continue" before sending larger bodies.
    bool ok = add_header("Expect:");
    for (const auto& [name, value] : request.headers) {
        if (!is_http_token(name) || !is_header_safe(value)) {
            return std::unexpected("invalid HTTP header: " + name);
        }
        // An empty value needs libcurl's "name;" form, or the header is dropped.
        ok = ok && add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    if (request.basic_auth) {
        const auto& [user, password] = *request.basic_auth;
        ok = ok && add_header("Authorization: Basic " + base64(user + ":" + password));
    }
    if (!ok) return std::unexpected("cannot build the HTTP request headers");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.stopped_by_caller)) {
        return std::unexpected(error_buffer[0] ? std::string(error_buffer)
                                               : std::string(curl_easy_strerror(code)));
    }

    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    const char* content_type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
        content_type) {
        response.content_type = content_type;
    }
    return response;
}

}  // namespace

std::expected<HttpResponse, std::string> perform(const HttpRequest& request) {
    std::string body;
    Sink sink{.collected = &body};
    auto response = run(request, sink);
    if (response) response->body = std::move(body);
    return response;
}

std::expected<HttpResponse, std::string> perform_streaming(
    const HttpRequest& request, const std::function<bool(std::string_view)>& on_data) {
    Sink sink{.on_data = &on_data};
    return run(request, sink);
}

std::string url_encode_form(const std::vector<std::pair<std::string, std::string>>& fields) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto encode = [](std::string& out, std::string_view text) {
        for (unsigned char c : text) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 0x0F];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

}  // namespace qv::net
