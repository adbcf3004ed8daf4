// The build's asset packer runs as its own program on a UI folder; these tests run the
// built packer on small folders and look at its exit code, its message and what it wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os/process.h"

namespace {

namespace fs = std::filesystem;

class AssetPacker : public ::testing::Test {
protected:
    void SetUp() override {
        const char* build = std::getenv("QUENVIK_BUILD_DIR");
        ASSERT_NE(build, nullptr) << "QUENVIK_BUILD_DIR names the build folder";
        packer_ = fs::path(build) / "quenvik-pack-assets";
        ASSERT_TRUE(fs::exists(packer_)) << packer_;
        std::string pattern = (fs::temp_directory_path() / "qv-packer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "ui" / "js");
        write("index.html", "<!doctype html><script src=\"js/app.js\"></script>");
        write("js/app.js", "console.log('ready');");
    }
    void TearDown() override {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    void write(const std::string& relative, const std::string& text) {
        std::ofstream(root_ / "ui" / relative, std::ios::binary) << text;
    }
    void link(const fs::path& target, const std::string& relative) {
        fs::create_symlink(target, root_ / "ui" / relative);
    }

    qv::os::Finished pack() {
        auto child = qv::os::spawn(packer_, {(root_ / "ui").string(), (root_ / "out").string()},
                                   {.working_dir = {}, .output = qv::os::Stdio::Pipe, .error = qv::os::Stdio::Pipe});
        EXPECT_TRUE(child.has_value());
        if (!child) return {-1};
        auto finished = child->collect(std::chrono::seconds(60));
        EXPECT_TRUE(finished.has_value());
        return finished ? *finished : qv::os::Finished{-1};
    }

    std::string table() const {
        std::ifstream in(root_ / "out" / "asset_table.cpp");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path packer_;
    fs::path root_;
};

TEST_F(AssetPacker, PacksEveryFileAndLinkedFilesUnderTheirOwnNames) {
    link("app.js", "js/alias.js");
    // The lock link an editor leaves beside an open file points nowhere and is not shipped.
    link("user@host.4242:1700000000", "js/.#app.js");
    const auto result = pack();
    ASSERT_EQ(result.exit_code, 0) << result.error;
    const std::string generated = table();
    EXPECT_NE(generated.find("{\"/index.html\", \"text/html\""), std::string::npos) << generated;
    EXPECT_NE(generated.find("{\"/js/app.js\""), std::string::npos);
    EXPECT_NE(generated.find("{\"/js/alias.js\""), std::string::npos);
    EXPECT_EQ(generated.find(".#"), std::string::npos);
}

TEST_F(AssetPacker, FailsNamingAFileItCannotRead) {
    struct Case {
        const char* name;
        fs::path target;
        const char* reason;
    } cases[] = {
        // A link to a file that is gone: the page would load without its script.
        {"js/wallet.js", "wallet-renamed.js", "not a regular file"},
        // Reading the process's own memory image at offset 0 fails with an I/O error even
        // for root, which makes a real read failure part-way through the packer's work.
        {"js/pool.js", "/proc/self/mem", "Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.target.is_absolute() && !fs::exists(c.target)) GTEST_SKIP() << c.target << " is not there";
        link(c.target, c.name);
        const auto result = pack();
        EXPECT_NE(result.exit_code, 0);
        EXPECT_NE(result.error.find("cannot read"), std::string::npos) << result.error;
        EXPECT_NE(result.error.find(c.name), std::string::npos) << result.error;
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
        // Nothing half-done is left for the build to compile.
        EXPECT_FALSE(fs::exists(root_ / "out" / "asset_table.cpp"));
        fs::remove(root_ / "ui" / c.name);
    }
}

}  // namespace
