// mtsim: the MyTheatre stand-in host program.
//   mtsim [options] TRANSPONDER.ts...     run the host (loads --plugin, plays the transponders)
//   mtsim                                  run the host as configured in ./mtsim.conf (the way the
//                                          source control starts it: no command line, in its
//                                          folder)
//   mtsim /SET /CHID n [--socket PATH]     hand a channel switch to the running instance
//   mtsim scan --out channels.mdb [--mdbgen PATH] TRANSPONDER.ts...
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/mtsim/channel_scan.h"
#include "host/mtsim/command_channel.h"
#include "host/mtsim/host_program.h"

namespace {

// The configuration file that mtsim reads from its current folder when started with no arguments.
constexpr char kDefaultConfigFile[] = "mtsim.conf";

void Usage() {
  std::fprintf(
      stderr,
      "usage: mtsim [--plugin PATH] [--fast] [--tuning-delay MS] [--channel CHID]\n"
      "             [--codepage N] [--socket PATH] [--config FILE] [--ignore-close]\n"
      "             TRANSPONDER.ts...\n"
      "       mtsim            (no arguments: the configuration is ./mtsim.conf)\n"
      "       mtsim /SET /CHID n [--socket PATH]\n"
      "       mtsim scan --out channels.mdb [--mdbgen PATH] TRANSPONDER.ts...\n"
      "A config file holds lines key=value: plugin, transponder (repeatable), fast,\n"
      "tuning-delay, channel, codepage, socket, ignore-close.\n"
      "--ignore-close (tests): the host ignores the plug-in's close command and only a\n"
      "signal or a kill ends it.\n"
      "At start the host tunes channel 1 (--channel 0: nothing) and waits 300 ms per switch\n"
      "before it reports the switch (--tuning-delay).\n");
}

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

// A whole decimal number from 0 to max; anything else (letters, a sign, blanks, an empty text,
// a number out of range) is refused with a message naming the option and the text.
bool ParseNumber(const std::string& option, const std::string& text, uint32_t max, uint32_t& value,
                 std::string& error) {
  uint32_t number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, number);
  if (text.empty() || ec != std::errc() || stop != end || number > max) {
    error = option + " needs a number from 0 to " + std::to_string(max) + ", not '" + text + "'";
    return false;
  }
  value = number;
  return true;
}

constexpr uint32_t kMaxInt = 0x7FFFFFFF;

// The numeric options of the command line and of a config file.
bool SetNumericOption(const std::string& key, const std::string& text, qm::host::HostOptions& o,
                      std::string& error) {
  uint32_t n = 0;
  if (key == "tuning-delay") {
    if (!ParseNumber("tuning-delay", text, kMaxInt, n, error)) return false;
    o.tuner.tuningDelayMs = static_cast<int>(n);
  } else if (key == "channel") {
    if (!ParseNumber("channel", text, kMaxInt, n, error)) return false;
    o.initialChannel = static_cast<int>(n);
  } else if (key == "codepage") {
    if (!ParseNumber("codepage", text, 0xFFFF, n, error)) return false;
    o.codePage = n;
  } else {
    return false;
  }
  return true;
}

bool IsNumericOption(const std::string& key) {
  return key == "tuning-delay" || key == "channel" || key == "codepage";
}

bool ReadConfig(const std::string& path, qm::host::HostOptions& o, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read config file " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      error = path + ":" + std::to_string(number) + ": expected key=value";
      return false;
    }
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "plugin")
      o.plugin = value;
    else if (key == "transponder")
      o.transponders.push_back(value);
    else if (key == "fast")
      o.tuner.fast = value == "1" || value == "true";
    else if (IsNumericOption(key)) {
      std::string why;
      if (!SetNumericOption(key, value, o, why)) {
        error = path + ":" + std::to_string(number) + ": " + why;
        return false;
      }
    } else if (key == "socket")
      o.socketPath = value;
    else if (key == "ignore-close")
      o.ignoreCloseCommand = value == "1" || value == "true";
    else {
      error = path + ":" + std::to_string(number) + ": unknown key '" + key + "'";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && EqualsNoCase(argv[1], "/SET") && EqualsNoCase(argv[2], "/CHID")) {
    if (argc < 4) {
      std::fprintf(stderr, "mtsim: /SET /CHID needs a channel id\n");
      return 2;
    }
    std::string socketPath = qm::host::DefaultCommandSocketPath();
    for (int i = 4; i + 1 < argc; ++i)
      if (std::strcmp(argv[i], "--socket") == 0) socketPath = argv[i + 1];
    if (const char* env = std::getenv("MTSIM_SOCKET")) socketPath = env;
    std::string message;
    uint32_t chid = 0;
    if (!ParseNumber("/CHID", argv[3], kMaxInt, chid, message)) {
      std::fprintf(stderr, "mtsim: %s\n", message.c_str());
      return 2;
    }
    const int rc = qm::host::SendChannelCommand(socketPath, static_cast<int>(chid), message);
    std::fprintf(rc == 0 ? stdout : stderr, "mtsim: %s\n", message.c_str());
    return rc;
  }

  if (argc >= 2 && std::strcmp(argv[1], "scan") == 0) {
    qm::host::ScanOptions s;
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--out" && i + 1 < argc)
        s.output = argv[++i];
      else if (a == "--mdbgen" && i + 1 < argc)
        s.mdbgen = argv[++i];
      else if (a == "--json" && i + 1 < argc)
        s.jsonOutput = argv[++i];
      else if (!a.empty() && a[0] == '-') {
        Usage();
        return 2;
      } else
        s.transponders.push_back(a);
    }
    return qm::host::RunScan(s);
  }

  qm::host::HostOptions o;
  if (const char* env = std::getenv("MTSIM_SOCKET")) o.socketPath = env;
  if (argc == 1) {
    // Started with no command line, as MyTheatre is: the configuration is in its folder.
    std::string error;
    if (!ReadConfig(kDefaultConfigFile, o, error)) {
      std::fprintf(stderr, "mtsim: no arguments and %s; write %s or see mtsim --help\n",
                   error.c_str(), kDefaultConfigFile);
      return 2;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string error;
    if (a == "--plugin" && i + 1 < argc)
      o.plugin = argv[++i];
    else if (a == "--fast")
      o.tuner.fast = true;
    else if (a == "--ignore-close")
      o.ignoreCloseCommand = true;
    else if (a.size() > 2 && IsNumericOption(a.substr(2)) && a.rfind("--", 0) == 0 &&
             i + 1 < argc) {
      if (!SetNumericOption(a.substr(2), argv[++i], o, error)) {
        std::fprintf(stderr, "mtsim: --%s\n", error.c_str());
        return 2;
      }
    } else if (a == "--socket" && i + 1 < argc)
      o.socketPath = argv[++i];
    else if (a == "--config" && i + 1 < argc) {
      if (!ReadConfig(argv[++i], o, error)) {
        std::fprintf(stderr, "mtsim: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "mtsim: unknown option %s\n", a.c_str());
      Usage();
      return 2;
    } else
      o.transponders.push_back(a);
  }
  if (o.socketPath.empty()) o.socketPath = qm::host::DefaultCommandSocketPath();
  return qm::host::RunHost(o);
}
