/*
 * Keeps terminal output as an encrypted transcript: one file of chunks, each a four-byte length, a
 * nonce, the ciphertext and its tag. TranscriptWriter::create loads or makes the key and leaves
 * the file ending on a whole chunk; append then seals each piece of data and adds it at the end.
 * Once the file passes kMaxBytes, append cuts the oldest chunks by renaming a shorter copy over
 * the file and reopening it. The readers open the file by path, split it with scan_chunks and
 * decrypt what they need. counter_, own_from_ and sealed_ describe the file on disk, so they have
 * to change together with it; the methods here take no lock around them.
 */
#include "history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <sodium.h>

#include "logging.hpp"
#include "quorl/base/system.hpp"

namespace quorl::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNonceBytes = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_chacha20poly1305_ietf_ABYTES;
// The length of a chunk that holds no plain bytes, so a smaller value in a length field can only
// be damage.
constexpr std::uint32_t kMinChunkLength = kNonceBytes + kTagBytes;  // 28

// These sizes are part of the file layout: with others, transcripts already on disk would be split
// in the wrong places.
static_assert(kNonceBytes == 12 && kTagBytes == 16);

// Every byte or the cause.
Result<void> write_bytes(int fd, std::span<const std::uint8_t> bytes) {
    if (!write_all(fd, bytes)) return errno_error(errno);
    return {};
}

// Reads up to the size the file had at the start, so bytes appended meanwhile are left out. pread
// leaves the descriptor's position alone.
Result<Bytes> read_whole_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_error(errno);
    Bytes buf(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (r == 0) break;  // the file shrank under us; parse what is there
        got += static_cast<std::size_t>(r);
    }
    buf.resize(got);
    return buf;
}

// Big-endian, as scan_chunks reads it back: 33 becomes 00 00 00 21 in hex.
void put_u32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Makes a new key and stores it before returning it, so no chunk is sealed under a key that failed
// to reach the disk. If the write stops halfway, the file has the wrong size, and the next create
// replaces it.
Result<std::array<std::uint8_t, 32>> generate_key(const fs::path& key_path) {
    std::array<std::uint8_t, 32> key{};
    random_bytes(key);
    // O_NOFOLLOW makes the open fail when the last part of the path is a link, so the key is not
    // written through it to another file.
    int fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno_error(errno).context("Failed to write transcript key: " + key_path.string());
    // An existing file may have wider permissions: narrow them before the key lands.
    if (::fchmod(fd, 0600) != 0) {
        // Saved first because close may change errno.
        int err = errno;
        ::close(fd);
        return errno_error(err);
    }
    auto written = write_bytes(fd, key);
    ::close(fd);
    if (!written)
        return Error(written.error()).context("Failed to write transcript key: " + key_path.string());
    return key;
}

// Where one chunk lies in a buffer; it takes 4 + n bytes there. plain_size relies on n being at
// least 28, which scan_chunks checks before it makes a span.
struct ChunkSpan {
    std::size_t at;  // of the length field
    std::uint32_t n;  // nonce, ciphertext and tag
    std::size_t plain_size() const noexcept { return n - kMinChunkLength; }
};

// The complete chunks of a transcript's bytes, up to the first damaged length
// (warned about) or a cut-off end (silently).
std::vector<ChunkSpan> scan_chunks(const Bytes& buf) {
    std::vector<ChunkSpan> out;
    std::size_t pos = 0;
    // The subtraction cannot wrap: pos moves only past chunks that were found to fit, so it never
    // exceeds the buffer's size.
    while (buf.size() - pos >= 4) {
        std::uint32_t n = (std::uint32_t(buf[pos]) << 24) | (std::uint32_t(buf[pos + 1]) << 16) |
                          (std::uint32_t(buf[pos + 2]) << 8) | std::uint32_t(buf[pos + 3]);
        // With a bad length there is no telling where the next chunk starts, so the scan ends here
        // instead of skipping one chunk.
        if (n < kMinChunkLength) {
            static LogLimiter limiter;
            log_limited(limiter, history_log(), spdlog::level::warn,
                        "Corrupted transcript chunk (too small), stopping read");
            break;
        }
        if (buf.size() - pos - 4 < n) break;  // cut-off chunk at the end
        out.push_back({pos, n});
        // Five plain bytes give n = 33, so the next length field is 37 bytes further on.
        pos += 4 + n;
    }
    return out;
}


