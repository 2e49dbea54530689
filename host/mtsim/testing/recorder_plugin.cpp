// A tiny plug-in for testing the host: it adds the filters a real plug-in adds, records what
// arrives and writes a report at DVBPLGClose to $MTSIM_RECORDER_REPORT. With
// $MTSIM_RECORDER_CLOSE_AFTER=n it asks the host to close (3025 / 0x8F00006F) once n switch
// notifications have arrived and data of the last switch has been seen.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ipc/message_window.h"
#include "quillmarsh/dvbcore.h"
#include "quillmarsh/plugin.h"

namespace {

std::atomic<uintptr_t> gWindow{0};
std::atomic<int> gNotifications{0};
std::atomic<long> gRawBuffers{0}, gRawBad{0}, gPsBytes{0}, gPsBuffers{0}, gEitSections{0},
    gEitBad{0};
std::atomic<long> gRawAfterLastSwitch{0};
std::atomic<bool> gCloseSent{false};
uint32_t gFilters[4] = {};
int gCloseAfter = 0;

void MaybeClose() {
  if (gCloseAfter > 0 && gNotifications >= gCloseAfter && gRawAfterLastSwitch > 10 &&
      !gCloseSent.exchange(true))
    qm::platform::PostMessage(static_cast<qm::platform::WindowHandle>(gWindow.load()),
                              QM_HOST_WINDOW_MESSAGE, QM_HOST_CMD_CLOSE, 0);
}

void QM_STDCALL OnRaw(const uint8_t* data, uint32_t length, uint32_t) {
  ++gRawBuffers;
  if (length % 188 != 0 || data[0] != 0x47) ++gRawBad;
  ++gRawAfterLastSwitch;
  MaybeClose();
}
void QM_STDCALL OnPs(const uint8_t* data, uint32_t length, uint32_t) {
  ++gPsBuffers;
  gPsBytes += length;
  (void)data;
}
void QM_STDCALL OnNotify(const uint8_t*, uint32_t code, uint32_t) {
  if (code == QM_DVB_NOTIFY_SWITCH_DONE) {
    gRawAfterLastSwitch = 0;
    ++gNotifications;
  }
}
void QM_STDCALL OnEit(const uint8_t* data, uint32_t length, uint32_t) {
  ++gEitSections;
  if (length < 3 || 3u + (((data[1] & 0x0F) << 8) | data[2]) != length) ++gEitBad;
}

}  // namespace

extern "C" {

QM_EXPORT int32_t QM_STDCALL DVBPLGGetInfo(QMHostInfoRecord* info) {
  std::memset(info, 0, sizeof *info);
  info->version = 100;
  std::strcpy(info->name, "Recorder");
  return 1;
}

QM_EXPORT int32_t QM_STDCALL DVBPLGInit(uintptr_t, uintptr_t window, uintptr_t) {
  gWindow = window;
  if (const char* n = std::getenv("MTSIM_RECORDER_CLOSE_AFTER")) gCloseAfter = std::atoi(n);
  qm::platform::PostMessage(static_cast<qm::platform::WindowHandle>(window), QM_HOST_WINDOW_MESSAGE,
                            QM_HOST_CMD_PLUGIN_STARTED, 0);
  gFilters[0] = DVBAddFilter(QM_DVB_FILTER_RAW_TS, OnRaw, 90, 0, 0, 0);
  gFilters[1] = DVBAddFilter(QM_DVB_FILTER_NOTIFICATIONS, OnNotify, 1, 0, 0, 0);
  gFilters[2] = DVBAddFilter(QM_DVB_FILTER_PROGRAM_STREAM, OnPs, 1, 0, 0, 0);
  gFilters[3] = DVBAddFilter(QM_DVB_PID_EIT, OnEit, 100, 0, 0, 0);
  return 1;
}

QM_EXPORT int32_t QM_STDCALL DVBPLGCall(uintptr_t, uintptr_t) { return 1; }

QM_EXPORT int32_t QM_STDCALL DVBPLGClose(uintptr_t) {
  for (uint32_t& f : gFilters) {
    if (f) DVBDelFilter(f);
    f = 0;
  }
  if (const char* path = std::getenv("MTSIM_RECORDER_REPORT")) {
    if (FILE* out = std::fopen(path, "w")) {
      std::fprintf(out,
                   "notifications=%d\nraw_buffers=%ld\nraw_bad=%ld\nps_buffers=%ld\nps_bytes=%ld\n"
                   "eit_sections=%ld\neit_bad=%ld\n",
                   gNotifications.load(), gRawBuffers.load(), gRawBad.load(), gPsBuffers.load(),
                   gPsBytes.load(), gEitSections.load(), gEitBad.load());
      std::fclose(out);
    }
  }
  return 1;
}

}  // extern "C"
