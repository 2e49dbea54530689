/*
 * Reads the JSON description and checks it field by field while filling the records. Small readers
 * such as Ranged, Text and Millis fetch one field each; ReadService, ReadSchedule and the like
 * combine them, and Read, which sees all services, does the checks that span them: unique ids,
 * unique PIDs, updates within the duration. A bad field throws from Fail at once, so just the
 * first problem is reported. Callers pass down the path so far, which gives messages such as
 * "$.services[0].pmt_pid: missing".
 */
#include "tools/muxgen/mux_description.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tools/muxgen/dvb_text.h"
#include "tools/muxgen/dvb_time.h"

namespace qm::muxgen {
namespace {

using nlohmann::json;

// Every failure below throws this with the path of the offending field; the public entry
// points turn it into the error text.
struct DescriptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// [[noreturn]] lets value-returning functions such as Integer end in this call without a return
// statement.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw DescriptionError(where + ": " + what);
}

// Integers may be written as numbers or as "0x..." strings (PIDs read better in hex).
int64_t Integer(const json& j, const std::string& where) {
  // A JSON number written with a fraction, even 1.0, is not an integer here.
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    try {
      size_t used = 0;
      // Base 0 takes the base from the prefix: "0x100" is 256, while a leading zero means octal,
      // so "010" is 8. Comparing used with the size rejects "12ab"; text that is no number or too
      // large makes stoll throw and ends in the same message.
      const int64_t v = std::stoll(s, &used, 0);
      if (used == s.size()) return v;
    } catch (const std::exception&) {
    }
  }
  Fail(where, "expected an integer");
}

// lo and hi must fit T, because the cast after the range check is what narrows the value. A
// fallback is returned as it is, without that check. On a value that is no object, contains is
// false, so a wrong array element is reported as missing its first required field.
template <typename T>
T Ranged(const json& obj, const char* key, const std::string& where, int64_t lo, int64_t hi,
         std::optional<T> fallback = std::nullopt) {
  const std::string at = where + "." + key;
  if (!obj.contains(key)) {
    if (fallback) return *fallback;
    Fail(at, "missing");
  }
  const int64_t v = Integer(obj.at(key), at);
  if (v < lo || v > hi) Fail(at, "out of range " + std::to_string(lo) + ".." + std::to_string(hi));
  return static_cast<T>(v);
}

std::string Text(const json& obj, const char* key, const std::string& where,
                 std::optional<std::string> fallback = std::nullopt) {
  const std::string at = where + "." + key;
  if (!obj.contains(key)) {
    if (fallback) return *fallback;
    Fail(at, "missing");
  }
  if (!obj.at(key).is_string()) Fail(at, "expected a string");
  return obj.at(key).get<std::string>();
}

std::string Charset(const json& obj, const char* key, const std::string& where) {
  std::string c = Text(obj, key, where, std::string("iso6937"));
  if (!IsKnownCharset(c)) Fail(where + "." + key, "unknown character table \"" + c + "\"");
  return c;
}

// Milliseconds from a number of seconds (fractions allowed).
uint32_t Millis(const json& obj, const char* key, const std::string& where, uint32_t fallback,
                uint32_t lo, uint32_t hi) {
  if (!obj.contains(key)) return fallback;
  const json& j = obj.at(key);
  if (!j.is_number()) Fail(where + "." + key, "expected seconds");
  // The + 0.5 makes the cast round to the nearest millisecond: 2.5 gives 2500.5, then 2500.
  // fallback, lo and hi are in milliseconds, although the field is in seconds.
  const double ms = j.get<double>() * 1000.0 + 0.5;
  if (!(ms >= lo && ms <= hi)) Fail(where + "." + key, "out of range");
  return static_cast<uint32_t>(ms);
}

int64_t Time(const json& obj, const char* key, const std::string& where) {
  auto t = ParseUtc(Text(obj, key, where));
  if (!t) Fail(where + "." + key, "expected YYYY-MM-DDTHH:MM:SSZ");
  return *t;
}

std::string Language(const json& obj, const std::string& where) {
  std::string l = Text(obj, "language", where, std::string("eng"));
  if (l.size() != 3) Fail(where + ".language", "expected three letters");
  return l;
}

// Returns a reference into the parsed document, which Read's argument keeps alive until the
// records are complete.
const json& Object(const json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key) || !obj.at(key).is_object()) Fail(where + "." + key, "expected an object");
  return obj.at(key);
}

