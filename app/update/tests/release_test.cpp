// A signed test release served over HTTPS on 127.0.0.1: the check finds it,
// download and install swap the tree, and every refusal leaves the old tree
// byte for byte as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "update/install.hpp"
#include "update/updater.hpp"

namespace fs = std::filesystem;
using namespace quorl::update;

namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes missing parent folders and replaces an existing file.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// ASSERT_EQ returns from this helper only: a failed command marks the test as failed, but the
// caller goes on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Standard Base64 with padding. Three bytes make 24 bits, cut into four 6-bit indexes into the
// table: "Man" gives "TWFu".
std::string base64(const std::string& bytes) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // One byte left over: its 8 bits fill two characters and two pad signs follow, so "M" gives
    // "TQ==".
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        // Two bytes left over: 16 bits fill three characters and one pad sign follows, so "Ma"
        // gives "TWE=".
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// Every file and link under `root` with its contents.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // The map sorts by path, so two trees compare equal whatever order the folders are read in.
    // Permissions are not recorded.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Paths are relative to the root, so trees in different places can be compared.
        const auto rel = e.path().lexically_relative(root).string();
        // Links are tested first because is_regular_file follows them. Folders get a trailing
        // slash, which tells an empty folder from an empty file.
        if (e.is_symlink())
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = read_file(e.path());
        else
            out[rel + "/"] = "";
    }
    return out;
}

// Fixture for the whole path from manifest to swapped tree. Keys, packages, manifests and the
// server are made once for the suite and shared through static members, while each test gets its
// own prefix. Tests take config(), change what they need and run update_error, then compare
// snapshots of the prefix.
class UpdateRelease : public ::testing::Test {
protected:
    static inline fs::path dir;
    static inline fs::path www;
    static inline std::string pubkey;
    // Stays -1 until the fork, and teardown signals only a positive pid: kill with -1 would reach
    // every process the user may signal.
    static inline pid_t server = -1;
    static inline int port = 0;

    // Signs `file` with the named secret key and returns the signature file as Base64, the form a
    // manifest carries. The .minisig path depends on the file alone, so signing the same package
    // with a second key reuses it; the text is therefore read back at once.
    static std::string sign(const fs::path& file, const std::string& key) {
        const fs::path sig = file.string() + ".minisig";
        std::system(("'" QUORL_MINISIGN "' -S -s " + (dir / key).string() + " -m " + file.string() + " -x " +
                     sig.string() + " -t 'quorl test release' >/dev/null")
                        .c_str());
        return base64(read_file(sig));
    }

    static std::string url(const std::string& name) { return "https://127.0.0.1:" + std::to_string(port) + "/" + name; }

