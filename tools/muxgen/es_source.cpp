/*
 * Turns a description into timestamped PES packets by running one ffmpeg per service that has no
 * cached result, side by side. MakeServiceMedia builds each command line with FfmpegArguments,
 * starts it with Spawn, waits with Succeeded, then hands the finished transport stream to
 * ExtractPes. ReadPesTimestamps fills the times that ShiftPesTimestamps depends on, so a packet
 * has to pass through the first before the second. Logs and uncached output live in a WorkDir that
 * is deleted on return, which is why started children are waited for before leaving.
 */
#include "tools/muxgen/es_source.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qm::muxgen {
namespace {

namespace fs = std::filesystem;

constexpr int kFrameRate = 25;
constexpr int kGopLength = 12;
constexpr int kAudioRate = 48000;
constexpr const char* kMpeg2VbvBufferBits = "1835008";  // MP@ML
// Offsets count from the 00 00 01 start code: the top two bits of byte 7 announce PTS and DTS, and
// byte 9 begins the five-byte PTS, with the DTS right behind it.
constexpr size_t kPesHeaderFlagsOffset = 7;
constexpr size_t kPesTimestampOffset = 9;
constexpr uint8_t kPtsOnlyPrefix = 0x2;
constexpr uint8_t kPtsWithDtsPrefix = 0x3;
constexpr uint8_t kDtsPrefix = 0x1;
// 33 bits at 90 kHz wrap after about 26.5 hours, so sums are masked, not clamped.
constexpr int64_t kTimestampMask = (int64_t{1} << 33) - 1;

std::string Seconds(uint32_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%03u", ms / 1000, ms % 1000);
  return buf;
}

std::optional<std::vector<uint8_t>> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string Tail(const fs::path& log) {
  auto bytes = ReadFile(log);
  if (!bytes) return {};
  std::string s(bytes->begin(), bytes->end());
  if (s.size() > 600) s = "..." + s.substr(s.size() - 600);
  return s;
}

// Starts `program args...` with stdin from /dev/null and stdout/stderr into files.
std::optional<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                           const fs::path& out, const fs::path& err, std::string* error) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Searches PATH for a bare name. The error number is the return value, not errno, hence
  // strerror(rc) below.
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    *error = "cannot start " + program + ": " + std::strerror(rc);
    return std::nullopt;
  }
  return pid;
}

// Waits for the child and reaps it, so it is called once per pid. A child killed by a signal
// counts as failed, since WIFEXITED is then false.
bool Succeeded(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// 64-bit FNV-1a, enough to name cache entries.
uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// A private work folder, removed with everything in it.
struct WorkDir {
  fs::path path;
  WorkDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/muxgen-XXXXXX";
    if (mkdtemp(templ.data())) path = templ;
  }
  ~WorkDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Joins 3 + 8 + 7 + 8 + 7 bits, dropping the prefix and the marker bit that ends bytes 0, 2 and 4.
// Bytes 21 00 05 BF 21 give (2 << 15) + (0xBF << 7) + 16 = 90000, one second.
int64_t Read33(const uint8_t* p) {
  return (int64_t{(p[0] >> 1) & 0x07} << 30) | (int64_t{p[1]} << 22) | (int64_t{p[2] >> 1} << 15) |
         (int64_t{p[3]} << 7) | (p[4] >> 1);
}

void Write33(uint8_t* p, uint8_t prefix, int64_t v) {
  v &= kTimestampMask;
  p[0] = static_cast<uint8_t>((prefix << 4) | (((v >> 30) & 0x07) << 1) | 1);
  p[1] = static_cast<uint8_t>(v >> 22);
  p[2] = static_cast<uint8_t>((((v >> 15) & 0x7F) << 1) | 1);
  p[3] = static_cast<uint8_t>(v >> 7);
  p[4] = static_cast<uint8_t>(((v & 0x7F) << 1) | 1);
}

}  // namespace

