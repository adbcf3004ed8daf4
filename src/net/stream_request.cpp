#include "net/stream_request.h"
#include "net/curl_handles.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace qv::net {

void Cancellation::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (wake_) wake_();
}

bool Cancellation::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void Cancellation::attach(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void Cancellation::detach() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
}

bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

namespace {

using Clock = std::chrono::steady_clock;



}  // namespace

// The state one transfer's callbacks share with its loop.
class StreamTransfer {
public:
    StreamTransfer(const StreamRequest& request, const StreamHandlers& handlers,
                   std::shared_ptr<Cancellation> cancel)
        : request_(request), handlers_(handlers), cancel_(std::move(cancel)) {}

    std::expected<long, StreamError> run();

private:
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_write(char* data, size_t size, size_t count, void* self);
    static int on_prereq(void* self, char*, char*, int, int);
    // The stage of a failure that came before the response head.
    StreamStage before_head() const { return request_sent_ ? StreamStage::BeforeHead : StreamStage::NotSent; }
    long status() const;

    const StreamRequest& request_;
    const StreamHandlers& handlers_;
    std::shared_ptr<Cancellation> cancel_;
    CURL* easy_ = nullptr;
    bool head_done_ = false;
    bool stopped_ = false;
    bool body_started_ = false;
    bool request_sent_ = false;
    long reported_status_ = 0;
    Clock::time_point last_activity_{};
};

long StreamTransfer::status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

size_t StreamTransfer::on_header(char* data, size_t size, size_t count, void* raw) {
    auto& self = *static_cast<StreamTransfer*>(raw);
    const std::string_view line(data, size * count);
    // The blank line ends a head; an informational (1xx) head is followed by the real one.
    if ((line == "\r\n" || line == "\n") && !self.head_done_) {
        const long code = self.status();
        if (code >= 200) {
            self.head_done_ = true;
            self.reported_status_ = code;
            self.last_activity_ = Clock::now();
            if (self.handlers_.on_head) self.handlers_.on_head(code);
        }
    }
    return size * count;
}

// libcurl calls this once the connection (and its TLS handshake) stands, right before the
// request is written: from here on the peer may receive it.
int StreamTransfer::on_prereq(void* raw, char*, char*, int, int) {
    static_cast<StreamTransfer*>(raw)->request_sent_ = true;
    return CURL_PREREQFUNC_OK;
}

size_t StreamTransfer::on_write(char* data, size_t size, size_t count, void* raw) {
    auto& self = *static_cast<StreamTransfer*>(raw);
    self.last_activity_ = Clock::now();
    // A proxy's answer to CONNECT also ends in a blank line; the status that counts is the
    // one in force when the body starts.
    if (!self.body_started_) {
        self.body_started_ = true;
        const long code = self.status();
        if ((!self.head_done_ || code != self.reported_status_) && self.handlers_.on_head) {
            self.handlers_.on_head(code);
        }
        self.head_done_ = true;
        self.reported_status_ = code;
    }
    if (self.handlers_.on_body && !self.handlers_.on_body(std::string_view(data, size * count))) {
        self.stopped_ = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return size * count;
}

std::expected<long, StreamError> StreamTransfer::run() {
    init_curl_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected(StreamError{StreamStage::NotSent, "out of memory"});
    easy_ = easy.get();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [name, value] : request_.headers) {
        const std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return std::unexpected(StreamError{StreamStage::NotSent, "out of memory"});
        headers.release();
        headers.reset(grown);
    }
    // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
        headers.release();
        headers.reset(grown);
    }

    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get());
    // A request to this computer (any loopback address or name) goes straight there, so a
    // proxy named in the environment never sees the key it carries.
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "127.0.0.0/8,localhost,::1");
    // An address from the page must never read a local file or speak another protocol.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request_.limits.connect.count()));
    if (request_.method == "GET") {
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request_.body.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
        if (request_.method != "POST") {
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
        }
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &StreamTransfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &StreamTransfer::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &StreamTransfer::on_prereq);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    curl_multi_add_handle(multi.get(), easy_);

    // The wake-up lets a cancel interrupt the wait below at once rather than at its end.
    if (cancel_) cancel_->attach([m = multi.get()] { curl_multi_wakeup(m); });
    struct Detach {
        Cancellation* cancel;
        ~Detach() {
            if (cancel) cancel->detach();
        }
    } detach{cancel_.get()};
    struct Remove {
        CURLM* multi;
        CURL* easy;
        ~Remove() { curl_multi_remove_handle(multi, easy); }
    } remove{multi.get(), easy_};

    const auto started = Clock::now();
    while (true) {
        if (cancel_ && cancel_->cancelled()) return std::unexpected(StreamError{StreamStage::Cancelled, "Cancelled"});
        int running = 0;
        CURLMcode step = curl_multi_perform(multi.get(), &running);
        if (step != CURLM_OK) {
            return std::unexpected(StreamError{head_done_ ? StreamStage::Body : before_head(),
                                               curl_multi_strerror(step)});
        }
        if (running == 0) break;

        const auto now = Clock::now();
        Clock::time_point deadline;
        if (!head_done_) {
            deadline = started + request_.limits.head;
            if (now >= deadline) {
                return std::unexpected(StreamError{
                    before_head(),
                    "Timeout was reached: no response within " +
                        std::to_string(request_.limits.head.count()) + " ms"});
            }
        } else {
            deadline = last_activity_ + request_.limits.idle;
            if (now >= deadline) {
                return std::unexpected(StreamError{
                    StreamStage::Body,
                    "Timeout was reached: no data received for " +
                        std::to_string(request_.limits.idle.count()) + " ms"});
            }
        }
        // A handler that holds something back for a moment is woken for it in time.
        auto wake = deadline;
        if (head_done_ && handlers_.on_tick) {
            if (auto wanted = handlers_.on_tick(); wanted && *wanted < wake) wake = *wanted;
        }
        const auto until = wake - Clock::now();
        const int wait = until <= Clock::duration::zero()
                             ? 0
                             : static_cast<int>(std::clamp<long long>(
                                   std::chrono::ceil<std::chrono::milliseconds>(until).count(), 1, 1000));
        curl_multi_poll(multi.get(), nullptr, 0, wait, nullptr);
    }

    if (cancel_ && cancel_->cancelled()) return std::unexpected(StreamError{StreamStage::Cancelled, "Cancelled"});
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    if (stopped_) return std::unexpected(StreamError{StreamStage::Stopped, ""});
    if (result != CURLE_OK) {
        std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
        return std::unexpected(StreamError{head_done_ ? StreamStage::Body : before_head(), std::move(text)});
    }
    const long code = status();
    if ((!head_done_ || code != reported_status_) && handlers_.on_head) handlers_.on_head(code);
    return code;
}

std::expected<long, StreamError> stream_request(const StreamRequest& request,
                                                const StreamHandlers& handlers,
                                                const std::shared_ptr<Cancellation>& cancel) {
    StreamTransfer transfer(request, handlers, cancel);
    return transfer.run();
}

}  // namespace qv::net
