/*
 * Implements ByteBuffer over a raw new[] array with separate capacity and size. Growth happens
 * only through Reserve, which copies the live bytes into a larger block. Copies allocate their own
 * memory, so two buffers never share data.
 */
#include "tesslink/byte_buffer.h"

#include <algorithm>
#include <cstring>

namespace tesslink {

// Memory is allocated from the start, so an empty buffer still has kInitialCapacity bytes to push
// into.
ByteBuffer::ByteBuffer()
    : data_(new uint8_t[kInitialCapacity]), capacity_(kInitialCapacity), size_(0) {}

// Only the live bytes are copied, but the source's capacity is kept, so the copy grows on the same
// schedule.
ByteBuffer::ByteBuffer(const ByteBuffer& other)
    : data_(new uint8_t[static_cast<size_t>(other.capacity_)]),
      capacity_(other.capacity_),
      size_(other.size_) {
    std::memcpy(data_, other.data_, static_cast<size_t>(size_));
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
    Assign(other);
    return *this;
}

ByteBuffer::~ByteBuffer() {
    delete[] data_;
}

// Push and Append reach this only with a capacity above size_, so all size_ live bytes fit into
// the new block.
void ByteBuffer::Reserve(int32_t capacity) {
    auto* grown = new uint8_t[static_cast<size_t>(capacity)];
    std::memcpy(grown, data_, static_cast<size_t>(size_));
    delete[] data_;
    data_ = grown;
    capacity_ = capacity;
}

void ByteBuffer::Push(uint8_t byte) {
    if (size_ == capacity_) Reserve(capacity_ + kPushGrowth);
    data_[size_++] = byte;
}

void ByteBuffer::Append(const uint8_t* bytes, int32_t count) {
    if (count <= 0) return;
    // Example: 250 of 256 bytes used, appending 10 grows the capacity to 256 + 256 = 512;
    // appending 300 to an empty 256 buffer grows it to 556.
    if (count > capacity_ - size_) Reserve(capacity_ + std::max(count, kPushGrowth));
    std::memcpy(data_ + size_, bytes, static_cast<size_t>(count));
    size_ += count;
}

void ByteBuffer::Append(const ByteBuffer& other) {
    // Self-append still works: after Reserve, other.data_ is the new block, and memmove copies the
    // old bytes behind themselves.
    if (other.size_ > capacity_ - size_) Reserve(capacity_ + other.capacity_);
    std::memmove(data_ + size_, other.data_, static_cast<size_t>(other.size_));
    size_ += other.size_;
}

void ByteBuffer::Assign(const ByteBuffer& other) {
    if (this == &other) return;
    // The new block is allocated before the old one is freed; equal capacities reuse the block,
    // since the other's size then fits.
    if (capacity_ != other.capacity_) {
        auto* fresh = new uint8_t[static_cast<size_t>(other.capacity_)];
        delete[] data_;
        data_ = fresh;
        capacity_ = other.capacity_;
    }
    std::memcpy(data_, other.data_, static_cast<size_t>(other.size_));
    size_ = other.size_;
}

uint8_t ByteBuffer::At(int32_t i) const {
    return i >= 0 && i < size_ ? data_[i] : 0;
}

void ByteBuffer::Erase(int32_t first, int32_t count) {
    // Example: size 10 and Erase(8, 5) clamps the count to 2 and removes the last two bytes;
    // Erase(10, 1) does nothing.
    if (first < 0 || first >= size_ || count <= 0) return;
    count = std::min(count, size_ - first);
    std::memmove(data_ + first, data_ + first + count, static_cast<size_t>(size_ - first - count));
    size_ -= count;
}

}  // namespace tesslink
