// The converter's input paths with arbitrary bytes: program stream buffers (television), raw
// transport stream buffers and ticks (radio), and EIT sections, all through the filter hub.
// Input layout: byte 0 selects the mode (bit 0: radio) and the audio stream type (bit 1: 6);
// then records of [kind, length high, length low, bytes...]: kind % 4 = 0 program stream,
// 1 transport stream, 2 EIT section, 3 a tick.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin/core/source_control_base.h"
#include "plugin/ts/bda_converter.h"

namespace {

class DiscardOutput : public CQMTSReadyCallback {
 public:
  int32_t OnDataReady(const uint8_t* data, int32_t length) override {
    // Touch every byte handed over so that the sanitizers check the whole range.
    for (int32_t i = 0; i < length; ++i) sum_ += data[i];
    return 1;
  }
  int32_t OnStuffingReady(int32_t count) override {
    sum_ += static_cast<uint32_t>(count);
    return 1;
  }

 private:
  uint32_t sum_ = 0;
};

StreamInfo FuzzStreamInfo(bool radio, bool ac3) {
  StreamInfo info{};
  info.programNumber = 0x0401;
  info.transportStreamId = 4;
  info.pmtPid = 0x0100;
  info.networkId = 0x20FA;
  info.programType = radio ? StreamInfo::kProgramTypeRadio : StreamInfo::kProgramTypeTelevision;
  info.audioStreamType = ac3 ? 6 : 3;
  info.serviceNameLength = 1;
  info.serviceName[0] = StreamInfo::kUcs2TableByte;
  info.providerNameLength = 1;
  info.providerName[0] = StreamInfo::kUcs2TableByte;
  info.audioPid = 0x0102;
  info.videoPid = radio ? 0 : 0x0101;
  info.pcrPid = radio ? info.audioPid : info.videoPid;
  return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static CQMTSSourceControlBase hub;
  static DiscardOutput output;
  CQMTSBDAConverter converter(false);
  converter.Init(&output, &hub);
  converter.Start(FuzzStreamInfo((data[0] & 1) != 0, (data[0] & 2) != 0), QMDefaultTuningParams());
  size_t pos = 1;
  std::vector<uint8_t> record;  // exact-size copy so overreads are caught
  while (pos + 3 <= size) {
    const int kind = data[pos] % 4;
    size_t length = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    if (length > size - pos) length = size - pos;
    record.assign(data + pos, data + pos + length);
    pos += length;
    const int32_t n = static_cast<int32_t>(record.size());
    switch (kind) {
      case 0:
        hub.CallAllProgramStreamFilters(record.data(), n);
        break;
      case 1:
        hub.CallAllStreamFilters(record.data(), n);
        break;
      case 2:
        hub.CallAllSectionFilters(record.data(), n);
        break;
      default:
        converter.Tick();
        break;
    }
  }
  converter.Tick();
  converter.Stop();
  converter.Term();
  return 0;
}