// True means the bytes start like a PES header, not that a PTS was found; a missing or cut-off
// field stays -1, which callers must test.
bool ReadPesTimestamps(const std::vector<uint8_t>& pes, int64_t* pts, int64_t* dts) {
  *pts = *dts = -1;
  if (pes.size() < kPesTimestampOffset || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return false;
  const uint8_t flags = pes[kPesHeaderFlagsOffset] >> 6;
  if ((flags & 0x2) && pes.size() >= kPesTimestampOffset + 5)
    *pts = Read33(&pes[kPesTimestampOffset]);
  if (flags == 0x3 && pes.size() >= kPesTimestampOffset + 10)
    *dts = Read33(&pes[kPesTimestampOffset + 5]);
  return true;
}

// The header is indexed without a size check, relying on ReadPesTimestamps having left pts or dts
// at -1 unless the field was complete. Record and header bytes change together so they stay equal.
void ShiftPesTimestamps(Pes* pes, int64_t delta) {
  auto& b = pes->bytes;
  const uint8_t flags = b[kPesHeaderFlagsOffset] >> 6;
  if (pes->pts >= 0) {
    // Masking also wraps a negative sum: pts 0 with delta -1 becomes 8589934591.
    pes->pts = (pes->pts + delta) & kTimestampMask;
    Write33(&b[kPesTimestampOffset], flags == 0x3 ? kPtsWithDtsPrefix : kPtsOnlyPrefix, pes->pts);
  }
  if (pes->dts >= 0) {
    pes->dts = (pes->dts + delta) & kTimestampMask;
    Write33(&b[kPesTimestampOffset + 5], kDtsPrefix, pes->dts);
  }
}

// The -map order decides the output stream order and with it the PIDs that ExtractPes expects:
// video first, then audio in description order.
std::vector<std::string> FfmpegArguments(const MuxDescription& mux, const ServiceDesc& s,
                                         const std::string& output) {
  const std::string d = Seconds(mux.duration_ms);
  std::vector<std::string> a = {"-nostdin", "-hide_banner", "-loglevel", "error",
                                "-y",       "-fflags",      "+bitexact"};
  if (!s.radio) {
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       s.pattern + "=size=" + std::to_string(mux.video_width) + "x" +
                           std::to_string(mux.video_height) +
                           ":rate=" + std::to_string(kFrameRate) + ":duration=" + d});
  }
  a.insert(a.end(), {"-f", "lavfi", "-i",
                     "sine=frequency=" + std::to_string(s.tone_hz) +
                         ":sample_rate=" + std::to_string(kAudioRate) + ":duration=" + d});
  // Radio has no picture input, so its sine tone is input 0 instead of 1.
  const std::string audio_input = s.radio ? "0:a" : "1:a";
  if (!s.radio) {
    const std::string rate = std::to_string(mux.video_bitrate);
    a.insert(a.end(), {"-map",
                       "0:v",
                       "-c:v",
                       "mpeg2video",
                       "-pix_fmt",
                       "yuv420p",
                       "-b:v",
                       rate,
                       "-minrate",
                       rate,
                       "-maxrate",
                       rate,
                       "-bufsize",
                       kMpeg2VbvBufferBits,
                       "-g",
                       std::to_string(kGopLength),
                       "-bf",
                       "2",
                       "-sc_threshold",
                       "1000000000",
                       "-flags:v",
                       "+bitexact+cgop"});
  }
  for (size_t i = 0; i < s.audio.size(); ++i) {
    const std::string k = std::to_string(i);
    a.insert(a.end(), {"-map", audio_input, "-c:a:" + k,
                       s.audio[i].codec == AudioCodec::kAc3 ? "ac3" : "mp2", "-b:a:" + k,
                       std::to_string(s.audio[i].bitrate)});
  }
  // One thread keeps the result independent of the machine's processor count.
  a.insert(a.end(),
           {"-ac", "2", "-ar", std::to_string(kAudioRate), "-flags", "+bitexact", "-threads", "1",
            "-mpegts_start_pid", std::to_string(kFfmpegFirstPid), "-f", "mpegts", output});
  return a;
}

std::optional<ServiceMedia> ExtractPes(const std::vector<uint8_t>& ts, size_t streams,
                                       std::string* error) {
  ServiceMedia media(streams);
  // Tells whether a PES packet has begun on a stream; payload before the first start has no header
  // and is dropped.
  std::vector<bool> open(streams, false);
  if (ts.size() % kTsPacketSize != 0) {
    *error = "ffmpeg output is not a whole number of TS packets";
    return std::nullopt;
  }
  for (size_t off = 0; off < ts.size(); off += kTsPacketSize) {
    const uint8_t* p = &ts[off];
    if (p[0] != kTsSyncByte) {
      *error = "ffmpeg output lost TS sync";
      return std::nullopt;
    }
    const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    if (pid < kFfmpegFirstPid || pid >= kFfmpegFirstPid + streams) continue;
    const size_t k = pid - kFfmpegFirstPid;
    const bool start = p[1] & 0x40;
    const uint8_t afc = (p[3] >> 4) & 0x3;
    size_t pos = 4;
    // Bit 1 of afc announces an adaptation field, whose length byte does not count itself: a
    // length of 7 puts the payload at 4 + 1 + 7 = 12.
    if (afc & 0x2) pos += 1 + p[4];
    if (!(afc & 0x1) || pos >= kTsPacketSize) continue;
    if (start) {
      media[k].emplace_back();
      open[k] = true;
    }
    if (!open[k]) continue;
    auto& b = media[k].back().bytes;
    b.insert(b.end(), p + pos, p + kTsPacketSize);
  }
  // Later stages can rely on each stream having at least one packet and each packet a PTS.
  for (size_t k = 0; k < streams; ++k) {
    if (media[k].empty()) {
      *error = "ffmpeg output carries no stream on PID " + std::to_string(kFfmpegFirstPid + k);
      return std::nullopt;
    }
    for (Pes& pes : media[k]) {
      if (!ReadPesTimestamps(pes.bytes, &pes.pts, &pes.dts) || pes.pts < 0) {
        *error = "ffmpeg output has a PES packet without PTS";
        return std::nullopt;
      }
    }
  }
  return media;
}

