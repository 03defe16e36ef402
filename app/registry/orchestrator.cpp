/*
 * Keeps the recent output of each registered session in a byte ring and the sessions themselves in
 * a map behind one mutex. Output enters through push_output, which finds the session and appends
 * to its ring; readers get a copy of the entry and unwrap the ring from that copy without the
 * lock. Calls for an unknown id do nothing, so output that arrives after a session was removed
 * cannot bring it back.
 */
#include "registry/orchestrator.hpp"

#include <quorl/base/text.hpp>

#include <algorithm>
#include <cstring>

namespace quorl::app {

void OutputBuffer::push(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (bytes.size() >= kMax) bytes = bytes.subspan(bytes.size() - kMax);  // only the tail survives
    if (ring_.size() < kMax) {
        // Still filling: plain appends until the ring reaches its size.
        std::size_t room = kMax - ring_.size();
        std::size_t take = std::min(room, bytes.size());
        if (ring_.empty()) ring_.reserve(1024);
        ring_.insert(ring_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        size_ = ring_.size();
        // Equals the size while filling and becomes 0 when the ring is exactly full, which is
        // where the oldest byte then lies.
        head_ = ring_.size() % kMax;
        bytes = bytes.subspan(take);
        if (bytes.empty()) return;
    }
    // Full: overwrite the oldest bytes, wrapping at the end.
    std::size_t first = std::min(bytes.size(), kMax - head_);
    std::memcpy(ring_.data() + head_, bytes.data(), first);
    std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
    head_ = (head_ + bytes.size()) % kMax;
    size_ = kMax;
}

std::vector<std::uint8_t> OutputBuffer::last_bytes(std::size_t n) const {
    n = std::min(n, size_);
    std::vector<std::uint8_t> out(n);
    if (n == 0) return out;
    // The newest byte sits just before head_ (or at the end while filling).
    const std::size_t end = size_ < kMax ? size_ : head_ + kMax;  // in unwrapped positions
    // Cannot go below zero, as n is at most size_. With a full ring, head_ 5 and n 10, start is
    // 131,067: the loop copies 5 bytes up to the end, then 5 from position 0.
    const std::size_t start = end - n;
    for (std::size_t copied = 0; copied < n;) {
        std::size_t pos = (start + copied) % kMax;
        std::size_t chunk = std::min(n - copied, kMax - pos);
        std::memcpy(out.data() + copied, ring_.data() + pos, chunk);
        copied += chunk;
    }
    return out;
}

std::string OutputBuffer::read_last(std::size_t n) const {
    auto bytes = last_bytes(n);
    return quorl::lossy_utf8(bytes);
}

void OrchestratorState::register_session(const Uuid& id, std::string name, std::string host_id,
                                         std::string workspace_id) {
    // The entry is built before the lock is taken, so the lock covers only the map operation.
    SessionEntry entry;
    entry.name = std::move(name);
    entry.host_id = std::move(host_id);
    entry.workspace_id = std::move(workspace_id);
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(id, std::move(entry));
}

void OrchestratorState::unregister(const Uuid& id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
}

void OrchestratorState::push_output(const Uuid& id, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) it->second.output.push(bytes);
}

void OrchestratorState::set_status(const Uuid& id, std::string status) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) it->second.status = std::move(status);
}

std::optional<SessionEntry> OrchestratorState::get(const Uuid& id) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    // The copy includes the session's output, up to 128 KiB, and is made under the lock.
    return it->second;
}

bool OrchestratorState::contains(const Uuid& id) const {
    std::lock_guard lock(mu_);
    return entries_.count(id) != 0;
}

std::size_t OrchestratorState::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace quorl::app