// Closes descriptors on a thread of its own. The last close of a file a cut
// replaced frees all its blocks and pages, which takes milliseconds that
// the transcript (and through it the shell) should not wait for.
void close_later(int fd) {
    struct Closer {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<int> fds;
    };
    // Never destroyed: the thread waits on it until the process ends.
    static Closer* const closer = [] {
        auto* c = new Closer;
        std::thread([c] {
            for (;;) {
                std::unique_lock lock(c->mutex);
                c->wake.wait(lock, [c] { return !c->fds.empty(); });
                int next = c->fds.front();
                c->fds.pop_front();
                // Unlocked before the slow close, so that a caller adding a descriptor does not
                // wait for it.
                lock.unlock();
                ::close(next);
            }
        }).detach();
        return c;
    }();
    {
        std::lock_guard lock(closer->mutex);
        closer->fds.push_back(fd);
    }
    closer->wake.notify_one();
}

}  // namespace

void ensure_sodium() {
    static std::once_flag once;
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure. Without working random numbers and ciphers nothing here can go on, hence the abort.
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();
    });
}

void random_bytes(std::span<std::uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

// Picks the oldest chunk to keep by walking back from the newest until at least half of the total
// is kept. Sizes 10, 20, 30, 40 give a half of 50: 40 is too little, 40 + 30 is enough, so the
// result is 2. The newest chunk is always kept, however large, so a single chunk gives 0 and
// nothing is cut.
std::size_t first_kept_chunk(const std::vector<std::size_t>& sizes) {
    if (sizes.empty()) return 0;
    std::uint64_t total = 0;
    for (auto s : sizes) total += s;
    const std::uint64_t half = total / 2;
    std::uint64_t kept = 0;
    std::size_t first = sizes.size();
    while (first > 0) {
        --first;
        kept += sizes[first];
        if (kept >= half) break;
    }
    return first;
}

// Order matters here: the key is settled first, since replacing a bad one also empties the
// transcript, and only then is the file opened, measured and trimmed. On an early error return the
// local writer's destructor closes its descriptor and wipes the key.
Result<TranscriptWriter> TranscriptWriter::create(const fs::path& dir) {
    ensure_sodium();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message()).context("Failed to create session dir: " + dir.string());

    TranscriptWriter w;
    w.path_ = dir / "transcript.bin";
    const fs::path key_path = dir / "transcript.key";

    struct stat st {};
    if (::stat(key_path.c_str(), &st) == 0) {
        int fd = ::open(key_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno_error(errno).context("Failed to read transcript key: " + key_path.string());
        auto content = read_whole_file(fd);
        ::close(fd);
        if (!content)
            return Error(content.error()).context("Failed to read transcript key: " + key_path.string());
        // Only a file of exactly the key's size is taken as a key; a short or long one is
        // replaced.
        if (content->size() == w.key_.size()) {
            std::memcpy(w.key_.data(), content->data(), w.key_.size());
        } else {
            auto key = generate_key(key_path);
            if (!key) return std::move(key).error();
            w.key_ = *key;
            // Chunks under the old key would never decrypt again.
            int tfd = ::open(w.path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (tfd < 0) return errno_error(errno).context("Failed to reset transcript");
            ::close(tfd);
        }
    } else {
        auto key = generate_key(key_path);
        if (!key) return std::move(key).error();
        w.key_ = *key;
    }

    // Opened for reading too, because trimming below and later cuts read through this descriptor.
    // O_APPEND puts each write at the current end, also after ftruncate has moved that end back.
    w.fd_ = ::open(w.path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (w.fd_ < 0)
        return errno_error(errno).context("Failed to open transcript: " + w.path_.string());
    if (::fstat(w.fd_, &st) != 0) return errno_error(errno);
    w.counter_ = static_cast<std::uint64_t>(st.st_size);
    if (w.counter_ > 0) {
        // A daemon killed mid-write leaves part of a chunk at the end (or a
        // damaged length stops every reader there). Chunks appended after
        // those bytes would be read as their rest and lost, so they go first.
        auto content = read_whole_file(w.fd_);
        if (!content) return Error(content.error()).context("Failed to read transcript: " + w.path_.string());
        const auto spans = scan_chunks(*content);
        // The end of the last whole chunk. In a file of 50 bytes whose only whole chunk has n = 33
        // at offset 0, this is 37 and the last 13 bytes go. With no whole chunk it is 0 and the
        // file is emptied.
        const std::uint64_t whole = spans.empty() ? 0 : spans.back().at + 4 + spans.back().n;
        if (whole < w.counter_) {
            if (::ftruncate(w.fd_, static_cast<off_t>(whole)) != 0)
                return errno_error(errno).context("Failed to cut a partial chunk off transcript: " +
                                                  w.path_.string());
            history_log().warn("Cut {} bytes after the last whole chunk off transcript {}", w.counter_ - whole,
                               escape_control(w.path_.string()));
            w.counter_ = whole;
        }
    }
    // Chunks before this offset came from an earlier writer and are not in sealed_; while it is
    // above 0, a cut takes the checking route. It is 0 for a new or emptied file.
    w.own_from_ = w.counter_;
    return w;
}

// The source gives up the descriptor, so its destructor does not close it under the new owner. The
// key is an array and is copied by a move, so the source's copy is wiped by hand.
TranscriptWriter::TranscriptWriter(TranscriptWriter&& o) noexcept
    : path_(std::move(o.path_)), key_(o.key_), counter_(o.counter_), own_from_(o.own_from_),
      sealed_(std::move(o.sealed_)), fd_(o.fd_), broken_(o.broken_) {
    o.fd_ = -1;
    sodium_memzero(o.key_.data(), o.key_.size());
}

TranscriptWriter& TranscriptWriter::operator=(TranscriptWriter&& o) noexcept {
    // Assigning to itself would otherwise close the descriptor and wipe the key still in use.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(o.path_);
        key_ = o.key_;
        counter_ = o.counter_;
        own_from_ = o.own_from_;
        sealed_ = std::move(o.sealed_);
        fd_ = o.fd_;
        broken_ = o.broken_;
        o.fd_ = -1;
        sodium_memzero(o.key_.data(), o.key_.size());
    }
    return *this;
}

TranscriptWriter::~TranscriptWriter() {
    if (fd_ >= 0) ::close(fd_);
    sodium_memzero(key_.data(), key_.size());
}

// Builds a complete chunk in memory, so append can write it in one go. The caller must keep
// plain.size() + 28 within 32 bits, or the length field would wrap. Five plain bytes become a
// length of 33 and a chunk of 37 bytes.
Bytes TranscriptWriter::seal(std::span<const std::uint8_t> plain) const {
    Bytes out;
    out.reserve(plain.size() + kChunkOverhead);
    put_u32(out, static_cast<std::uint32_t>(plain.size() + kMinChunkLength));
    // Positions are kept as offsets, not pointers, because a later resize may move the buffer.
    std::size_t nonce_at = out.size();
    out.resize(nonce_at + kNonceBytes);
    // A fresh nonce for each chunk: using one twice under the same key would break the cipher's
    // secrecy and its tag.
    random_bytes(std::span(out.data() + nonce_at, kNonceBytes));
    std::size_t ct_at = out.size();
    out.resize(ct_at + plain.size() + kTagBytes);
    unsigned long long ct_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + ct_at, &ct_len, plain.data(), plain.size(),
                                              nullptr, 0, nullptr, out.data() + nonce_at, key_.data());
    return out;
}

// Moves the writer to the file now at path_; after a rename the old descriptor still leads to the
// replaced one. There is no O_CREAT, so a missing transcript is an error and not a new empty file.
// On failure the old descriptor stays open but broken_ keeps append from writing to it.
Result<void> TranscriptWriter::reopen() {
    int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        broken_ = true;
        return errno_error(errno).context("Failed to reopen transcript after truncate");
    }
    // This may be the last reference to the replaced file, so its close is left to the other
    // thread.
    if (fd_ >= 0) close_later(fd_);
    fd_ = fd;
    broken_ = false;
    return {};
}

