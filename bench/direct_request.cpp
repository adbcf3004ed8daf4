// Times direct GET requests to a URL with Basic authorisation, a new connection each time,
// and prints the median in milliseconds.
//   quenvik-direct-request <url> <password> <count>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: quenvik-direct-request <url> <password> <count>\n");
        return 2;
    }
    const std::string credentials = std::string(":") + argv[2];
    const int count = std::atoi(argv[3]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
        curl_easy_setopt(curl, CURLOPT_USERPWD, credentials.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        const CURLcode result = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        if (result != CURLE_OK || status != 200) {
            std::fprintf(stderr, "request failed: %s (status %ld)\n", curl_easy_strerror(result), status);
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%.3f\n", times[times.size() / 2]);
    return 0;
}
