#include "GrowingBuffer.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/mman.h>

namespace pluvo::helper::clipboard {

namespace {

constexpr std::size_t step = 2 << 20; // a huge page

std::size_t roundUp(std::size_t n) {
    return (n + step - 1) / step * step;
}

} // namespace

GrowingBuffer::~GrowingBuffer() {
    if (data_) {
        munmap(data_, capacity_);
    }
}

bool GrowingBuffer::reserve(std::size_t wanted) {
    if (wanted <= capacity_) {
        return true;
    }
    std::size_t capacity = roundUp(std::max(wanted, capacity_ * 2));
    void* moved =
        data_ ? mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
              : mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (moved == MAP_FAILED) {
        return false;
    }
    madvise(moved, capacity, MADV_HUGEPAGE);
    data_ = static_cast<char*>(moved);
    capacity_ = capacity;
    return true;
}

bool GrowingBuffer::append(const void* bytes, std::size_t count) {
    if (count == 0) {
        return true;
    }
    if (!reserve(size_ + count)) {
        return false;
    }
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
    return true;
}

core::Bytes GrowingBuffer::take() {
    if (size_ == 0) {
        return core::Bytes();
    }
    // Give back what was reserved beyond the end.
    std::size_t kept = roundUp(size_);
    if (kept < capacity_ && munmap(data_ + kept, capacity_ - kept) == 0) {
        capacity_ = kept;
    }
    std::shared_ptr<const void> owner(
        data_, [capacity = capacity_](const void* p) { munmap(const_cast<void*>(p), capacity); });
    core::Bytes bytes(std::move(owner), std::string_view(data_, size_));
    data_ = nullptr;
    size_ = capacity_ = 0;
    return bytes;
}

} // namespace pluvo::helper::clipboard
