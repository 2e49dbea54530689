#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

extern char** environ;

namespace qm::e2e {

namespace {

const std::string kMtsim = std::string(QM_BIN_DIR) + "/mtsim";
const std::string kPlugin = std::string(QM_LIB_DIR) + "/QuillPlugin.so";
const fs::path kData = E2E_DATA_DIR;
constexpr int kPollMs = 20;

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string. The polling waits rely on this: events or
// a log not yet created count as text that has not arrived.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command; output gets its standard output, and its standard error too unless
// errors is false (then it is dropped).
int RunCapture(const std::string& command, std::string& output, bool errors = true) {
  output.clear();
  // The redirection is appended to the command text, so in a pipeline or list it would apply to
  // the last command only.
  FILE* p = popen((command + (errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  // The output is read to its end first, so the command is not cut off by a closed pipe while it
  // still writes.
  const int rc = pclose(p);
  // -1 stands for a failed popen or an end by signal. A program the shell cannot find gives the
  // shell's own status, 127.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Keeps the shell from splitting or expanding a path; s must not hold a single quote itself.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

std::string Installation::MissingPieces() {
  if (!fs::exists(kPlugin)) return "QuillPlugin.so is not built";
  if (!fs::exists(kData / "channels.mdb")) return "the end-to-end transponders are not generated";
  if (std::system("ffprobe -version >/dev/null 2>&1") != 0)
    return "ffprobe is not installed (scripts/install-deps installs it)";
  return {};
}

const std::vector<Channel>& Installation::Channels() {
  // The lambda runs once per process, at the first call. A missing file reads as empty text, which
  // is not valid JSON, so the list stays empty instead of an exception being thrown. A file that
  // does parse must have "channels" with "CHID" and "Name" in each entry.
  static const std::vector<Channel> channels = [] {
    std::vector<Channel> list;
    const auto json = nlohmann::json::parse(ReadFile(kData / "channels.json"), nullptr, false);
    if (json.is_discarded()) return list;
    for (const auto& c : json["channels"])
      list.push_back({c["CHID"].get<int>(), c["Name"].get<std::string>()});
    return list;
  }();
  return channels;
}

// An unknown name gives -1, and StartHost would write that number into the default frequency map
// as it is. Of two channels with the same name the first wins.
int Installation::ChannelId(const std::string& name) {
  for (const auto& c : Channels())
    if (c.name == name) return c.chid;
  return -1;
}

Installation::Installation(const std::string& testName) {
  static int counter = 0;
  // The process id separates test programs running at once, the counter the tests within one: the
  // first installation of process 4711 gets qm_e2e_4711_1. A folder left by an earlier process
  // with the same id is cleared first.
  dir_ = fs::temp_directory_path() /
         ("qm_e2e_" + std::to_string(getpid()) + "_" + std::to_string(++counter));
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "Sources" / "MyTheatre");
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "prefix");
  std::ofstream(dir_ / "test-name") << testName << "\n";
}

Installation::~Installation() {
  // The host is stopped before its folder is removed, since it works on files in there. host_ is
  // null when the test ended before StartHost.
  if (host_) host_->Stop(SIGKILL);
  host_.reset();
  // Kept for a look when the test failed.
  if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
}

// Sink A with segment 0 gives A.0.ts, the name StartHost writes to the registry. Tests pass higher
// segments to the sink in control commands to tell one tuning's stream from the next.
fs::path Installation::Output(const std::string& sink, int segment) const {
  return dir_ / (sink + "." + std::to_string(segment) + ".ts");
}

void Installation::StartHost(const HostSettings& s) {
  const std::string root = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh";
  std::ostringstream reg;
  // Registry files write numbers as eight hexadecimal digits: 43200 becomes dword:0000a8c0. With
  // its prefix that is 14 characters, which fits the buffer.
  auto dword = [](int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(v));
    return std::string(buf);
  };
  reg << "Windows Registry Editor Version 5.00\r\n\r\n";
  reg << "[" << root << "]\r\n\"Install path\"=\"" << dir_.string() << "\"\r\n\r\n";
  reg << "[" << root << "\\Sources\\MyTheatre]\r\n"
      << "\"Executable\"=\"" << kMtsim << "\"\r\n"
      << "\"ExecutableDir\"=\"" << (s.channelDir.empty() ? kData.string() : s.channelDir)
      << "\"\r\n"
      << "\"FrequencyMapFile\"=\"frequencies.ini\"\r\n"
      << "\"Log file\"=\"quillplugin.log\"\r\n"
      << "\"Log level\"=" << dword(s.logLevel) << "\r\n"
      << "\"ChChangeTimeout\"=" << dword(s.chChangeTimeoutS) << "\r\n"
      << "\"WaitForSignalTimeout\"=" << dword(s.waitForSignalTimeoutS) << "\r\n\r\n";
  reg << "[" << root << "\\EPG]\r\n\"EPGParsingEnabled\"=" << dword(s.epgEnabled ? 1 : 0) << "\r\n"
      << "\"EPGStartParsingTimeout\"=" << dword(s.epgStartS) << "\r\n"
      << "\"EPGNoDataTimeout\"=" << dword(s.epgNoDataS) << "\r\n"
      << "\"EPGParsingTimeout\"=" << dword(s.epgParsingS) << "\r\n"
      << "\"EPGRescanTimeout\"=" << dword(s.epgRescanS) << "\r\n"
      << "\"EPGListingsDir\"=\"" << Listings().string() << "\"\r\n\r\n";
  reg << "[" << root << "\\Debug]\r\n\"TunerControlType\"=" << dword(s.tunerControlType)
      << "\r\n\r\n";
  for (const SinkSpec& sink : sinks_) {
    const fs::path folder = dir_ / "Sinks" / sink.name;
    fs::create_directories(folder);
    // Each sink gets its own copy, so each is loaded as a library of its own.
    const std::string file = sink.dll.empty() ? "NotThere.so" : fs::path(sink.dll).filename();
    // Without a library nothing is copied, and the registry names a file that is not in the
    // folder. copy_file throws when the target exists, so sink names must be unique within an
    // installation.
    if (!sink.dll.empty()) fs::copy_file(sink.dll, folder / file);
    reg << "[" << root << "\\Sinks\\" << sink.name << "]\r\n"
        << "\"Active\"=" << dword(sink.active ? 1 : 0) << "\r\n"
        << "\"SinkControl\"=\"" << file << "\"\r\n"
        << "\"EventsFile\"=\"" << Events(sink.name).string() << "\"\r\n"
        << "\"OutputFile\"=\"" << Output(sink.name).string() << "\"\r\n"
        << "\"Frequency\"=" << dword(sink.frequency) << "\r\n"
        << "\"StopWaitMs\"=" << dword(sink.stopWaitMs) << "\r\n"
        << "\"ThrowAfterBytes\"=" << dword(sink.throwAfterBytes) << "\r\n"
        << "\"BlockAfterBytes\"=" << dword(sink.blockAfterBytes) << "\r\n"
        << "\"BlockMs\"=" << dword(sink.blockMs) << "\r\n";
    // Control builds the same path from the sink's name, so the two must change together.
    if (sink.controlSocket)
      reg << "\"ControlSocket\"=\"" << (dir_ / (sink.name + ".sock")).string() << "\"\r\n";
    reg << "\r\n";
  }
  // The temporary stream closes at the end of this statement, so the registry is completely
  // written before the host starts.
  std::ofstream(RegistryFile(), std::ios::binary) << reg.str();

  std::ofstream map(FrequencyMap(), std::ios::binary);
  map << "[Frequencies]\r\n";
  // The map's keys are in kHz: 474000000 Hz is written as 474000. Entries given by a test replace
  // these four, they do not add to them.
  if (s.frequencies.empty()) {
    map << kFreqAlpha / 1000 << " = " << ChannelId("E2E Alpha") << "\r\n"
        << kFreqBeta / 1000 << " = " << ChannelId("E2E Beta") << "\r\n"
        << kFreqGamma / 1000 << " = " << ChannelId("E2E Gamma") << "\r\n"
        << kFreqUnmapped / 1000 << " = \r\n";
  }
  for (const auto& [frequency, chid] : s.frequencies)
    map << frequency / 1000 << " = " << chid << "\r\n";
  map << "\r\n[EPGScanList]\r\n";
  for (const int frequency : s.scanList) map << frequency / 1000 << " = \r\n";
  // Unlike the registry's stream, this one would stay open until the function returns, so it is
  // closed here for the host to find the whole map.
  map.close();

  std::vector<std::string> args = {kMtsim, "--plugin", kPlugin, "--tuning-delay",
                                   std::to_string(s.tuningDelayMs)};
  args.push_back("--channel");  // 0: the host tunes nothing by itself
  args.push_back(std::to_string(s.initialChannel));
  if (s.transponders.empty()) {
    args.push_back((kData / "e2e-tp1.ts").string());
    args.push_back((kData / "e2e-tp2.ts").string());
  }
  args.insert(args.end(), s.transponders.begin(), s.transponders.end());
  std::vector<std::string> env = {"QUILLMARSH_REGISTRY=" + RegistryFile().string(),
                                  "QUILLMARSH_RUNTIME_DIR=" + (dir_ / "run").string(),
                                  "QUILLMARSH_PREFIX=" + (dir_ / "prefix").string(),
                                  "MTSIM_SOCKET=" + (dir_ / "mtsim.sock").string(),
                                  "E2E_SINK_MARKERS=" + Markers().string()};
  env.insert(env.end(), s.environment.begin(), s.environment.end());
  environment_ = env;
  host_ = std::make_unique<Child>(args, env);
}

bool Installation::StopHost() {
  // Stopping comes first so that the output searched next includes the host's last lines. The exit
  // code alone is not enough: the closing message must have appeared too.
  const int rc = host_->Stop(SIGTERM);
  return rc == 0 && Find(host_->seen(), "mtsim: closed") != std::string::npos;
}

std::string Installation::ReadEvents(const std::string& sink) const {
  return ReadFile(Events(sink));
}

std::string Installation::ReadLog() const { return ReadFile(LogFile()); }

bool Installation::WaitForEvent(const std::string& sink, const std::string& text,
                                int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The whole file is searched each time, so text from earlier in the run satisfies the wait at
  // once. The deadline is checked after a look, so even a timeout of 0 looks once.
  while (Find(ReadEvents(sink), text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return true;
}

bool Installation::WaitForLog(const std::string& text, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Find(ReadLog(), text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return true;
}

bool Installation::WaitForSize(const fs::path& file, std::uintmax_t bytes, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::error_code ec;
  // The overloads with an error code do not throw while the sink has yet to create the file.
  while (!fs::exists(file, ec) || fs::file_size(file, ec) < bytes) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return true;
}

std::string Installation::Control(const std::string& sink, const std::string& command) const {
  const fs::path path = dir_ / (sink + ".sock");
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  for (;;) {
    // Each attempt takes a new socket, because the state of one whose connect failed is
    // unspecified.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit sun_path, 108 bytes on Linux with the terminator; a longer one is cut.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string line = command + "\n";
      std::string reply;
      // Only connecting is retried, so a command is sent at most once. The 15 seconds do not cover
      // the reply: read blocks until the sink sends a newline or closes the connection. An empty
      // reply means nothing came back.
      if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') reply += c;
      }
      close(fd);
      return reply;
    }
    close(fd);
    if (Clock::now() > deadline) return "no control socket";
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));  // the sink is starting
  }
}

int Installation::SwitchHost(int chid) const {
  std::string out;
  // The variable set in front of the command selects this installation's host, since StartHost
  // gave the host the same socket path. The result is mtsim's exit status, or -1 as RunCapture
  // defines it.
  return RunCapture("MTSIM_SOCKET=" + Quote((dir_ / "mtsim.sock").string()) + " " + kMtsim +
                        " /SET /CHID " + std::to_string(chid),
                    out);
}

Probe ProbeFile(const fs::path& file) {
  Probe probe;
  std::string out;
  // Errors are left out: a stream picked up live may begin before its first sequence header,
  // and ffprobe says so on standard error.
  if (RunCapture("ffprobe -v error -show_programs -of json " + Quote(file.string()), out, false) !=
      0) {
    probe.error = out;
    return probe;
  }
  const auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded() || !json.contains("programs")) {
    probe.error = "unreadable ffprobe output: " + out;
    return probe;
  }
  probe.programs = static_cast<int>(json["programs"].size());
  for (const auto& program : json["programs"]) {
    // Missing tags become empty strings and missing codec fields "?", so an incomplete stream
    // shows up in the test's comparison instead of throwing. With several programs the names are
    // those of the last one, while codecs gathers the streams of all.
    const auto tags = program.value("tags", nlohmann::json::object());
    probe.serviceName = tags.value("service_name", "");
    probe.serviceProvider = tags.value("service_provider", "");
    for (const auto& stream : program.value("streams", nlohmann::json::array()))
      probe.codecs.push_back(stream.value("codec_type", "?") + ":" +
                             stream.value("codec_name", "?"));
  }
  return probe;
}

int ContinuityErrors(const fs::path& file) {
  std::string out;
  // The messages come on standard error, so it is captured here, unlike in ProbeFile. The exit
  // status is not looked at: 0 means only that no such line appeared, so check with ProbeFile that
  // the file is readable.
  RunCapture("ffmpeg -hide_banner -v debug -i " + Quote(file.string()) + " -f null -", out);
  return CountLines(out, "Continuity check failed");
}

std::string ReadText(const fs::path& file) { return ReadFile(file); }

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

std::size_t Find(const std::string& text, const std::string& needle) { return text.find(needle); }

void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = text.find(line, at);
    // ASSERT_NE leaves this function only; the calling test goes on with the failure recorded.
    ASSERT_NE(found, std::string::npos) << "\"" << line << "\" missing or out of order in:\n"
                                        << text;
    // The next search starts behind this match, so an entry listed twice must occur twice. For
    // "Start" then "Stop" in "Start\nStop", the first is found at 0, at becomes 5, and the second
    // is found at 6.
    at = found + line.size();
  }
}

}  // namespace qm::e2e
