// CQMTSSourceMyTheatre: stream information of the tuned service, from the host channel list.
#include <atomic>
#include <cstring>
#include <vector>

#include "common/log_writer.h"
#include "platform/text/code_page.h"
#include "plugin/core/source_my_theatre.h"
#include "quillmarsh/dvbcore.h"

namespace {

constexpr char kUnknownName[] = "unknown";
constexpr std::size_t kMinNameBytes = 3;
constexpr std::size_t kMaxNameBytes = 63;
constexpr std::size_t kConvertUnits = 256;
// After the table byte and before the 16-bit zero: (128 - 1 - 2) / 2 characters.
constexpr std::size_t kMaxNameChars = 61;
constexpr uint32_t kNoCodePageReported = 0xFFFFFFFF;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Host list read into a buffer of the thread's own: the 69 KB do not belong on the stack.
std::vector<uint8_t>& ChannelListBuffer() {
  thread_local std::vector<uint8_t> buffer(QM_HCL_SIZE);
  return buffer;
}

const uint8_t* CurrentRecord(std::vector<uint8_t>& list) {
  std::memset(list.data(), 0, list.size());
  DVBParams(list.data(), QM_DVB_PARAMS_CHANNEL_LIST);
  if (U16(&list[QM_HCL_VALID]) == 0) return nullptr;
  const uint16_t index = U16(&list[QM_HCL_CURRENT_INDEX]);
  if (index >= QM_HCL_MAX_RECORDS) return nullptr;  // a record outside the list is no record
  const uint8_t* record = &list[QM_HCL_RECORDS + QM_HCL_RECORD_SIZE * index];
  return U16(record + QM_HCR_VALID) != 0 ? record : nullptr;
}

// Names in a code page that no converter handles stay empty: say so once in the log (the
// platform says it on standard error), naming the setting to fix.
void CheckCodePage(uint32_t codePage) {
  static std::atomic<uint32_t> reported{kNoCodePageReported};
  if (qm::platform::CodePageCharset(codePage) != nullptr) return;
  if (reported.exchange(codePage) == codePage) return;
  QMLog(LogLevel::Error,
        u"CQMTSSourceMyTheatre::GetStreamInfo. Error. Code page %u of the setting Codepage is not "
        u"supported: channel names stay empty",
        codePage);
}

// Stores a host name as the DVB name of the stream information: table byte 0x11, UCS-2
// big-endian, 16-bit zero; returns the length in bytes without the zero.
int32_t StoreName(const uint8_t* field, uint32_t codePage, uint8_t* area) {
  const std::size_t length = strnlen(reinterpret_cast<const char*>(field), QM_HCR_NAME_SIZE);
  std::string_view bytes(kUnknownName, sizeof kUnknownName - 1);
  if (length >= kMinNameBytes && length <= kMaxNameBytes)
    bytes = std::string_view(reinterpret_cast<const char*>(field) + QM_HCR_NAME_PREFIX,
                             length - QM_HCR_NAME_PREFIX);
  std::u16string text = qm::platform::MultiByteToWide(codePage, bytes);
  if (text.size() > kConvertUnits) text.resize(kConvertUnits);
  if (text.size() > kMaxNameChars) text.resize(kMaxNameChars);
  area[0] = StreamInfo::kUcs2TableByte;
  std::size_t o = 1;
  for (char16_t c : text) {
    area[o++] = static_cast<uint8_t>(c >> 8);
    area[o++] = static_cast<uint8_t>(c & 0xFF);
  }
  area[o] = 0;
  area[o + 1] = 0;
  return static_cast<int32_t>(1 + 2 * text.size());
}

}  // namespace

bool CQMTSSourceMyTheatre::ReadCurrentService(uint16_t& networkId, uint16_t& transportStreamId,
                                              uint16_t& programNumber) {
  std::vector<uint8_t>& list = ChannelListBuffer();
  const uint8_t* record = CurrentRecord(list);
  if (record == nullptr) return false;
  networkId = U16(&list[QM_HCL_NETWORK_ID]);
  transportStreamId = U16(&list[QM_HCL_TS_ID]);
  programNumber = U16(record + QM_HCR_PROGRAM);
  return true;
}

int32_t CQMTSSourceMyTheatre::GetStreamInfo(StreamInfo* info) {
  std::vector<uint8_t>& list = ChannelListBuffer();
  const uint8_t* record = CurrentRecord(list);
  if (record == nullptr) return 0;

  info->programNumber = U16(record + QM_HCR_PROGRAM);
  info->pmtPid = U16(record + QM_HCR_PMT_PID);
  info->pcrPid = U16(record + QM_HCR_PCR_PID);
  info->teletextPid = U16(record + QM_HCR_TELETEXT_PID);
  info->videoPid = U16(record + QM_HCR_VIDEO_PID);
  info->networkId = U16(&list[QM_HCL_NETWORK_ID]);
  info->transportStreamId = U16(&list[QM_HCL_TS_ID]);

  // The selected track; an index beyond the host's track table reads as track 0.
  uint8_t track = record[QM_HCR_AUDIO_TRACK];
  if (track >= QM_HCR_MAX_AUDIO_TRACKS) track = 0;
  const uint32_t kind = U32(record + QM_HCR_AUDIO_DESCS + 4 * track) & 0x0F;
  switch (kind) {
    case 0:
      info->audioStreamType = 3;
      break;
    case 1:
      info->audioStreamType = 4;
      break;
    case 2:
      info->audioStreamType = 6;
      break;
    default:
      QMLog(LogLevel::Error, u"CQMTSSourceMyTheatre::GetStreamInfo. Error. Unknown audio type %d",
            static_cast<int32_t>(kind));
      info->audioStreamType = 6;
      break;
  }
  info->audioPid = U16(record + QM_HCR_AUDIO_PIDS + 2 * track);

  const uint32_t codePage = Settings().CodePage;
  CheckCodePage(codePage);
  info->serviceNameLength = StoreName(record + QM_HCR_SERVICE_NAME, codePage, info->serviceName);
  info->providerNameLength = StoreName(record + QM_HCR_PROVIDER_NAME, codePage, info->providerName);
  info->programType =
      info->videoPid != 0 ? StreamInfo::kProgramTypeTelevision : StreamInfo::kProgramTypeRadio;

  if (pmtFilter_ == 0)
    pmtFilter_ = DVBAddFilter(info->pmtPid, ProcessPMTPackets, kPMTCount, 0, 0, 0);

  QMLog(LogLevel::Info,
        u"CQMTSSourceMyTheatre::GetStreamInfo. Stream information: Stream ID %d, Network Id %d, "
        u"Program ID %d, Program type %d, PMT PID %d, Video PID %d, Audio PID %d, Teletext PID %d, "
        u"PCR PID %d, Audio type %d",
        info->transportStreamId, info->networkId, info->programNumber, info->programType,
        info->pmtPid, info->videoPid, info->audioPid, info->teletextPid, info->pcrPid,
        info->audioStreamType);
  return 1;
}
