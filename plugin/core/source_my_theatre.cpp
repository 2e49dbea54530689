/*
 * Connects the hub to the MyTheatre host: Init registers static callbacks with the host, and these
 * find the live object through active_ and pass each buffer, section or notification to the hub's
 * subscribers. EIT sections also feed an EPG processor, which exists while a guide handler is
 * attached and is guarded by epgLock_. A channel change maps the frequency to a channel id and
 * hands it to the host; its completion is announced later as command 2, either from the host's
 * notification or from a timer. Init must run before data can flow, and Close undoes it.
 */
#include "plugin/core/source_my_theatre.h"

#include "common/channel_map_model.h"
#include "common/log_writer.h"
#include "platform/ipc/message_window.h"
#include "platform/process/process.h"
#include "platform/sync/timer_service.h"
#include "platform/text/format.h"
#include "plugin/core/plugin_settings.h"
#include "quillmarsh/dvbcore.h"

namespace pf = qm::platform;

// The object the static callbacks forward to. It is null until Init, and a callback that finds
// null discards its data.
std::atomic<CQMTSSourceMyTheatre*> CQMTSSourceMyTheatre::active_{nullptr};
std::atomic<bool> CQMTSSourceMyTheatre::reportLengthError_{false};
std::atomic<QMTSEPGProcessorFactory> CQMTSSourceMyTheatre::epgProcessorFactory_{nullptr};

namespace {
// Zeroes the caller's handle after deleting, so a repeated call does nothing.
void DeleteHostFilter(uint32_t& handle) {
  if (handle != 0) {
    DVBDelFilter(handle);
    handle = 0;
  }
}
}  // namespace

CQMTSSourceMyTheatre* CQMTSSourceMyTheatre::GetInstance() {
  static CQMTSSourceMyTheatre instance;
  return &instance;
}

CQMTSSourceMyTheatre::CQMTSSourceMyTheatre() : tuning_(QMDefaultTuningParams()) {}

CQMTSSourceMyTheatre::~CQMTSSourceMyTheatre() {
  CQMTSSourceMyTheatre* self = this;
  // Clears the pointer only if it still refers to this object; another instance initialised later
  // stays active.
  active_.compare_exchange_strong(self, nullptr);
}

CQMMTSettings& CQMTSSourceMyTheatre::Settings() const {
  // Without settings from Init, the plug-in's shared ones are used.
  return settings_ != nullptr ? *settings_ : PluginSettings();
}

int32_t CQMTSSourceMyTheatre::Init(uintptr_t hostWindow, CQMMTSettings* settings) {
  ClearAllFilters();
  DeleteEPGProcessor();
  // The handles are forgotten, not deleted at the host, so an initialised object needs Close
  // before another Init.
  pmtFilter_ = rawStreamFilter_ = notificationFilter_ = programStreamFilter_ = eitFilter_ = 0;
  ackTimer_ = 0;
  hostWindow_ = hostWindow;
  settings_ = settings;
  // Set before the filters are added, so a callback that arrives during registration already finds
  // its object.
  active_ = this;

  // The channel model: the frequency map and MyTheatre's favourite channels, read once.
  std::u16string mapPath;
  Settings().GetFrequencyMapFile(mapPath);
  freqMap_.clear();
  CQMTUFreqMapFileLoader loader;
  loader.SetFilePath(mapPath);
  loader.RetrieveFreqMapping(freqMap_, false);
  std::u16string executableDir;
  Settings().GetExecutableDir(executableDir);
  channels_ = ChannelDatabase{};
  // A failed read is reported but does not stop Init. ChangeChannel can still switch by id, since
  // it needs a channel record only to detect that the service is already tuned.
  if (ReadChannelDatabase(executableDir, channels_) == 0)
    ReportUnreadableChannelDatabase(u"CQMTSSourceMyTheatre::Init", executableDir);

  tuning_ = QMDefaultTuningParams();
  AddMyTheatreTSFilters();
  notificationFilter_ = DVBAddFilter(QM_DVB_FILTER_NOTIFICATIONS, ProcessHostNotification,
                                     kNotificationCount, 0, 0, 0);
  programStreamFilter_ =
      DVBAddFilter(QM_DVB_FILTER_PROGRAM_STREAM, ProcessRawPS, kProgramStreamCount, 0, 0, 0);
  eitFilter_ = DVBAddFilter(QM_DVB_PID_EIT, ProcessFilterEITSections, kEITCount, 0, 0, 0);
  return 1;
}

