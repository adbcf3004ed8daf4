// Update benchmarks: signature verification speed over a 50 MB archive, and the time from
// a verified 20 MB archive to the swapped folder. Each prints `name: value` lines, with a
// baseline measured in the same run (the minisign tool verifying the same file, tar
// unpacking the same archive) so the figures can be compared on a noisy machine.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "commands/minisign.h"
#include "os/update_install.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int run(const std::vector<std::string>& args) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_noise(const fs::path& path, std::size_t bytes) {
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < bytes;) {
        for (auto& word : block) word = random();
        const std::size_t n = std::min(bytes - written, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

// Whether two folders hold the same files with the same contents, and nothing else.
bool same_files(const fs::path& expected, const fs::path& actual) {
    std::vector<std::string> names, others;
    for (const auto& entry : fs::recursive_directory_iterator(expected)) {
        names.push_back(fs::relative(entry.path(), expected).string());
    }
    for (const auto& entry : fs::recursive_directory_iterator(actual)) {
        others.push_back(fs::relative(entry.path(), actual).string());
    }
    std::sort(names.begin(), names.end());
    std::sort(others.begin(), others.end());
    if (names != others) return false;
    for (const auto& name : names) {
        if (fs::is_regular_file(expected / name) && slurp(expected / name) != slurp(actual / name)) return false;
    }
    return true;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Verifies the file as the updater does: read in pieces, fed to the verifier.
bool verify_file(const qv::minisign::PublicKey& key, const qv::minisign::Signature& signature,
                 const fs::path& file) {
    auto verifier = qv::minisign::Verifier::start(key, signature);
    if (!verifier) return false;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        verifier->update({reinterpret_cast<const std::uint8_t*>(buffer.data()), got});
    }
    return verifier->finish().has_value();
}

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/qv-update-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path dir(pattern);
    const auto key_file = dir / "bench.key";
    const auto pub_file = dir / "bench.pub";
    if (run({"minisign", "-G", "-f", "-W", "-p", pub_file, "-s", key_file}) != 0) {
        std::fprintf(stderr, "update_bench: minisign could not make a key\n");
        return 1;
    }
    auto key = qv::minisign::parse_public_key(slurp(pub_file));

    // Verification over 50 MB.
    constexpr std::size_t kVerifyBytes = 50u << 20;
    const auto big = dir / "verify.bin";
    write_noise(big, kVerifyBytes);
    run({"minisign", "-S", "-s", key_file, "-m", big, "-x", big.string() + ".minisig", "-t", "bench"});
    auto signature = qv::minisign::parse_signature(slurp(big.string() + ".minisig"));
    if (!key || !signature) return 1;
    std::vector<double> ours, tool;
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        if (!verify_file(*key, *signature, big)) return 1;
        ours.push_back(seconds_since(start));
        start = Clock::now();
        if (run({"minisign", "-V", "-q", "-p", pub_file, "-m", big, "-x", big.string() + ".minisig"}) != 0) return 1;
        tool.push_back(seconds_since(start));
    }
    const double mb = kVerifyBytes / 1e6;
    std::printf("update_verify_mb_per_s: %.0f\n", mb / median(ours));
    std::printf("update_verify_tool_mb_per_s: %.0f\n", mb / median(tool));
    std::printf("update_verify_ratio: %.3f\n", median(tool) / median(ours));

    // Install: a real release archive, the build's own program and helper in one top
    // folder as releases hold them, verified, unpacked beside the installed folder and
    // swapped in, against tar -xzf of the same archive.
    const fs::path build = argc > 1 ? fs::path(argv[1]) : fs::path(".");
    const auto release = dir / "release" / "quenvik-bench-linux";
    fs::create_directories(release);
    for (const char* program : {"quenvik", "quenvik-ai"}) {
        std::error_code error;
        fs::copy_file(build / program, release / program, error);
        if (error) {
            std::fprintf(stderr, "update_bench: cannot find %s in %s\n", program, build.c_str());
            return 1;
        }
    }
    const auto archive = dir / "release.tar.gz";
    run({"tar", "-czf", archive, "-C", dir / "release", "quenvik-bench-linux"});
    run({"minisign", "-S", "-s", key_file, "-m", archive, "-x", archive.string() + ".minisig", "-t", "bench"});
    auto release_signature = qv::minisign::parse_signature(slurp(archive.string() + ".minisig"));
    if (!release_signature) return 1;
    // The folder an update replaces holds an older, different program: files of other
    // sizes and contents, and one the new release does not have.
    const auto older = dir / "older";
    fs::create_directories(older);
    {
        std::ofstream(older / "quenvik") << "#!/bin/sh\necho quenvik 0.0.1\n";
        std::ofstream(older / "quenvik-ai") << "#!/bin/sh\nexit 0\n";
        std::ofstream(older / "notes-of-0.0.1.txt") << "left over from the older version\n";
    }

    std::vector<double> install, tar;
    for (int i = 0; i < 5; ++i) {
        const auto apps = dir / ("apps" + std::to_string(i));
        const auto installed = apps / "quenvik";
        fs::create_directories(installed);
        fs::copy(older, installed, fs::copy_options::recursive);
        auto start = Clock::now();
        if (!verify_file(*key, *release_signature, archive)) return 1;
        auto staged = qv::os::stage_update(archive, installed, 1ull << 32);
        if (!staged || !qv::os::swap_in_update(*staged, installed)) {
            std::fprintf(stderr, "update_bench: install failed: %s\n", staged ? "swap" : staged.error().c_str());
            return 1;
        }
        install.push_back(seconds_since(start) * 1000);
        if (!same_files(release, installed)) {
            std::fprintf(stderr, "update_bench: the installed folder is not the release\n");
            return 1;
        }

        const auto plain = apps / "tar";
        fs::create_directories(plain);
        start = Clock::now();
        run({"tar", "-xzf", archive, "-C", plain});
        tar.push_back(seconds_since(start) * 1000);
        fs::remove_all(apps);
    }
    std::printf("update_install_ms: %.0f\n", median(install));
    std::printf("update_install_tar_ms: %.0f\n", median(tar));
    std::printf("update_install_ratio: %.3f\n", median(install) / median(tar));
    fs::remove_all(dir);
    return 0;
}
