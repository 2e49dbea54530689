// Support for the end-to-end tests: a per-test installation folder (registry file, frequency
// map, channel database, sink folders), the stand-in host as a child process, the scriptable
// sink's events and control socket, and the ffprobe/ffmpeg checks of a sink's file.
// Single-threaded: each test drives one Installation from its own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace qm::e2e {

namespace fs = std::filesystem;

// A child process whose standard output and error are read line by line.
using Child = qm::test_support::ChildProcess;

// A channel of the test transponders as "mtsim scan" listed it.
struct Channel {
  int chid = 0;
  std::string name;
};

// What one sink key of the registry holds. An empty dll names a file that does not exist.
struct SinkSpec {
  std::string name;
  bool active = true;
  std::string dll;  // built sink library, copied into the sink's folder
  int frequency = 0;
  bool controlSocket = false;
  int stopWaitMs = 0;
  // Faults of the scriptable sink's OnTSData (see script_sink.cpp); 0: none.
  int throwAfterBytes = 0;
  int blockAfterBytes = 0;
  int blockMs = 0;
};

struct HostSettings {
  int tunerControlType = 0;
  int chChangeTimeoutS = 5;
  int waitForSignalTimeoutS = 5;
  int tuningDelayMs = 300;
  int initialChannel = 0;
  int logLevel = 2;  // level 1 for tests that read the log: bursts of more than ten
                     // messages lose the oldest by design
  // Programme guide (seconds); off unless epgEnabled. Listings go to Installation::Listings().
  bool epgEnabled = false;
  int epgStartS = 1;
  int epgNoDataS = 15;
  int epgParsingS = 300;
  int epgRescanS = 43200;
  std::vector<int> scanList{};  // frequencies (Hz) of the EPG scan list
  // Another set of transponders: their files, the folder of their channels.mdb, and the
  // frequency map's entries (frequency in Hz -> channel id). Empty: the test transponders.
  std::vector<std::string> transponders{};
  std::string channelDir{};
  std::vector<std::pair<int, int>> frequencies{};
  std::vector<std::string> environment{};  // extra variables for the host, e.g. "TZ=UTC"
};

// The frequencies of the tests' frequency map (Hz).
inline constexpr int kFreqAlpha = 474000000;     // "E2E Alpha" (first transponder)
inline constexpr int kFreqBeta = 482000000;      // "E2E Beta" (first transponder)
inline constexpr int kFreqGamma = 490000000;     // "E2E Gamma" (second transponder)
inline constexpr int kFreqUnmapped = 498000000;  // listed with no channel
inline constexpr int kFreqAbsent = 506000000;    // not in the map at all

class Installation {
 public:
  explicit Installation(const std::string& testName);
  ~Installation();

  // Empty when everything the tests need exists, else why the test is skipped.
  static std::string MissingPieces();
  static const std::vector<Channel>& Channels();
  static int ChannelId(const std::string& name);

  void AddSink(const SinkSpec& sink) { sinks_.push_back(sink); }
  // Writes registry, frequency map and sink folders, then starts mtsim with QuillPlugin.
  void StartHost(const HostSettings& settings = {});
  Child& host() { return *host_; }
  // Closes the host as Ctrl-C would; true when it closed in order with exit code 0.
  bool StopHost();

  fs::path Events(const std::string& sink) const { return dir_ / (sink + ".events"); }
  fs::path Output(const std::string& sink, int segment = 0) const;
  fs::path LogFile() const { return dir_ / "Sources" / "MyTheatre" / "quillplugin.log"; }
  fs::path RegistryFile() const { return dir_ / "quillmarsh.reg"; }
  fs::path FrequencyMap() const { return dir_ / "Sources" / "MyTheatre" / "frequencies.ini"; }
  // The variables the host runs with (registry, runtime folders, sockets), for a program that
  // starts or drives this installation's host itself (srcctl); valid after StartHost.
  const std::vector<std::string>& Environment() const { return environment_; }
  fs::path Markers() const { return dir_ / "markers"; }
  fs::path Listings() const { return dir_ / "listings"; }
  std::string ReadEvents(const std::string& sink) const;
  std::string ReadLog() const;
  // Waits until the sink's events hold a line containing text.
  bool WaitForEvent(const std::string& sink, const std::string& text, int timeoutMs = 15000) const;
  // Waits until the plug-in's log holds text. Only for messages that do not come in a burst:
  // the log keeps the last ten messages that arrive between two writes of its file thread.
  bool WaitForLog(const std::string& text, int timeoutMs = 15000) const;
  // Waits until the file holds at least bytes.
  bool WaitForSize(const fs::path& file, std::uintmax_t bytes, int timeoutMs = 15000) const;
  // One command on the sink's control socket; returns the reply line.
  std::string Control(const std::string& sink, const std::string& command) const;
  // Runs "mtsim /SET /CHID chid" against this host, as the host's own user would switch.
  int SwitchHost(int chid) const;
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::vector<SinkSpec> sinks_;
  std::unique_ptr<Child> host_;
  std::vector<std::string> environment_;
};

// ffprobe's view of a transport stream file.
struct Probe {
  int programs = 0;
  std::string serviceName, serviceProvider;
  std::vector<std::string> codecs;  // "video:mpeg2video", "audio:mp2", ...
  std::string error;
};
Probe ProbeFile(const fs::path& file);
// "Continuity check failed" lines of ffmpeg's debug output while decoding the file.
int ContinuityErrors(const fs::path& file);
// A whole file; empty when it cannot be read.
std::string ReadText(const fs::path& file);
// Lines of text that contain needle.
int CountLines(const std::string& text, const std::string& needle);
// Position of needle in text, or npos.
std::size_t Find(const std::string& text, const std::string& needle);
// Expects the lines in text in this order (each after the previous one); a gtest failure names
// the first one missing.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines);

}  // namespace qm::e2e
