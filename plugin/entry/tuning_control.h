// The tuning control's lifetime: the plug-in's entry points start and stop it here (the tuner
// handler with the converter, the stream handler, the sinks and the presence thread).
// StartTuningControl runs in DVBPLGInit once the source adapter is started; StopTuningControl
// in DVBPLGClose before the adapter closes, so the tuning control shuts down while the adapter
// still delivers data and holds its host filters.
#pragma once

class CQMTSSourceMyTheatre;

void StartTuningControl(CQMTSSourceMyTheatre* source);
void StopTuningControl();
