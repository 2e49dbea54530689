/*
 * Runs the host from loading the channel table to an ordered shutdown. Switch requests from the
 * command server, the plug-in and the options are all posted as messages to one window, and the
 * loop in RunHost alone acts on them, so tuning is never started from two places at once. The loop
 * empties the published channel list and starts the tuner; the tuner's callback publishes the new
 * list once the switch is complete. Signals and the close command end the loop, after which the
 * parts are taken down in a fixed order.
 */
#include "host/mtsim/host_program.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "host/dvbcore/dvbcore_control.h"
#include "host/mtsim/channel_table.h"
#include "host/mtsim/command_channel.h"
#include "host/mtsim/stop_requests.h"
#include "platform/ipc/message_window.h"
#include "platform/process/module.h"
#include "platform/text/code_page.h"
#include "platform/text/text.h"
#include "quillmarsh/plugin.h"

namespace qm::host {
namespace {

namespace pf = qm::platform;

// A non-null module means that the four entry points are set as well; RunHost tests only module
// before it closes and unloads.
struct LoadedPlugin {
  pf::ModuleHandle module = nullptr;
  DVBPLGInitFn init = nullptr;
  DVBPLGCallFn call = nullptr;
  DVBPLGGetInfoFn getInfo = nullptr;
  DVBPLGCloseFn close = nullptr;
};

// Accepts a library only when the four exports are there. Otherwise it is unloaded again and
// module goes back to null, so a failed load leaves nothing to release.
bool LoadPlugin(const std::string& path, LoadedPlugin& p, std::string& error) {
  p.module = pf::LoadLibrary(pf::Utf8ToUtf16(path));
  if (!p.module) {
    error = "cannot load plug-in " + path + ": " + pf::LastModuleError();
    return false;
  }
  p.init = reinterpret_cast<DVBPLGInitFn>(pf::GetProcAddress(p.module, "DVBPLGInit"));
  p.call = reinterpret_cast<DVBPLGCallFn>(pf::GetProcAddress(p.module, "DVBPLGCall"));
  p.getInfo = reinterpret_cast<DVBPLGGetInfoFn>(pf::GetProcAddress(p.module, "DVBPLGGetInfo"));
  p.close = reinterpret_cast<DVBPLGCloseFn>(pf::GetProcAddress(p.module, "DVBPLGClose"));
  if (!p.init || !p.call || !p.getInfo || !p.close) {
    error = path +
            " is not a plug-in: it lacks one of DVBPLGInit, DVBPLGCall, DVBPLGGetInfo, DVBPLGClose";
    pf::FreeLibrary(p.module);
    p.module = nullptr;
    return false;
  }
  return true;
}

// A DVB name in the host's code page, '?' for what it lacks.
std::string HostName(const std::string& bytes, uint32_t fromCodePage, uint32_t hostCodePage) {
  // Equal code pages need no conversion, so the bytes pass through unchanged.
  if (fromCodePage == hostCodePage) return bytes;
  const std::u16string text =
      fromCodePage ? pf::MultiByteToWide(fromCodePage, bytes) : std::u16string();
  // With a source code page of 0 the text is empty, and so is the resulting name.
  std::string out;
  // Converted one UTF-16 unit at a time, so that a character the host's code page lacks costs one
  // '?' and not the whole name.
  for (char16_t c : text) {
    const std::string one = pf::WideToMultiByte(hostCodePage, std::u16string_view(&c, 1));
    out += one.empty() ? std::string("?") : one;
  }
  return out;
}

// Describes the table's services in table order, up to the record limit. valid, the current index
// and the network ids are set only if tunedChid is among the records taken.
HostChannelList BuildChannelList(const ChannelTable& table, int tunedChid, uint32_t codePage) {
  HostChannelList list;
  for (const auto& e : table.channels) {
    if (list.channels.size() == QM_HCL_MAX_RECORDS) break;
    const ServiceInfo& s = table.Service(e);
    HostChannel c;
    c.programNumber = s.serviceId;
    c.pmtPid = s.pmtPid;
    c.teletextPid = s.teletextPid;
    c.serviceName = HostName(s.name, s.nameCodePage, codePage);
    c.providerName = HostName(s.provider, s.providerCodePage, codePage);
    c.pcrPid = s.pcrPid;
    c.videoPid = s.videoPid;
    c.audioTrack = 0;
    for (const auto& a : s.audio) {
      // Both lists grow together, so that index i in each describes the same audio stream.
      c.audioPids.push_back(a.pid);
      c.audioDescs.push_back(a.kind);
    }
    if (e.chid == tunedChid) {
      const TransponderInfo& t = table.transponders[e.transponder];
      list.valid = true;
      // Taken before the push_back below, so the size is the index this channel is about to get: 2
      // when two are already listed.
      list.currentIndex = static_cast<uint16_t>(list.channels.size());
      list.networkId = t.originalNetworkId;
      list.transportStreamId = t.transportStreamId;
    }
    list.channels.push_back(std::move(c));
  }
  return list;
}

}  // namespace

// Returns 2 when the table, the command server or the plug-in fails at startup, and 0 after an
// ordinary close. A channel that cannot be tuned does not end the program.
int RunHost(const HostOptions& options) {
  // Before any thread starts: on Linux every thread but the watcher's blocks the signals.
  StopRequests stopRequests;

  ChannelTable table;
  std::string error;
  if (!table.Load(options.transponders, error)) {
    std::fprintf(stderr, "mtsim: %s\n", error.c_str());
    return 2;
  }
  for (const auto& e : table.channels) {
    const auto& s = table.Service(e);
    std::printf("mtsim: channel %d: service %u \"%s\" (%s) on %s\n", e.chid, s.serviceId,
                s.name.c_str(), s.videoPid ? "TV" : "radio",
                table.transponders[e.transponder].path.c_str());
  }

  const pf::WindowHandle window = pf::CreateMessageWindow();
  DVBCoreControl& core = DVBCoreControl::Instance();
  // Until the first switch completes, the published list is empty.
  core.SetChannelList(HostChannelList{});

  auto knownChannel = [&](int chid, std::string& why) {
    if (table.Find(chid)) return true;
    why = "unknown channel id " + std::to_string(chid);
    return false;
  };
  CommandServer server;
  if (!server.Start(
          options.socketPath,
          [&](int chid, std::string& why) {
            if (!knownChannel(chid, why)) {
              std::fprintf(stderr, "mtsim: /SET /CHID: %s\n", why.c_str());
              return false;
            }
            // This runs on the server's thread, so it only posts. An accepted command therefore
            // means that the switch is queued, not that the channel is tuned.
            return pf::PostMessage(window, kSwitchChannelMessage, static_cast<uintptr_t>(chid), 0);
          },
          error)) {
    std::fprintf(stderr, "mtsim: %s\n", error.c_str());
    pf::DestroyMessageWindow(window);
    return 2;
  }
  // A plug-in's channel request takes the same way through the window as a command. An unknown id
  // is logged and dropped.
  core.SetMessageHandler([&](const SentMessage& m) {
    if (m.message != QM_DVB_MSG_SET_CHANNEL) return;
    std::string why;
    if (!knownChannel(static_cast<int>(m.param), why)) {
      std::fprintf(stderr, "mtsim: DVBSendFltMsg: %s\n", why.c_str());
      return;
    }
    pf::PostMessage(window, kSwitchChannelMessage, m.param, 0);
  });

  // The new service is described once the switch has completed, just before 0x80000101.
  // The switch is reported on standard output too, so that whoever drives the host can wait for
  // it before asking for the next one (a switch that comes first cancels this one).
  std::atomic<int> tunedChid{0};
  Tuner tuner(options.tuner, [&](const TransponderInfo&, const ServiceInfo&) {
    // The id comes from tunedChid and not from the arguments, so the loop must have stopped the
    // previous switch before it stores a new id.
    const int chid = tunedChid.load();
    core.SetChannelList(BuildChannelList(table, chid, options.codePage));
    std::printf("mtsim: channel %d tuned\n", chid);
    std::fflush(stdout);
  });

  LoadedPlugin plugin;
  if (!options.plugin.empty()) {
    // The message handler and the tuner exist by now, so the plug-in may send requests from its
    // first call on. If loading fails, what was set up before is undone here.
    if (!LoadPlugin(options.plugin, plugin, error)) {
      std::fprintf(stderr, "mtsim: %s\n", error.c_str());
      server.Stop();
      core.SetMessageHandler(nullptr);
      pf::DestroyMessageWindow(window);
      return 2;
    }
    QMHostInfoRecord info{};
    plugin.getInfo(&info);
    // The plug-in filled this buffer; the forced zero keeps the printing below within it.
    info.name[QM_HOST_INFO_NAME_SIZE - 1] = 0;
    std::printf("mtsim: loaded plug-in \"%s\" (version field %d)\n", info.name, info.version);
    // The loop isn't running yet, so messages posted to the window during this call are handled
    // later.
    plugin.init(0, window, 0);
  }
  if (options.initialChannel > 0 && table.Find(options.initialChannel))
    pf::PostMessage(window, kSwitchChannelMessage, static_cast<uintptr_t>(options.initialChannel),
                    0);

  // The callback only posts a message; the shutdown itself happens on the loop's thread.
  stopRequests.Watch([window](int request) {
    std::printf("mtsim: signal %d: closing\n", request);
    std::fflush(stdout);
    pf::PostMessage(window, kCloseOnSignalMessage, 0, 0);
  });

  std::fflush(stdout);
  pf::WindowMessage msg;
  // A result other than kMessage also ends the loop and leads to the same shutdown.
  while (pf::GetMessage(window, &msg) == pf::GetMessageResult::kMessage) {
    if (msg.message == kCloseOnSignalMessage) break;
    if (msg.message == QM_HOST_WINDOW_MESSAGE && msg.wParam == QM_HOST_CMD_CLOSE) {
      // The option covers only this command; a signal still closes the host.
      if (options.ignoreCloseCommand) {
        std::printf("mtsim: close command ignored (--ignore-close)\n");
        std::fflush(stdout);
        continue;
      }
      std::printf("mtsim: close command received\n");
      break;
    }
    if (msg.message == QM_HOST_WINDOW_MESSAGE && msg.wParam == QM_HOST_CMD_PLUGIN_STARTED) {
      std::printf("mtsim: plug-in reports start\n");
    } else if (msg.message == kSwitchChannelMessage) {
      const int chid = static_cast<int>(msg.wParam);
      const HostChannelEntry* e = table.Find(chid);
      // Ids are looked up again here, because the message carries only the number.
      if (!e) continue;
      // The old service is gone at once; the new one is described when the switch completes.
      core.SetChannelList(HostChannelList{});
      const TransponderInfo& t = table.transponders[e->transponder];
      tuner.Stop();  // a switch in progress ends before the channel it describes changes
      tunedChid = chid;
      // After a failure the channel list stays empty and the loop waits for the next request.
      if (!tuner.Tune(t, table.Service(*e), error)) {
        std::fprintf(stderr, "mtsim: cannot tune channel %d: %s\n", chid, error.c_str());
        continue;
      }
      std::printf("mtsim: switching to channel %d (\"%s\")\n", chid,
                  table.Service(*e).name.c_str());
    }
    std::fflush(stdout);
  }

  // Close in order: the plug-in first, while the tuner still delivers; then the tuner; then unload.
  if (plugin.module) plugin.close(0);
  tuner.Stop();
  if (plugin.module) pf::FreeLibrary(plugin.module);
  // The server's handler posts to the window and reads the table, so its thread has to end before
  // either goes away.
  server.Stop();
  // The handler refers to locals of this function and must be removed before they are gone.
  core.SetMessageHandler(nullptr);
  pf::DestroyMessageWindow(window);
  std::printf("mtsim: closed\n");
  return 0;
}

}  // namespace qm::host
