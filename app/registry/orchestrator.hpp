// The registry of sessions the localhost orchestrator API can see: per
// session its name, host, workspace, the last 128 KiB of output and a status
// text. Nothing is persisted.
//
// One mutex guards the whole map. Every operation does its one map operation
// and returns; nothing is awaited while it is held, so any thread (command
// runtime, application runtime, main thread) may call in. It lies on the path
// of every keystroke echo.
#pragma once

#include <quorl/protocol/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorl::app {

using quorl::protocol::Uuid;

// The newest kMax bytes of a session's output. A ring of fixed size: an
// append costs the copy of the chunk only, also once the buffer is full (this
// lies on the path of every byte of output).
class OutputBuffer {
public:
    static constexpr std::size_t kMax = 131'072;

    // Appends, keeping only the newest kMax bytes.
    void push(std::span<const std::uint8_t> bytes);
    // The last min(n, size) bytes as text; invalid UTF-8 becomes U+FFFD, one
    // per maximal invalid subpart.
    std::string read_last(std::size_t n) const;
    // The last min(n, size) bytes, oldest first.
    std::vector<std::uint8_t> last_bytes(std::size_t n) const;
    std::vector<std::uint8_t> bytes() const { return last_bytes(kMax); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::vector<std::uint8_t> ring_;  // grows up to kMax, then wraps
    std::size_t head_ = 0;            // where the next byte goes once full
    std::size_t size_ = 0;
};

struct SessionEntry {
    std::string name;
    std::string host_id;  // empty (or "local") for a session of the local daemon
    std::string workspace_id;
    OutputBuffer output;
    std::string status = "idle";
};

class OrchestratorState {
public:
    using Map = std::unordered_map<Uuid, SessionEntry>;

    // Inserts a fresh entry (empty output, status "idle"), replacing one of the same id.
    void register_session(const Uuid& id, std::string name, std::string host_id, std::string workspace_id);
    // An unknown id changes nothing.
    void unregister(const Uuid& id);
    // Appends to a registered session's buffer; an unknown id drops the bytes.
    void push_output(const Uuid& id, std::span<const std::uint8_t> bytes);
    // An unknown id creates nothing.
    void set_status(const Uuid& id, std::string status);

    // A copy of one entry.
    std::optional<SessionEntry> get(const Uuid& id) const;
    bool contains(const Uuid& id) const;
    std::size_t size() const;

    // Runs f over the map under the lock (listing, reading one entry). f must
    // not block or wait.
    template <class F>
    auto with_entries(F&& f) const {
        std::lock_guard lock(mu_);
        return f(static_cast<const Map&>(entries_));
    }

private:
    mutable std::mutex mu_;
    Map entries_;
};

}  // namespace quorl::app
