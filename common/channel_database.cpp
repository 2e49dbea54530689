// The parts of the channel database reader that do not depend on how the file is read.
#include "common/channel_database.h"

#include "common/channel_database_parts.h"

std::u16string ChannelDatabaseFile(const std::u16string& directory) {
  std::u16string path = directory;
  if (path.empty() || path.back() != u'\\') path += u'\\';
  path += u"channels.mdb";
  return path;
}

void JoinFavoriteNames(ChannelDatabase& database) {
  for (auto& [id, channel] : database.Channels) {
    channel.FavoriteName = database.Favorites[channel.FavID];
  }
}