// Refusing empty arrays is what lets PcrPid call audio.front() on a radio service unchecked.
const json& Array(const json& obj, const char* key, const std::string& where, size_t max) {
  if (!obj.contains(key) || !obj.at(key).is_array() || obj.at(key).empty())
    Fail(where + "." + key, "expected a non-empty array");
  if (obj.at(key).size() > max) Fail(where + "." + key, "more than " + std::to_string(max));
  return obj.at(key);
}

// One transponder's worth; the NIT service list descriptor holds at most 84 entries.
constexpr size_t kMaxServices = 32;
constexpr size_t kMaxAudioStreams = 8;
constexpr size_t kMaxProgrammes = 64;

// Elementary and PMT PIDs: above the DVB SI range, below the null PID.
constexpr int64_t kFirstFreePid = 0x20;
constexpr int64_t kLastFreePid = 0x1FFE;

DeliveryDesc ReadDelivery(const json& j, const std::string& at) {
  DeliveryDesc d;
  d.frequency_khz = Ranged<uint32_t>(j, "frequency_khz", at, 1, 99999999);
  d.orbital_position = Ranged<uint16_t>(j, "orbital_position", at, 0, 1800);
  d.east = Text(j, "east_west", at, std::string("E")) != "W";
  const std::string pol = Text(j, "polarization", at, std::string("V"));
  static const std::string kPolarizations = "HVLR";
  // The index in "HVLR" is the stored code: "V" gives 1. The length test is needed because find
  // also matches "" and "HV" at position 0.
  const auto p = kPolarizations.find(pol);
  if (pol.size() != 1 || p == std::string::npos)
    Fail(at + ".polarization", "expected H, V, L or R");
  d.polarization = static_cast<uint8_t>(p);
  d.symbol_rate_ksps = Ranged<uint32_t>(j, "symbol_rate_ksps", at, 1, 99999);
  static const char* kFec[] = {"1/2", "2/3", "3/4", "5/6", "7/8"};
  const std::string fec = Text(j, "fec", at, std::string("3/4"));
  d.fec_inner = 0;
  // 0 is no valid code, so it doubles as the not-found mark; "3/4" sits at index 2 and becomes 3.
  for (uint8_t i = 0; i < 5; ++i)
    if (fec == kFec[i]) d.fec_inner = static_cast<uint8_t>(i + 1);
  if (d.fec_inner == 0) Fail(at + ".fec", "expected 1/2, 2/3, 3/4, 5/6 or 7/8");
  return d;
}

ProgrammeDesc ReadProgramme(const json& j, const std::string& at) {
  ProgrammeDesc p;
  p.title = Text(j, "title", at);
  p.text = Text(j, "text", at, std::string());
  p.charset = Charset(j, "charset", at);
  p.language = Language(j, at);
  // 24 * 60 minutes is one day; the same product bounds hours in ReadSchedule and there means 60
  // days.
  p.minutes = Ranged<uint32_t>(j, "minutes", at, 1, 24 * 60);
  if (j.contains("content")) {
    const json& c = j.at("content");
    if (!c.is_array() || c.size() > 8) Fail(at + ".content", "expected at most 8 content bytes");
    for (size_t i = 0; i < c.size(); ++i) {
      const int64_t v = Integer(c[i], at + ".content[" + std::to_string(i) + "]");
      if (v < 0 || v > 0xFF) Fail(at + ".content", "content byte out of range");
      p.content.push_back(static_cast<uint8_t>(v));
    }
  }
  // Event name and text share one short event descriptor of at most 255 bytes.
  std::string err;
  auto title = EncodeDvbText(p.title, p.charset, &err);
  auto text = title ? EncodeDvbText(p.text, p.charset, &err) : std::nullopt;
  if (!title || !text) Fail(at, err);
  // The 5 bytes are the three-letter language code and the two length bytes, which leaves 250 for
  // both texts.
  if (title->size() + text->size() + 5 > 255) Fail(at, "title and text exceed 250 bytes");
  return p;
}

