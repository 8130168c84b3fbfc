// A growable byte array owned by value, with the growth rules the RCS codec was written for.
#pragma once

#include <cstdint>

namespace tesslink {

class ByteBuffer {
  public:
    static constexpr int32_t kInitialCapacity = 256;
    static constexpr int32_t kPushGrowth = 256;

    ByteBuffer();
    ByteBuffer(const ByteBuffer& other);
    ByteBuffer& operator=(const ByteBuffer& other);
    ~ByteBuffer();

    // Appends one byte; a full buffer grows by kPushGrowth.
    void Push(uint8_t byte);
    // Appends count bytes; when they do not fit, the capacity grows by max(count, kPushGrowth).
    void Append(const uint8_t* bytes, int32_t count);
    // Appends another buffer; when it does not fit, the capacity grows by the other's capacity.
    void Append(const ByteBuffer& other);
    // Copies another buffer, reallocating only when the capacities differ.
    void Assign(const ByteBuffer& other);
    // The byte at i, or 0 when i is outside the data.
    uint8_t At(int32_t i) const;
    // Empties the buffer and keeps its memory.
    void Clear() { size_ = 0; }
    // Removes count bytes from first on and closes the gap; out-of-range parts are ignored.
    void Erase(int32_t first, int32_t count);

    const uint8_t* Data() const { return data_; }
    uint8_t* Data() { return data_; }
    int32_t Size() const { return size_; }
    int32_t Capacity() const { return capacity_; }

  private:
    void Reserve(int32_t capacity);

    uint8_t* data_;
    int32_t capacity_;
    int32_t size_;
};

}  // namespace tesslink