    // The values are pasted into the JSON without escaping, so none may hold a quote or a
    // backslash. Base64 signatures hold neither.
    static void manifest(const std::string& name, const std::string& version, const std::string& package_url,
                         const std::string& signature) {
        write_file(www / name, R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-17T00:00:00Z",)" +
                                   R"("platforms":{"linux-x86_64":{"url":")" + package_url + R"(","signature":")" +
                                   signature + "\"}}}");
    }

    // The order matters: keys first, then the server, whose port goes into the URLs, then the
    // packages and their signatures, and the manifests last.
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("quorl-update-test-" + std::to_string(::getpid()));
        www = dir / "www";
        fs::create_directories(www);
        const std::string d = dir.string();
        // A self-signed certificate, so ca.pem is both what the server presents and what the
        // client trusts. The address is in subjectAltName because the URLs name an IP address, not
        // a host.
        run("'" QUORL_OPENSSL "' req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1"
            " -addext subjectAltName=IP:127.0.0.1 -keyout " + d + "/key.pem -out " + d + "/ca.pem 2>/dev/null");
        // -W makes a key without a password, so that signing does not stop to ask for one.
        run("'" QUORL_MINISIGN "' -G -W -p " + d + "/test.pub -s " + d + "/test.key >/dev/null");
        // A second key pair whose public half the updater is never given, for the wrong-key case.
        run("'" QUORL_MINISIGN "' -G -W -p " + d + "/other.pub -s " + d + "/other.key >/dev/null");
        pubkey = base64(read_file(dir / "test.pub"));

        // The server first: the manifests name its port.
        int out[2];
        // The child's standard output goes into this pipe, through which the server tells its
        // port.
        ASSERT_EQ(::pipe(out), 0);
        server = ::fork();
        if (server == 0) {
            ::dup2(out[1], 1);
            ::execl("/usr/bin/python3", "python3", QUORL_UPDATE_TEST_DIR "/serve_https.py", www.c_str(),
                    (dir / "ca.pem").c_str(), (dir / "key.pem").c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        char buf[32] = {};
        // Waits until the server has written. The parent has closed its own write end, so a child
        // that dies early gives end of file and a failed assertion, not a hang. One byte of the
        // zeroed buffer is left over to end the string for atoi.
        ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
        ::close(out[0]);
        port = std::atoi(buf);
        ASSERT_GT(port, 0);

        // The new release: an install tree with a bumped version, packed and signed.
        write_file(dir / "new/bin/quorl-app", "#!/bin/sh\necho quorl-app 0.1.4\n");
        write_file(dir / "new/bin/quorl-session-daemon", "daemon 0.1.4\n");
        write_file(dir / "new/share/quorl/version", "0.1.4\n");
        // A relative link that climbs out of bin but stays within the tree, so the good package
        // also shows that such links are accepted and kept.
        fs::create_symlink("../share/quorl/version", dir / "new/bin/quorl-version");
        // Packs the contents of the folder, not the folder itself, so bin and share sit at the top
        // of the archive.
        run("tar -czf " + (www / "quorl-0.1.4.tar.gz").string() + " -C " + d + "/new .");
        const std::string good = sign(www / "quorl-0.1.4.tar.gz", "test.key");

        const std::string pkg = read_file(www / "quorl-0.1.4.tar.gz");
        write_file(www / "truncated.tar.gz", pkg.substr(0, pkg.size() / 2));
        std::string tampered = pkg;
        // Flips one bit in the middle: the size stays the same and only the signature check can
        // tell.
        tampered[tampered.size() / 2] ^= 0x20;
        write_file(www / "tampered.tar.gz", tampered);
        write_file(www / "other.tar.gz", "another file");
        const std::string other_key = sign(www / "quorl-0.1.4.tar.gz", "other.key");
        // A valid signature by the right key over another file: the key id matches, so the refusal
        // has to come from the signature itself.
        const std::string wrong_file = sign(www / "other.tar.gz", "test.key");

        manifest("latest.json", "0.1.4", url("quorl-0.1.4.tar.gz"), good);
        manifest("wrong-key.json", "0.1.4", url("quorl-0.1.4.tar.gz"), other_key);
        manifest("bad-signature.json", "0.1.4", url("quorl-0.1.4.tar.gz"), wrong_file);
        manifest("truncated.json", "0.1.4", url("truncated.tar.gz"), good);
        manifest("tampered.json", "0.1.4", url("tampered.tar.gz"), good);
        // No file is written here for the paths "oversize" and "redirect-http"; the answers are
        // left to the server script.
        manifest("oversize.json", "0.1.4", url("oversize"), good);
        manifest("redirect.json", "0.1.4", url("redirect-http/quorl-0.1.4.tar.gz"), good);
        // This manifest and the next name the good package with its good signature, so the version
        // alone decides.
        manifest("same.json", "0.1.3", url("quorl-0.1.4.tar.gz"), good);
        manifest("older.json", "0.1.2", url("quorl-0.1.4.tar.gz"), good);
        manifest("plain-http.json", "0.1.4", "http://127.0.0.1:1/quorl-0.1.4.tar.gz", good);
        // The notes alone are as long as the limit, so the rest of the JSON takes the file over
        // it.
        write_file(www / "huge.json", R"({"version":"0.1.4","notes":")" + std::string(kMaxManifestBytes, 'x') + "\"}");

    }

    static void TearDownTestSuite() {
        // The server is stopped and reaped before its folder is removed.
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A fresh old install tree, 0.1.3.
    fs::path prefix;
    void SetUp() override {
        // Named after the running test, so that the staging folder beside it is separate for each
        // test too.
        prefix = dir / ("prefix-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(prefix);
        write_file(prefix / "bin/quorl-app", "#!/bin/sh\necho quorl-app 0.1.3\n");
        write_file(prefix / "bin/quorl-session-daemon", "daemon 0.1.3\n");
        write_file(prefix / "share/quorl/version", "0.1.3\n");
        // The new release has no such file, so it must be gone after a swap and still there after
        // a refusal.
        write_file(prefix / "share/quorl/daemon-binaries/x86_64-unknown-linux-musl/quorl-session-daemon", "remote\n");
    }

    // A working setup that matches the 0.1.3 tree. Tests break one part of it at a time.
    UpdaterConfig config(const std::string& manifest_name) {
        UpdaterConfig c;
        c.endpoint = url(manifest_name);
        c.pubkey = pubkey;
        c.ca_file = (dir / "ca.pem").string();
        c.current_version = "0.1.3";
        c.prefix = prefix;
        return c;
    }

    // The whole road as the banner takes it; the first error's text.
    std::string update_error(const UpdaterConfig& c) {
        // Two layers: a failed Result is an error, while an empty optional inside a good one means
        // no newer release. An empty string at the end stands for a finished install.
        auto found = check_for_update(c);
        if (!found) return found.error().message();
        if (!*found) return "no update";
        auto package = download_release(c, **found);
        if (!package) return package.error().message();
        auto installed = install_release(c, **package);
        return installed ? "" : installed.error().message();
    }

    // Nothing beside the prefix either: no staging folder or download left.
    void expect_nothing_left() {
        // Looks in the parent folder, since staging happens beside the prefix and not inside it.
        for (const auto& e : fs::directory_iterator(prefix.parent_path()))
            EXPECT_EQ(e.path().filename().string().find(".update"), std::string::npos) << e.path();
    }
};

TEST_F(UpdateRelease, CheckFindsTheUpdateAndInstallSwapsTheTree) {
    auto c = config("latest.json");
    auto found = check_for_update(c);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.1.4");
    // Starts again from the check, then downloads and installs.
    EXPECT_EQ(update_error(c), "");
    auto after = snapshot(prefix);
    auto expected = snapshot(dir / "new");
    // Full equality also proves that files found only in the old tree are gone, as a merge of the
    // two trees would keep them.
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(fs::status(prefix / "bin/quorl-app").permissions() != fs::perms::none);
    expect_nothing_left();
}

TEST_F(UpdateRelease, AnInterruptedInstallLeavesTheOldTreeAndIsClearedNextTime) {
    // What an install killed mid-extraction leaves: a partial staging folder.
    const fs::path staging = prefix.parent_path() / ("." + prefix.filename().string() + ".update");
    write_file(staging / "bin/quorl-app", "partial");
    // In no release, so it would show up in the snapshot if old staging content were carried over.
    write_file(staging / "junk", "x");
    EXPECT_EQ(read_file(prefix / "bin/quorl-app"), "#!/bin/sh\necho quorl-app 0.1.3\n");
    EXPECT_EQ(update_error(config("latest.json")), "");
    EXPECT_EQ(snapshot(prefix), snapshot(dir / "new"));
    expect_nothing_left();
}

// All cases run against one prefix, compared after each of them, so that a change is reported
// under the manifest that caused it.
TEST_F(UpdateRelease, EveryRefusalLeavesTheOldTreeIntact) {
    struct Case {
        const char* manifest;
        const char* error;  // part of the text the banner shows after "Update failed: "
    };
    // The truncated and tampered packages carry the good package's signature, so they fail on the
    // signature and are never unpacked.
    const Case cases[] = {
        {"wrong-key.json", "signed with a different key"},
        {"bad-signature.json", "signature does not match"},
        {"truncated.json", "signature does not match"},
        {"tampered.json", "signature does not match"},
        {"oversize.json", "larger than 512 MiB"},
        {"redirect.json", "not HTTPS"},
        {"plain-http.json", "not offered over HTTPS"},
        {"huge.json", "larger than 1 MiB"},
        {"same.json", "no update"},
        {"older.json", "no update"},
        {"missing.json", "HTTP 404"},
    };
    const auto before = snapshot(prefix);
    for (const auto& c : cases) {
        const std::string error = update_error(config(c.manifest));
        EXPECT_NE(error.find(c.error), std::string::npos) << c.manifest << ": " << error;
        EXPECT_EQ(snapshot(prefix), before) << c.manifest;
    }
    expect_nothing_left();
}

// These packages are signed with the right key, so the signature passes and the refusal must come
// from the extraction rules.
TEST_F(UpdateRelease, CraftedSignedPackagesAreRefusedAndLeaveTheTreeIntact) {
    run("/usr/bin/python3 " QUORL_UPDATE_TEST_DIR "/make_evil_tars.py " + www.string());
    // Maps a package's base name to a part of the error expected for it.
    const std::map<std::string, std::string> cases = {
        {"dotdot", "path outside its folder"},
        {"absolute", "path outside its folder"},
        {"through-link", "path outside its folder"},
        {"symlink-out", "link outside its folder"},
        {"symlink-absolute", "link outside its folder"},
        {"hardlink-out", "link outside its folder"},
        {"link-chain", "link outside its folder"},
        {"link-chain-later", "link outside its folder"},
        {"hardlink-to-link", "link outside its folder"},
        {"dir-replaced-by-link", "two different entries at one path"},
        {"device", "special file"},
        {"fifo", "special file"},
    };
    const auto before = snapshot(prefix);
    for (const auto& [name, error] : cases) {
        const std::string package = name + ".tar.gz";
        // Stops with the file's name if the script made no such package, instead of failing later
        // on a download error.
        ASSERT_TRUE(fs::exists(www / package)) << package;
        manifest(name + ".json", "0.1.4", url(package), sign(www / package, "test.key"));
        const std::string got = update_error(config(name + ".json"));
        EXPECT_NE(got.find(error), std::string::npos) << name << ": " << got;
        EXPECT_EQ(snapshot(prefix), before) << name;
    }
    expect_nothing_left();
}

// Calls the download directly, without the check that would have filtered the release out. The
// signature is empty, yet the error must be about the version.
TEST_F(UpdateRelease, ANotNewerReleaseIsRefusedAtDownloadToo) {
    auto c = config("latest.json");
    Release same{"0.1.3", "", "", url("quorl-0.1.4.tar.gz"), ""};
    auto got = download_release(c, same);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("not newer"), std::string::npos);
}

