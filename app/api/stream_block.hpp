// The buffer of a streamed body, mapped on its own so that it goes back to
// the system the moment it is freed. A heap block of this size would stay in
// malloc's arenas once glibc has raised its mmap threshold (it does after the
// first such block is freed), so a burst of slow readers would leave the app
// hundreds of MiB larger after they left. Pages are resident only once
// written, so a short body costs only what it fills.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

namespace quorl::app::api {

class StreamBlock {
public:
    StreamBlock() = default;
    // Throws std::bad_alloc when the system has no room.
    explicit StreamBlock(std::size_t size) : size_(size) {
        if (size_ == 0) return;
        void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
    }
    StreamBlock(StreamBlock&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    StreamBlock& operator=(StreamBlock&& o) noexcept {
        if (this != &o) {
            reset();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    StreamBlock(const StreamBlock&) = delete;
    StreamBlock& operator=(const StreamBlock&) = delete;
    ~StreamBlock() { reset(); }

    void reset() {
        if (data_) ::munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() const { return {data_, size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quorl::app::api
