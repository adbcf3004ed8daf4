/*
 * Exercises self-update from the bottom up: comparing versions, reading the manifest, checking
 * minisign signatures, unpacking and swapping folders, and then the check and install commands
 * against a local HTTP server. The signing keys are made once per suite and reach the command
 * tests by inheritance, since their fixture derives from the signature fixture. Each command test
 * sets up an installed folder in a temporary parent, points a settings object at the server, and
 * compares folder snapshots from before and after. A check stores what it showed in the fixture's
 * offer and a later install reads it, so the order of those two calls matters. Hand-over is
 * replaced by a recorder except in the tests that start the new program for real.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "command_test_support.h"
#include "commands/install_marker.h"
#include "commands/minisign.h"
#include "commands/update_manifest.h"
#include "commands/updates.h"
#include "net/download.h"
#include "net_test_server.h"
#include "os/update_install.h"
#include "update_test_support.h"

namespace qv::updates {
namespace {

namespace fs = std::filesystem;
using qv::testing::http_reply;
using qv::testing::RawReply;
using qv::testing::RecordedRequest;
using qv::testing::TarEntry;
using qv::testing::TempDir;
using qv::testing::TestHttpServer;

// --- Versions -------------------------------------------------------------------------------

TEST(UpdateVersions, PrecedenceFollowsSemanticVersioning) {
    // Each pair must compare as strictly ordered, so equal versions do not belong in this table
    // and are tested after the loop.
    struct Case {
        const char* lower;
        const char* higher;
    };
    // Pairs chosen where a plain text comparison would go wrong. "0.9.9" sorts after "0.10.0" as
    // text, and so does "beta.2" after "beta.11", yet the numbers say otherwise. A numeric
    // identifier ranks below a word (alpha.1 before alpha.beta), a shorter identifier list below a
    // longer one with the same start, and a pre-release of the next patch above the current
    // release (0.2.5 before 0.2.6-rc.1).
    const Case cases[] = {
        {"0.2.5", "0.2.6"},          {"0.2.5", "0.3.0"},          {"0.2.5", "1.0.0"},
        {"0.9.9", "0.10.0"},         {"1.0.0-rc.1", "1.0.0"},     {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"0.2.5", "0.2.6-rc.1"},     {"0.2.4", "0.2.5-rc.1"},
    };
    for (const auto& c : cases) {
        auto lower = parse_semver(c.lower);
        auto higher = parse_semver(c.higher);
        // Both results are dereferenced below, so a parse failure has to stop the test here.
        ASSERT_TRUE(lower && higher) << c.lower << " " << c.higher;
        EXPECT_TRUE(compare(*lower, *higher) < 0) << c.lower << " < " << c.higher;
        // Asking in both directions catches a comparison that answers "less" regardless of the
        // order of its arguments.
        EXPECT_TRUE(compare(*higher, *lower) > 0) << c.higher << " > " << c.lower;
    }
    // Build text never makes a version newer.
    EXPECT_TRUE(compare(*parse_semver("0.2.5+build.7"), *parse_semver("0.2.5")) == 0);
    // The counterpart of the build text rule: a pre-release suffix does count, and ranks
    // 0.2.5-rc.1 below 0.2.5.
    EXPECT_TRUE(compare(*parse_semver("0.2.5-rc.1"), *parse_semver("0.2.5")) < 0);
}

// Besides missing or surplus parts, this pins the stricter rules: no leading zeros in the core
// numbers or in a numeric pre-release identifier, no empty identifiers, no surrounding space, no
// underscore. The last text has a major number of twenty nines, above the largest 64-bit value
// (about 1.8e19), so it must be refused rather than wrapped around.
TEST(UpdateVersions, MalformedVersionTextsAreRefused) {
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-",
                             "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.x", " 1.2.3", "1.2.3-rc_1",
                             "99999999999999999999.0.0"}) {
        auto parsed = parse_semver(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        // The same phrase is expected for each refused text, the overflowing number included.
        EXPECT_NE(parsed.error().find("is not a semantic version"), std::string::npos);
    }
}

// --- Manifest ---------------------------------------------------------------------------

TEST(UpdateManifest, ReadsThisPlatformsEntryAndOptionalFields) {
    // Two platforms are listed with different urls and signatures, so picking the wrong entry
    // shows up in both fields. The date carries milliseconds and a Z; the expected text drops the
    // fraction and writes the zone as +00:00.
    auto full = parse_manifest(R"({"version":"0.3.0","notes":"Faster sync","pub_date":"2026-11-30T09:15:00.123Z",
        "platforms":{"darwin-aarch64":{"url":"https://x/mac.tar.gz","signature":"bWFj"},
                     "linux-x86_64":{"url":"https://x/linux.tar.gz","signature":"bGlu"}}})",
                               "linux-x86_64");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->version, "0.3.0");
    EXPECT_EQ(full->notes, "Faster sync");
    EXPECT_EQ(full->date, "2026-11-30 09:15:00 +00:00");
    EXPECT_EQ(full->url, "https://x/linux.tar.gz");
    EXPECT_EQ(full->signature, "bGlu");

    // An explicit null (notes) and a missing key (pub_date) must both end as an empty optional
    // rather than as an error or an empty string.
    auto bare = parse_manifest(
        R"({"version":"0.3.0","notes":null,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
        "linux-x86_64");
    ASSERT_TRUE(bare.has_value()) << bare.error();
    EXPECT_FALSE(bare->notes.has_value());
    EXPECT_FALSE(bare->date.has_value());
}

// A manifest with a fault must be refused with a message that says which field is at fault, since
// that message is what the caller passes on.
TEST(UpdateManifest, FaultsAreNamed) {
    struct Case {
        const char* body;
        const char* error;
    };
    // Some bodies have more than one fault, which fixes the order of the checks: with version
    // "three" and an empty platforms object, the version is the one named. A value of the wrong
    // type counts as missing (version 3), and so does an empty signature, while a bad pub_date
    // fails the whole manifest even though the field is optional.
    const Case cases[] = {
        {"not json", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {R"({"platforms":{}})", "has no version"},
        {R"({"version":3,"platforms":{}})", "has no version"},
        {R"({"version":"three","platforms":{}})", "version \"three\" is not a semantic version"},
        {R"({"version":"0.3.0"})", "lists no platforms"},
        {R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
         "has no release for linux-x86_64"},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "has no url for linux-x86_64"},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u"}}})", "has no signature for linux-x86_64"},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u","signature":""}}})",
         "has no signature for linux-x86_64"},
        {R"({"version":"0.3.0","pub_date":"yesterday","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
         "pub_date \"yesterday\" is not an RFC 3339 date"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_manifest(c.body, "linux-x86_64");
        ASSERT_FALSE(parsed.has_value()) << c.body;
        // Only a part of the message is matched, so wording around the fault can change without
        // touching this table.
        EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
}

// The local time and its offset are reformatted side by side, not converted to UTC: 04:05:06+02:00
// stays 04:05:06 +02:00.
TEST(UpdateManifest, ReleaseDatesKeepTheirOffset) {
    EXPECT_EQ(format_release_date("2026-02-03T04:05:06+02:00"), "2026-02-03 04:05:06 +02:00");
    // 2024 is a leap year, so 29 February is accepted here while the same day in 2025 is refused
    // below.
    EXPECT_EQ(format_release_date("2024-02-29T23:59:59-07:30"), "2024-02-29 23:59:59 -07:30");
    // Calendar and clock ranges are both checked: 30 February, month 13 and hour 24 fail. So do a
    // time without an offset, a fraction point with no digits after it, and a date without a time.
    for (const char* bad : {"2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                            "2026-01-01T24:00:00Z", "2026-01-01T00:00:00", "2026-01-01T00:00:00.Z",
                            "2026-01-01"}) {
        EXPECT_FALSE(format_release_date(bad).has_value()) << bad;
    }
}

// --- Signatures -------------------------------------------------------------------------

class UpdateSignatures : public ::testing::Test {
protected:
    // Runs once per test suite, not once per test, so the key pairs are generated only once for
    // the tests that share them. GoogleTest also calls it for the derived command suite, where it
    // assigns the pointers anew. The folder comes first because both keys are made in it.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        release_ = new qv::testing::SigningKey(qv::testing::make_signing_key(dir_->path(), "release"));
        other_ = new qv::testing::SigningKey(qv::testing::make_signing_key(dir_->path(), "other"));
    }
    // Deletes in reverse order of creation, so the folder outlives the two keys that were made in
    // it.
    static void TearDownTestSuite() {
        delete other_;
        delete release_;
        delete dir_;
    }

    // Copies characters into the unsigned bytes that the verifier takes; the result owns its data
    // and does not depend on the text.
    static std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

    // Replaces line `index` of a signature file with the Base64 of `edit` applied to its bytes.
    static std::string edit_line(const std::string& signature, std::size_t index,
                                 const std::function<void(std::vector<std::uint8_t>&)>& edit) {
        // A minisign signature file has four lines: untrusted comment, signature, trusted comment,
        // and the signature over the trusted comment. The callers pass index 1, the signature
        // line.
        std::vector<std::string> lines;
        std::istringstream in(signature);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // An index past the last line throws from at() instead of editing nothing and letting a
        // tampering case pass unnoticed.
        auto raw = minisign::decode_base64(lines.at(index));
        EXPECT_TRUE(raw.has_value());
        // The callback gets the vector itself and may resize it, which is how the case with a
        // shortened signature line is built.
        edit(*raw);
        lines[index] = os::base64(*raw);
        // Each line gets a newline back, including the last, whether or not the input ended in
        // one.
        std::string out;
        for (const auto& line : lines) out += line + "\n";
        return out;
    }

    // Static because the suite-level set-up has no fixture object to store them in; they stay null
    // until it has run.
    static inline TempDir* dir_ = nullptr;
    static inline qv::testing::SigningKey* release_ = nullptr;
    static inline qv::testing::SigningKey* other_ = nullptr;
};

// Covers both minisign forms with the same key and file. The legacy form signs the file's bytes
// directly, the newer one signs a BLAKE2b hash of them, so a verifier that is fed piece by piece
// has to treat the two differently.
TEST_F(UpdateSignatures, FilesSignedByTheToolVerifyInBothAlgorithms) {
    // 24 characters of text and 100000 repeated ones, 100024 bytes in total, so that the data
    // spans many pieces in the loop below.
    const std::string contents = "quenvik release archive\n" + std::string(100000, 'q');
    const auto file = dir_->path() / "archive.tar.gz";
    qv::testing::write_text(file, contents);
    auto key = minisign::parse_public_key_base64(release_->public_base64());
    ASSERT_TRUE(key.has_value()) << key.error();
    for (bool legacy : {false, true}) {
        const std::string sig_text = qv::testing::sign_file(*release_, file, legacy, "timestamp:1 file:archive");
        // The manifest carries the signature file as Base64 text.
        auto signature = minisign::parse_signature_base64(os::base64(os::bytes_of(sig_text)));
        ASSERT_TRUE(signature.has_value()) << signature.error();
        EXPECT_EQ(signature->algorithm, legacy ? minisign::Algorithm::Legacy : minisign::Algorithm::Prehashed);
        EXPECT_EQ(signature->trusted_comment, "timestamp:1 file:archive");
        // Fed in uneven pieces, as a download arrives.
        auto verifier = minisign::Verifier::start(*key, *signature);
        ASSERT_TRUE(verifier.has_value()) << verifier.error();
        const auto data = bytes(contents);
        // With 100024 bytes this makes thirteen pieces: twelve of 7777 and a last one of 6700,
        // which the min() keeps from running past the end. No piece size is a power of two, so
        // piece borders do not line up with hash blocks.
        for (std::size_t at = 0; at < data.size(); at += 7777) {
            verifier->update(std::span(data).subspan(at, std::min<std::size_t>(7777, data.size() - at)));
        }
        EXPECT_TRUE(verifier->finish().has_value()) << (legacy ? "legacy" : "prehashed");
    }
}

// Takes one good signature and one made by a second key, damages one aspect per case, and expects
// the refusal to name that aspect. Refusals can come from parsing the signature or from verifying
// with it, and both feed the same check.
TEST_F(UpdateSignatures, EveryTamperingIsRefused) {
    const std::string contents = "the real archive";
    const auto file = dir_->path() / "real.tar.gz";
    qv::testing::write_text(file, contents);
    const std::string good = qv::testing::sign_file(*release_, file);
    const std::string by_other = qv::testing::sign_file(*other_, file);
    auto key = minisign::parse_public_key(release_->public_file_text);
    ASSERT_TRUE(key.has_value());
    // Kept aside so that a case below can write this key's id into a signature that another key
    // made.
    const std::array<std::uint8_t, 8> release_id = key->key_id;

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        const char* error;
    };
    std::string flipped = contents;
    // Index 3 is the space after "the"; flipping its lowest bit turns it into "!", so the length
    // stays the same and only the content differs.
    flipped[3] ^= 0x01;
    std::string altered_comment = good;
    // The leading newline keeps the search from matching inside "untrusted comment: " on the first
    // line. The searched text is 18 characters long, so the replacement starts at the first
    // character of the comment itself and leaves its length unchanged.
    altered_comment.replace(altered_comment.find("\ntrusted comment: ") + 18, 7, "QUENVIK");
    // The decoded signature line is 74 bytes: two for the algorithm, eight for the key id and 64
    // of signature. Hence raw[1] changes the algorithm, raw[2] the key id and raw[40] the
    // signature itself, and 60 bytes are too few. The signature over the trusted comment also
    // covers the 64 signature bytes, so altering those, or borrowing the key id for another key's
    // signature, is reported as a trusted comment failure.
    const Case cases[] = {
        {"flipped byte", flipped, good, "the file is not the one that was signed"},
        {"another key", contents, by_other, "different key"},
        {"wrong key id", contents,
         edit_line(good, 1, [](auto& raw) { raw[2] ^= 0xFF; }), "different key"},
        {"another key wearing this key id", contents,
         edit_line(by_other, 1, [&](auto& raw) { std::copy(release_id.begin(), release_id.end(), raw.begin() + 2); }),
         "trusted comment's signature does not verify"},
        {"altered trusted comment", contents, altered_comment, "trusted comment's signature does not verify"},
        {"flipped signature byte", contents,
         edit_line(good, 1, [](auto& raw) { raw[40] ^= 0x01; }), "trusted comment's signature does not verify"},
        {"truncated signature file", contents, good.substr(0, good.find("trusted comment:")), "incomplete"},
        {"signature line cut short", contents, edit_line(good, 1, [](auto& raw) { raw.resize(60); }),
         "signature line is malformed"},
        {"unknown algorithm", contents, edit_line(good, 1, [](auto& raw) { raw[1] = 'X'; }), "unknown algorithm"},
        {"empty signature", contents, "", "incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto signature = minisign::parse_signature(c.signature);
        // Filled from whichever stage refuses, parsing or verification, so the table need not say
        // which of them it expects.
        std::string error;
        if (!signature) {
            error = signature.error();
        } else {
            auto verified = minisign::verify(*key, *signature, bytes(c.data));
            // A signature that verified would have no error to read, so the test has to stop
            // before the next line.
            ASSERT_FALSE(verified.has_value());
            error = verified.error();
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Base64 that is not Base64 at all, as a manifest might carry.
    EXPECT_FALSE(minisign::parse_signature_base64("!!not base64!!").has_value());
    EXPECT_FALSE(minisign::parse_signature_base64("").has_value());
}

// A key may be given as the whole public key file or as its second line alone, and both must yield
// the same key and key id.
TEST_F(UpdateSignatures, PublicKeysAreReadFromTheFileOrItsKeyLine) {
    auto from_file = minisign::parse_public_key(release_->public_file_text);
    ASSERT_TRUE(from_file.has_value());
    // Drops everything up to and including the first newline, which is the untrusted comment line.
    const std::string key_line = release_->public_file_text.substr(release_->public_file_text.find('\n') + 1);
    auto from_line = minisign::parse_public_key(key_line);
    ASSERT_TRUE(from_line.has_value());
    EXPECT_EQ(from_file->key, from_line->key);
    EXPECT_EQ(from_file->key_id, from_line->key_id);
    // The refused texts are nothing at all, a comment with no key after it, Base64 of at most
    // three bytes, which is far too short for a key, and text that is not Base64.
    for (const char* bad : {"", "untrusted comment: only a comment\n", "RWQ=", "not base64 at all"}) {
        EXPECT_FALSE(minisign::parse_public_key(bad).has_value()) << bad;
    }
    EXPECT_FALSE(minisign::parse_public_key_base64("%%%").has_value());
}

// --- Unpacking and the folder swap --------------------------------------------------------

std::vector<TarEntry> good_release(const std::string& top = "") {
    // A release small enough to check by hand, yet with each kind of entry a release may hold:
    // executables, a folder, a plain file and a relative link that stays inside. `top` goes in
    // front of each path but not of the link target, which is resolved from the link's own folder.
    // The program is the first entry, and release_archive relies on that.
    return {{.path = top + "quenvik", .contents = "#!/bin/sh\necho new\n", .perm = 0755},
            {.path = top + "quenvik-ai", .contents = "helper", .perm = 0755},
            {.path = top + "share", .type = AE_IFDIR, .perm = 0755},
            {.path = top + "share/notes.txt", .contents = "notes"},
            {.path = top + "share/latest", .type = AE_IFLNK, .link = "notes.txt"}};
}

// A program that answers --version with `version` and then, when started by the updater,
// says it has started unless `starts` is false, in which case it exits at once with 3. It
// notes whether it was handed the version a test pretended.
std::string program_script(const std::string& version, bool starts = true) {
    // The order of the script's lines matters: the "started" file is written before "ready" goes
    // to the descriptor, so a test may read that file as soon as the install returns. When no
    // descriptor is handed over, the write is skipped and the script still exits with 0. A script
    // with `starts` false still answers --version, so it fails only when it is really started.
    return "#!/bin/sh\n"
           "if [ \"$1\" = --version ]; then echo \"quenvik " + version + "\"; exit 0; fi\n" +
           (starts ? std::string("echo \"pretended=$QUENVIK_UPDATE_CURRENT_VERSION\" > \"$(dirname \"$0\")/started\"\n"
                                 "[ -n \"$QUENVIK_HANDOVER_FD\" ] && echo ready >&\"$QUENVIK_HANDOVER_FD\"\n"
                                 "exit 0\n")
                   : std::string("exit 3\n"));
}

// An installed per-user folder with an old version and its install marker in it, inside a
// parent of its own.
struct Installation {
    // Declared before `dir`, whose initial value is built from it. Having a parent to itself means
    // that anything an update leaves beside the folder can be seen.
    TempDir parent;
    fs::path dir = parent / "Quenvik";
    Installation() {
        fs::create_directory(dir);
        qv::testing::write_text(dir / "quenvik", "#!/bin/sh\necho old\n");
        // 0755 makes the old program executable, as an installed one would be.
        fs::permissions(dir / "quenvik", fs::perms(0755));
        qv::testing::write_text(dir / "quenvik-ai", "old helper");
        qv::testing::write_text(dir / install::kMarkerName,
                                "kind=per-user\nversion=0.2.5\nprefix=" + parent.path().string() +
                                    "\nfile=lib/quenvik/quenvik\nfile=lib/quenvik/quenvik-ai\n"
                                    "file=lib/quenvik/quenvik-install.marker\n");
    }
    // Hidden names are included, so a leftover ".Quenvik.previous" is found. Directory order is
    // unspecified, hence the sort; a dot sorts before a letter, which gives the order the
    // expectations use.
    std::vector<std::string> parent_entries() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(parent.path())) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// An archive is refused as a whole if one entry could write or point outside the target folder, is
// a special file, or if the release has no usable program. Nothing may remain from the entries
// that were unpacked before the refusal.
TEST(UpdateInstall, HostileArchivesAreRefusedAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        const char* error;
    };
    // The path, link and special file cases start with a good executable program, so only the
    // second or a later entry can be the reason for refusal. The last cases concern the program
    // itself: absent, not executable, a folder, or spread over two top folders so that no single
    // one can be taken as the release.
    const Case cases[] = {
        {"absolute path", {{.path = "quenvik", .perm = 0755}, {.path = "/tmp/qv-evil", .contents = "x"}},
         "absolute path"},
        {"dot dot", {{.path = "quenvik", .perm = 0755}, {.path = "share/../../evil", .contents = "x"}},
         "leaves its folder"},
        {"link out of the folder", {{.path = "quenvik", .perm = 0755}, {.path = "etc", .type = AE_IFLNK, .link = "../../etc"}},
         "link that leaves its folder"},
        {"absolute link", {{.path = "quenvik", .perm = 0755}, {.path = "etc", .type = AE_IFLNK, .link = "/etc"}},
         "link that leaves its folder"},
        {"path through a link", {{.path = "quenvik", .perm = 0755}, {.path = "d", .type = AE_IFDIR},
                                 {.path = "l", .type = AE_IFLNK, .link = "d"}, {.path = "l/x", .contents = "x"}},
         "path through a link"},
        {"hard link to an outside file", {{.path = "quenvik", .perm = 0755}, {.path = "pw", .hardlink = "/etc/passwd"}},
         "absolute path"},
        {"device file", {{.path = "quenvik", .perm = 0755}, {.path = "null", .type = AE_IFCHR}}, "device file"},
        {"pipe", {{.path = "quenvik", .perm = 0755}, {.path = "fifo", .type = AE_IFIFO}}, "device file, pipe"},
        {"no program", {{.path = "quenvik-ai", .contents = "x", .perm = 0755}}, "no executable quenvik"},
        {"program not executable", {{.path = "quenvik", .contents = "x", .perm = 0644}}, "no executable quenvik"},
        {"program is a folder", {{.path = "quenvik", .type = AE_IFDIR}}, "no executable quenvik"},
        {"two top folders", {{.path = "a/quenvik", .perm = 0755}, {.path = "b/quenvik", .perm = 0755}},
         "no executable quenvik"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new installation and work folder per case, so leftovers of one case cannot hide or
        // cause a failure in the next.
        Installation installed;
        const std::string before = qv::testing::snapshot(installed.dir);
        TempDir work;
        const auto archive = work / "update.tar.gz";
        qv::testing::write_tar_gz(archive, c.entries);
        // The limit of 1 << 20 is 1048576 bytes, far above what these entries unpack to, so size
        // is never why they are refused.
        auto staged = os::stage_update(archive, installed.dir, 1 << 20);
        ASSERT_FALSE(staged.has_value());
        EXPECT_NE(staged.error().find(c.error), std::string::npos) << staged.error();
        EXPECT_EQ(qv::testing::snapshot(installed.dir), before);
        // The snapshot covers only the inside of the folder; this finds anything left next to it.
        EXPECT_EQ(installed.parent_entries(), std::vector<std::string>{"Quenvik"});
    }
    // The path named by the "absolute path" case. It lies outside the temporary folders, so the
    // snapshots would not show it.
    EXPECT_FALSE(fs::exists("/tmp/qv-evil"));
}

TEST(UpdateInstall, BrokenAndOversizedArchivesAreRefused) {
    Installation installed;
    TempDir work;
    const auto broken = work / "broken.tar.gz";
    // The first two bytes are the gzip signature and the rest is plain text, so the file is
    // recognised as gzip and fails while being decoded. The space after \x8b also ends the hex
    // escape.
    qv::testing::write_text(broken, "\x1f\x8b this is not gzip data");
    auto staged = os::stage_update(broken, installed.dir, 1 << 20);
    ASSERT_FALSE(staged.has_value());
    EXPECT_NE(staged.error().find("damaged"), std::string::npos) << staged.error();

    const auto big = work / "big.tar.gz";
    // 4096 equal bytes compress to very little, so it is the unpacked size that exceeds the limit
    // of 1000, as with an archive made to swell when opened.
    qv::testing::write_tar_gz(big, {{.path = "quenvik", .contents = std::string(4096, 'x'), .perm = 0755}});
    staged = os::stage_update(big, installed.dir, 1000);
    ASSERT_FALSE(staged.has_value());
    EXPECT_NE(staged.error().find("more than 1000 bytes"), std::string::npos) << staged.error();
    EXPECT_EQ(installed.parent_entries(), std::vector<std::string>{"Quenvik"});
}

// Goes through the whole life of an update for three archive layouts: files at the top, files in
// one versioned folder, and paths that start with "./". All three must give the same installed
// folder, with the top folder stripped.
TEST(UpdateInstall, SwapsInFlatOrFolderArchivesKeepsThePreviousVersionAndRollsBack) {
    for (const std::string top : {"", "Quenvik-0.3.0/", "./"}) {
        SCOPED_TRACE(top);
        Installation installed;
        // An unusual mode, so that the check after the swap can tell a mode carried over from the
        // old folder from one a new folder would get by default.
        fs::permissions(installed.dir, fs::perms(0751));
        TempDir work;
        const auto archive = work / "update.tar.gz";
        qv::testing::write_tar_gz(archive, good_release(top));
        // Staging only unpacks and checks; the result says what to swap in. Nothing in the
        // installed folder changes until swap_in_update is called with it.
        auto staged = os::stage_update(archive, installed.dir, 1 << 20);
        ASSERT_TRUE(staged.has_value()) << staged.error();
        // Until the swap the old version is untouched.
        EXPECT_EQ(qv::testing::read_text(installed.dir / "quenvik"), "#!/bin/sh\necho old\n");
        ASSERT_TRUE(os::swap_in_update(*staged, installed.dir).has_value());

        EXPECT_EQ(qv::testing::read_text(installed.dir / "quenvik"), "#!/bin/sh\necho new\n");
        // Reads through the link, and the next line checks that it is still a link with a relative
        // target rather than a copy of the file.
        EXPECT_EQ(qv::testing::read_text(installed.dir / "share/latest"), "notes");
        EXPECT_EQ(fs::read_symlink(installed.dir / "share/latest"), "notes.txt");
        EXPECT_EQ(fs::status(installed.dir / "quenvik").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        EXPECT_EQ(fs::status(installed.dir).permissions(), fs::perms(0751));
        // The old version waits beside the new one until the new one has started.
        EXPECT_EQ(installed.parent_entries(), (std::vector<std::string>{".Quenvik.previous", "Quenvik"}));
        EXPECT_EQ(qv::testing::read_text(installed.dir / ".." / ".Quenvik.previous" / "quenvik"),
                  "#!/bin/sh\necho old\n");
        // The flat layout takes the way back and the other two the way forward. Either way the
        // kept version is used up, so one folder remains at the end.
        if (top.empty()) {
            ASSERT_TRUE(os::roll_back_update(installed.dir).has_value());
            EXPECT_EQ(qv::testing::read_text(installed.dir / "quenvik"), "#!/bin/sh\necho old\n");
            // "share" exists only in the new release, so its absence shows that the folder was
            // exchanged as a whole and not merged.
            EXPECT_FALSE(fs::exists(installed.dir / "share"));
            // The first rollback consumed the previous version, so a second one has nothing to
            // restore and must say so.
            EXPECT_FALSE(os::roll_back_update(installed.dir).has_value());
        } else {
            EXPECT_TRUE(os::remove_previous_version(installed.dir));
        }
        EXPECT_EQ(installed.parent_entries(), std::vector<std::string>{"Quenvik"});
    }
}

TEST(UpdateInstall, AFolderOfAnotherUserIsRefused) {
    Installation installed;
    // Permission bits do not stop the superuser, so the test needs ownership there and a read-only
    // parent for other users.
    if (::geteuid() == 0) {
        // The superuser may write anywhere; an installation it does not own stands for one
        // the package manager put there.
        ASSERT_EQ(::chown(installed.dir.c_str(), 65534, 65534), 0);
    } else {
        // The installed folder stays writable and only its parent is closed. That must be enough
        // to refuse, because a swap renames folders inside the parent.
        fs::permissions(installed.parent.path(), fs::perms(0555));
    }
    auto allowed = os::check_install_folder(installed.dir);
    // Reopened before the assertions, because a failing ASSERT leaves the test at once and the
    // temporary folder could then not be removed.
    if (::geteuid() != 0) fs::permissions(installed.parent.path(), fs::perms(0755));
    ASSERT_FALSE(allowed.has_value());
    // Which message appears depends on the branch taken above: ownership for the superuser, a
    // failed write for others.
    EXPECT_TRUE(allowed.error().find("belongs to another user") != std::string::npos ||
                allowed.error().find("cannot write to") != std::string::npos)
        << allowed.error();
    EXPECT_FALSE(os::check_install_folder(installed.parent / "missing").has_value());

    Installation build_folder;
    // The file's presence is what marks a build folder, so its content can be empty.
    qv::testing::write_text(build_folder.dir / "CMakeCache.txt", "");
    auto refused = os::check_install_folder(build_folder.dir);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("runs from its build folder"), std::string::npos) << refused.error();
}

// --- The commands against a local update server ---------------------------------------------

struct RecordingEvents : EventEmitter {
    // Held while an event is appended. The tests read `events` without it, and only after the
    // install call has returned.
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    void emit(std::string_view name, json payload) override {
        std::lock_guard lock(mutex);
        // The name is copied into a string because a view need not outlive the call.
        events.emplace_back(std::string(name), std::move(payload));
    }
};

// Inherits the signing keys and adds a server, settings and signed releases. GoogleTest builds a
// new fixture object per test, so the offer starts out empty each time but is kept between the
// calls inside one test.
class UpdateCommands : public UpdateSignatures {
protected:
    // The form an install expects in the trusted comment: name, version and platform. Releases
    // that should pass this check as 0.3.0 are signed with it.
    static constexpr const char* kComment = "quenvik 0.3.0 linux-x86_64";
    // What a check showed the user, shared with the installs that follow it.
    Offer offer_;
    // Both helpers pass the same offer, so an install after a check sees what that check stored.
    Result check(const UpdaterSettings& s) { return check_for_update(s, offer_); }
    Result install(const UpdaterSettings& s, EventEmitter& events) { return install_update(s, offer_, events); }
    // Serves /update.json offering `version` and /release.tar.gz answered by `archive_reply`.
    struct Server {
        // Read when a request arrives, so a test can change it between two calls. It is filled in
        // after the server exists, because the manifest contains the server's own address.
        std::string manifest;
        std::function<RawReply()> archive_reply;
        // Declared last on purpose: it starts after the members its handler reads and is destroyed
        // before them. The handler captures `this`, so the object must stay where it was built.
        TestHttpServer http{[this](const RecordedRequest& request) {
            if (request.target == "/update.json") return RawReply{{http_reply(200, "OK", manifest, "application/json")}};
            if (request.target == "/release.tar.gz") return archive_reply();
            return RawReply{{http_reply(404, "Not Found", "")}};
        }};
        // Lets a test prove that an install was refused before the archive was fetched, which the
        // error text alone would not show.
        int archive_requests() const {
            int count = 0;
            for (const auto& r : http.requests()) count += r.target == "/release.tar.gz";
            return count;
        }
    };

    // Leaves the archive at work/release.tar.gz and returns the same bytes. Callers sign the file
    // at that path and serve the returned text, so the two must match.
    std::string release_archive(const fs::path& work) {
        const auto archive = work / "release.tar.gz";
        auto entries = good_release();
        // Replaces the program entry, because the install runs the new program with --version and
        // compares its answer with the offered version.
        entries[0].contents = program_script("0.3.0");
        // Noise that gzip cannot shrink, large enough to arrive in many pieces.
        std::string noise(300000, '\0');
        std::uint32_t state = 12345;
        // A linear congruential generator with a fixed seed, so the bytes are the same on each
        // run. The first step takes state 12345 to 3554416254, whose top byte is 211. The top byte
        // is used because the low bits of such a generator repeat quickly.
        for (auto& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
        entries.push_back({.path = "payload.bin", .contents = noise});
        qv::testing::write_tar_gz(archive, entries);
        return qv::testing::read_text(archive);
    }

    // The signature file is encoded as a whole, comments included. An empty one therefore becomes
    // an empty field, which the manifest parser reports as a missing signature.
    std::string manifest_for(const std::string& version, const std::string& signature_file, const Server& server) {
        json manifest = {{"version", version},
                         {"pub_date", "2026-12-01T08:00:00Z"},
                         {"platforms", {{"linux-x86_64", {{"url", server.http.url("/release.tar.gz")},
                                                          {"signature", os::base64(os::bytes_of(signature_file))}}}}}};
        return manifest.dump();
    }

    // Describes a running 0.2.5 that trusts the release key, with a hand-over that only notes the
    // program path and reports success. `restarts` is kept as a pointer and must outlive the
    // returned settings.
    UpdaterSettings settings(const Server& server, const fs::path& install_dir, std::vector<fs::path>* restarts) {
        UpdaterSettings s{.endpoint = server.http.url("/update.json"),
                          .public_key = release_->public_base64(),
                          .current_version = "0.2.5",
                          .platform = "linux-x86_64",
                          .install_dir = install_dir};
        s.hand_over = [restarts](const fs::path& program) -> std::expected<void, std::string> {
            restarts->push_back(program);
            return {};
        };
        return s;
    }

    // A signed release of `version` whose program behaves as program_script says.
    struct Release {
        // Holds the archive's bytes rather than a path, so it stays valid when a later release is
        // written to the same file.
        std::string archive;
        std::string signature;
    };
    // Two calls with the same version and `starts` write to the same file. That does no harm,
    // because the bytes and the signature are taken before returning.
    Release make_release(const fs::path& work, const std::string& version, bool starts = true,
                         const std::string& comment = "") {
        const auto path = work / ("release-" + version + (starts ? "" : "-broken") + ".tar.gz");
        // Files sit under a folder such as quenvik-0.3.0/, so installs through this helper also
        // cover stripping the top folder.
        qv::testing::write_tar_gz(path, {{.path = "quenvik-" + version + "/quenvik",
                                          .contents = program_script(version, starts), .perm = 0755},
                                         {.path = "quenvik-" + version + "/quenvik-ai", .contents = "helper", .perm = 0755}});
        // Braced initialisation runs left to right, and the file is complete before either step.
        // An empty `comment` means the honest one, so a 0.2.4 release is signed as 0.2.4 whatever
        // the manifest claims.
        return {qv::testing::read_text(path),
                qv::testing::sign_file(*release_, path, false,
                                       comment.empty() ? "quenvik " + version + " linux-x86_64" : comment)};
    }
};

// Each answer must carry the same keys in the same order, with null where there is nothing to say,
// so the receiver need not test for missing fields.
TEST_F(UpdateCommands, CheckAnswersInOrderWithNullsWhenNothingIsNewer) {
    Server server;
    server.archive_reply = [] { return RawReply{}; };
    std::vector<fs::path> restarts;
    Installation work;
    // Measured against the running 0.2.5: 0.2.5-rc.9 is a pre-release of it and thus older, while
    // 0.2.6-beta.1 is newer although it is a pre-release itself.
    for (const auto& [version, available] : std::vector<std::pair<std::string, bool>>{
             {"0.3.0", true}, {"0.2.5", false}, {"0.2.5-rc.9", false}, {"0.1.0", false}, {"0.2.6-beta.1", true}}) {
        SCOPED_TRACE(version);
        // "sig" is no real signature, yet the check still offers the release: the signature
        // matters at install time, not here.
        server.manifest = manifest_for(version, "sig", server);
        auto answer = check(settings(server, work.dir, &restarts));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        const json expected =
            available ? json::parse(R"({"available":true,"version":")" + version +
                                    R"(","notes":null,"date":"2026-12-01 08:00:00 +00:00","installable":true,"reason":null})")
                      : json::parse(R"({"available":false,"version":null,"notes":null,"date":null,"installable":true,"reason":null})");
        // Comparing the dumped text instead of the values makes the order of the keys part of the
        // test.
        EXPECT_EQ(answer->dump(), expected.dump());
    }
    server.manifest = "<html>maintenance</html>";
    auto broken = check(settings(server, work.dir, &restarts));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "the update manifest is not a JSON object");

    auto unreachable = settings(server, work.dir, &restarts);
    // Nothing is expected to listen on port 1 of the local machine, so the connection fails at
    // once without involving a network.
    unreachable.endpoint = "http://127.0.0.1:1/update.json";
    auto refused = check(unreachable);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("cannot reach the update server: ")) << refused.error();
}

TEST_F(UpdateCommands, InstallDownloadsWithProgressVerifiesSwapsAndRestarts) {
    TempDir work;
    const std::string archive = release_archive(work.path());
    // Signs the file that release_archive has just written, so that call has to come first.
    const std::string signature = qv::testing::sign_file(*release_, work / "release.tar.gz", false, kComment);
    Server server;
    server.manifest = manifest_for("0.3.0", signature, server);
    // The body arrives in pieces with pauses, as over a slow line.
    server.archive_reply = [&] {
        const std::string whole = http_reply(200, "OK", archive, "application/gzip");
        RawReply reply;
        reply.pause = std::chrono::milliseconds(30);
        // Slices of 16000 bytes with 30 ms between them. The noise alone is 300000 bytes, about
        // nineteen slices, so the transfer lasts around half a second and gives the progress
        // throttle something to hold back.
        for (std::size_t at = 0; at < whole.size(); at += 16000) reply.pieces.push_back(whole.substr(at, 16000));
        return reply;
    };
    Installation installed;
    std::vector<fs::path> restarts;
    RecordingEvents events;
    const auto started = std::chrono::steady_clock::now();
    auto result = install(settings(server, installed.dir, &restarts), events);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->dump(), R"({"installed":"0.3.0"})");
    // Exactly one hand-over, and to the program in its final place rather than in a staging
    // folder.
    ASSERT_EQ(restarts, std::vector<fs::path>{installed.dir / "quenvik"});
    EXPECT_EQ(qv::testing::read_text(installed.dir / "quenvik"), program_script("0.3.0"));
    EXPECT_TRUE(fs::exists(installed.dir / "payload.bin"));
    EXPECT_EQ(installed.parent_entries(), (std::vector<std::string>{".Quenvik.previous", "Quenvik"}));

    // The received count may not go backwards, the total is the archive's size from the first
    // event on, and the last event must report the full size even if the throttle had held it
    // back.
    ASSERT_GE(events.events.size(), 3u);
    std::uint64_t previous = 0;
    for (const auto& [name, payload] : events.events) {
        EXPECT_EQ(name, kProgressEvent);
        EXPECT_EQ(payload.at("total"), archive.size());
        EXPECT_GE(payload.at("received").get<std::uint64_t>(), previous);
        previous = payload.at("received").get<std::uint64_t>();
    }
    EXPECT_EQ(previous, archive.size());
    // At most twenty a second, counting the first one at the start.
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // `elapsed` covers the whole install, not just the download, so the bound is generous. For 0.6
    // s it allows 12 + 2 = 14 events.
    EXPECT_LE(events.events.size(), static_cast<std::size_t>(seconds * 20) + 2);
}

// Breaks the install at different stages, from reading the manifest to unpacking, and expects the
// same outcome: an error that names the stage, no hand-over, and an unchanged folder with nothing
// beside it.
TEST_F(UpdateCommands, FailedInstallsLeaveTheInstalledFolderAsItWas) {
    TempDir work;
    const std::string archive = release_archive(work.path());
    const std::string signature = qv::testing::sign_file(*release_, work / "release.tar.gz", false, kComment);
    const std::string by_other = qv::testing::sign_file(*other_, work / "release.tar.gz", false, kComment);
    const auto unsigned_path = work / "unsigned.tar.gz";
    qv::testing::write_tar_gz(unsigned_path, {{.path = "quenvik-ai", .contents = "x", .perm = 0755}});
    const std::string no_program = qv::testing::read_text(unsigned_path);
    // Despite the variable names this archive carries a proper signature with the expected
    // comment, so only unpacking can refuse it.
    const std::string no_program_signature = qv::testing::sign_file(*release_, unsigned_path, false, kComment);

    std::string flipped = archive;
    // Changes one bit in the middle and keeps the length, so the download itself succeeds and only
    // the signature can reveal it.
    flipped[flipped.size() / 2] ^= 0x20;
    struct Case {
        const char* name;
        std::string body;
        std::string signature;
        bool drop;
        const char* error;
    };
    // The wording tells the stages apart: "unreadable" for a signature that cannot be parsed,
    // "refused" for one by another key, "does not verify" for contents that differ from what was
    // signed.
    const Case cases[] = {
        {"flipped byte", flipped, signature, false, "the update's signature does not verify: "},
        {"another key", archive, by_other, false, "the update's signature is refused: the signature was made with a different key"},
        {"empty signature", archive, "", false, "the update manifest has no signature for linux-x86_64"},
        {"truncated signature", archive, signature.substr(0, signature.size() / 2), false,
         "the update's signature is unreadable: the signature file is incomplete"},
        {"dropped connection", archive, signature, true, "the download failed: "},
        {"signed archive without the program", no_program, no_program_signature, false, "no executable quenvik"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.manifest = manifest_for("0.3.0", c.signature, server);
        server.archive_reply = [&] {
            const std::string whole = http_reply(200, "OK", c.body, "application/gzip");
            // For the dropped case only the first half of the response is sent, so the transfer
            // ends before the body is complete.
            return RawReply{{c.drop ? whole.substr(0, whole.size() / 2) : whole}};
        };
        Installation installed;
        const std::string before = qv::testing::snapshot(installed.dir);
        std::vector<fs::path> restarts;
        qv::testing::NoEvents events;
        auto result = install(settings(server, installed.dir, &restarts), events);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        EXPECT_TRUE(restarts.empty());
        EXPECT_EQ(qv::testing::snapshot(installed.dir), before);
        EXPECT_EQ(installed.parent_entries(), std::vector<std::string>{"Quenvik"});
    }
}

TEST_F(UpdateCommands, NothingNewerOrAFolderOfAnotherUserDownloadsNothing) {
    Server server;
    server.archive_reply = [] { return RawReply{{http_reply(200, "OK", "x")}}; };
    std::vector<fs::path> restarts;
    qv::testing::NoEvents events;

    Installation current;
    server.manifest = manifest_for("0.2.5", "sig", server);
    auto same = install(settings(server, current.dir, &restarts), events);
    ASSERT_TRUE(same.has_value()) << same.error();
    // Nothing newer is not an error: the install succeeds with a null result, which callers can
    // tell from {"installed": ...}.
    EXPECT_TRUE(same->is_null());

    Installation foreign;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(foreign.dir.c_str(), 65534, 65534), 0);
    } else {
        // This time the installed folder itself is made read-only, while the parent stays
        // writable.
        fs::permissions(foreign.dir, fs::perms(0555));
    }
    const std::string before = qv::testing::snapshot(foreign.dir);
    server.manifest = manifest_for("0.3.0", "sig", server);
    auto refused = install(settings(server, foreign.dir, &restarts), events);
    // Restored before the assertions so that the temporary folder can be removed even if one of
    // them ends the test.
    if (::geteuid() != 0) fs::permissions(foreign.dir, fs::perms(0755));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(qv::testing::snapshot(foreign.dir), before);
    // Counts both installs above: neither the up-to-date one nor the refused one may fetch the
    // archive.
    EXPECT_EQ(server.archive_requests(), 0);
    EXPECT_TRUE(restarts.empty());
}

// A valid signature is not enough. Its trusted comment must name the offered version and platform,
// and the unpacked program must report that version, otherwise an old but properly signed release
// could be passed off as a new one.
TEST_F(UpdateCommands, OnlyTheReleaseTheSignatureNamesIsInstalled) {
    TempDir work;
    auto garbage_path = work / "garbage.tar.gz";
    // The literal is split after \x7f because E is a hex digit and would otherwise become part of
    // the escape. The result begins like an ELF program but has no valid header, so it cannot be
    // started.
    qv::testing::write_tar_gz(garbage_path, {{.path = "quenvik", .contents = "\x7f" "ELF not for this computer", .perm = 0755}});
    const Release cannot_run{qv::testing::read_text(garbage_path),
                             qv::testing::sign_file(*release_, garbage_path, false, kComment)};
    struct Case {
        const char* name;
        Release release;
        bool downloads;
        const char* error;
    };
    // `downloads` separates the two stages. A comment that does not fit is refused before the
    // archive is requested; the last two cases carry the right comment, so the archive has to be
    // fetched and its program tried. The manifest offers 0.3.0 throughout.
    const Case cases[] = {
        {"another version", make_release(work.path(), "0.3.0", true, "quenvik 0.3.1 linux-x86_64"), false,
         R"(the update's signature is for "quenvik 0.3.1 linux-x86_64", not for "quenvik 0.3.0 linux-x86_64")"},
        {"another platform", make_release(work.path(), "0.3.0", true, "quenvik 0.3.0 linux-aarch64"), false,
         "not for \"quenvik 0.3.0 linux-x86_64\""},
        {"an older release offered as newer", make_release(work.path(), "0.2.4"), false,
         R"(the update's signature is for "quenvik 0.2.4 linux-x86_64")"},
        {"a comment naming no release", make_release(work.path(), "0.3.0", true, "quenvik update"), false,
         "not for \"quenvik 0.3.0 linux-x86_64\""},
        {"a program of another version", make_release(work.path(), "0.2.4", true, kComment), true,
         "the update's program says it is \"quenvik 0.2.4\", not Quenvik 0.3.0; nothing was installed"},
        {"a program this computer cannot run", cannot_run, true, "Quenvik 0.3.0 cannot run on this computer ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.manifest = manifest_for("0.3.0", c.release.signature, server);
        server.archive_reply = [&] { return RawReply{{http_reply(200, "OK", c.release.archive, "application/gzip")}}; };
        Installation installed;
        const std::string before = qv::testing::snapshot(installed.dir);
        std::vector<fs::path> restarts;
        qv::testing::NoEvents events;
        // Clears what was shown, so each case starts from the manifest of its own server and not
        // from an offer kept from another one.
        offer_.shown.reset();
        auto result = install(settings(server, installed.dir, &restarts), events);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        EXPECT_EQ(server.archive_requests(), c.downloads ? 1 : 0);
        EXPECT_TRUE(restarts.empty());
        EXPECT_EQ(qv::testing::snapshot(installed.dir), before);
        EXPECT_EQ(installed.parent_entries(), std::vector<std::string>{"Quenvik"});
    }
}

// An install after a check must use the stored offer with its url and signature, not a newly
// fetched manifest; otherwise the user could receive a version they never agreed to.
TEST_F(UpdateCommands, InstallsTheReleaseTheUserWasShown) {
    TempDir work;
    const Release shown = make_release(work.path(), "0.3.0");
    const Release later = make_release(work.path(), "0.4.0");
    Server server;
    server.manifest = manifest_for("0.3.0", shown.signature, server);
    // Keeps serving the 0.3.0 archive after the manifest has changed, so an install that followed
    // the new manifest would fail on the signature.
    server.archive_reply = [&] { return RawReply{{http_reply(200, "OK", shown.archive, "application/gzip")}}; };
    Installation installed;
    std::vector<fs::path> restarts;
    auto checked = check(settings(server, installed.dir, &restarts));
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(checked->at("version"), "0.3.0");

    // The manifest moves on while the user reads the card; what they were shown is installed.
    server.manifest = manifest_for("0.4.0", later.signature, server);
    qv::testing::NoEvents events;
    auto result = install(settings(server, installed.dir, &restarts), events);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->dump(), R"({"installed":"0.3.0"})");
    EXPECT_EQ(qv::testing::read_text(installed.dir / "quenvik"), program_script("0.3.0"));
    int manifest_requests = 0;
    for (const auto& r : server.http.requests()) manifest_requests += r.target == "/update.json";
    // The single request came from the check; the install made none of its own.
    EXPECT_EQ(manifest_requests, 1);
}

// A per-user install as the installer makes it: the program folder below lib/, a link in a
// bin/ folder that other programs share, and a node the installer put beside the program.
struct PerUserInstall {
    TempDir prefix;
    // Both paths are initialised from `prefix`, which therefore has to be declared before them.
    fs::path folder = prefix / "lib" / "quenvik";
    fs::path bin = prefix / "bin";
    static constexpr const char* kNode = "phoenixd-x86_64-unknown-linux-gnu";
    PerUserInstall() {
        fs::create_directories(folder);
        fs::create_directories(bin);
        qv::testing::write_text(folder / "quenvik", program_script("0.2.5"));
        fs::permissions(folder / "quenvik", fs::perms(0755));
        qv::testing::write_text(folder / "quenvik-ai", "old helper");
        qv::testing::write_text(folder / kNode, "the node");
        fs::permissions(folder / kNode, fs::perms(0755));
        // The relative target is resolved from bin/, so it reaches lib/quenvik/quenvik by the
        // folder's name. When a new folder takes over that name, the link leads to the new program
        // without being touched.
        fs::create_symlink("../lib/quenvik/quenvik", bin / "quenvik");
        qv::testing::write_text(bin / "other-tool", "#!/bin/sh\necho another program\n");
        fs::permissions(bin / "other-tool", fs::perms(0755));
        // The marker lists the link and the node but not other-tool, which belongs to another
        // program. The node is in no release archive, so an update must carry it over from the old
        // folder.
        qv::testing::write_text(folder / install::kMarkerName,
                                "kind=per-user\nversion=0.2.5\nprefix=" + prefix.path().string() +
                                    "\nfile=bin/quenvik\nfile=lib/quenvik/quenvik\nfile=lib/quenvik/quenvik-ai\n"
                                    "file=lib/quenvik/" + kNode + "\nfile=lib/quenvik/quenvik-install.marker\n");
    }
};

// The full path with nothing replaced but the quit callback: download, verify, swap, start the new
// program and wait for it to report, then ask the old one to quit.
TEST_F(UpdateCommands, APerUserInstallIsUpdatedInItsOwnFolderAndHandsOverToTheNewVersion) {
    TempDir work;
    const Release release = make_release(work.path(), "0.3.0");
    Server server;
    server.manifest = manifest_for("0.3.0", release.signature, server);
    server.archive_reply = [&] { return RawReply{{http_reply(200, "OK", release.archive, "application/gzip")}}; };
    PerUserInstall installed;
    const std::string bin_before = qv::testing::snapshot(installed.bin);

    std::vector<fs::path> unused;
    auto s = settings(server, installed.folder, &unused);
    s.hand_over = nullptr;  // the real hand-over, to the new program itself
    // The callback only sets a flag, since really quitting would end the test program.
    bool quit = false;
    s.quit = [&] { quit = true; };
    // A version a test pretends must not follow into the new program.
    ::setenv("QUENVIK_UPDATE_CURRENT_VERSION", "0.1.0", 1);
    qv::testing::NoEvents events;
    auto result = install(s, events);
    ::unsetenv("QUENVIK_UPDATE_CURRENT_VERSION");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->dump(), R"({"installed":"0.3.0"})");
    EXPECT_TRUE(quit);

    // An empty value shows that the variable was removed from the new program's environment. The
    // file is there as soon as the install returns, because the script writes it before reporting
    // ready.
    EXPECT_EQ(qv::testing::read_text(installed.folder / "started"), "pretended=\n");
    EXPECT_EQ(qv::testing::snapshot(installed.bin), bin_before);
    // Started through the link in bin/, as a user would, to show that the unchanged link now leads
    // to the new version. The time limit keeps a hanging program from blocking the tests.
    auto version = os::run_and_collect(installed.bin / "quenvik", {"--version"}, std::chrono::seconds(10));
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_EQ(version->output, "quenvik 0.3.0\n");
    // Not part of the release, so it can only have come from the old folder.
    EXPECT_EQ(qv::testing::read_text(installed.folder / PerUserInstall::kNode), "the node");
    auto marker = install::parse_marker(qv::testing::read_text(installed.folder / install::kMarkerName));
    ASSERT_TRUE(marker.has_value()) << marker.error();
    EXPECT_EQ(marker->version, "0.3.0");
    EXPECT_EQ(marker->prefix, installed.prefix.path().string());
    // The rewritten marker keeps the link and the node beside the files of the release. If the
    // node were missing here, the next update would no longer know that it belongs to the install.
    EXPECT_EQ(marker->files, (std::vector<std::string>{"bin/quenvik", "lib/quenvik/phoenixd-x86_64-unknown-linux-gnu",
                                                       "lib/quenvik/quenvik", "lib/quenvik/quenvik-ai",
                                                       "lib/quenvik/quenvik-install.marker"}));
    // The old version stays until the new one, running, removes it.
    EXPECT_EQ(qv::testing::read_text(installed.prefix / "lib" / ".quenvik.previous" / "quenvik"), program_script("0.2.5"));
}

TEST_F(UpdateCommands, ANewVersionThatDoesNotStartLeavesThePreviousOneInPlace) {
    TempDir work;
    // `starts` is false, but the program still answers --version correctly. It therefore passes
    // the test run before the swap and fails only at hand-over, which is the point where a
    // rollback is needed.
    const Release release = make_release(work.path(), "0.3.0", false);
    Server server;
    server.manifest = manifest_for("0.3.0", release.signature, server);
    server.archive_reply = [&] { return RawReply{{http_reply(200, "OK", release.archive, "application/gzip")}}; };
    PerUserInstall installed;
    // Taken over the whole prefix, so it also covers the shared bin/ folder and any kept version
    // left beside the program folder.
    const std::string before = qv::testing::snapshot(installed.prefix.path());
    std::vector<fs::path> unused;
    auto s = settings(server, installed.folder, &unused);
    s.hand_over = nullptr;
    bool quit = false;
    s.quit = [&] { quit = true; };
    qv::testing::NoEvents events;
    auto result = install(s, events);
    ASSERT_FALSE(result.has_value());
    // The full text is compared: it has to give the exit status and say which version is now in
    // place.
    EXPECT_EQ(result.error(), "Quenvik 0.3.0 did not start (it exited with status 3), so version 0.2.5 is back in place");
    // The old program must keep running, as nothing has taken over from it.
    EXPECT_FALSE(quit);
    EXPECT_EQ(qv::testing::snapshot(installed.prefix.path()), before);
}

// The marker decides whether a copy may replace itself. Without one, or with one that is
// unreadable or of another kind, the check still reports the newer version but says why it cannot
// be installed, and an install is refused for the same reason.
TEST_F(UpdateCommands, CopiesThatAreNotPerUserInstallsAreNeverReplaced) {
    TempDir work;
    const Release release = make_release(work.path(), "0.3.0");
    struct Case {
        const char* name;
        std::optional<std::string> marker;
        const char* reason;
    };
    // The last marker has the right kind but lists a file that climbs out of its prefix, so having
    // "per-user" in it is not sufficient.
    const Case cases[] = {
        {"no marker", std::nullopt, "which is not a per-user install made by its installer"},
        {"a package", "kind=package\nversion=0.2.5\nprefix=/usr\nfile=lib/quenvik/quenvik\n",
         "installed by the system's package manager"},
        {"a marker from elsewhere", "kind=portable\nversion=0.2.5\nprefix=/opt\n", "unknown kind: portable"},
        {"a marker pointing outside", "kind=per-user\nversion=0.2.5\nprefix=/opt\nfile=../../etc/passwd\n",
         "a path outside its prefix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.manifest = manifest_for("0.3.0", release.signature, server);
        server.archive_reply = [&] { return RawReply{{http_reply(200, "OK", release.archive, "application/gzip")}}; };
        Installation installed;
        if (c.marker) {
            qv::testing::write_text(installed.dir / install::kMarkerName, *c.marker);
        } else {
            fs::remove(installed.dir / install::kMarkerName);
        }
        // Taken after the marker was written or removed, so that change is not counted against the
        // install.
        const std::string before = qv::testing::snapshot(installed.parent.path());
        std::vector<fs::path> restarts;
        auto checked = check(settings(server, installed.dir, &restarts));
        ASSERT_TRUE(checked.has_value()) << checked.error();
        // `available` and `installable` are independent: the user still learns of the release and
        // is told the reason for having to update another way.
        EXPECT_EQ(checked->at("available"), true);
        EXPECT_EQ(checked->at("installable"), false);
        EXPECT_NE(checked->at("reason").get<std::string>().find(c.reason), std::string::npos) << checked->dump();

        qv::testing::NoEvents events;
        auto result = install(settings(server, installed.dir, &restarts), events);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(c.reason), std::string::npos) << result.error();
        EXPECT_EQ(server.archive_requests(), 0);
        EXPECT_TRUE(restarts.empty());
        EXPECT_EQ(qv::testing::snapshot(installed.parent.path()), before);
    }
}

TEST_F(UpdateCommands, ABuildWithoutAnUpdateKeyOffersNothingToInstall) {
    Server server;
    server.manifest = manifest_for("0.3.0", "sig", server);
    server.archive_reply = [] { return RawReply{{http_reply(200, "OK", "x")}}; };
    Installation installed;
    std::vector<fs::path> restarts;
    auto s = settings(server, installed.dir, &restarts);
    // With an empty key no signature could be checked, so the commands answer before doing
    // anything else.
    s.public_key.clear();
    auto checked = check(s);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    // The server does offer 0.3.0, yet the answer says nothing is available, because without a key
    // the manifest is not even fetched.
    EXPECT_EQ(checked->dump(),
              R"({"available":false,"version":null,"notes":null,"date":null,"installable":false,)"
              R"("reason":"This copy of Quenvik was built without an update key, so it does not update itself: )"
              R"(updates come from wherever it was installed"})");
    qv::testing::NoEvents events;
    auto result = install(s, events);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("built without an update key"), std::string::npos);
    // Covers the check and the install: neither sent a single request, for the manifest or for the
    // archive.
    EXPECT_TRUE(server.http.requests().empty());
}

TEST(InstallMarker, ReadsWritesAndCarriesAnInstallThroughAnUpdate) {
    auto marker = install::parse_marker(
        "# comment\nkind=per-user\nversion=0.2.5\nprefix=/home/a/.local\nfile=bin/quenvik\n"
        "file=lib/quenvik/quenvik\nfile=share/applications/app.desktop\nfile=lib/quenvik/quenvik-install.marker\n");
    ASSERT_TRUE(marker.has_value()) << marker.error();
    // Formatting and parsing again must give the same file list, since an update writes the marker
    // that the next update reads.
    EXPECT_EQ(install::parse_marker(install::format_marker(*marker))->files, marker->files);
    // The names are relative to the program folder and come back with lib/quenvik/ in front, in
    // sorted order although they were passed unsorted. Entries outside that folder, the link and
    // the desktop file, are kept ahead of them in their old order.
    const auto updated = install::updated_marker(*marker, "0.3.0", {"quenvik-ai", "quenvik", "quenvik-install.marker"});
    EXPECT_EQ(updated.version, "0.3.0");
    EXPECT_EQ(updated.prefix, "/home/a/.local");
    EXPECT_EQ(updated.files, (std::vector<std::string>{"bin/quenvik", "share/applications/app.desktop",
                                                       "lib/quenvik/quenvik", "lib/quenvik/quenvik-ai",
                                                       "lib/quenvik/quenvik-install.marker"}));
    // Refused in turn for a missing kind, a missing version, a prefix that is not absolute, a file
    // path that is absolute, and a line without an equals sign.
    for (const char* bad : {"version=1\nprefix=/x\n", "kind=per-user\nprefix=/x\n", "kind=per-user\nversion=1\nprefix=rel\n",
                            "kind=per-user\nversion=1\nprefix=/x\nfile=/etc/passwd\n", "kind=per-user\nno equals sign\n"}) {
        EXPECT_FALSE(install::parse_marker(bad).has_value()) << bad;
    }
}

TEST(UpdateDownload, LimitsAndStatusesAreErrors) {
    struct Case {
        const char* name;
        RawReply reply;
        net::DownloadLimits limits;
        const char* error;
    };
    const std::string body(5000, 'b');
    const std::string whole = http_reply(200, "OK", body);
    // Limits that a case does not set keep their defaults. The 2500 ms pauses are far longer than
    // the 300 ms limits, so slow machines do not change the result. The silent server sends an
    // empty first piece and so nothing before its pause, while the stalled one sends 200 bytes
    // first; that is why two different limits apply.
    const Case cases[] = {
        {"not found", {{http_reply(404, "Not Found", "gone")}}, {}, "the server answered HTTP 404"},
        {"too large announced", {{whole}}, {.max_bytes = 1000}, "larger than the limit of 1000 bytes"},
        {"silent server", {{"", whole}, std::chrono::milliseconds(2500)}, {.first_byte_ms = 300}, "sent nothing for 0.3 s"},
        {"stalled body", {{whole.substr(0, 200), whole.substr(200)}, std::chrono::milliseconds(2500)},
         {.idle_ms = 300}, "stalled for 0.3 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&](const RecordedRequest&) { return c.reply; });
        // The callbacks accept the data and ignore progress, so an error can only come from the
        // download itself.
        auto got = net::download(server.url("/a"), c.limits, [](std::string_view) { return true; },
                                 [](std::uint64_t, std::optional<std::uint64_t>) {});
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
}

// Times are passed in rather than read from the clock, so the test needs no sleeping and does not
// depend on the machine's speed.
TEST(UpdateProgress, ThrottleKeepsTwentyASecond) {
    using namespace std::chrono_literals;
    // 50 ms between events is 1000 / 50 = 20 a second.
    ProgressThrottle throttle(50ms);
    const auto t0 = ProgressThrottle::Clock::now();
    EXPECT_TRUE(throttle.ready(t0));
    EXPECT_FALSE(throttle.ready(t0 + 10ms));
    // Ten of the fifty milliseconds have passed, so a final event has to wait the remaining 40.
    EXPECT_EQ(throttle.wait_before_last(t0 + 10ms), 40ms);
    EXPECT_TRUE(throttle.ready(t0 + 50ms));
    // The interval counts from the last accepted event at 50 ms, so 99 ms is only 49 ms later. The
    // refused call at 10 ms did not move it.
    EXPECT_FALSE(throttle.ready(t0 + 99ms));
    // 150 ms after the last event the wait would be negative; it must be cut off at zero.
    EXPECT_EQ(throttle.wait_before_last(t0 + 200ms), 0ms);
}

TEST(UpdateCommandsTable, BothCommandsAreAsyncWithoutArguments) {
    CommandTable table;
    UpdaterSettings keyed;
    // Any text that is not empty will do: it gets the call below past the answer for a build
    // without a key.
    keyed.public_key = "key";
    register_update_commands(table, keyed);
    for (const char* name : {"check_for_update", "install_update"}) {
        const Command* command = table.find(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->mode, Mode::Async);
        EXPECT_TRUE(command->args.empty());
    }
    // The settings name no running version, so the command stops at parsing it. That shows the
    // registered command is really connected to the check, without needing a server.
    auto answer = qv::testing::call_command(table, "check_for_update", json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "the running version \"\" is not a semantic version");
}

}  // namespace
}  // namespace qv::updates
