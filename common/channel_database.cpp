// The parts of the channel database reader that do not depend on how the file is read.
#include "common/channel_database.h"

#include "common/channel_database_parts.h"
#include "common/setup_problem.h"
#include "platform/process/paths.h"
#include "platform/text/format.h"
#include "platform/text/text.h"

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

void ReportUnreadableChannelDatabase(const char16_t* where, const std::u16string& directory) {
  if (directory.empty()) {
    QMReportSetupProblem(SetupSeverity::Error, where,
                         u"Cannot read the channel database: \"ExecutableDir\" of the MyTheatre "
                         u"source is not set in the registry. Set it to MyTheatre's folder");
    return;
  }
  QMReportSetupProblem(
      SetupSeverity::Error, where,
      qm::platform::FormatToString(
          u"Cannot read the channel database %s (missing, damaged or not an Access file); "
          u"channel names and guide listings are missing meanwhile. Restore "
          u"MyTheatre's channels.mdb (a channel scan in MyTheatre writes it)",
          qm::platform::Utf8ToUtf16(qm::platform::ToNativePath(ChannelDatabaseFile(directory)))));
}
