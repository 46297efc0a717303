// Memory for clipboard data of unknown size, read in parts: anonymous memory that grows without
// copying what it holds (moved with mremap), on huge pages where the system allows, so that
// tens of megabytes cost few page faults. Its bytes are handed over without a copy.
#pragma once

#include "pluvo/core/Pasteboard.hpp"

#include <cstddef>

namespace pluvo::helper::clipboard {

class GrowingBuffer {
public:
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

    // The bytes, handed over: the buffer is empty afterwards.
    core::Bytes take();

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace pluvo::helper::clipboard
