// Sequential reader of 188-byte packets from a TS file, resynchronising on lost sync (a byte run
// without 0x47 every 188 bytes is skipped until three sync bytes line up). Rewind() starts over
// for looping. Not thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qm::host {

class TsFileReader {
 public:
  TsFileReader() = default;
  ~TsFileReader();
  TsFileReader(const TsFileReader&) = delete;
  TsFileReader& operator=(const TsFileReader&) = delete;

  bool Open(const std::string& path, std::string& error);
  // The next packet (valid until the next call), or nullptr at the end of the file.
  const uint8_t* Next();
  void Rewind();
  // Bytes skipped to find sync since Open.
  uint64_t SkippedBytes() const { return skipped_; }

 private:
  bool Fill();

  std::FILE* file_ = nullptr;
  std::vector<uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  uint64_t skipped_ = 0;
};

}  // namespace qm::host
