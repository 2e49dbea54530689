// SectionReader / SectionWriter: bounds-checked big-endian access to a byte range (a TS packet,
// a PES header, a PSI/SI section). Every read or write names its position; one that would leave
// the range does nothing, reads as 0 and sets the sticky error flag, so code that follows
// lengths found inside the data can never touch memory outside the bytes it was given.
// Neither class owns its bytes; both are cheap to copy and are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class SectionReader {
 public:
  SectionReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t size() const { return size_; }
  const uint8_t* data() const { return data_; }
  bool error() const { return error_; }
  // True when [offset, offset + count) lies inside the range.
  bool has(size_t offset, size_t count) const { return offset <= size_ && count <= size_ - offset; }

  uint8_t getUInt8(size_t offset) const {
    if (!has(offset, 1)) return fail();
    return data_[offset];
  }
  uint16_t getUInt16(size_t offset) const {
    if (!has(offset, 2)) return fail();
    return static_cast<uint16_t>((data_[offset] << 8) | data_[offset + 1]);
  }
  uint32_t getUInt32(size_t offset) const {
    if (!has(offset, 4)) return fail();
    return (uint32_t{data_[offset]} << 24) | (uint32_t{data_[offset + 1]} << 16) |
           (uint32_t{data_[offset + 2]} << 8) | uint32_t{data_[offset + 3]};
  }
  // The 13-bit PID / 12-bit length held in the low bits of a 16-bit field.
  uint16_t getUInt13(size_t offset) const { return getUInt16(offset) & 0x1FFF; }
  uint16_t getUInt12(size_t offset) const { return getUInt16(offset) & 0x0FFF; }

 private:
  uint8_t fail() const {
    error_ = true;
    return 0;
  }

  const uint8_t* data_;
  size_t size_;
  mutable bool error_ = false;
};

class SectionWriter {
 public:
  SectionWriter(uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t size() const { return size_; }
  bool error() const { return error_; }
  bool has(size_t offset, size_t count) const { return offset <= size_ && count <= size_ - offset; }

  void fill(uint8_t value) {
    if (size_ > 0) std::memset(data_, value, size_);
  }
  void putUInt8(size_t offset, uint8_t value) {
    if (!check(offset, 1)) return;
    data_[offset] = value;
  }
  void putUInt16(size_t offset, uint16_t value) {
    if (!check(offset, 2)) return;
    data_[offset] = static_cast<uint8_t>(value >> 8);
    data_[offset + 1] = static_cast<uint8_t>(value);
  }
  void putUInt32(size_t offset, uint32_t value) {
    if (!check(offset, 4)) return;
    data_[offset] = static_cast<uint8_t>(value >> 24);
    data_[offset + 1] = static_cast<uint8_t>(value >> 16);
    data_[offset + 2] = static_cast<uint8_t>(value >> 8);
    data_[offset + 3] = static_cast<uint8_t>(value);
  }
  void putBytes(size_t offset, const uint8_t* bytes, size_t count) {
    if (count == 0 || !check(offset, count)) return;
    std::memcpy(data_ + offset, bytes, count);
  }

 private:
  bool check(size_t offset, size_t count) {
    if (has(offset, count)) return true;
    error_ = true;
    return false;
  }

  uint8_t* data_;
  size_t size_;
  bool error_ = false;
};
