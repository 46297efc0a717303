#include "GrowingBuffer.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace pluvo::helper::clipboard {

namespace {

std::size_t pageSize() {
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t roundUp(std::size_t n, std::size_t step) {
    return (n + step - 1) / step * step;
}

// The capacity that holds `n` bytes: whole pages, and whole huge pages from hugeSize on.
std::size_t capacityFor(std::size_t n) {
    return roundUp(n, n >= GrowingBuffer::hugeSize ? GrowingBuffer::hugeSize : pageSize());
}

} // namespace

GrowingBuffer::~GrowingBuffer() {
    release();
}

void GrowingBuffer::release() {
    if (data_) {
        munmap(data_, capacity_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
}

bool GrowingBuffer::reserve(std::size_t wanted) {
    if (wanted <= capacity_) {
        return true;
    }
    const std::size_t capacity = capacityFor(std::max(wanted, capacity_ * 2));
    void* moved =
        data_ ? mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
              : mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (moved == MAP_FAILED) {
        return false;
    }
    if (capacity >= hugeSize) {
        // Only large buffers: a huge page is faulted in whole, however little of it is used.
        madvise(moved, capacity, MADV_HUGEPAGE);
    }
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
        release();
        return core::Bytes();
    }
    if (size_ <= copiedSize) {
        core::Bytes copy(std::string(data_, size_));
        release();
        return copy;
    }
    // Give back the pages beyond the end.
    const std::size_t kept = roundUp(size_, pageSize());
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
