// What the sink has seen of each channel's service in the stream the host delivers: whether it
// is radio (its PMT has no video), its video and audio codecs as network tuner clients spell
// them, and whether its video is HD (an MPEG-2 sequence header of 720 lines or more). The
// plug-in's converter gives each frequency's multiplex the transport_stream_id
// TransportStreamIdOf(frequency), so what a stream shows is filed under that id and found again
// by frequency. Every stream counts, also those tuned for other sinks or the guide scan; what
// was never seen is unknown until it is (nothing is kept across restarts).
//
// Only sections that fit in one TS packet are read (the converter's PAT and PMT always do).
// Threads: Observe runs on the host's delivery threads, Of on connection threads; lock_
// guards the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace qm::http_sink {

struct ServiceTraits {
  bool known = false;      // a PMT of the service has been seen
  bool radio = false;      // no video stream
  bool hd = false;         // video of 720 lines or more
  std::string videoCodec;  // "MPEG2", "H264", "HEVC"; "" when none or unknown
  std::string audioCodec;  // "MPEG", "AC3", "EAC3", "AAC"; "" when unknown
};

// The codec names of ISO/IEC 13818-1 stream types; "" for others. A private-data stream (6)
// is AC-3 when its descriptors hold an AC-3 descriptor (tag 0x6A).
std::string VideoCodecOf(uint8_t streamType);
std::string AudioCodecOf(uint8_t streamType, bool ac3Descriptor);

class ServiceCatalog {
 public:
  void Observe(const uint8_t* data, size_t length);
  ServiceTraits Of(int32_t frequency) const;

 private:
  void ObservePacket(const uint8_t* packet);
  void ReadPat(const uint8_t* section, size_t length);
  void ReadPmt(const uint8_t* section, size_t length);
  void ReadVideo(const uint8_t* payload, size_t length);

  mutable std::mutex lock_;
  int transportStreamId_ = -1;  // of the multiplex being followed; -1 before a PAT
  int pmtPid_ = -1;
  int videoPid_ = -1;
  bool videoSized_ = false;  // a sequence header of this multiplex has been read
  std::map<uint16_t, ServiceTraits> byTransportStreamId_;
};

}  // namespace qm::http_sink
