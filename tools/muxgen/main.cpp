// muxgen: writes a DVB-S test multiplex (.ts) from a JSON description.
//   muxgen [--cache DIR] [--ffmpeg PROGRAM] [--duration SECONDS] [--quiet] DESCRIPTION OUTPUT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/muxgen/es_source.h"
#include "tools/muxgen/mux_description.h"
#include "tools/muxgen/si_builder.h"
#include "tools/muxgen/ts_mux.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: muxgen [--cache DIR] [--ffmpeg PROGRAM] [--duration SECONDS] [--quiet] "
               "DESCRIPTION.json OUTPUT.ts\n");
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "muxgen: %s\n", message.c_str());
  return 1;
}

}  // namespace

// Runs the stages in order: options, description, SiBuilder, encoding, multiplexing, output file.
// A failing stage ends in Fail with status 1, while an unknown option or a wrong number of paths
// ends in Usage with status 2. SiBuilder is initialised before the encoding, so a failure there
// costs no ffmpeg run.
int main(int argc, char** argv) {
  using namespace qm::muxgen;
  FfmpegOptions ffmpeg;
  std::string duration;
  bool quiet = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that lacks its value as the last argument matches none of the value branches and
    // falls through to the "--" test, which ends in Usage.
    const bool has_value = i + 1 < argc;
    if (a == "--cache" && has_value) {
      ffmpeg.cache_dir = argv[++i];
    } else if (a == "--ffmpeg" && has_value) {
      ffmpeg.ffmpeg = argv[++i];
    } else if (a == "--duration" && has_value) {
      duration = argv[++i];
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a.starts_with("--")) {
      return Usage();
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return Usage();

  std::string error;
  auto mux = LoadMuxDescription(positional[0], &error);
  if (!mux) return Fail(error);
  if (!duration.empty()) {
    char* end = nullptr;
    const double s = std::strtod(duration.c_str(), &end);
    // *end rejects trailing text such as "10s", and the negated range test also rejects NaN, which
    // a plain s < 1.0 || s > 3600.0 would let through.
    if (*end != '\0' || !(s >= 1.0 && s <= 3600.0)) return Fail("--duration: 1 to 3600 seconds");
    // Adding 0.5 before the cast rounds to the nearest millisecond.
    mux->duration_ms = static_cast<uint32_t>(s * 1000.0 + 0.5);
    // LoadMuxDescription checked the updates against the duration in the file, so the new duration
    // needs the same test again.
    for (const ServiceDesc& svc : mux->services)
      if (svc.schedule.update && svc.schedule.update->at_ms >= mux->duration_ms)
        return Fail("--duration: the schedule update of service " + std::to_string(svc.service_id) +
                    " would fall outside the multiplex");
  }

  SiBuilder si(*mux);
  if (!si.Init(&error)) return Fail(error);
  auto media = MakeServiceMedia(*mux, ffmpeg, &error);
  if (!media) return Fail(error);
  std::vector<uint8_t> ts;
  MuxStats stats;
  if (!BuildMultiplex(*mux, si, std::move(*media), &ts, &stats, &error)) return Fail(error);

  // Write beside the target and rename, so a reader never sees half a multiplex.
  const std::string temp = positional[1] + ".part";
  {
    // The inner scope closes the file, flushing its buffer, before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
    if (!out) return Fail("cannot write " + temp);
  }
  std::error_code ec;
  std::filesystem::rename(temp, positional[1], ec);
  if (ec) return Fail("cannot write " + positional[1] + ": " + ec.message());
  if (!quiet) {
    // The gap counts ticks of a 27 MHz clock, so 27000 make one millisecond.
    std::printf(
        "muxgen: %s: %zu services, %.1f s, %llu packets (%.1f%% null), %llu EIT schedule rounds, "
        "PCR gap <= %.1f ms\n",
        positional[1].c_str(), mux->services.size(), mux->duration_ms / 1000.0,
        static_cast<unsigned long long>(stats.packets),
        100.0 * static_cast<double>(stats.null_packets) / static_cast<double>(stats.packets),
        static_cast<unsigned long long>(stats.eit_rounds), stats.max_pcr_gap_27 / 27000.0);
  }
  return 0;
}
