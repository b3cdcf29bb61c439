#include "Platform/BufferPool.h"

#include <utility>

namespace halvern::platform {

BufferLease::BufferLease(BufferLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

BufferLease& BufferLease::operator=(BufferLease&& other) noexcept {
    if (this != &other) {
        Return();
        pool_ = std::exchange(other.pool_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

BufferLease::~BufferLease() { Return(); }

void BufferLease::Return() noexcept {
    if (pool_ != nullptr && data_ != nullptr) {
        pool_->Give(data_, size_);
    }
    pool_ = nullptr;
    data_ = nullptr;
    size_ = 0;
}

BufferPool::~BufferPool() {
    for (const Idle& idle : idle_) {
        delete[] idle.data;
    }
}

BufferPool& BufferPool::Shared() {
    // Never destroyed: leases may outlive static destruction order.
    static BufferPool* pool = new BufferPool();
    return *pool;
}

BufferLease BufferPool::Rent(size_t minimumSize) {
    size_t size = 4096;
    while (size < minimumSize) {
        size *= 2;
    }
    {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (it->size == size) {
                uint8_t* data = it->data;
                idle_.erase(std::next(it).base());
                return BufferLease(this, data, size);
            }
        }
        ++allocations_;
    }
    return BufferLease(this, new uint8_t[size], size);
}

uint64_t BufferPool::AllocationCount() const {
    std::lock_guard lock(mutex_);
    return allocations_;
}

void BufferPool::Give(uint8_t* data, size_t size) noexcept {
    {
        std::lock_guard lock(mutex_);
        size_t sameSize = 0;
        for (const Idle& idle : idle_) {
            sameSize += idle.size == size ? 1 : 0;
        }
        if (sameSize < maxRetained_) {
            try {
                idle_.push_back({data, size});
                return;
            } catch (...) {
            }
        }
    }
    delete[] data;
}

}  // namespace halvern::platform
