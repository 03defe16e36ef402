/*
 * Checks the encrypted transcript writer from outside, comparing what it reports with the bytes it
 * leaves on disk. The fixture gives each test a private directory. Calling make() again on that
 * directory stands for a restart, since the new writer must work from the key and chunk files it
 * finds there. A chunk takes its plain length plus 32 bytes: a 4-byte big-endian length field and
 * 28 bytes which that field counts together with the content. Byte counters and file sizes are in
 * these framed bytes, while read offsets and lengths are in plain bytes.
 */
#include "history.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorl::daemon;

namespace {

class TranscriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X characters in place, so the template has to be a writable array.
        // The "sessions/s1" levels are not made here, so create() has to make them.
        char tmpl[] = "/tmp/quorl-history-XXXXXX";
        dir_ = fs::path(mkdtemp(tmpl)) / "sessions" / "s1";
    }
    // Two levels up from dir_ is the directory mkdtemp made, so nothing stays behind in /tmp.
    void TearDown() override { fs::remove_all(dir_.parent_path().parent_path()); }

    TranscriptWriter make() { return TranscriptWriter::create(dir_).value(); }
    static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
    static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
    std::uintmax_t file_size() const { return fs::file_size(dir_ / "transcript.bin"); }
    Bytes raw_file() const {
        std::ifstream f(dir_ / "transcript.bin", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }
    // Replaces the transcript without going through a writer and leaves the key alone, so intact
    // chunks still decrypt. Tests call it when no writer is open on the directory.
    void write_raw(const Bytes& b) const {
        std::ofstream f(dir_ / "transcript.bin", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }

    fs::path dir_;
};

TEST_F(TranscriptTest, NewSessionHasEmptyTranscriptAndPrivateKey) {
    auto w = make();
    EXPECT_EQ(w.byte_counter(), 0u);
    EXPECT_EQ(file_size(), 0u);
    EXPECT_EQ(fs::file_size(dir_ / "transcript.key"), 32u);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "transcript.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(w.read_last(1000)->empty());
    EXPECT_TRUE(w.read_range(0, 10)->empty());
}

TEST_F(TranscriptTest, AppendWritesOneFramedChunk) {
    auto w = make();
    // An empty append succeeds but writes no frame, so it does not cost 32 bytes of overhead.
    ASSERT_TRUE(w.append({}));
    EXPECT_EQ(w.byte_counter(), 0u);
    EXPECT_EQ(file_size(), 0u);

    ASSERT_TRUE(w.append(Bytes(100, 'x')));
    EXPECT_EQ(w.byte_counter(), 132u);
    EXPECT_EQ(file_size(), 132u);
    Bytes raw = raw_file();
    // The length field leaves out its own 4 bytes: 100 content bytes + 28 = 128 = 0x80, most
    // significant byte first.
    EXPECT_EQ((Bytes{raw[0], raw[1], raw[2], raw[3]}), (Bytes{0, 0, 0, 0x80}));
    EXPECT_EQ(text(*w.read_last(1000)), std::string(100, 'x'));
}

TEST_F(TranscriptTest, ReadsAddressTheDecryptedContent) {
    auto w = make();
    ASSERT_TRUE(w.append(bytes("abc")));
    ASSERT_TRUE(w.append(bytes("defgh")));
    struct Case {
        std::uint64_t offset, length;
        std::string want;
    };
    // Ranges cross chunk borders: offset 3, length 4 starts right after "abc" and gives "defg". An
    // offset at or past the end gives nothing. For {7, UINT64_MAX}, offset plus length would wrap
    // to 6 in 64 bits, so the end must be clamped, not simply added.
    const Case ranges[] = {
        {3, 4, "defg"}, {0, UINT64_MAX, "abcdefgh"}, {8, 5, ""}, {108, 5, ""},
        {2, 2, "cd"},   {7, UINT64_MAX, "h"},
    };
    for (const auto& c : ranges)
        EXPECT_EQ(text(*w.read_range(c.offset, c.length)), c.want) << c.offset << "+" << c.length;
    const std::pair<std::uint64_t, std::string> lasts[] = {
        {0, ""}, {2, "gh"}, {5, "defgh"}, {6, "cdefgh"}, {1000, "abcdefgh"}};
    for (const auto& [n, want] : lasts) EXPECT_EQ(text(*w.read_last(n)), want) << n;
}

TEST(CutChoice, KeepsTheNewestHalfOfTheContent) {
    struct Case {
        std::vector<std::size_t> sizes;
        std::size_t first_kept;
    };
    // The cut falls at the latest chunk from which the rest still holds at least half of the
    // total. {4, 4, 4} totals 12: from index 1, 8 remain, but from index 2 just 4, so the answer
    // is 1. {6, 1, 1, 1, 1} totals 10, and dropping the 6 would leave 4, so nothing goes. In {1,
    // 1, 10} the last chunk alone is enough.
    const Case cases[] = {{{4, 4, 4}, 1}, {{10, 1}, 0}, {{6, 1, 1, 1, 1}, 0}, {{5}, 0}, {{1, 1, 10}, 2}};
    for (const auto& c : cases) EXPECT_EQ(first_kept_chunk(c.sizes), c.first_kept);
}

TEST_F(TranscriptTest, CutsOnlyAboveTheCapAndKeepsNewestChunks) {
    auto w = make();
    // The 32 bytes of overhead are taken off so that each framed chunk is exactly half the cap and
    // two of them fill it.
    const std::size_t half = TranscriptWriter::kMaxBytes / 2 - 32;
    ASSERT_TRUE(w.append(Bytes(half, 'a')));
    ASSERT_TRUE(w.append(Bytes(half, 'b')));
    EXPECT_EQ(w.byte_counter(), TranscriptWriter::kMaxBytes);  // exactly at the cap: no cut
    EXPECT_EQ(w.read_last(UINT64_MAX)->size(), 2 * half);

    // These 33 framed bytes pass the cap. Without the 'a' chunk, half + 1 of 2 * half + 1 plain
    // bytes remain, which is still at least half. Dropping 'b' too would leave a single byte, so
    // the cut stops there.
    ASSERT_TRUE(w.append(bytes("c")));
    EXPECT_EQ(w.byte_counter(), half + 32 + 1 + 32);
    EXPECT_EQ(file_size(), w.byte_counter());
    EXPECT_FALSE(fs::exists(dir_ / "transcript.bin.tmp"));
    Bytes all = *w.read_last(UINT64_MAX);
    ASSERT_EQ(all.size(), half + 1);
    EXPECT_EQ(all.front(), 'b');
    EXPECT_EQ(all.back(), 'c');

    // Appends after a cut still land in the live file.
    ASSERT_TRUE(w.append(bytes("d")));
    EXPECT_EQ(text(*w.read_last(2)), "cd");
    EXPECT_EQ(file_size(), w.byte_counter());
}

TEST_F(TranscriptTest, KeyFileOfWrongLengthResetsTranscript) {
    // One byte short and one byte long: a longer key file must not be accepted by reading its
    // first 32 bytes.
    for (std::size_t len : {31u, 33u}) {
        {
            auto w = make();
            ASSERT_TRUE(w.append(bytes("old")));
        }
        std::ofstream(dir_ / "transcript.key", std::ios::trunc) << std::string(len, 'k');
        auto w = make();
        EXPECT_EQ(fs::file_size(dir_ / "transcript.key"), 32u);
        EXPECT_EQ(w.byte_counter(), 0u);
        EXPECT_TRUE(w.read_last(100)->empty());
    }
}

TEST_F(TranscriptTest, ExistingKeyIsReusedAndMissingKeyOrphansOldChunks) {
    {
        auto w = make();
        ASSERT_TRUE(w.append(bytes("kept")));
    }
    {
        auto w = make();
        EXPECT_EQ(w.byte_counter(), 36u);
        EXPECT_EQ(text(*w.read_last(100)), "kept");
    }
    fs::remove(dir_ / "transcript.key");
    // With a new key the old chunk can't be decrypted, but its frame is still whole. It therefore
    // stays in the file and in the counter (4 + 32 = 36), and reads step over it to reach "new".
    auto w = make();
    EXPECT_EQ(w.byte_counter(), 36u);
    EXPECT_TRUE(w.read_last(100)->empty());  // undecryptable, skipped
    ASSERT_TRUE(w.append(bytes("new")));
    EXPECT_EQ(text(*w.read_last(100)), "new");
}

TEST_F(TranscriptTest, DamagedFilesReadUpToTheDamage) {
    {
        auto w = make();
        ASSERT_TRUE(w.append(bytes("one")));
        ASSERT_TRUE(w.append(bytes("two")));
    }
    Bytes good = raw_file();

    Bytes cut_off = good;
    // Each chunk here is 3 + 32 = 35 bytes, so 65 of 70 bytes remain and the second chunk lacks
    // its last 5.
    cut_off.resize(good.size() - 5);
    write_raw(cut_off);
    EXPECT_EQ(text(*make().read_last(100)), "one");

    Bytes too_small = good;
    // 27 is one less than the 28 bytes a frame needs even with no content, so the length can't be
    // true and nothing after it can be located.
    too_small[35 + 3] = 27;  // second chunk's length field
    too_small[35] = too_small[36] = too_small[37] = 0;
    write_raw(too_small);
    EXPECT_EQ(text(*make().read_last(100)), "one");

    Bytes tampered = good;
    // The length field is untouched, so the reader can still find the next frame. One bad chunk
    // costs its own content and not what follows, unlike the two cases above.
    tampered[20] ^= 1;  // first chunk's ciphertext
    write_raw(tampered);
    EXPECT_EQ(text(*make().read_last(100)), "two");
}

// A daemon killed while writing a chunk leaves part of it at the end. The next
// writer cuts it off, so its own chunks are read (and cut) as themselves.
TEST_F(TranscriptTest, FoundFileEndingInAPartialChunkIsCutBackToItsLastWholeChunk) {
    {
        auto w = make();
        ASSERT_TRUE(w.append(bytes("one")));
        ASSERT_TRUE(w.append(bytes("two")));
        ASSERT_TRUE(w.append(Bytes(1000, 'p')));
    }
    const Bytes good = raw_file();
    const std::size_t two_end = 2 * 35;  // "one" and "two", 3 + 32 bytes each
    struct Case {
        const char* name;
        std::size_t keep;  // bytes of the file kept before damage
        Bytes extra;  // bytes written after them
    };
    // The third chunk is 1032 bytes framed, so the first case leaves 500 of them. The third case
    // leaves half of a 4-byte length field, and the last one gives a length of 5, below the
    // minimum of 28.
    const Case cases[] = {
        {"part of a chunk's body", two_end + 500, {}},
        {"all but the last byte", good.size() - 1, {}},
        {"part of a length field", two_end + 2, {}},
        {"a length too small, then bytes", two_end, {0, 0, 0, 5, 'x', 'y', 'z'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.keep));
        damaged.insert(damaged.end(), c.extra.begin(), c.extra.end());
        write_raw(damaged);
        {
            auto w = make();
            EXPECT_EQ(w.byte_counter(), two_end);
            EXPECT_EQ(file_size(), two_end);
            // If the leftover bytes were still there, this frame would be taken for the rest of
            // the broken chunk and "new" would be lost.
            ASSERT_TRUE(w.append(bytes("new")));
            EXPECT_EQ(text(*w.read_last(100)), "onetwonew");
        }
        // The next writer finds a whole file, and its first cut (which reads
        // and checks the found chunks) keeps the newest of them.
        auto w = make();
        EXPECT_EQ(text(*w.read_last(100)), "onetwonew");
        ASSERT_TRUE(w.append(Bytes(TranscriptWriter::kMaxBytes / 2, 'a')));
        // Both big chunks survive the cut, although together they take kMaxBytes + 64 framed
        // bytes: the newest alone holds slightly less than half of the plain total, because of the
        // 9 bytes of "onetwonew". A cut can therefore leave the file above the cap, and appending
        // "end" below causes another one.
        ASSERT_TRUE(w.append(Bytes(TranscriptWriter::kMaxBytes / 2, 'b')));
        Bytes kept(TranscriptWriter::kMaxBytes / 2, 'a');
        kept.resize(TranscriptWriter::kMaxBytes, 'b');
        EXPECT_TRUE(*w.read_last(UINT64_MAX) == kept);  // the cut kept the two newest
        EXPECT_EQ(file_size(), w.byte_counter());
        ASSERT_TRUE(w.append(bytes("end")));
        EXPECT_EQ(text(*w.read_last(3)), "end");
    }
}

TEST_F(TranscriptTest, FailedAppendLeavesFileInStep) {
    auto w = make();
    ASSERT_TRUE(w.append(bytes("before")));
    const auto size_before = file_size();

    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the file size limit returns an error instead of ending
    // the process.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit tight = old;
    // "before" takes 38 bytes, so the limit is 78. The next frame needs 132 bytes, which lets 40
    // of them reach the disk before the write fails, and append() has to take those back.
    tight.rlim_cur = size_before + 40;  // room for part of the next chunk only
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    auto failed = w.append(Bytes(100, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(file_size(), size_before);
    EXPECT_EQ(w.byte_counter(), size_before);
    // Shows that the writer is still usable and that its next frame directly follows "before".
    ASSERT_TRUE(w.append(bytes("after")));
    EXPECT_EQ(text(*w.read_last(100)), "beforeafter");
}

// Cuts of a file found at start (read and checked once) and then of the
// writer's own chunks (cut from its index, copied in the kernel) follow one
// rule: the file stays framed, its size is the counter, and the content is
// the newest chunks the cut rule keeps, a damaged found chunk left out.
TEST_F(TranscriptTest, RepeatedCutsKeepTheNewestChunksByTheRule) {
    struct Chunk {
        Bytes plain;
        bool valid = true;
    };
    // What the file should hold, oldest chunk first. It is kept in step by hand: each append
    // pushes here too, and apply_cut() then repeats the writer's decision.
    std::vector<Chunk> model;
    std::uint32_t seed = 7;
    auto next_chunk = [&] {
        // A fixed seed and wrapping 32-bit arithmetic give the same sizes on each run, from
        // 100,000 to 999,999 bytes. The first seed becomes 3429651764, which makes a chunk of
        // 751,764 bytes.
        seed = seed * 1103515245u + 12345u;
        Bytes b(100'000 + seed % 900'000);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
        return b;
    };
    auto apply_cut = [&] {
        std::uint64_t total = 0;
        std::vector<std::size_t> sizes;
        for (const auto& c : model) {
            // The cap is compared with framed sizes, while the choice of the first kept chunk uses
            // plain sizes.
            total += c.plain.size() + TranscriptWriter::kChunkOverhead;
            sizes.push_back(c.plain.size());
        }
        if (total <= TranscriptWriter::kMaxBytes) return;
        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(first_kept_chunk(sizes)));
        // Damaged chunks go after the cut point is chosen, so their size still counts in that
        // choice. With no cut due, the return above leaves them in place.
        std::erase_if(model, [](const Chunk& c) { return !c.valid; });
    };
    {
        auto found = make();
        // apply_cut() is not called here, so the model is right as long as these eight chunks, at
        // most 8,000,248 bytes framed, fit under the cap.
        for (int i = 0; i < 8; ++i) {
            model.push_back({next_chunk()});
            ASSERT_TRUE(found.append(model.back().plain));
        }
    }
    // Damage the last found chunk's ciphertext: the first cut keeps and drops it.
    Bytes raw = raw_file();
    raw[raw.size() - 20] ^= 1;
    write_raw(raw);
    model.back().valid = false;

    auto w = make();
    for (int i = 0; i < 40; ++i) {
        model.push_back({next_chunk()});
        ASSERT_TRUE(w.append(model.back().plain));
        apply_cut();
        Bytes expected;
        std::uint64_t size = 0;
        for (const auto& c : model) {
            // A damaged chunk counts towards the file size until a cut removes it, but never
            // towards the readable content.
            size += c.plain.size() + TranscriptWriter::kChunkOverhead;
            if (c.valid) expected.insert(expected.end(), c.plain.begin(), c.plain.end());
        }
        ASSERT_EQ(w.byte_counter(), size) << "after append " << i;
        ASSERT_EQ(file_size(), size);
        ASSERT_EQ(*w.read_last(UINT64_MAX), expected) << "after append " << i;
    }
    EXPECT_FALSE(fs::exists(dir_ / "transcript.bin.tmp"));
}

}  // namespace
