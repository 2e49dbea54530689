#include "plugin/ts/converter_test_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qm::test {

namespace {

constexpr size_t kPacket = 188;

std::array<uint8_t, kPacket> NullPacket() {
  std::array<uint8_t, kPacket> p;
  p.fill(0xFF);
  p[0] = 0x47;
  p[1] = 0x1F;
  p[2] = 0xFF;
  p[3] = 0x10;
  return p;
}

}  // namespace

uint16_t PidOf(const uint8_t* p) { return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }

int64_t PcrOf(const uint8_t* p) {
  if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) return -1;
  const uint64_t base = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
                        (uint64_t{p[9]} << 1) | (p[10] >> 7);
  const uint64_t ext = ((uint64_t{p[10]} & 0x01) << 8) | p[11];
  return static_cast<int64_t>(base * 300 + ext);
}

int32_t RecordingOutput::OnDataReady(const uint8_t* data, int32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({false, length, std::chrono::steady_clock::now(), stream_.size()});
  stream_.insert(stream_.end(), data, data + length);
  return 1;
}

int32_t RecordingOutput::OnStuffingReady(int32_t count) {
  static const std::array<uint8_t, kPacket> null = NullPacket();
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({true, count, std::chrono::steady_clock::now(), stream_.size()});
  for (int32_t i = 0; i < count; ++i) stream_.insert(stream_.end(), null.begin(), null.end());
  return 1;
}

std::vector<uint8_t> RecordingOutput::stream() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_;
}

std::vector<RecordingOutput::Call> RecordingOutput::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void RecordingOutput::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_.clear();
  calls_.clear();
}

int32_t NullOutput::OnDataReady(const uint8_t* data, int32_t length) {
  bytes += static_cast<uint64_t>(length);
  checksum += data[length - 1];
  return 1;
}

int32_t NullOutput::OnStuffingReady(int32_t count) {
  bytes += static_cast<uint64_t>(count) * kPacket;
  return 1;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<std::pair<size_t, size_t>> SplitProgramStreamPacks(const std::vector<uint8_t>& ps) {
  std::vector<std::pair<size_t, size_t>> packs;
  size_t pos = 0;
  size_t packStart = 0;
  bool inPack = false;
  while (pos + 4 <= ps.size()) {
    const uint8_t* p = ps.data() + pos;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) break;
    size_t size;
    if (p[3] == 0xB9) {
      size = 4;
    } else if (p[3] == 0xBA) {
      if (pos + 14 > ps.size()) break;
      if (inPack) packs.emplace_back(packStart, pos - packStart);
      packStart = pos;
      inPack = true;
      size = 14 + (p[13] & 0x07);
    } else {
      if (pos + 6 > ps.size()) break;
      size = 6 + ((size_t{p[4]} << 8) | p[5]);
    }
    if (pos + size > ps.size()) break;
    pos += size;
  }
  if (inPack) packs.emplace_back(packStart, pos - packStart);
  return packs;
}

StreamInfo MakeStreamInfo(uint16_t programNumber, uint16_t pmtPid, uint16_t videoPid,
                          uint16_t audioPid, uint8_t audioStreamType, std::u16string_view service,
                          std::u16string_view provider, uint16_t transportStreamId,
                          uint16_t networkId) {
  StreamInfo info{};
  info.programNumber = programNumber;
  info.transportStreamId = transportStreamId;
  info.pmtPid = pmtPid;
  info.networkId = networkId;
  info.programType =
      videoPid != 0 ? StreamInfo::kProgramTypeTelevision : StreamInfo::kProgramTypeRadio;
  info.pcrPid = videoPid != 0 ? videoPid : audioPid;
  info.audioStreamType = audioStreamType;
  auto put = [](std::u16string_view name, uint8_t* area, int32_t& length) {
    area[0] = StreamInfo::kUcs2TableByte;
    size_t pos = 1;
    for (char16_t c : name) {
      if (pos + 4 > StreamInfo::kNameAreaSize) break;
      area[pos++] = static_cast<uint8_t>(c >> 8);
      area[pos++] = static_cast<uint8_t>(c & 0xFF);
    }
    length = static_cast<int32_t>(pos);
    area[pos] = 0;
    area[pos + 1] = 0;
  };
  put(service, info.serviceName, info.serviceNameLength);
  put(provider, info.providerName, info.providerNameLength);
  info.audioPid = audioPid;
  info.videoPid = videoPid;
  return info;
}