std::optional<std::vector<ServiceMedia>> MakeServiceMedia(const MuxDescription& mux,
                                                          const FfmpegOptions& options,
                                                          std::string* error) {
  WorkDir work;
  if (work.path.empty()) {
    *error = "cannot create a temporary folder";
    return std::nullopt;
  }
  // The encoder's version is part of every cache key: another ffmpeg may encode differently.
  std::string version;
  if (!options.cache_dir.empty()) {
    auto pid = Spawn(options.ffmpeg, {"-version"}, work.path / "version", work.path / "version.err",
                     error);
    if (!pid || !Succeeded(*pid)) {
      if (error->empty()) *error = options.ffmpeg + " -version failed";
      return std::nullopt;
    }
    auto v = ReadFile(work.path / "version");
    std::string all(v ? std::string(v->begin(), v->end()) : std::string());
    version = all.substr(0, all.find('\n'));
    std::error_code ec;
    fs::create_directories(options.cache_dir, ec);
  }

  struct Job {
    fs::path result;
    fs::path temp;
    fs::path log;
    // Stays -1 for a service served from the cache, so there is nothing to wait for.
    pid_t pid = -1;
  };
  std::vector<Job> jobs(mux.services.size());
  for (size_t i = 0; i < mux.services.size(); ++i) {
    const ServiceDesc& s = mux.services[i];
    Job& job = jobs[i];
    const std::string name = "service-" + std::to_string(s.service_id);
    job.log = work.path / (name + ".log");
    if (!options.cache_dir.empty()) {
      std::string key = version;
      // The key uses "-" as output path, because the real one holds a process id and would differ
      // on each run.
      for (const std::string& a : FfmpegArguments(mux, s, "-")) key += '\n' + a;
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(key)));
      job.result = fs::path(options.cache_dir) / (std::string("es-") + hex + ".ts");
      // A file under its final name is complete, because it gets that name by a rename after
      // ffmpeg succeeded.
      if (fs::exists(job.result)) continue;
      // The temporary file sits in the cache folder so the rename stays within one file system,
      // and the process id separates concurrent runs.
      job.temp = fs::path(options.cache_dir) /
                 (std::string("es-") + hex + ".ts.part-" + std::to_string(getpid()));
    } else {
      job.result = work.path / (name + ".ts");
      job.temp = job.result;
    }
    auto pid = Spawn(options.ffmpeg, FfmpegArguments(mux, s, job.temp.string()), "/dev/null",
                     job.log, error);
    if (!pid) {
      // Children already started must end before WorkDir deletes the folder they write to.
      for (Job& j : jobs)
        if (j.pid > 0) Succeeded(j.pid);
      return std::nullopt;
    }
    job.pid = *pid;
  }

  bool ok = true;
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    if (job.pid < 0) continue;
    if (!Succeeded(job.pid)) {
      // The first ffmpeg failure keeps its message; the loop goes on so that the other children
      // are reaped too.
      if (ok)
        *error = "ffmpeg failed for service " + std::to_string(mux.services[i].service_id) + ": " +
                 Tail(job.log);
      ok = false;
      continue;
    }
    if (job.temp != job.result) {
      std::error_code ec;
      fs::rename(job.temp, job.result, ec);
      if (ec) {
        *error = "cannot store " + job.result.string() + ": " + ec.message();
        ok = false;
      }
    }
  }
  if (!ok) return std::nullopt;

  std::vector<ServiceMedia> all;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const ServiceDesc& s = mux.services[i];
    auto bytes = ReadFile(jobs[i].result);
    if (!bytes) {
      *error = "cannot read " + jobs[i].result.string();
      return std::nullopt;
    }
    // Television with two audio streams asks for 3 streams, PIDs 0x100 to 0x102; radio with two
    // asks for 2.
    auto media = ExtractPes(*bytes, s.audio.size() + (s.radio ? 0 : 1), error);
    if (!media) {
      *error = "service " + std::to_string(s.service_id) + ": " + *error;
      return std::nullopt;
    }
    all.push_back(std::move(*media));
  }
  return all;
}

}  // namespace qm::muxgen