// Adds data as one chunk; empty data adds nothing. counter_ and sealed_ change only after the
// whole chunk is written, so after a failed write they still describe the file as it was before.
Result<void> TranscriptWriter::append(std::span<const std::uint8_t> data) {
    if (data.empty()) return {};
    // A cut replaced the file but could not open the new one; try again before writing anything.
    if (broken_) {
        if (auto r = reopen(); !r) return r;
    }
    if (data.size() > 0xFFFFFFFFu - kMinChunkLength) return Error("Encryption failed: chunk too large");
    Bytes chunk = seal(data);
    if (auto r = write_bytes(fd_, chunk); !r) {
        // Cut off whatever part of the chunk reached the file, so readers stay in step.
        if (::ftruncate(fd_, static_cast<off_t>(counter_)) != 0)
            history_log().error("Failed to cut back a partial transcript chunk: {}", errno_text(errno));
        return r;
    }
    // The index holds the chunk's start and its length field's value, which leaves out the four
    // bytes of the field itself.
    sealed_.push_back({counter_, static_cast<std::uint32_t>(chunk.size() - 4)});
    counter_ += chunk.size();
    if (counter_ > kMaxBytes) return truncate();
    return {};
}


// A transcript that cannot be opened reads as empty, not as an error. Opening by path gives the
// file that is in place now, whatever fd_ refers to.
Result<Bytes> TranscriptWriter::read_file() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Bytes{};
    auto content = read_whole_file(fd);
    ::close(fd);
    return content;
}

