#include "host/mtsim/ts_file.h"

#include <cerrno>
#include <cstring>

#include "host/mtsim/ts_packet.h"

namespace qm::host {
namespace {
constexpr std::size_t kChunk = 188 * 1024;
}

TsFileReader::~TsFileReader() {
  if (file_) std::fclose(file_);
}

bool TsFileReader::Open(const std::string& path, std::string& error) {
  if (file_) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  buffer_.assign(kChunk * 2, 0);
  pos_ = end_ = 0;
  eof_ = false;
  skipped_ = 0;
  return true;
}

void TsFileReader::Rewind() {
  if (!file_) return;
  std::rewind(file_);
  pos_ = end_ = 0;
  eof_ = false;
}

bool TsFileReader::Fill() {
  if (eof_) return end_ - pos_ > 0;
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
  if (got == 0) eof_ = true;
  end_ += got;
  return end_ > 0;
}

const uint8_t* TsFileReader::Next() {
  if (!file_) return nullptr;
  for (;;) {
    if (end_ - pos_ < 3 * kTsPacketSize && !eof_) Fill();
    const std::size_t avail = end_ - pos_;
    if (avail < kTsPacketSize) return nullptr;
    const uint8_t* p = buffer_.data() + pos_;
    // In sync when this packet starts with 0x47 and so does the next one (when there is one).
    const bool synced =
        p[0] == kTsSync && (avail < 2 * kTsPacketSize || p[kTsPacketSize] == kTsSync);
    if (synced) {
      pos_ += kTsPacketSize;
      return p;
    }
    ++pos_;
    ++skipped_;
  }
}

}  // namespace qm::host