int32_t CQMTSSourceMyTheatre::AddMyTheatreTSFilters() {
  // Returns 0 here as well as on failure, so 0 does not mean that the filter is absent.
  if (rawStreamFilter_ != 0) return 0;
  rawStreamFilter_ = DVBAddFilter(QM_DVB_FILTER_RAW_TS, ProcessRawTS, kRawStreamCount, 0, 0, 0);
  if (rawStreamFilter_ == 0) {
    QMLog(LogLevel::Error,
          u"Error. QMTSSourceMyTheatre::AddMyTheatreTSFilters. Unable to add raw stream filter");
    RemoveMyTheatreTSFilters();
    return 0;
  }
  return 1;
}

int32_t CQMTSSourceMyTheatre::RemoveMyTheatreTSFilters() {
  DeleteHostFilter(rawStreamFilter_);
  return 1;
}

// Takes the sources down before the receivers: host filters first, then the timer, then the EPG
// processor while its handler is still set, and the subscriber tables last, because
// ClearAllFilters takes no locks.
int32_t CQMTSSourceMyTheatre::Close() {
  DeleteHostFilter(pmtFilter_);
  RemoveMyTheatreTSFilters();
  DeleteHostFilter(notificationFilter_);
  DeleteHostFilter(programStreamFilter_);
  DeleteHostFilter(eitFilter_);
  // A pending acknowledgement never fires after Close.
  if (const uint32_t timer = ackTimer_.exchange(0)) pf::TimeKillEvent(timer);
  DeleteEPGProcessor();
  ClearAllFilters();
  return 1;
}

int32_t CQMTSSourceMyTheatre::CloseSourceProgram() {
  // Posted, not sent, so the call does not wait for the host to act.
  pf::PostMessage(static_cast<pf::WindowHandle>(hostWindow_), QM_HOST_WINDOW_MESSAGE,
                  QM_HOST_CMD_CLOSE, 0);
  return 1;
}

int32_t CQMTSSourceMyTheatre::SetSectionFilter(uint16_t pid, QMTSSectionCallback callback,
                                               void* context) {
  // Refuses PIDs other than 0x12 with the same -1 as a full table. The base would store them, but
  // they would use up a slot without receiving anything.
  if (pid != kEITPid) return -1;
  return CQMTSSourceControlBase::SetSectionFilter(pid, callback, context);
}

// Host callbacks.

void CQMTSSourceMyTheatre::ProcessRawTS(const uint8_t* data, uint32_t length, uint32_t) {
  if (CQMTSSourceMyTheatre* self = active_.load()) self->DeliverRawTS(data, length);
}

void CQMTSSourceMyTheatre::DeliverRawTS(const uint8_t* data, uint32_t length) {
  // Passes whole packets only: 376 bytes are two packets, while 377 leave a remainder of 1 and the
  // entire buffer is dropped.
  if (length % 188 != 0) {
    // The exchange disarms the flag, so a run of bad buffers logs one line per finished channel
    // switch. Before the first switch the flag is false and bad buffers are dropped silently.
    if (reportLengthError_.exchange(false)) {
      QMLog(LogLevel::Error,
            u"CQMTSSourceMyTheatre::ProcessRawTS. Error. Transport stream packet(s) length is not "
            u"multiple of 188 bytes");
    }
    return;
  }
  // Zero is a multiple of 188 and passes the test above, so an empty buffer is stopped here.
  if (length != 0) CallAllStreamFilters(data, static_cast<int32_t>(length));
}

void CQMTSSourceMyTheatre::ProcessPMTPackets(const uint8_t* data, uint32_t length, uint32_t) {
  if (CQMTSSourceMyTheatre* self = active_.load())
    self->CallAllStreamFilters(data, static_cast<int32_t>(length));
}

void CQMTSSourceMyTheatre::ProcessRawPS(const uint8_t* data, uint32_t length, uint32_t) {
  if (CQMTSSourceMyTheatre* self = active_.load())
    self->CallAllProgramStreamFilters(data, static_cast<int32_t>(length));
}

// For this filter the second argument carries the notification code, not a length, and the data
// pointer is ignored.
void CQMTSSourceMyTheatre::ProcessHostNotification(const uint8_t*, uint32_t code, uint32_t) {
  if (CQMTSSourceMyTheatre* self = active_.load()) self->DeliverNotification(code);
}

