// Internal to the platform layer's *_win.cpp files: <windows.h> without the macros that clash
// with the layer's own names. Windows spells its error codes, GlobalAlloc flags and timer flags
// as macros and its "W"/"A" functions as macros of the plain name; the layer's headers declare
// the same names as constants and functions in qm::platform, with the same values. Include this
// first; the layer's headers then declare their names as usual.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs; here so that its timer macros are dropped below too.
#include <mmsystem.h>

#include <string>

// Error codes (last_error.h).
#undef ERROR_SUCCESS
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_PATH_NOT_FOUND
#undef ERROR_TOO_MANY_OPEN_FILES
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_HANDLE
#undef ERROR_NOT_ENOUGH_MEMORY
#undef ERROR_BAD_FORMAT
#undef ERROR_GEN_FAILURE
#undef ERROR_INVALID_PARAMETER
#undef ERROR_ALREADY_EXISTS
#undef ERROR_DIRECTORY
#undef ERROR_TOO_MANY_POSTS
#undef ERROR_INVALID_WINDOW_HANDLE
#undef ERROR_NOT_ENOUGH_QUOTA
// Global memory flags (global_alloc.h).
#undef GMEM_FIXED
#undef GMEM_MOVEABLE
#undef GMEM_ZEROINIT
#undef GPTR
// Multimedia timers (timer_service.h).
#undef TIME_ONESHOT
#undef TIME_PERIODIC
#undef TIME_CALLBACK_FUNCTION
#undef TIME_CALLBACK_EVENT_SET
#undef TIME_CALLBACK_EVENT_PULSE
#undef TIME_KILL_SYNCHRONOUS
#undef TIMERR_NOERROR
#undef MMSYSERR_INVALPARAM
// Registry (registry.h).
#undef HKEY_LOCAL_MACHINE
// Functions whose plain name the layer uses (the code here calls the ...W forms).
#undef CreateProcess
#undef GetMessage
#undef LoadLibrary
#undef OutputDebugString
#undef PostMessage
#undef SetEnvironmentVariable
#undef GetPrivateProfileSection
#undef RegOpenKeyEx
#undef RegQueryValueEx
#undef RegEnumKeyEx

namespace qm::platform {

// The system's message for a Windows error code, without the final period and line end
// ("The system cannot find the file specified"); "error <code>" when the system has none.
std::string SystemErrorText(unsigned long code);

}  // namespace qm::platform
