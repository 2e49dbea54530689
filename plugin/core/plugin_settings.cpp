// The plug-in's settings: one process-wide object. The library's attach step constructs it
// first of all (all registry values are read then, once), so it is destroyed after the log
// writer at unload.
#include "common/mt_settings.h"

CQMMTSettings& PluginSettings() {
  static CQMMTSettings settings;
  return settings;
}