void CQMTSSourceMyTheatre::DeliverNotification(uint32_t code) {
  if (code == QM_DVB_NOTIFY_0100) {
    CallAllCMDFilters(kQMCommandHostNotification, 0);
  } else if (code == QM_DVB_NOTIFY_SWITCH_DONE) {
    reportLengthError_ = true;
    // Subscribers get the address of the member itself, which holds the request last accepted by
    // ChangeChannel, or the defaults from Init.
    CallAllCMDFilters(kQMCommandChannelChanged, reinterpret_cast<intptr_t>(&tuning_));
  }
}

void CQMTSSourceMyTheatre::ProcessFilterEITSections(const uint8_t* data, uint32_t length,
                                                    uint32_t) {
  if (CQMTSSourceMyTheatre* self = active_.load()) self->DeliverEITSection(data, length);
}

void CQMTSSourceMyTheatre::DeliverEITSection(const uint8_t* data, uint32_t length) {
  // The guide first, without waiting: a start or stop of the EPG processor holds the lock.
  {
    pf::CriticalSectionTryGuard guard(epgLock_);
    if (guard) {
      if (epgProcessor_) epgProcessor_->AddEPGSection(data, static_cast<int32_t>(length));
    } else {
      QMLog(LogLevel::Warning,
            u"Warning. CQMTSSourceMyTheatre::ProcessFilterEITSections. EPG processor is blocked. "
            u"Dropping buffer");
    }
  }
  // Runs after the guard is released, so section subscribers are called without epgLock_ and
  // receive the section even when the guide had to drop it.
  CallAllSectionFilters(data, static_cast<int32_t>(length));
}

// Guide attachment.

void CQMTSSourceMyTheatre::SetEPGProcessorFactory(QMTSEPGProcessorFactory factory) {
  epgProcessorFactory_ = factory;
}

bool CQMTSSourceMyTheatre::HasEPGProcessor() {
  pf::CriticalSectionGuard guard(epgLock_);
  return epgProcessor_ != nullptr;
}

int32_t CQMTSSourceMyTheatre::SetEPGHandler(CQMTSSourceEPGHandlerBase* handler) {
  // Held until the processor has started, so handler and processor change together. Sections
  // arriving meanwhile skip the guide with a warning.
  pf::CriticalSectionGuard guard(epgLock_);
  // Tested first, so a refused handler cannot replace a processor that is already running.
  if (CQMTSSourceControlBase::SetEPGHandler(handler) != 0) {
    QMLog(LogLevel::Error,
          u"Error. CQMTSSourceMyTheatre::SetEPGHandler. CQMTSSourceControlBase::SetEPGHandler has "
          u"returned error (probably previous EPG handler was not removed)");
    return -1;
  }
  // Without a factory the handler is stored and 0 is returned, but no processor feeds it.
  if (const QMTSEPGProcessorFactory factory = epgProcessorFactory_.load()) {
    epgProcessor_ = factory(&Settings());
    if (epgProcessor_) epgProcessor_->StartEPGProcessing(handler);
  }
  return 0;
}

int32_t CQMTSSourceMyTheatre::RemoveEPGHandler(CQMTSSourceEPGHandlerBase* handler) {
  pf::CriticalSectionGuard guard(epgLock_);
  // Takes epgLock_ a second time on this thread, so the lock has to be recursive. The processor is
  // stopped before its handler is cleared.
  DeleteEPGProcessor();
  CQMTSSourceControlBase::RemoveEPGHandler(handler);
  return 0;
}

void CQMTSSourceMyTheatre::DeleteEPGProcessor() {
  pf::CriticalSectionGuard guard(epgLock_);
  if (!epgProcessor_) return;
  epgProcessor_->StopEPGProcessing();
  epgProcessor_.reset();
}

// Channel operations.

