// The channel database reader over arbitrary database images (seed with files written by
// mdbgen and mutate). libmdb may complain on stderr about bad pages; it must not crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/channel_database_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy: the reader must not depend on the caller's buffer outliving the call.
  std::vector<std::uint8_t> image(data, data + size);
  ChannelDatabase database;
  const int32_t result = ReadChannelDatabaseImage(image.data(), image.size(), database);
  if (result != 0 && result != 1) __builtin_trap();
  for (const auto& [id, channel] : database.Channels) {
    if (channel.CHID != id || channel.FavID == 0 || channel.Name.size() > 63 ||
        channel.FavoriteName.size() > 63) {
      __builtin_trap();
    }
  }
  return 0;
}
