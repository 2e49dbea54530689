// SectionReader / SectionWriter: bounds-checked big-endian access to a byte range (a TS packet,
// a PES header, a PSI/SI section). A read or a positioned write names its position; one that
// would leave the range does nothing, reads as 0 and sets the sticky error flag, so code that
// follows lengths found inside the data can never touch memory outside the bytes it was given.
// The writer also has a cursor: the append* calls write at it and move it on, and a length field
// opened at the cursor (OpenLength) is filled when it is closed with the number of bytes
// appended after it, so a table is written in order and never adds its lengths up by hand.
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

  // The cursor: where the next append* writes. A write past the end leaves the cursor where it
  // was and sets the error flag.
  size_t position() const { return cursor_; }
  void seek(size_t offset) { cursor_ = offset; }
  void appendUInt8(uint8_t value) {
    advance(1, [&] { putUInt8(cursor_, value); });
  }
  void appendUInt16(uint16_t value) {
    advance(2, [&] { putUInt16(cursor_, value); });
  }
  void appendUInt32(uint32_t value) {
    advance(4, [&] { putUInt32(cursor_, value); });
  }
  void appendBytes(const uint8_t* bytes, size_t count) {
    advance(count, [&] { putBytes(cursor_, bytes, count); });
  }

  // A length field at the cursor: `bits` low bits (8, 12 or 16) will count the bytes appended
  // after the field up to CloseLength; the bits above them keep `flags` (reserved or status
  // bits of the same 16-bit word). The field is written as 0 until closed.
  struct Length {
    size_t offset;
    int bits;
    uint16_t flags;
  };
  Length OpenLength(int bits, uint16_t flags = 0) {
    const Length field{cursor_, bits, flags};
    if (bits == 8) {
      appendUInt8(0);
    } else {
      appendUInt16(flags);
    }
    return field;
  }
  // Fills the field with the bytes appended since it was opened, plus `extra` (for a CRC the
  // caller writes after closing). A count that does not fit the field sets the error flag.
  void CloseLength(const Length& field, size_t extra = 0) {
    const size_t start = field.offset + (field.bits == 8 ? 1 : 2);
    const size_t count = cursor_ >= start ? cursor_ - start + extra : 0;
    if (cursor_ < start || count >= (size_t{1} << field.bits)) {
      error_ = true;
      return;
    }
    if (field.bits == 8) {
      putUInt8(field.offset, static_cast<uint8_t>(count));
    } else {
      putUInt16(field.offset, static_cast<uint16_t>(field.flags | count));
    }
  }

 private:
  template <class Write>
  void advance(size_t count, Write write) {
    if (!has(cursor_, count)) {
      error_ = true;
      return;
    }
    write();
    cursor_ += count;
  }

  bool check(size_t offset, size_t count) {
    if (has(offset, count)) return true;
    error_ = true;
    return false;
  }

  uint8_t* data_;
  size_t size_;
  size_t cursor_ = 0;
  bool error_ = false;
};
