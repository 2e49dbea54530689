#include "plugin/core/plugin_settings.h"

CQMMTSettings& PluginSettings() {
  static CQMMTSettings settings;
  return settings;
}