ScheduleDesc ReadSchedule(const json& j, const std::string& at) {
  ScheduleDesc s;
  s.start = Time(j, "start", at);
  s.hours = Ranged<uint32_t>(j, "hours", at, 1, 24 * 60);
  s.version = Ranged<uint8_t>(j, "version", at, 0, 31, uint8_t{0});
  if (j.contains("update")) {
    const json& u = Object(j, "update", at);
    ScheduleUpdateDesc up;
    // The range here is one day at most; the tighter limit, the multiplex duration, is unknown at
    // this point and is checked in Read.
    up.at_ms = Millis(u, "at_s", at + ".update", 0, 0, 24 * 3600 * 1000);
    up.title_suffix = Text(u, "title_suffix", at + ".update", std::string(" (updated)"));
    s.update = up;
  }
  const json& progs = Array(j, "programmes", at, kMaxProgrammes);
  for (size_t i = 0; i < progs.size(); ++i)
    s.programmes.push_back(ReadProgramme(progs[i], at + ".programmes[" + std::to_string(i) + "]"));
  if (s.update) {
    // ReadProgramme measured the plain titles; the suffix makes them longer and may hold
    // characters outside a programme's table, so each title is encoded again.
    for (const ProgrammeDesc& p : s.programmes) {
      std::string err;
      auto t = EncodeDvbText(p.title + s.update->title_suffix, p.charset, &err);
      if (!t) Fail(at + ".update.title_suffix", err);
      // The encoded text is dereferenced untested, since ReadProgramme already encoded it with the
      // same charset and would have thrown.
      if (t->size() + EncodeDvbText(p.text, p.charset, &err)->size() + 5 > 255)
        Fail(at + ".update.title_suffix", "title and text exceed 250 bytes");
    }
  }
  return s;
}

ServiceDesc ReadService(const json& j, const std::string& at) {
  ServiceDesc s;
  s.service_id = Ranged<uint16_t>(j, "service_id", at, 1, 0xFFFF);
  const std::string type = Text(j, "type", at);
  if (type != "tv" && type != "radio") Fail(at + ".type", "expected \"tv\" or \"radio\"");
  s.radio = type == "radio";
  s.name = Text(j, "name", at);
  s.name_charset = Charset(j, "name_charset", at);
  s.provider = Text(j, "provider", at);
  s.provider_charset = Charset(j, "provider_charset", at);
  // Both names share one service descriptor of at most 255 bytes.
  std::string err;
  auto name = EncodeDvbText(s.name, s.name_charset, &err);
  auto provider = name ? EncodeDvbText(s.provider, s.provider_charset, &err) : std::nullopt;
  if (!name || !provider) Fail(at, err);
  if (name->size() + provider->size() + 2 > 255) Fail(at, "name and provider exceed 253 bytes");
  s.pmt_pid = Ranged<uint16_t>(j, "pmt_pid", at, kFirstFreePid, kLastFreePid);
  // A radio service keeps video_pid at 0, and Read does not claim it.
  if (!s.radio) {
    s.video_pid = Ranged<uint16_t>(j, "video_pid", at, kFirstFreePid, kLastFreePid);
    s.pattern = Text(j, "pattern", at, std::string("testsrc"));
    // A closed list, since the pattern goes straight into ffmpeg's filter text, where other
    // characters could change its meaning.
    static const std::set<std::string> kPatterns = {"testsrc",     "testsrc2",   "smptebars",
                                                    "smptehdbars", "rgbtestsrc", "yuvtestsrc",
                                                    "pal75bars",   "pal100bars"};
    if (!kPatterns.count(s.pattern)) Fail(at + ".pattern", "unknown test pattern");
  }
  s.tone_hz = Ranged<uint32_t>(j, "tone_hz", at, 20, 20000, uint32_t{440});
  const json& audio = Array(j, "audio", at, kMaxAudioStreams);
  for (size_t i = 0; i < audio.size(); ++i) {
    const std::string aat = at + ".audio[" + std::to_string(i) + "]";
    AudioDesc a;
    a.pid = Ranged<uint16_t>(audio[i], "pid", aat, kFirstFreePid, kLastFreePid);
    const std::string codec = Text(audio[i], "codec", aat, std::string("mp2"));
    if (codec != "mp2" && codec != "ac3") Fail(aat + ".codec", "expected \"mp2\" or \"ac3\"");
    a.codec = codec == "ac3" ? AudioCodec::kAc3 : AudioCodec::kMp2;
    a.language = Language(audio[i], aat);
    a.bitrate = Ranged<uint32_t>(audio[i], "bitrate", aat, 32000, 640000, uint32_t{192000});
    s.audio.push_back(a);
  }
  s.schedule = ReadSchedule(Object(j, "schedule", at), at + ".schedule");
  return s;
}