// Decrypts one chunk into plain, replacing what it held. at and n must come from scan_chunks, or
// the sizes below could wrap and the read could leave the buffer. On false the chunk failed its
// tag check and plain must not be used.
bool TranscriptWriter::open_chunk(const Bytes& buf, std::size_t at, std::uint32_t n, Bytes& plain) const {
    const std::uint8_t* nonce = buf.data() + at + 4;
    const std::uint8_t* ct = nonce + kNonceBytes;
    const std::size_t ct_len = n - kNonceBytes;
    plain.resize(ct_len - kTagBytes);
    unsigned long long plain_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, ct, ct_len, nullptr, 0,
                                                  nonce, key_.data()) != 0) {
        static LogLimiter limiter;
        log_limited(limiter, history_log(), spdlog::level::warn, "Failed to decrypt transcript chunk, skipping");
        return false;
    }
    return true;
}

Result<std::vector<Bytes>> TranscriptWriter::read_all_chunks() const {
    auto content = read_file();
    if (!content) return std::move(content).error();
    std::vector<Bytes> out;
    Bytes plain;
    for (const auto& c : scan_chunks(*content))
        if (open_chunk(*content, c.at, c.n, plain)) out.push_back(plain);
    return out;
}

// The cut decrypts nothing of its own: chunk sizes come from the length
// fields, kept chunks are copied as they are (their nonces stay unique), and
// only kept chunks this writer did not seal itself are checked by decrypting.
Result<void> TranscriptWriter::truncate() {
    if (own_from_ > 0) return truncate_checked();
    // Every chunk is one this writer sealed: the index says where the kept
    // ones start, and they are one run up to the end of the file.
    if (sealed_.empty()) return {};
    std::vector<std::size_t> sizes;
    sizes.reserve(sealed_.size());
    // Plain sizes, so the half is measured in output bytes, as in truncate_checked.
    for (const auto& c : sealed_) sizes.push_back(c.n - kMinChunkLength);
    const std::size_t first = first_kept_chunk(sizes);
    const std::uint64_t from = sealed_[first].at;
    // A failure up to here leaves the index and counter_ untouched and still true of the old file.
    if (auto r = replace_with_tail(from); !r) return r;
    sealed_.erase(sealed_.begin(), sealed_.begin() + static_cast<std::ptrdiff_t>(first));
    // Offsets now count from the start of the shorter file: with from = 74, a chunk at 111 moves
    // to 37.
    for (auto& c : sealed_) c.at -= from;
    counter_ -= from;
    // Last on purpose: the counts already match the new file, so if this fails a later append only
    // has to reopen.
    if (auto r = reopen(); !r) return r;
    history_log().info("Truncated transcript to {} bytes", counter_);
    return {};
}

// Replaces the file with its bytes from `from` to the end, copied by the
// kernel where it can (no pass through this process).
Result<void> TranscriptWriter::replace_with_tail(std::uint64_t from) {
    // Beside the transcript, so that rename stays within one file system and swaps the file in one
    // step: whoever opens path_ gets the old file or the finished new one. O_TRUNC clears anything
    // a failed cut left behind.
    fs::path tmp = path_;
    tmp.replace_extension("bin.tmp");
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return errno_error(errno);
    auto off = static_cast<off_t>(from);
    std::uint64_t left = counter_ - from;
    bool kernel_copy = true;
    Bytes buf;
    while (left > 0) {
        ssize_t n = -1;
        if (kernel_copy) {
            // The call advances off and the position of out by what it copied, so if the buffer
            // takes over midway it goes on from the same byte.
            n = ::copy_file_range(fd_, &off, out, nullptr, static_cast<std::size_t>(left), 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel_copy = false;  // e.g. a file system that cannot: copy through a buffer
                continue;
            }
        } else {
            buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
            n = ::pread(fd_, buf.data(), buf.size(), off);
            if (n > 0) {
                if (auto w = write_bytes(out, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n))); !w) {
                    ::close(out);
                    return w;
                }
                // pread does not move off, unlike copy_file_range.
                off += n;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(out);
            return errno_error(err);
        }
        // The file ended before counter_ said it would; without this check the loop would never
        // finish.
        if (n == 0) {
            ::close(out);
            return Error("Transcript shrank during a cut");
        }
        left -= static_cast<std::uint64_t>(n);
    }
    ::close(out);
    if (::rename(tmp.c_str(), path_.c_str()) != 0) return errno_error(errno);
    return {};
}

