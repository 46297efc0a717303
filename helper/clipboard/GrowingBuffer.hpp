// Memory for clipboard data of unknown size, read in parts: anonymous memory that grows without
// copying what it holds (moved with mremap), on huge pages once it is large, so that tens of
// megabytes cost few page faults. What it hands over costs what it holds: a small answer is
// copied into memory of its exact size, a large one keeps its pages up to its last byte.
#pragma once

#include "pluvo/core/Pasteboard.hpp"

#include <cstddef>

namespace pluvo::helper::clipboard {

class GrowingBuffer {
public:
    // Data up to this size is handed over as a copy of its own size.
    static constexpr std::size_t copiedSize = std::size_t{64} << 10;
    // From this capacity on the buffer asks for huge pages.
    static constexpr std::size_t hugeSize = std::size_t{2} << 20;

    GrowingBuffer() = default;
    GrowingBuffer(const GrowingBuffer&) = delete;
    GrowingBuffer& operator=(const GrowingBuffer&) = delete;
    ~GrowingBuffer();

    // Room for `wanted` bytes in all; false when there is no memory for it.
    bool reserve(std::size_t wanted);
    // Room for at least `wanted` more bytes.
    bool reserveMore(std::size_t wanted) { return reserve(size_ + wanted); }
    // Copies `count` bytes to the end.
    bool append(const void* bytes, std::size_t count);

    // Where bytes written in place go, how many fit there, and how many were written.
    char* end() { return data_ + size_; }
    std::size_t room() const { return capacity_ - size_; }
    void grew(std::size_t count) { size_ += count; }
    std::size_t size() const { return size_; }
    // The bytes of address space the buffer has reserved.
    std::size_t capacity() const { return capacity_; }

    // The bytes, handed over: the buffer is empty afterwards.
    core::Bytes take();

private:
    void release();

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace pluvo::helper::clipboard
