// The description of one test multiplex, read from a small JSON file.
// Plain records; LoadMuxDescription validates everything the generator relies on (PIDs and
// service ids unique and in range, codecs and character tables known), so later stages only
// meet sound values. Times are UTC seconds since 1970; durations are whole milliseconds so
// that every later computation is integer and the output is reproducible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::muxgen {

enum class AudioCodec { kMp2, kAc3 };

// How a schedule round orders the services' sections: taking turns section by section
// ("interleaved"), or each service's sub-tables whole, one service after the other
// ("sequential", as much playout does).
enum class EitLayout { kInterleaved, kSequential };

struct AudioDesc {
  uint16_t pid = 0;
  AudioCodec codec = AudioCodec::kMp2;
  std::string language = "eng";  // ISO 639-2, three letters
  uint32_t bitrate = 192000;
};

// One kind of programme; the schedule repeats the list in order.
struct ProgrammeDesc {
  std::string title;                // UTF-8
  std::string text;                 // UTF-8
  std::string charset = "iso6937";  // character table of title and text (see dvb_text.h)
  std::string language = "eng";
  uint32_t minutes = 60;
  std::vector<uint8_t> content;  // content nibbles, level 1 in the high nibble
};

// From `at_ms` on (multiplex time), table 0x50 of the service carries version + 1 with
// `title_suffix` appended to every event title.
struct ScheduleUpdateDesc {
  uint32_t at_ms = 0;
  std::string title_suffix;
};

struct ScheduleDesc {
  int64_t start = 0;  // first event start, UTC
  uint32_t hours = 0;
  uint8_t version = 0;
  std::optional<ScheduleUpdateDesc> update;
  std::vector<ProgrammeDesc> programmes;
};

struct ServiceDesc {
  uint16_t service_id = 0;
  bool radio = false;
  std::string name;
  std::string name_charset = "iso6937";
  std::string provider;
  std::string provider_charset = "iso6937";
  uint16_t pmt_pid = 0;
  uint16_t video_pid = 0;           // television only; carries the PCR
  std::string pattern = "testsrc";  // lavfi video source
  uint32_t tone_hz = 440;
  std::vector<AudioDesc> audio;  // a radio service carries its PCR on audio[0]
  ScheduleDesc schedule;

  uint16_t PcrPid() const { return radio ? audio.front().pid : video_pid; }
};

struct DeliveryDesc {
  uint32_t frequency_khz = 11778000;
  uint16_t orbital_position = 192;  // tenths of a degree
  bool east = true;
  uint8_t polarization = 1;  // 0 H, 1 V, 2 L, 3 R
  uint32_t symbol_rate_ksps = 27500;
  uint8_t fec_inner = 3;  // 1 = 1/2, 2 = 2/3, 3 = 3/4, 4 = 5/6, 5 = 7/8
};

struct MuxDescription {
  uint16_t transport_stream_id = 0;
  uint16_t original_network_id = 0;
  uint16_t network_id = 0;
  std::string network_name;
  DeliveryDesc delivery;
  int64_t utc_start = 0;  // time of the first TDT
  uint32_t duration_ms = 20000;
  uint32_t mux_bitrate = 8000000;
  uint32_t eit_bitrate = 300000;           // cap on PID 0x12
  uint32_t eit_schedule_period_ms = 2000;  // a new schedule round once the last has gone out
  EitLayout eit_layout = EitLayout::kInterleaved;
  uint32_t video_width = 720;
  uint32_t video_height = 576;
  uint32_t video_bitrate = 1500000;
  std::vector<ServiceDesc> services;
};

// Parses and validates; on failure returns nothing and sets *error to a message naming the field.
std::optional<MuxDescription> ParseMuxDescription(const std::string& json, std::string* error);
std::optional<MuxDescription> LoadMuxDescription(const std::string& path, std::string* error);

}  // namespace qm::muxgen
