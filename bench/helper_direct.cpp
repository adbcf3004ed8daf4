// Times `quenvik-ai` started directly, the same way the desktop program starts it (the
// prompt written to its standard input, both outputs captured), and prints the median of
// the runs in ms.
//   quenvik-helper-direct <helper> <runs> <prompt>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/process.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <helper> <runs> <prompt>\n", argv[0]);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[2]));
    std::vector<double> times;
    for (int i = 0; i < runs + 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto finished = qv::os::run_and_collect(argv[1], {"--mode", "ondevice", "--prompt-file", "-"},
                                                std::nullopt, argv[3]);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (!finished || finished->exit_code != 0) {
            std::fprintf(stderr, "helper failed: %s\n", finished ? finished->error.c_str() : finished.error().c_str());
            return 1;
        }
        if (i >= 2) times.push_back(took.count());  // the first two runs warm the caches
    }
    std::sort(times.begin(), times.end());
    std::printf("%.3f\n", times[times.size() / 2]);
    return 0;
}