// The first cut of a file this writer found at start: the whole file is read
// and the kept chunks it did not seal are checked.
Result<void> TranscriptWriter::truncate_checked() {
    auto content = read_file();
    if (!content) return std::move(content).error();
    const auto spans = scan_chunks(*content);
    if (spans.empty()) return {};
    std::vector<std::size_t> sizes;
    sizes.reserve(spans.size());
    for (const auto& c : spans) sizes.push_back(c.plain_size());
    // Chosen before anything is decrypted, so damaged chunks count towards the half, and what is
    // left can be less than half.
    const std::size_t first = first_kept_chunk(sizes);

    Bytes rewritten, plain;
    std::vector<Sealed> index;
    for (std::size_t i = first; i < spans.size(); ++i) {
        // Chunks this writer sealed itself need no check.
        if (spans[i].at < own_from_ && !open_chunk(*content, spans[i].at, spans[i].n, plain)) continue;
        // Recorded before the copy, while rewritten.size() is still the offset where this chunk
        // will start.
        index.push_back({rewritten.size(), spans[i].n});
        const auto* from = content->data() + spans[i].at;
        rewritten.insert(rewritten.end(), from, from + 4 + spans[i].n);
    }
    fs::path tmp = path_;
    tmp.replace_extension("bin.tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno_error(errno);
    auto written = write_bytes(fd, rewritten);
    ::close(fd);
    if (!written) return written;
    if (::rename(tmp.c_str(), path_.c_str()) != 0) return errno_error(errno);
    // Set only after the rename, when these values are true of the file, and before reopen for the
    // same reason as in truncate.
    counter_ = rewritten.size();
    own_from_ = 0;  // every chunk left is one this writer sealed or checked
    sealed_ = std::move(index);
    if (auto r = reopen(); !r) return r;
    history_log().info("Truncated transcript to {} bytes", counter_);
    return {};
}

// Decrypts only the newest chunks it needs.
Result<Bytes> TranscriptWriter::read_last(std::uint64_t max_bytes) const {
    auto content = read_file();
    if (!content) return std::move(content).error();
    const auto spans = scan_chunks(*content);
    if (max_bytes == 0 || spans.empty()) return Bytes{};
    std::vector<Bytes> newest;  // newest first
    std::uint64_t have = 0;
    Bytes plain;
    for (std::size_t i = spans.size(); i > 0 && have < max_bytes; --i) {
        if (!open_chunk(*content, spans[i - 1].at, spans[i - 1].n, plain)) continue;
        have += plain.size();
        newest.push_back(std::move(plain));
        plain = Bytes{};
    }
    Bytes out;
    out.reserve(static_cast<std::size_t>(std::min(have, max_bytes)));
    // The oldest chunk taken may hold more than is wanted. With chunks of 10, 20 and 30 bytes and
    // max_bytes = 40, the last two give 50, so the first 10 bytes of the 20 are skipped.
    std::uint64_t skip = have > max_bytes ? have - max_bytes : 0;
    for (std::size_t i = newest.size(); i > 0; --i) {
        const Bytes& c = newest[i - 1];
        std::size_t from = 0;
        if (skip > 0) {
            from = static_cast<std::size_t>(std::min<std::uint64_t>(skip, c.size()));
            skip -= from;
        }
        out.insert(out.end(), c.begin() + static_cast<std::ptrdiff_t>(from), c.end());
    }
    return out;
}

// Offsets count the plain bytes that can still be read: after a cut, 0 is the oldest byte kept,
// and a chunk that does not decrypt leaves no gap. A range past the end gives fewer bytes or none.
Result<Bytes> TranscriptWriter::read_range(std::uint64_t offset, std::uint64_t length) const {
    auto chunks = read_all_chunks();
    if (!chunks) return std::move(chunks).error();
    Bytes out;
    std::uint64_t pos = 0;
    // Stops at the largest value instead of wrapping, so a huge length means up to the end.
    const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    for (const auto& c : *chunks) {
        const std::uint64_t c_begin = pos, c_end = pos + c.size();
        pos = c_end;
        if (c_end <= offset) continue;
        if (c_begin >= end) break;
        // Offsets within this chunk. For chunks of 10 and 10 with offset 5 and length 10, the
        // first gives bytes 5 to 10 and the second 0 to 5.
        auto from = static_cast<std::size_t>(std::max(offset, c_begin) - c_begin);
        auto to = static_cast<std::size_t>(std::min(end, c_end) - c_begin);
        out.insert(out.end(), c.begin() + static_cast<std::ptrdiff_t>(from),
                   c.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return out;
}

}  // namespace quorl::daemon