std::vector<InputPes> ProgramStreamPesClock(const std::vector<uint8_t>& ps) {
  std::vector<InputPes> pes;
  int64_t scr = -1;
  size_t pos = 0;
  while (pos + 4 <= ps.size()) {
    const uint8_t* p = ps.data() + pos;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) break;
    size_t size;
    if (p[3] == 0xB9) {
      size = 4;
    } else if (p[3] == 0xBA) {
      if (pos + 14 > ps.size()) break;
      const uint64_t base = ((uint64_t{p[4]} >> 3) & 0x07) << 30 | (uint64_t{p[4]} & 0x03) << 28 |
                            uint64_t{p[5]} << 20 | (uint64_t{p[6]} >> 3) << 15 |
                            (uint64_t{p[6]} & 0x03) << 13 | uint64_t{p[7]} << 5 | (p[8] >> 3);
      const uint64_t ext = (uint64_t{p[8]} & 0x03) << 7 | (p[9] >> 1);
      scr = static_cast<int64_t>(base * 300 + ext);
      size = 14 + (p[13] & 0x07);
    } else {
      if (pos + 6 > ps.size()) break;
      size = 6 + ((size_t{p[4]} << 8) | p[5]);
      const uint8_t id = p[3];
      const bool video = id >= 0xE0 && id <= 0xEF;
      if (pos + size <= ps.size() && (video || id == 0xBD || (id >= 0xC0 && id <= 0xDF))) {
        pes.push_back({scr, video});
      }
    }
    if (pos + size > ps.size()) break;
    pos += size;
  }
  return pes;
}

int64_t LargestPesGap(const std::vector<InputPes>& pes, bool videoOnly) {
  int64_t largest = 0;
  int64_t last = -1;
  for (const InputPes& p : pes) {
    if (videoOnly && !p.video) continue;
    if (last >= 0) largest = std::max(largest, p.scr - last);
    last = p.scr;
  }
  return largest;
}

std::string TimingReport::Describe() const {
  std::ostringstream s;
  s << packets << " packets, " << pesCount << " PES, " << pcrCount << " PCRs (interval "
    << minPcrInterval / 27000.0 << ".." << maxPcrInterval / 27000.0 << " ms), " << patCount
    << " table sets (interval " << minTableInterval / 27000.0 << ".." << maxTableInterval / 27000.0
    << " ms), " << continuityErrors << " continuity errors";
  return s.str();
}

TimingReport AnalyzeTiming(const std::vector<uint8_t>& ts, uint16_t pcrPid,
                           const std::vector<uint16_t>& pesPids,
                           const std::vector<InputPes>* inputClock) {
  TimingReport r;
  const size_t n = ts.size() / kPacket;
  r.packets = n;
  std::vector<int64_t> pcrs;
  std::vector<int64_t> tableTimes;
  bool tablePending = false;  // a PAT waits for the time of the next PES (or PCR)
  int lastCc[0x2000];
  std::fill(std::begin(lastCc), std::end(lastCc), -1);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = ts.data() + i * kPacket;
    const uint16_t pid = PidOf(p);
    const bool unitStart = (p[1] & 0x40) != 0;
    if (pid != 0x1FFF && (p[3] & 0x10) != 0) {
      const int cc = p[3] & 0x0F;
      if (lastCc[pid] >= 0 && cc != ((lastCc[pid] + 1) & 0x0F)) ++r.continuityErrors;
      lastCc[pid] = cc;
    }
    if (pid == 0 && unitStart) {
      ++r.patCount;
      tablePending = true;
    }
    const bool pes = unitStart && std::find(pesPids.begin(), pesPids.end(), pid) != pesPids.end();
    const int64_t pcr = pid == pcrPid ? PcrOf(p) : -1;
    if (pes) {
      if (tablePending && inputClock != nullptr && r.pesCount < inputClock->size()) {
        tableTimes.push_back((*inputClock)[r.pesCount].scr);
        tablePending = false;
      }
      ++r.pesCount;
    }
    if (pcr >= 0) {
      pcrs.push_back(pcr);
      if (tablePending && inputClock == nullptr) {
        tableTimes.push_back(pcr);
        tablePending = false;
      }
    }
  }
  auto intervals = [](const std::vector<int64_t>& times, int64_t& lo, int64_t& hi) {
    for (size_t i = 1; i < times.size(); ++i) {
      const int64_t d = times[i] - times[i - 1];
      lo = i == 1 ? d : std::min(lo, d);
      hi = i == 1 ? d : std::max(hi, d);
    }
  };
  r.pcrCount = pcrs.size();
  intervals(pcrs, r.minPcrInterval, r.maxPcrInterval);
  intervals(tableTimes, r.minTableInterval, r.maxTableInterval);
  return r;
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

bool HaveProgram(const char* name) {
  int status = 0;
  RunCommand(std::string("command -v ") + name + " >/dev/null 2>&1", &status);
  return status == 0;
}

}  // namespace qm::test
