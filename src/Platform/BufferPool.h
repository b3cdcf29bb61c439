#pragma once
// A process-wide pool of reusable byte buffers. Buffers go back to the pool
// without being cleared; their contents on rent are unspecified.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace halvern::platform {

class BufferPool;

// A rented buffer; returned to its pool when the lease ends.
class BufferLease {
public:
    BufferLease() = default;
    BufferLease(BufferLease&& other) noexcept;
    BufferLease& operator=(BufferLease&& other) noexcept;
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;
    ~BufferLease();

    uint8_t* Data() const noexcept { return data_; }
    // At least the size asked for.
    size_t Size() const noexcept { return size_; }
    void Return() noexcept;

private:
    friend class BufferPool;
    BufferLease(BufferPool* pool, uint8_t* data, size_t size) : pool_(pool), data_(data), size_(size) {}
    BufferPool* pool_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

class BufferPool {
public:
    // Keeps at most maxRetainedPerSize idle buffers of each size class.
    explicit BufferPool(size_t maxRetainedPerSize = 8) : maxRetained_(maxRetainedPerSize) {}
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    static BufferPool& Shared();

    // A buffer of at least minimumSize bytes (sizes are rounded up to a power
    // of two, at least 4096).
    BufferLease Rent(size_t minimumSize);
    // Buffers this pool has allocated so far (for tests of reuse).
    uint64_t AllocationCount() const;

private:
    friend class BufferLease;
    void Give(uint8_t* data, size_t size) noexcept;

    struct Idle {
        uint8_t* data;
        size_t size;
    };
    mutable std::mutex mutex_;
    std::vector<Idle> idle_;
    size_t maxRetained_;
    uint64_t allocations_ = 0;
};

}  // namespace halvern::platform
