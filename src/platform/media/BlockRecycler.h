#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace qv {

/// Keeps freed memory blocks of one size for the next allocation of that size: the shared-pointer control
/// blocks of pooled objects, which are made and dropped once per frame. Blocks of another size go to the
/// heap. At most `capacity` blocks are kept. Thread-safe.
class BlockRecycler {
public:
    explicit BlockRecycler(std::size_t capacity) : capacity_(capacity) { free_.reserve(capacity); }
    ~BlockRecycler() {
        for (void* block : free_) {
            ::operator delete(block);
        }
    }
    BlockRecycler(const BlockRecycler&) = delete;
    BlockRecycler& operator=(const BlockRecycler&) = delete;

    void* allocate(std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            if (size == size_ && !free_.empty()) {
                void* block = free_.back();
                free_.pop_back();
                return block;
            }
        }
        return ::operator new(size);
    }

    void deallocate(void* block, std::size_t size) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (size_ == 0) {
                size_ = size;
            }
            if (size == size_ && free_.size() < capacity_) {
                free_.push_back(block); // within the reserved capacity: no allocation
                return;
            }
        }
        ::operator delete(block);
    }

    std::size_t keptBlockCount() const {
        std::lock_guard lock(mutex_);
        return free_.size();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t size_ = 0;
    std::vector<void*> free_;
};

/// An allocator drawing from a shared BlockRecycler, for std::shared_ptr's control blocks
/// (std::shared_ptr(p, deleter, allocator)). The recycler lives as long as any block made through it.
template <class T> class RecyclingAllocator {
public:
    using value_type = T;

    explicit RecyclingAllocator(std::shared_ptr<BlockRecycler> recycler) : recycler_(std::move(recycler)) {}
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>& other) // NOLINT(google-explicit-constructor)
        : recycler_(other.recycler()) {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        return static_cast<T*>(recycler_->allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { recycler_->deallocate(p, n * sizeof(T)); }

    const std::shared_ptr<BlockRecycler>& recycler() const { return recycler_; }

    template <class U> bool operator==(const RecyclingAllocator<U>& other) const {
        return recycler_ == other.recycler();
    }

private:
    std::shared_ptr<BlockRecycler> recycler_;
};

} // namespace qv