MuxDescription Read(const json& j) {
  const std::string at = "$";
  if (!j.is_object()) Fail(at, "expected an object");
  MuxDescription m;
  m.transport_stream_id = Ranged<uint16_t>(j, "transport_stream_id", at, 0, 0xFFFF);
  m.original_network_id = Ranged<uint16_t>(j, "original_network_id", at, 0, 0xFFFF);
  // Falls back to original_network_id, which therefore has to be read first.
  m.network_id = Ranged<uint16_t>(j, "network_id", at, 0, 0xFFFF, m.original_network_id);
  m.network_name = Text(j, "network_name", at, std::string("Quillmarsh"));
  {
    std::string err;
    auto bytes = EncodeDvbText(m.network_name, "iso6937", &err);
    if (!bytes) Fail(at + ".network_name", err);
    if (bytes->size() > 255) Fail(at + ".network_name", "longer than 255 bytes");
  }
  m.delivery = ReadDelivery(Object(j, "delivery", at), at + ".delivery");
  m.utc_start = Time(j, "utc_start", at);
  m.duration_ms = Millis(j, "duration_s", at, 20000, 1000, 3600 * 1000);
  m.mux_bitrate = Ranged<uint32_t>(j, "mux_bitrate", at, 1000000, 80000000, uint32_t{8000000});
  m.eit_bitrate = Ranged<uint32_t>(j, "eit_bitrate", at, 50000, 5000000, uint32_t{300000});
  m.eit_schedule_period_ms = Millis(j, "eit_schedule_period_s", at, 2000, 200, 60000);
  // Interleaved is already the record's default, so just the other layout needs an assignment.
  const std::string layout = Text(j, "eit_layout", at, std::string("interleaved"));
  if (layout == "sequential")
    m.eit_layout = EitLayout::kSequential;
  else if (layout != "interleaved")
    Fail(at + ".eit_layout", "expected interleaved or sequential");
  // Without this object the defaults in MuxDescription stand; they match the fallbacks below.
  if (j.contains("video")) {
    const json& v = Object(j, "video", at);
    m.video_width = Ranged<uint32_t>(v, "width", at + ".video", 16, 1920, uint32_t{720});
    m.video_height = Ranged<uint32_t>(v, "height", at + ".video", 16, 1152, uint32_t{576});
    m.video_bitrate =
        Ranged<uint32_t>(v, "bitrate", at + ".video", 100000, 15000000, uint32_t{1500000});
    // FfmpegArguments asks for yuv420p, where colour has half the width and height, so both must
    // be even.
    if (m.video_width % 2 || m.video_height % 2) Fail(at + ".video", "odd picture size");
  }
  const json& services = Array(j, "services", at, kMaxServices);
  // One set covers the whole multiplex, so two services cannot share a PID, not even for their
  // PMTs.
  std::set<uint16_t> pids = {0x00, 0x10, 0x11, 0x12, 0x14};
  std::set<uint16_t> ids;
  auto claim = [&](uint16_t pid, const std::string& where) {
    if (!pids.insert(pid).second) Fail(where, "PID " + std::to_string(pid) + " used twice");
  };
  for (size_t i = 0; i < services.size(); ++i) {
    const std::string sat = at + ".services[" + std::to_string(i) + "]";
    ServiceDesc s = ReadService(services[i], sat);
    if (!ids.insert(s.service_id).second) Fail(sat + ".service_id", "used twice");
    claim(s.pmt_pid, sat + ".pmt_pid");
    if (!s.radio) claim(s.video_pid, sat + ".video_pid");
    for (const AudioDesc& a : s.audio) claim(a.pid, sat + ".audio");
    // The end itself is outside: in a 20000 ms multiplex an update at 20000 ms is refused and one
    // at 19999 ms accepted.
    if (s.schedule.update && s.schedule.update->at_ms >= m.duration_ms)
      Fail(sat + ".schedule.update.at_s", "must lie within the duration");
    // Moved last, after the claims have read s.
    m.services.push_back(std::move(s));
  }
  return m;
}

}  // namespace

// Both exception kinds end here, so callers see just an empty optional and *error. json::exception
// covers more than the parser: library failures while reading a field land there too.
std::optional<MuxDescription> ParseMuxDescription(const std::string& text, std::string* error) {
  try {
    return Read(json::parse(text));
  } catch (const DescriptionError& e) {
    *error = e.what();
  } catch (const json::exception& e) {
    *error = std::string("not valid JSON: ") + e.what();
  }
  return std::nullopt;
}

std::optional<MuxDescription> LoadMuxDescription(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return std::nullopt;
  }
  std::ostringstream ss;
  // An empty file inserts nothing; json::parse then refuses the empty text, so it needs no case of
  // its own.
  ss << in.rdbuf();
  auto d = ParseMuxDescription(ss.str(), error);
  // Puts the file name in front: "mux.json: $.utc_start: missing".
  if (!d) *error = path + ": " + *error;
  return d;
}

}  // namespace qm::muxgen
