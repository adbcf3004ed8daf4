#include "net/http_client.h"
#include "net/curl_handles.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "os/crypto.h"

namespace qv::net {
namespace {

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;


bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A line break in a header would let a value smuggle in further headers.
bool is_header_safe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The easy handle of one call: taken from the caller's pool and given back afterwards, or
// made for this call alone and freed with it.
class CallHandle {
public:
    explicit CallHandle(ConnectionPool* pool)
        : pool_(pool),
          handle_(pool ? static_cast<CURL*>(pool->take()) : curl_easy_init()) {}
    ~CallHandle() {
        if (!handle_) return;
        if (pool_) pool_->give_back(handle_);
        else curl_easy_cleanup(handle_);
    }
    CallHandle(const CallHandle&) = delete;
    CallHandle& operator=(const CallHandle&) = delete;

    CURL* get() const { return handle_; }

private:
    ConnectionPool* pool_;
    CURL* handle_;
};

struct Sink {
    const std::function<bool(std::string_view)>* on_data = nullptr;
    std::string* collected = nullptr;
    bool stopped_by_caller = false;
    // Ends the transfer once the status and headers are in (see run).
    bool stop_after_headers = false;
};

size_t read_header(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (sink->stop_after_headers && (line == "\r\n" || line == "\n")) {
        sink->stopped_by_caller = true;
        return 0;  // makes libcurl abort the transfer, with the status already known
    }
    return length;
}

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

std::expected<HttpResponse, HttpFailure> run(const HttpRequest& request, Sink& sink) {
    init_curl_once();
    if (!is_http_token(request.method)) return std::unexpected(HttpFailure{"invalid HTTP method"});

    CallHandle easy(request.pool);
    if (!easy.get()) return std::unexpected(HttpFailure{"cannot create an HTTP client"});
    CURL* curl = easy.get();

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Only web addresses: a URL from a page must never reach files or other protocols.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    // A request to this computer goes straight there: a proxy named in the environment
    // would otherwise receive it, and with it the node's password.
    if (is_loopback_url(request.url)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");

    // HEAD answers carry no body whatever their Content-Length says. Without a body of
    // our own libcurl knows that; with one, libcurl's HEAD mode would drop our body, so
    // the request goes out under its own name and the transfer ends after the headers.
    if (request.method == "HEAD") {
        if (request.body) {
            sink.stop_after_headers = true;
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
        } else {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        }
    }
    if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    }
    const bool libcurl_default = request.method == (request.body ? "POST" : "GET") ||
                                 (request.method == "HEAD" && !request.body);
    if (!libcurl_default) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());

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
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (!is_http_token(name) || !is_header_safe(value)) {
            return std::unexpected(HttpFailure{"invalid HTTP header: " + name});
        }
        has_content_type = has_content_type || equals_ignoring_case(name, "Content-Type");
        // An empty value needs libcurl's "name;" form, or the header is dropped.
        ok = ok && add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // A body goes out with the content type its caller names, or none: libcurl's own
    // default would claim a form that the body may not be.
    if (request.body && !has_content_type) ok = ok && add_header("Content-Type:");
    if (request.basic_auth) {
        const auto& [user, password] = *request.basic_auth;
        ok = ok && add_header("Authorization: Basic " + os::base64(os::bytes_of(user + ":" + password)));
    }
    if (!ok) return std::unexpected(HttpFailure{"cannot build the HTTP request headers"});
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.stopped_by_caller)) {
        return std::unexpected(HttpFailure{
            error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code)),
            code == CURLE_COULDNT_CONNECT, code == CURLE_OPERATION_TIMEDOUT});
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

bool is_loopback(std::string_view host) {
    std::string name(host);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost")) return true;

    in_addr v4{};
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool is_loopback_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return false;
    std::unique_ptr<char, CharDeleter> host(raw);
    return is_loopback(host.get());
}

bool may_carry_secret(const std::string& url) {
    // The address is read by libcurl's own parser, so the host checked is the host that
    // libcurl would connect to.
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* raw_scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK || !raw_scheme) return false;
    const std::unique_ptr<char, CharDeleter> scheme(raw_scheme);
    const std::string_view name(scheme.get());
    if (name == "https") return true;
    return name == "http" && is_loopback_url(url);
}

std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) {
    std::string body;
    Sink sink{.collected = &body};
    auto response = run(request, sink);
    if (response) response->body = std::move(body);
    return response;
}

std::expected<HttpResponse, std::string> perform(const HttpRequest& request) {
    auto response = send(request);
    if (!response) return std::unexpected(std::move(response.error().text));
    return std::move(*response);
}

std::expected<HttpResponse, std::string> perform_streaming(
    const HttpRequest& request, const std::function<bool(std::string_view)>& on_data) {
    Sink sink{.on_data = &on_data};
    auto response = run(request, sink);
    if (!response) return std::unexpected(std::move(response.error().text));
    return std::move(*response);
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

ConnectionPool::ConnectionPool(std::size_t keep) : keep_(keep) {}

ConnectionPool::~ConnectionPool() {
    for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* ConnectionPool::take() {
    init_curl_once();
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            void* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    return curl_easy_init();
}

void ConnectionPool::give_back(void* handle) {
    // The settings of the last call point into memory that is gone once it returns; a
    // reset drops them but keeps the open connections.
    curl_easy_reset(static_cast<CURL*>(handle));
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < keep_) {
            idle_.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

}  // namespace qv::net