int32_t CQMTSSourceMyTheatre::ChangeChannel(const TuningParams* request) {
  // Returns 1 once the request has been handed on, not when the channel is tuned; command 2
  // reports that. An unknown frequency returns 0 and leaves tuning_ unchanged, but by then the
  // guide handler has already been removed.
  CQMGELogWriter* log = CQMGELogWriter::GetInstance();
  if (IsEPGHandlerSet()) {
    log->LogFormat(LogLevel::Error,
                   u"Error. CQMTSSourceMyTheatre::ChangeChannel. EPG callback handler had to be "
                   u"removed before the channel change request!");
    RemoveEPGHandler(GetEPGHandler());
  }
  DeleteHostFilter(pmtFilter_);

  int32_t channelId = -1;
  if (!GetChannelIdForFrequency(freqMap_, static_cast<uint32_t>(request->frequency), channelId)) {
    log->LogFormat(LogLevel::Error,
                   u"Error. CQMTSSourceMyTheatre::ChangeChannel. Either requested channel "
                   u"frequency (%d) or MT channel Id (%d) is invalid",
                   request->frequency, channelId);
    return 0;
  }
  tuning_ = *request;

  // Already tuned to that service: acknowledge it ourselves a little later.
  ChannelRecord channel;
  if (GetChannel(channels_, channelId, channel)) {
    uint16_t networkId = 0, transportStreamId = 0, programNumber = 0;
    // Network, transport stream and service ids must all match. If the channel record or the
    // current service cannot be read, the normal switch below is used.
    if (ReadCurrentService(networkId, transportStreamId, programNumber) &&
        networkId == channel.NetID && transportStreamId == channel.TSID &&
        programNumber == channel.SID) {
      // The delay lets this call return before subscribers hear command 2, as they would after a
      // real switch.
      const uint32_t timer = pf::TimeSetEvent(kAckDelayMs, 0, ChannelChangeAckTimerFunc,
                                              reinterpret_cast<uintptr_t>(this),
                                              pf::TIME_ONESHOT | pf::TIME_KILL_SYNCHRONOUS);
      ackTimer_ = timer;
      return 1;
    }
  }

  std::u16string program, folder;
  Settings().GetExecutable(program);
  Settings().GetExecutableDir(folder);
  // The quotes keep a path with spaces in one piece. Channel 7 gives the quoted program path
  // followed by /SET /CHID 7.
  const std::u16string commandLine =
      pf::FormatToString(u"\"%s\" /SET /CHID %d", program, channelId);
  uint32_t processId = 0;
  if (pf::CreateProcess(u"", commandLine, folder, &processId)) return 1;

  // If the program cannot be started, the channel id goes to the host as a message instead, and
  // the request still counts as accepted.
  DVBSendFltMsg(0, QM_DVB_MSG_SET_CHANNEL, static_cast<uint32_t>(channelId));
  log->LogFormat(LogLevel::Error,
                 u"Error. CQMTSSourceMyTheatre::ChangeChannel. Error executing the channel change "
                 u"command (%s)",
                 commandLine);
  return 1;
}

void CQMTSSourceMyTheatre::ChannelChangeAckTimerFunc(uint32_t timerId, uintptr_t user) {
  auto* self = reinterpret_cast<CQMTSSourceMyTheatre*>(user);
  self->CallAllCMDFilters(kQMCommandChannelChanged, reinterpret_cast<intptr_t>(&self->tuning_));
  uint32_t expected = timerId;
  // Clears the id only if it is still this timer's, so a newer acknowledgement started meanwhile
  // can still be cancelled by Close.
  self->ackTimer_.compare_exchange_strong(expected, 0);
}

int32_t CQMTSSourceMyTheatre::GetChannelParams(int32_t frequency, std::u16string* name) {
  return GetChannelNameForFrequency(freqMap_, channels_, static_cast<uint32_t>(frequency), *name)
             ? 1
             : 0;
}

int32_t CQMTSSourceMyTheatre::GetFrequencyList(std::vector<int32_t>* list, int32_t skipUnmapped) {
  std::u16string mapPath;
  // Reads the map file again on each call instead of using freqMap_, so it can differ from what
  // Init loaded.
  Settings().GetFrequencyMapFile(mapPath);
  std::vector<uint32_t> frequencies;
  ::GetFrequencyList(mapPath, frequencies, skipUnmapped != 0);
  // Appends to the caller's list without clearing it, so a list used before keeps its old entries.
  for (uint32_t f : frequencies) list->push_back(static_cast<int32_t>(f));
  return 1;
}

int32_t CQMTSSourceMyTheatre::GetEPGFrequencyList(std::vector<int32_t>* list) {
  std::u16string mapPath;
  Settings().GetFrequencyMapFile(mapPath);
  std::vector<uint32_t> frequencies;
  // Like GetFrequencyList, works from the file and appends; an empty scan list still returns 1.
  GetEPGScanList(mapPath, frequencies);
  for (uint32_t f : frequencies) list->push_back(static_cast<int32_t>(f));
  return 1;
}