// An empty endpoint or an empty key each turns updates off: the check succeeds and finds nothing,
// with no error to show.
TEST_F(UpdateRelease, NoChannelMeansNoRequest) {
    auto c = config("latest.json");
    c.endpoint.clear();
    auto found = check_for_update(c);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->has_value());
    c = config("latest.json");
    c.pubkey.clear();
    ASSERT_TRUE(check_for_update(c));
    EXPECT_FALSE(check_for_update(c)->has_value());
}

// Everything but the trusted CA is as in the working setup, so the refusal comes from the
// certificate.
TEST_F(UpdateRelease, AnUntrustedServerIsRefused) {
    auto c = config("latest.json");
    c.ca_file.clear();  // the system store does not know the test CA
    auto found = check_for_update(c);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().message().find("could not reach the update server"), std::string::npos);
}

TEST_F(UpdateRelease, APrefixHoldingOtherProgramsIsNotReplaced) {
    // Outside the bin/quorl* names an install tree may hold, and the only difference from the
    // setup that installs.
    write_file(prefix / "bin/ls", "not ours\n");
    const auto before = snapshot(prefix);
    const std::string error = update_error(config("latest.json"));
    EXPECT_NE(error.find("holds more than Quorl"), std::string::npos) << error;
    EXPECT_EQ(snapshot(prefix), before);
}

}  // namespace

