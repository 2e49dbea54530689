// PluginSettings: the plug-in's process-wide settings object. The library's attach step calls it
// first of all, so every registry value is read then, once, and the object is destroyed after the
// log writer at unload. Any thread may read it afterwards; nothing writes it.
#pragma once

#include "common/mt_settings.h"

CQMMTSettings& PluginSettings();
