// srcctl: drives the source control as a media-center bridge service would, for people and tests.
//   srcctl [--key KEY] start [--attach] | stop | restart | status
// The source control runs in this process; its log lines (kept in memory by the library) are
// printed to standard output as they come. Exit status: 0 success (status: the source program
// runs), 1 failure (status: it does not run), 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log_writer.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "sourcectrl/log_printer.h"
#include "sourcectrl/mt_source_control.h"
#include "sourcectrl/registry_place.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void Usage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: srcctl [--key KEY] start [--attach] | stop | restart | status\n"
      "  start           stop a running source program, then start a new one\n"
      "  start --attach  attach to a running source program, start one when none runs\n"
      "  stop            ask the running source program to exit (terminated after\n"
      "                  \"ShutdownTimeout\" seconds)\n"
      "  restart         the same as start\n"
      "  status          exit status 0 when a source program runs, 1 when none does\n"
      "KEY: registry key below HKEY_LOCAL_MACHINE with \"Executable\", \"ExecutableDir\",\n"
      "\"ShutdownTimeout\" and \"StartupTimeout\" (default %s).\n"
      "Exit status: 0 success, 1 failure, 2 bad usage.\n",
      qm::platform::Utf16ToUtf8(QM_SOURCE_DEFAULT_REGISTRY_KEY).c_str());
}

// What the driver hands to Init: no host version, an empty first string and the key.
struct InitInfo {
  IQMSRVSourceInitInfo iface;
  std::u16string key;

  static const QM_WCHAR* QM_STDCALL Empty(IQMSRVSourceInitInfo*) { return u""; }
  static const QM_WCHAR* QM_STDCALL Key(IQMSRVSourceInitInfo* self) {
    return reinterpret_cast<InitInfo*>(self)->key.c_str();
  }
  static constexpr IQMSRVSourceInitInfoVtbl kVtbl = {&Empty, &Empty, &Key};

  explicit InitInfo(std::u16string registryKey) : iface{&kVtbl}, key(std::move(registryKey)) {}
};

enum class Command { kStart, kAttach, kStop, kRestart, kStatus };

const char* CommandName(Command command) {
  switch (command) {
    case Command::kStart:
      return "start";
    case Command::kAttach:
      return "start --attach";
    case Command::kStop:
      return "stop";
    case Command::kRestart:
      return "restart";
    case Command::kStatus:
      return "status";
  }
  return "";
}

bool ParseArguments(int argc, char** argv, Command& command, std::string& key) {
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--key") == 0) {
    if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
    key = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return false;
  const std::string verb = argv[i++];
  if (verb == "start") {
    command = Command::kStart;
    if (i < argc && std::strcmp(argv[i], "--attach") == 0) {
      command = Command::kAttach;
      ++i;
    }
  } else if (verb == "stop") {
    command = Command::kStop;
  } else if (verb == "restart") {
    command = Command::kRestart;
  } else if (verb == "status") {
    command = Command::kStatus;
  } else {
    return false;
  }
  return i == argc;
}

int Run(CQMSRVSourceControl& control, Command command) {
  switch (command) {
    case Command::kStart:
      return control.StartSource(0) ? kExitSuccess : kExitFailure;
    case Command::kAttach:
      return control.StartSource(1) ? kExitSuccess : kExitFailure;
    case Command::kRestart:
      return control.Restart() ? kExitSuccess : kExitFailure;
    case Command::kStop:
      // Nothing runs: nothing to stop, which is success.
      if (!control.AttachToRunningSource()) return kExitSuccess;
      return control.StopSource() ? kExitSuccess : kExitFailure;
    case Command::kStatus:
      return control.AttachToRunningSource() ? kExitSuccess : kExitFailure;
  }
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  Command command = Command::kStatus;
  std::string key = qm::platform::Utf16ToUtf8(QM_SOURCE_DEFAULT_REGISTRY_KEY);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return kExitSuccess;
  }
  if (!ParseArguments(argc, argv, command, key)) {
    Usage(stderr);
    return kExitUsage;
  }

  LogPrinter printer(CQMGELogWriter::GetInstance(), stdout);
  printer.Start();
  CQMSRVMTSourceControl control;
  InitInfo info(qm::platform::Utf8ToUtf16(key));
  control.Init(&info.iface);
  const int status = Run(control, command);
  const uint32_t pid = control.HostProcessId();
  control.Term();
  printer.Stop();
  if (command == Command::kStatus) {
    if (status == kExitSuccess) {
      std::printf("srcctl: the source program runs (process %u)\n", pid);
    } else {
      std::printf("srcctl: no source program runs\n");
    }
  } else if (status == kExitSuccess && pid != 0) {
    std::printf("srcctl: the source program runs (process %u)\n", pid);
  } else if (status != kExitSuccess) {
    // A failed start or stop is most often a set-up mistake: say where the settings are.
    std::fprintf(stderr,
                 "srcctl: %s failed (see the lines above); the settings are \"Executable\", "
                 "\"ExecutableDir\", \"ShutdownTimeout\" and \"StartupTimeout\" of "
                 "HKEY_LOCAL_MACHINE\\%s %s\n",
                 CommandName(command), key.c_str(), RegistryPlace().c_str());
  }
  return status;
}
