// Times direct GET requests to a URL with Basic authorisation, the way the node request
// proxy sends them: one libcurl handle kept across calls, so the connection is reused.
// The requests are timed in batches of sequential calls, and the median of the per-call
// averages of the batches is printed in milliseconds: the same statistic the page-side
// benchmark reports, so the two can be subtracted.
//   quenvik-direct-request <url> <password> <batches> <batch size>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: quenvik-direct-request <url> <password> <batches> <batch size>\n");
        return 2;
    }
    const std::string credentials = std::string(":") + argv[2];
    const int batches = std::atoi(argv[3]);
    const int batch_size = std::atoi(argv[4]);
    if (batches < 1 || batch_size < 1) {
        std::fprintf(stderr, "quenvik-direct-request: batches and batch size must be positive\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    auto request = [&]() -> bool {
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
        curl_easy_setopt(curl, CURLOPT_USERPWD, credentials.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        const CURLcode result = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (result != CURLE_OK || status != 200) {
            std::fprintf(stderr, "request failed: %s (status %ld)\n", curl_easy_strerror(result), status);
            return false;
        }
        return true;
    };
    // A warm-up batch opens the connection, as the page's warm-up batch does.
    for (int i = 0; i < batch_size; ++i) {
        if (!request()) return 1;
    }
    std::vector<double> per_call;
    for (int b = 0; b < batches; ++b) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < batch_size; ++i) {
            if (!request()) return 1;
        }
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        per_call.push_back(took.count() / batch_size);
    }
    curl_easy_cleanup(curl);
    std::sort(per_call.begin(), per_call.end());
    std::printf("%.4f\n", per_call[per_call.size() / 2]);
    return 0;
}
