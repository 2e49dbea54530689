// muxgen descriptions: any text is either refused with a message or yields a description
// whose tables (PAT, PMT, SDT, NIT, TDT, EIT) build or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/muxgen/mux_description.h"
#include "tools/muxgen/si_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::muxgen;
  std::string error;
  auto mux = ParseMuxDescription(std::string(reinterpret_cast<const char*>(data), size), &error);
  if (!mux) return 0;
  SiBuilder si(*mux);
  if (!si.Init(&error)) return 0;
  try {
    si.Pat();
    si.Sdt();
    si.Nit();
    si.Tdt(mux->utc_start);
    for (size_t i = 0; i < mux->services.size(); ++i) {
      si.Pmt(i);
      si.EitPresentFollowing(i, mux->utc_start, false);
    }
  } catch (const std::exception&) {
    // Tables too large for one section are refused by exception; the tool reports them.
  }
  return 0;
}
