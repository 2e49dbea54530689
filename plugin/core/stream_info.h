// StreamInfo: the tuned service as the source adapter reports it (GetStreamInfo) and as the
// converter and its tables use it. A plain record, copied by value; natural alignment (the
// 32-bit name lengths sit on 4-byte boundaries, as the Windows compiler lays them out).
// Name areas: byte 0x11 (ISO/IEC 10646 character table), then big-endian UTF-16 characters,
// then a 16-bit zero; the length fields count the used bytes without that zero
// (1 + 2 x characters). Bytes after the terminating zero are unspecified.
#pragma once

#include <cstddef>
#include <cstdint>

struct StreamInfo {
  static constexpr int kNameAreaSize = 128;
  static constexpr uint8_t kUcs2TableByte = 0x11;  // DVB character table: ISO/IEC 10646 UCS-2
  static constexpr uint16_t kProgramTypeTelevision = 1;
  static constexpr uint16_t kProgramTypeRadio = 2;

  uint16_t programNumber;  // service id of the tuned service
  uint16_t transportStreamId;
  uint16_t pmtPid;
  uint16_t networkId;
  uint16_t programType;  // 1 television, 2 radio
  uint16_t pcrPid;
  uint8_t audioStreamType;    // ISO/IEC 13818-1 stream_type: 3, 4 or 6
  int32_t serviceNameLength;  // bytes used in serviceName, without the terminating zero
  uint8_t serviceName[kNameAreaSize];
  int32_t providerNameLength;  // bytes used in providerName, without the terminating zero
  uint8_t providerName[kNameAreaSize];
  uint16_t audioPid;
  uint16_t videoPid;
  uint16_t teletextPid;
};

static_assert(offsetof(StreamInfo, programNumber) == 0);
static_assert(offsetof(StreamInfo, transportStreamId) == 2);
static_assert(offsetof(StreamInfo, pmtPid) == 4);
static_assert(offsetof(StreamInfo, networkId) == 6);
static_assert(offsetof(StreamInfo, programType) == 8);
static_assert(offsetof(StreamInfo, pcrPid) == 10);
static_assert(offsetof(StreamInfo, audioStreamType) == 12);
static_assert(offsetof(StreamInfo, serviceNameLength) == 16);
static_assert(offsetof(StreamInfo, serviceName) == 20);
static_assert(offsetof(StreamInfo, providerNameLength) == 148);
static_assert(offsetof(StreamInfo, providerName) == 152);
static_assert(offsetof(StreamInfo, audioPid) == 280);
static_assert(offsetof(StreamInfo, videoPid) == 282);
static_assert(offsetof(StreamInfo, teletextPid) == 284);
static_assert(sizeof(StreamInfo) == 288);
