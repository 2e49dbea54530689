/*
 * Turns the sink's registry values into a settings struct that starts out filled with defaults.
 * Each value is read on its own and replaces its default only after passing its check, so one bad
 * entry does not affect the others. Complaints go to the caller's callback as finished sentences,
 * and reading carries on after them. The listings folder comes from a separate, fixed key.
 */
#include "sinks/http/http_sink_settings.h"

#include <cstdlib>

#include "platform/process/paths.h"
#include "sinks/http/hdhomerun_discovery.h"
#include "sinks/http/hdhomerun_lineup.h"
#include "sinks/http/net_socket.h"
#include "sinks/support/sink_support.h"

namespace qm::http_sink {

namespace {
// A released channel kept tuned longer would keep the guide scan and other sinks waiting.
constexpr uint32_t kMaxLingerMs = 60000;
}  // namespace

// The last hex digit is computed, not taken from the constant: 1051A1B0 becomes 1051A1BC.
uint32_t DefaultDeviceId() { return WithCheckDigit(0x1051A1B0u); }

HttpSinkSettings ReadHttpSinkSettings(const std::u16string& key,
                                      const std::function<void(const std::string&)>& problem) {
  using qm::sinks::ReadRegistryNumber;
  using qm::sinks::ReadRegistryText;
  HttpSinkSettings settings;
  // The struct's own default is 0, so this must come before the DeviceID check, which leaves the
  // field alone when it refuses a value.
  settings.deviceId = DefaultDeviceId();
  const char16_t* k = key.c_str();
  if (const auto address = ReadRegistryText(k, u"Address")) {
    const std::string text = qm::platform::Utf16ToUtf8(*address);
    uint32_t parsed = 0;
    // The parsed number only proves the syntax; the text itself is what gets stored.
    if (net::ParseIPv4(text, &parsed)) {
      settings.address = text;
    } else {
      problem("\"Address\" \"" + text + "\" is not an IPv4 address; listening on " +
              kDefaultAddress);
    }
  }
  if (const auto port = ReadRegistryNumber(k, u"Port")) {
    // Checked before narrowing to 16 bits, where 65536 would wrap to 0.
    if (*port >= 1 && *port <= 65535) {
      settings.port = static_cast<uint16_t>(*port);
    } else {
      problem("\"Port\" " + std::to_string(*port) + " is not a port number; using " +
              std::to_string(kDefaultPort));
    }
  }
  if (const auto id = ReadRegistryText(k, u"DeviceID")) {
    const std::string text = qm::platform::Utf16ToUtf8(*id);
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    // Eight hex digits fill exactly 32 bits, so the cast drops nothing.
    if (text.size() == 8 && end != nullptr && *end == 0 &&
        IsValidDeviceId(static_cast<uint32_t>(value))) {
      settings.deviceId = static_cast<uint32_t>(value);
    } else {
      problem("\"DeviceID\" \"" + text +
              "\" is not a valid device id (8 hex digits with a check digit, e.g. " +
              DeviceIdText(DefaultDeviceId()) + "); using the default");
    }
  }
  if (const auto name = ReadRegistryText(k, u"FriendlyName")) {
    if (!name->empty()) settings.friendlyName = qm::platform::Utf16ToUtf8(*name);
  }
  if (const auto discovery = ReadRegistryNumber(k, u"Discovery")) {
    settings.discovery = *discovery != 0;
  }
  if (const auto port = ReadRegistryNumber(k, u"DiscoveryPort")) {
    if (*port >= 1 && *port <= 65535) settings.discoveryPort = static_cast<uint16_t>(*port);
  }
  if (const auto ssdp = ReadRegistryNumber(k, u"SSDP")) settings.ssdp = *ssdp != 0;
  if (const auto port = ReadRegistryNumber(k, u"SSDPPort")) {
    if (*port >= 1 && *port <= 65535) settings.ssdpPort = static_cast<uint16_t>(*port);
  }
  if (const auto linger = ReadRegistryNumber(k, u"Linger")) {
    // The limit itself is accepted: 60000 passes, 60001 is reported and the linger stays at 2000
    // ms.
    if (*linger <= kMaxLingerMs) {
      settings.linger = std::chrono::milliseconds(*linger);
    } else {
      problem("\"Linger\" " + std::to_string(*linger) + " ms is more than " +
              std::to_string(kMaxLingerMs) + " ms; using " +
              std::to_string(settings.linger.count()) + " ms");
    }
  }
  return settings;
}

std::string ReadListingsDir() {
  auto dir = qm::sinks::ReadRegistryText(u"SOFTWARE\\Quillmarsh\\EPG", u"EPGListingsDir");
  if (!dir || dir->empty()) return {};
  if (dir->back() == u'\\') dir->pop_back();
  // A value of just one backslash is empty by now and counts as not set.
  if (dir->empty()) return {};
  return qm::platform::ToNativePath(*dir);
}

}  // namespace qm::http_sink
