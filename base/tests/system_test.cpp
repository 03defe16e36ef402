// The system wrappers against real files and descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <thread>
#include <string>

#include "quorl/base/system.hpp"
#include "quorl/base/version.hpp"

namespace fs = std::filesystem;
using namespace quorl;

namespace {

// Owns a fresh directory for one test and removes it with its contents at the end of the scope.
// mkdtemp writes the final name over the X characters, so it needs the mutable string t.
struct TempDir {
    TempDir() {
        std::string t = (fs::temp_directory_path() / "quorl-base-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

// The umask trims the mode given to open: 0755 under umask 077 would give 0700. The chmod
// afterwards sets the exact bits the tests depend on.
void make_file(const fs::path& p, int mode) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::chmod(p.c_str(), mode);
}

}  // namespace

TEST(PathSearch, FindsTheFirstExecutableAndSkipsEmptyEntries) {
    TempDir a, b;
    make_file(a.path / "tool", 0644);  // not executable: passed over
    make_file(b.path / "tool", 0755);
    fs::create_directory(a.path / "dir");
    // Splits into five entries, of which the first, third and last are empty; path_dirs has to
    // return just the two directories.
    const std::string path_env = ":" + a.path.string() + "::" + b.path.string() + ":";
    EXPECT_EQ(find_in_path("tool", path_env), b.path / "tool");
    EXPECT_FALSE(find_in_path("dir", a.path.string()));
    EXPECT_FALSE(find_in_path("missing", path_env));
    EXPECT_EQ(path_dirs(path_env).size(), 2u);
}

TEST(DefaultShell, ShellVariableThenPasswdThenBinSh) {
    EXPECT_EQ(default_shell("/bin/zsh"), "/bin/zsh");
    EXPECT_EQ(default_shell(""), "");  // set but empty is still the user's choice
    // Not UTF-8: the passwd shell or /bin/sh, never the raw bytes.
    const std::string fallback = default_shell("/bin/\xff");
    EXPECT_NE(fallback, "/bin/\xff");
    // A value that is not UTF-8 has to give the same answer as an unset variable.
    EXPECT_EQ(fallback, default_shell(nullptr));
    EXPECT_FALSE(fallback.empty());
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    TempDir d;
    const fs::path f = d.path / "state.json";
    ASSERT_TRUE(write_file_atomic(f, "old").ok());
    ASSERT_TRUE(write_file_atomic(f, std::string(100000, 'x')).ok());
    auto back = read_file(f);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, std::string(100000, 'x'));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One entry in the directory means that neither write left a temporary file beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);

    auto missing_dir = write_file_atomic(d.path / "no" / "such", "x");
    ASSERT_FALSE(missing_dir.ok());
    EXPECT_EQ(missing_dir.error().message(), "No such file or directory");
    // The file holds 100000 bytes against a limit of 10, and read_file reports EFBIG rather than
    // returning a shortened text.
    EXPECT_EQ(read_file(f, 10).error().message(), errno_text(EFBIG));
}

TEST(Files, WriteAllCarriesMoreThanAPipeBufferThroughANonBlockingPipe) {
    int p[2];
    // Both ends start non-blocking. The reader switches its own end back, so only write_all has to
    // cope with a full pipe on its way through 1 MiB.
    ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
    const std::string big(1 << 20, 'q');
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ::fcntl(p[0], F_SETFL, 0);
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(write_all(p[1], big));
    ::close(p[1]);
    // The reader's loop ends when read returns 0, which takes a closed write end. Joining before
    // that close would hang.
    reader.join();
    ::close(p[0]);
    EXPECT_EQ(got.size(), big.size());
}

TEST(Version, ComesFromTheProjectVersion) {
    EXPECT_FALSE(kVersion.empty());
    EXPECT_EQ(std::count(kVersion.begin(), kVersion.end(), '.'), 2);
}
