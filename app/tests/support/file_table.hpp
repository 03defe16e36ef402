// The file commands' table of cases, run once on the local file system
// (label unit) and once over SFTP against the real sshd (label ssh). The
// remote tree is on this machine too (loopback), so both runs prepare and
// check files directly on disk; only the host parameters and the error
// texts differ.
#pragma once

#include "core/dispatcher.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <fstream>
#include <string>
#include <thread>

namespace quorl::app::testing {

namespace fs = std::filesystem;

// Runs the fs_* commands through a dispatcher and compares their answers with what is really on
// disk. The caller supplies an empty root, the executor, the host parameters and, for the remote
// run, a hand-over step. A case writes its files directly, calls hand_over, invokes commands
// through call(), which blocks until the coroutine ends, and reads the disk back. Transfers also
// report progress into sinks that the page collects in order; a shared counter picks the next one,
// so each transfer must be matched by one next_sink().
struct FileTable {
    Dispatcher& dispatcher;
    boost::asio::any_io_executor ex;
    nlohmann::json host;  // {} locally, the host parameters remotely
    fs::path root;        // an empty directory both sides can write
    bool remote = false;
    std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
    // Remotely: hands what the test prepared to the remote user.
    std::function<void()> hand_over = [] {};
    std::size_t sinks = 0;

