// The encrypted, size-capped transcript of one session.
//
// transcript.bin is a sequence of chunks: u32 big-endian N, a 12-byte nonce,
// then N-12 bytes of ChaCha20-Poly1305 (IETF) ciphertext and tag under the
// 32-byte key in transcript.key. The byte counter always equals the file's
// size. Invariants:
// - a chunk is written with one buffer; a failed write is cut back off, so
//   the file never holds a partial chunk that would desync later readers;
// - a file found at start is cut back to the end of its last whole chunk (a
//   daemon killed mid-write leaves part of one), so appends stay readable;
// - when a cut's reopen fails, appends fail until a reopen succeeds instead
//   of going to the replaced file;
// - readers never fail on damaged content: they stop or skip with a warning;
// - a cut keeps the newest chunks as they are (decrypted only to check them),
//   and a read of the last bytes decrypts only the chunks it returns;
// - the writer keeps the offsets and lengths of the chunks it sealed, so a
//   cut of a file it wrote itself reads nothing: the kept tail is copied in
//   the kernel (only a file it found at start is read and checked, once).
// Not thread-safe, except that read_last may run beside any other call: it
// reads through a handle of its own and touches no changing member.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <quorl/base/error.hpp>

namespace quorl::daemon {

using Bytes = std::vector<std::uint8_t>;

// Calls sodium_init once; aborts the process if libsodium cannot start.
void ensure_sodium();

// Fills the buffer from the system's cryptographic random source.
void random_bytes(std::span<std::uint8_t> out);

// Which chunks a cut keeps, given plaintext sizes oldest first: the newest
// ones whose sizes add up to half the total or more. Returns the index of the
// first kept chunk.
std::size_t first_kept_chunk(const std::vector<std::size_t>& sizes);

class TranscriptWriter {
public:
    static constexpr std::uint64_t kMaxBytes = 10'485'760;
    static constexpr std::size_t kChunkOverhead = 32;  // length, nonce, tag

    static Result<TranscriptWriter> create(const std::filesystem::path& session_dir);

    TranscriptWriter(TranscriptWriter&& other) noexcept;
    TranscriptWriter& operator=(TranscriptWriter&& other) noexcept;
    TranscriptWriter(const TranscriptWriter&) = delete;
    TranscriptWriter& operator=(const TranscriptWriter&) = delete;
    ~TranscriptWriter();

    Result<void> append(std::span<const std::uint8_t> data);
    Result<Bytes> read_last(std::uint64_t max_bytes) const;
    Result<Bytes> read_range(std::uint64_t offset, std::uint64_t length) const;
    std::uint64_t byte_counter() const noexcept { return counter_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    TranscriptWriter() = default;
    Result<std::vector<Bytes>> read_all_chunks() const;
    Result<Bytes> read_file() const;
    // Decrypts the chunk whose length field is at `at` into `plain`; false
    // (with a warning) when it does not decrypt.
    bool open_chunk(const Bytes& buf, std::size_t at, std::uint32_t n, Bytes& plain) const;
    Result<void> truncate();
    Result<void> truncate_checked();
    Result<void> replace_with_tail(std::uint64_t from);
    Result<void> reopen();
    Bytes seal(std::span<const std::uint8_t> plain) const;

    std::filesystem::path path_;
    std::array<std::uint8_t, 32> key_{};
    std::uint64_t counter_ = 0;
    std::uint64_t own_from_ = 0;  // chunks from this offset on were sealed by this writer
    // The chunks from own_from_ to the end: where each length field is, and
    // its value (nonce, ciphertext and tag).
    struct Sealed {
        std::uint64_t at;
        std::uint32_t n;
    };
    std::vector<Sealed> sealed_;
    int fd_ = -1;  // read and append
    bool broken_ = false;  // the open handle is not the file at path_
};

}  // namespace quorl::daemon