namespace {

// Gives each crafted archive straight to extract_package, with no signature or swap in between,
// and expects it to refuse every one.
TEST(UpdateExtract, NoEntryLeavesTheStagingFolder) {
    const fs::path dir = fs::temp_directory_path() / ("quorl-evil-" + std::to_string(::getpid()));
    fs::create_directories(dir / "tars");
    ASSERT_EQ(std::system(("/usr/bin/python3 " QUORL_UPDATE_TEST_DIR "/make_evil_tars.py " + (dir / "tars").string()).c_str()), 0);
    for (const auto& tar : fs::directory_iterator(dir / "tars")) {
        // stem is taken twice to drop both endings: "fifo.tar.gz" becomes "fifo.tar", then "fifo".
        const fs::path into = dir / "into" / tar.path().stem().stem();
        fs::create_directories(into);
        auto r = extract_package(tar.path(), into);
        EXPECT_FALSE(r) << tar.path().filename();
        // Nothing was made beside the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << tar.path().filename();
    }
    EXPECT_FALSE(fs::exists("/tmp/quorl-escaped"));
    fs::remove_all(dir);
}

// A package too large for the disk, or for any release, is refused before a
// byte is written, and says which.
TEST(UpdateExtract, TheSizeIsWeighedBeforeAnythingIsWritten) {
    const fs::path dir = fs::temp_directory_path() / ("quorl-size-" + std::to_string(::getpid()));
    // 3 MiB of one letter packs down to very little, so the size of the archive says nothing about
    // the space it needs.
    write_file(dir / "tree/bin/quorl-app", std::string(3 << 20, 'q'));
    write_file(dir / "tree/share/quorl/version", "0.1.4\n");
    run("tar -czf " + (dir / "pkg.tar.gz").string() + " -C " + (dir / "tree").string() + " .");
    struct Case {
        const char* name;
        ExtractLimits limits;
        const char* error;  // "" when it unpacks
    };
    // The files hold 3 MiB and 6 bytes. With 4 MiB free they fit; with 1 MiB free they are
    // refused, and the need is shown as 4 MiB. In the last case the 2 MiB bound refuses them, with
    // the free space left to the file system's own figure.
    const Case cases[] = {
        {"room enough", {kMaxUnpackedBytes, std::uint64_t{4} << 20}, ""},
        {"disk full", {kMaxUnpackedBytes, std::uint64_t{1} << 20}, "the disk is full (the update needs 4 MiB, 1 MiB are free)"},
        {"over the bound", {std::uint64_t{2} << 20, std::nullopt}, "the package unpacks to more than 2 MiB"},
    };
    for (const auto& c : cases) {
        const fs::path into = dir / "into" / c.name;
        fs::create_directories(into);
        auto r = extract_package(dir / "pkg.tar.gz", into, c.limits);
        EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.name;
        // The first character of an empty error text is the terminating zero, so that case takes
        // the branch that checks the unpacked file.
        if (*c.error) EXPECT_TRUE(fs::is_empty(into)) << c.name;
        else EXPECT_EQ(fs::file_size(into / "bin/quorl-app"), 3u << 20) << c.name;
    }
    fs::remove_all(dir);
}

}  // namespace
