// The node's configuration file is written by another program and may hold anything. The
// password read from it must be a non-empty, trimmed, single-line value that was really
// given with "http-password=" in that file, and nothing at all is read from a file that
// is not valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/utf8.h"
#include "node/supervisor.h"

namespace {

// One private folder for the whole run, removed when the fuzzer exits normally. It lives in
// memory where the system offers that: a million writes to a disk would take most of an
// hour.
struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string pattern = (base / "qv-fuzz-conf-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::filesystem::path& scratch() {
    static const ScratchFolder folder;
    return folder.path;
}

bool is_space(char c) { return std::string_view(" \t\r\n\v\f").find(c) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view contents(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream file(scratch() / "phoenix.conf", std::ios::binary | std::ios::trunc);
        file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!file) std::abort();
    }
    qv::node::SupervisorConfig config;
    config.data_dir = scratch();
    const qv::node::Supervisor supervisor(config);
    const auto password = supervisor.read_http_password();
    if (!password) return 0;

    FUZZ_CHECK(qv::net::is_valid_utf8(contents));
    FUZZ_CHECK(!password->empty());
    FUZZ_CHECK(!is_space(password->front()) && !is_space(password->back()));
    FUZZ_CHECK(password->find('\n') == std::string::npos);
    // The value stands on a line of its own after the key, with only white space between.
    const std::size_t at = contents.find(*password);
    FUZZ_CHECK(at != std::string_view::npos);
    bool found = false;
    for (std::size_t pos = at; pos != std::string_view::npos && !found;
         pos = contents.find(*password, pos + 1)) {
        std::size_t before = pos;
        while (before > 0 && is_space(contents[before - 1]) && contents[before - 1] != '\n') --before;
        constexpr std::string_view kKey = "http-password=";
        if (before < kKey.size() || contents.substr(before - kKey.size(), kKey.size()) != kKey) continue;
        std::size_t line_start = before - kKey.size();
        while (line_start > 0 && is_space(contents[line_start - 1]) && contents[line_start - 1] != '\n') {
            --line_start;
        }
        const std::size_t after = pos + password->size();
        const std::size_t line_end = contents.find('\n', after);
        const std::string_view tail = contents.substr(after, line_end - after);
        const bool tail_blank = tail.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
        found = (line_start == 0 || contents[line_start - 1] == '\n') && tail_blank;
    }
    FUZZ_CHECK(found);
    return 0;
}