    CommandOutcome call(const std::string& name, nlohmann::json args) {
        // Host parameters are merged last, so one with the same name as a command argument
        // replaces it; the local run's {} adds nothing.
        for (auto& [k, v] : host.items()) args[k] = v;
        return run(ex, dispatcher.invoke(name, std::move(args), page));
    }
    nlohmann::ordered_json value(const CommandOutcome& r) { return result_value(*r); }
    std::string p(const std::string& rel) const { return (root / rel).string(); }
    // Creates the file or cuts an existing one to the new bytes. The temporary stream closes at
    // the end of the statement, so the content is written out before the next command runs.
    static void put(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A file that cannot be opened also reads as "", so a check for an empty result needs
    // fs::exists beside it.
    static std::string get(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The expected rejection: the local text, or the remote one's beginning.
    void expect_error(const CommandOutcome& r, const std::string& local, const std::string& remote_prefix) {
        // ASSERT returns from this helper alone. The calling case goes on, so a caller that then
        // touches r.error() needs its own check.
        ASSERT_FALSE(r) << result_value(*r).dump();
        // rfind from position 0 can match only at the very start, so 0 means "begins with the
        // prefix". The rest of a remote text is left unchecked, while a local text has to match
        // whole.
        if (remote) EXPECT_EQ(r.error().message().rfind(remote_prefix, 0), 0u) << r.error().message();
        else EXPECT_EQ(r.error().message(), local);
    }

    void listing() {
        fs::create_directories(root / "list" / "c");
        put(root / "list" / "b", "bb");
        put(root / "list" / "A", "a");
        put(root / "list" / ".hidden", "");
        put(root / "list" / "_u", "");
        // A lone 0xff is not valid UTF-8 and cannot stand in JSON text as it is; the listing has
        // to show it as U+FFFD, the bytes ef bf bd expected below.
        put(root / "list" / std::string("\xff.bin"), "x");
        fs::create_directory_symlink(root / "list" / "c", root / "list" / "ld");
        hand_over();
        // Both spellings must give the same paths; a plain join would turn the second into
        // "list//b".
        for (const std::string& dir : {p("list"), p("list") + "/"}) {
            auto r = call("fs_list_dir", {{"path", dir}});
            ASSERT_TRUE(r) << r.error().message();
            auto v = value(r);
            std::vector<std::string> names;
            for (auto& e : v) names.push_back(e["name"]);
            // The real directory c comes first. The rest sort with case ignored: '_' (0x5f) stands
            // before 'a' (0x61), so _u precedes A, where plain byte order would put A (0x41)
            // first. ld points at a directory but sorts among the files.
            EXPECT_EQ(names, (std::vector<std::string>{"c", ".hidden", "_u", "A", "b", "ld", "\xef\xbf\xbd.bin"}));
            // Keys in the record's order; paths joined with one "/".
            EXPECT_EQ(v[4].dump(), nlohmann::ordered_json({{"name", "b"},
                                                           {"path", p("list") + "/b"},
                                                           {"isDir", false},
                                                           {"isSymlink", false},
                                                           {"size", 2},
                                                           {"modified", v[4]["modified"]}})
                                       .dump());
            // The comparison above takes modified from the answer itself, so it proves the key's
            // place and nothing about the value; the type is checked here.
            EXPECT_TRUE(v[4]["modified"].is_number_integer());
            EXPECT_TRUE(v[0]["isDir"]);
            // The entry describes the link and not its target, so isDir is false although ld leads
            // to a directory.
            EXPECT_FALSE(v[5]["isDir"]);
            EXPECT_TRUE(v[5]["isSymlink"]);
        }
        fs::create_directory(root / "empty");
        auto empty = call("fs_list_dir", {{"path", p("empty")}});
        ASSERT_TRUE(empty);
        // Comparing the text tells an empty array from null.
        EXPECT_EQ(value(empty).dump(), "[]");
        expect_error(call("fs_list_dir", {{"path", p("list/b")}}),
                     "Failed to read directory '" + p("list/b") + "': Not a directory (os error 20)",
                     "SFTP readdir '" + p("list/b") + "' failed: ");
    }

    void stat_read_write() {
        fs::create_directories(root / "empty");
        put(root / "f644", "hello");
        // Set explicitly, because the umask decides the mode of a newly created file and the check
        // below wants an exact one.
        fs::permissions(root / "f644", fs::perms(0644));
        fs::create_symlink(root / "f644", root / "lnk");
        hand_over();
        auto st = call("fs_stat", {{"path", p("f644")}});
        ASSERT_TRUE(st) << st.error().message();
        auto v = value(st);
        EXPECT_EQ(v["isFile"], true);
        // The whole st_mode is expected, file type included: 0100000 for a regular file plus 0644,
        // which is 33188 in decimal.
        EXPECT_EQ(v["permissions"], 0100644);
        EXPECT_EQ(v["size"], 5);
        std::vector<std::string> keys;
        for (auto& [k, x] : v.items()) keys.push_back(k);
        // ordered_json keeps the keys as they came, so this pins their order and not just their
        // presence.
        EXPECT_EQ(keys, (std::vector<std::string>{"path", "isDir", "isSymlink", "isFile", "size", "modified", "permissions"}));
        auto ls = call("fs_stat", {{"path", p("lnk")}});
        ASSERT_TRUE(ls);
        // The link itself is described: lnk names a regular file, yet isFile is false.
        EXPECT_EQ(value(ls)["isSymlink"], true);
        EXPECT_EQ(value(ls)["isFile"], false);
        expect_error(call("fs_stat", {{"path", p("absent")}}),
                     "Failed to stat '" + p("absent") + "': No such file or directory (os error 2)",
                     "SFTP stat '" + p("absent") + "' failed: No such file");

        // Every byte value survives, and the result is bytes, not a number list.
        std::string all;
        for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
        std::vector<int> arr(all.begin(), all.end());
        // Where char is signed, bytes from 0x80 up turn into negative ints: 0xff arrives as -1,
        // and the mask makes it 255 again.
        for (auto& b : arr) b &= 0xff;
        ASSERT_TRUE(call("fs_write_file", {{"path", p("bytes")}, {"data", arr}}));
        EXPECT_EQ(get(root / "bytes"), all);
        auto rd = call("fs_read_file", {{"path", p("bytes")}});
        ASSERT_TRUE(rd) << rd.error().message();
        ASSERT_TRUE(rd->is_binary());
        EXPECT_EQ(std::string(rd->get_binary().begin(), rd->get_binary().end()), all);
        // Shorter content leaves exactly the new bytes; empty data makes an empty file.
        ASSERT_TRUE(call("fs_write_file", {{"path", p("bytes")}, {"data", {65}}}));
        EXPECT_EQ(get(root / "bytes"), "A");
        ASSERT_TRUE(call("fs_write_file", {{"path", p("new-empty")}, {"data", nlohmann::json::array()}}));
        EXPECT_TRUE(fs::exists(root / "new-empty"));
        auto er = call("fs_read_file", {{"path", p("new-empty")}});
        ASSERT_TRUE(er);
        EXPECT_TRUE(er->is_binary() && er->get_binary().empty());
        expect_error(call("fs_read_file", {{"path", p("empty")}}),
                     "Failed to read '" + p("empty") + "': Is a directory (os error 21)",
                     "SFTP read '" + p("empty") + "' failed: ");
        // A NUL never reaches the system or the server.
        std::string nul = p("a") + std::string(1, '\0') + "b";
        auto n = call("fs_write_file", {{"path", nul}, {"data", {1}}});
        ASSERT_FALSE(n);
        EXPECT_NE(n.error().message().find("Invalid argument (os error 22)"), std::string::npos) << n.error().message();
        // Code that took the path as a C string would stop at the NUL and create "a".
        EXPECT_FALSE(fs::exists(root / "a"));
    }

    void create_rename() {
        // The two sides follow different rules. Remotely one level is made, and an existing
        // directory or a missing parent is an error; locally the parents are made too and an
        // existing directory is a success. The local text is "" here because expect_error does not
        // look at it when remote is set.
        if (remote) {
            ASSERT_TRUE(call("fs_create_dir", {{"path", p("mk")}}));
            expect_error(call("fs_create_dir", {{"path", p("mk")}}), "", "SFTP mkdir '" + p("mk") + "' failed: ");
            expect_error(call("fs_create_dir", {{"path", p("no/such/parent")}}), "",
                         "SFTP mkdir '" + p("no/such/parent") + "' failed: ");
        } else {
            ASSERT_TRUE(call("fs_create_dir", {{"path", p("mk/a/b")}}));
            EXPECT_TRUE(fs::is_directory(root / "mk/a/b"));
            EXPECT_TRUE(call("fs_create_dir", {{"path", p("mk/a/b")}}));  // existing: success
        }
        put(root / "r1", "one");
        hand_over();
        ASSERT_TRUE(call("fs_rename", {{"oldPath", p("r1")}, {"newPath", p("r2")}}));
        EXPECT_EQ(get(root / "r2"), "one");
        // r1 was moved away just above, so this rename has no source.
        auto bad = call("fs_rename", {{"oldPath", p("r1")}, {"newPath", p("r3")}});
        expect_error(bad, "Failed to rename '" + p("r1") + "' -> '" + p("r3") + "': No such file or directory (os error 2)",
                     "SFTP rename '" + p("r1") + "' -> '" + p("r3") + "' failed: No such file");
    }

    void deletes() {
        // A tree holding a link to a directory outside it: the link goes, the outside stays.
        fs::create_directories(root / "outside" / "keep");
        put(root / "outside" / "keep" / "k", "k");
        fs::create_directories(root / "tree" / "sub" / "deeper");
        put(root / "tree" / "sub" / "deeper" / "f", "f");
        put(root / "tree" / "g", "g");
        fs::create_directory_symlink(root / "outside", root / "tree" / "sub" / "out");
        hand_over();
        // Without `recursive` a directory that still has entries must be refused.
        auto no = call("fs_delete", {{"path", p("tree")}});
        expect_error(no, "Failed to remove directory '" + p("tree") + "': Directory not empty (os error 39)",
                     "SFTP rmdir '" + p("tree") + "' failed: ");
        // OpenSSH's message only repeats the status name: said once.
        if (remote && !no) {
            EXPECT_EQ(no.error().message(), "SFTP rmdir '" + p("tree") + "' failed: Failure");
        }
        // The refused delete must not have removed a part of the tree on its way.
        EXPECT_TRUE(fs::exists(root / "tree" / "g"));
        ASSERT_TRUE(call("fs_delete", {{"path", p("tree")}, {"recursive", true}}));
        EXPECT_FALSE(fs::exists(root / "tree"));
        EXPECT_EQ(get(root / "outside" / "keep" / "k"), "k");

        // A link at the path goes as a link, whatever `recursive` says, also a dangling one.
        fs::create_directory_symlink(root / "outside", root / "dirlink");
        hand_over();
        ASSERT_TRUE(call("fs_delete", {{"path", p("dirlink")}, {"recursive", true}}));
        EXPECT_FALSE(fs::is_symlink(root / "dirlink"));
        EXPECT_TRUE(fs::exists(root / "outside" / "keep" / "k"));
        fs::create_symlink(root / "nowhere", root / "dangling");
        hand_over();
        ASSERT_TRUE(call("fs_delete", {{"path", p("dangling")}}));
        // is_symlink looks at the link itself. fs::exists would follow a dangling link and answer
        // false even with the link still there.
        EXPECT_FALSE(fs::is_symlink(root / "dangling"));

        put(root / "plain", "x");
        hand_over();
        ASSERT_TRUE(call("fs_delete", {{"path", p("plain")}, {"recursive", true}}));
        EXPECT_FALSE(fs::exists(root / "plain"));
        // With the file gone, the error names the stat step and not a removal.
        expect_error(call("fs_delete", {{"path", p("plain")}}),
                     "Failed to stat '" + p("plain") + "': No such file or directory (os error 2)",
                     "SFTP stat '" + p("plain") + "' failed: No such file");
    }

    // Sinks are found by the order in which the page opened them; the text after "sink:" plays no
    // part. Refused transfers count too: leaving one out would make later checks read an earlier
    // transfer's messages. Null when the page has opened no further sink.
    std::shared_ptr<RecordingSink> next_sink() { return page->sink(sinks++); }

    // Every way of writing a file that exists: the file keeps its mode and
    // owner, and a link at the path stays a link while the file it names gets
    // the new bytes.
    void replacing_keeps_mode_and_links() {
        put(root / "new-src", "new content");
        const char* ops[] = {"write", "upload", "download"};
        for (const std::string op : ops) {
            for (const bool via_link : {false, true}) {
                const std::string what = op + (via_link ? " through a link" : " of a 0755 file");
                // Each run gets its own target, so none depends on what an earlier one left: write
                // uses real-write-f, then real-write-l behind link-write.
                const std::string real = "real-" + op + (via_link ? "-l" : "-f");
                put(root / real, "old");
                // An ordinary new file gets no execute bits, so a replacement that loses the old
                // mode shows up against 0755.
                fs::permissions(root / real, fs::perms(0755));
                // A relative link, as users make them.
                if (via_link) fs::create_symlink(real, root / ("link-" + op));
                hand_over();
                struct stat before{};
                // Taken after hand_over, which may change the owner, so the ids compared later are
                // those the command found.
                ASSERT_EQ(::stat((root / real).c_str(), &before), 0);
                const std::string path = p(via_link ? "link-" + op : real);
                CommandOutcome r = quorl::Error("no such operation");
                if (op == "write") {
                    std::string text = "new content";
                    r = call("fs_write_file", {{"path", path}, {"data", std::vector<int>(text.begin(), text.end())}});
                } else if (op == "upload") {
                    r = call("fs_upload_file", {{"localPath", p("new-src")}, {"remotePath", path}, {"onProgress", "sink:u"}});
                    next_sink();
                } else {
                    // Here the local path is the one being replaced; for an upload it is the
                    // remote path.
                    r = call("fs_download_file", {{"remotePath", p("new-src")}, {"localPath", path}, {"onProgress", "sink:d"}});
                    next_sink();
                }
                ASSERT_TRUE(r) << what << ": " << r.error().message();
                // Read under the real name: if the link had been swapped for a regular file, this
                // would still be "old".
                EXPECT_EQ(get(root / real), "new content") << what;
                struct stat after{};
                ASSERT_EQ(::stat((root / real).c_str(), &after), 0) << what;
                // The mask drops the file type and keeps the permission bits: 0100755 becomes
                // 0755.
                EXPECT_EQ(after.st_mode & 07777, 0755u) << what;
                EXPECT_EQ(after.st_uid, before.st_uid) << what;
                EXPECT_EQ(after.st_gid, before.st_gid) << what;
                if (via_link) {
                    EXPECT_TRUE(fs::is_symlink(root / ("link-" + op))) << what;
                    // read_symlink gives the stored text, so a link rewritten with an absolute
                    // path fails here.
                    EXPECT_EQ(fs::read_symlink(root / ("link-" + op)), real) << what;
                }
            }
        }
        // Once all runs are over, no file with the temporary marker in its name may be left in
        // root.
        for (auto& e : fs::directory_iterator(root))
            EXPECT_EQ(e.path().filename().string().find(".quorl-part-"), std::string::npos) << e.path();
    }

    void transfers() {
        fs::create_directories(root / "empty");
        // 3 << 20 is 3145728, the totalBytes in the messages below.
        std::string data(3 << 20, '\0');
        // The bytes vary with their position, so a lost or misplaced chunk shows in the
        // comparison.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
        put(root / "src.bin", data);
        put(root / "old-target", "old content");
        hand_over();
        auto up = call("fs_upload_file",
                       {{"localPath", p("src.bin")}, {"remotePath", p("up.bin")}, {"onProgress", "sink:1"}});
        ASSERT_TRUE(up) << up.error().message();
        // EXPECT_EQ would print both 3 MiB strings on a failure.
        EXPECT_TRUE(get(root / "up.bin") == data);
        auto msgs = next_sink()->messages();
        // Only the first and last messages are fixed; the number between them is left open.
        ASSERT_GE(msgs.size(), 2u);
        EXPECT_EQ(msgs.front(), R"({"bytesTransferred":0,"totalBytes":3145728,"fileName":"src.bin","status":"transferring"})");
        EXPECT_EQ(msgs.back(), R"({"bytesTransferred":3145728,"totalBytes":3145728,"fileName":"src.bin","status":"completed"})");

        // Reads back the upload's result, so it depends on the step above. fileName is the
        // source's name, up.bin, and not that of the target.
        auto down = call("fs_download_file",
                         {{"remotePath", p("up.bin")}, {"localPath", p("old-target")}, {"onProgress", "sink:2"}});
        ASSERT_TRUE(down) << down.error().message();
        EXPECT_TRUE(get(root / "old-target") == data);
        msgs = next_sink()->messages();
        ASSERT_GE(msgs.size(), 2u);
        EXPECT_EQ(msgs.front(), R"({"bytesTransferred":0,"totalBytes":3145728,"fileName":"up.bin","status":"transferring"})");
        EXPECT_EQ(msgs.back(), R"({"bytesTransferred":3145728,"totalBytes":3145728,"fileName":"up.bin","status":"completed"})");

        // A failed download leaves the old target whole and no temporary file beside it.
        put(root / "keep-target", "keep me");
        hand_over();
        // The source is a directory, which makes the transfer fail.
        auto failed = call("fs_download_file",
                           {{"remotePath", p("empty")}, {"localPath", p("keep-target")}, {"onProgress", "sink:3"}});
        ASSERT_FALSE(failed);
        EXPECT_EQ(get(root / "keep-target"), "keep me");
        msgs = next_sink()->messages();
        // The start has been reported, but no "completed" may follow a failure.
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_NE(msgs[0].find("\"transferring\""), std::string::npos);
        for (auto& e : fs::directory_iterator(root))
            EXPECT_EQ(e.path().filename().string().find(".quorl-part-"), std::string::npos) << e.path();

        // A directory as the upload's source: refused before any message.
        auto dir_up = call("fs_upload_file",
                           {{"localPath", p("empty")}, {"remotePath", p("x")}, {"onProgress", "sink:4"}});
        ASSERT_FALSE(dir_up);
        // The local source is at fault in both runs, so the text is the same and is compared whole
        // without expect_error.
        EXPECT_EQ(dir_up.error().message(), "Failed to read local file: Is a directory (os error 21)");
        // The sink was opened although nothing was sent; taking it here keeps the counter in step
        // for the next transfer.
        EXPECT_EQ(next_sink()->count(), 0u);

        // An empty file: 0 of 0, and an empty target.
        put(root / "zero", "");
        hand_over();
        ASSERT_TRUE(call("fs_upload_file", {{"localPath", p("zero")}, {"remotePath", p("zero2")}, {"onProgress", "sink:5"}}));
        EXPECT_TRUE(fs::exists(root / "zero2"));
        msgs = next_sink()->messages();
        // Even with nothing to move, the last message must be "completed".
        EXPECT_EQ(msgs.back(), R"({"bytesTransferred":0,"totalBytes":0,"fileName":"zero","status":"completed"})");
    }
};

}  // namespace quorl::app::testing
