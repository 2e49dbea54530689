// Until the tuning control is part of the plug-in, starting and stopping it does nothing: the
// plug-in then only connects the source adapter to the host.
#include "plugin/core/tuning_control_hooks.h"

void StartTuningControl(CQMTSSourceMyTheatre*) {}
void StopTuningControl() {}
