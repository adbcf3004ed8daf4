// Owners for libcurl's handles, and its one-time global set-up, shared by every client in
// this folder.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace qv::net {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CharDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// libcurl's global set-up is not thread-safe; every client calls this before its first use.
inline void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace qv::net
