/*
 * Turns the host's frequency map into the channel list the sink offers. ReadChannelList copies the
 * host's frequencies and names into pairs and hands them to MakeChannelList, which filters, names,
 * numbers and sorts them. A host with no mapped frequency gives an empty list, which differs from
 * the nullopt of a failed request.
 */
#include "sinks/http/channel_list.h"

#include <algorithm>

#include "platform/text/text.h"
#include "quillmarsh/global_memory.h"

namespace qm::http_sink {

// Needs a frequency that is not negative: the padding below counts on at most six digits and no
// sign.
std::string ChannelNumberOf(int32_t frequency) {
  std::string text = std::to_string(frequency / 1000000);
  int32_t rest = frequency % 1000000;
  if (rest == 0) return text;
  std::string fraction = std::to_string(rest);
  // Leading zeros count: 474050000 leaves 50000, padded to 050000 and trimmed to 05, so the result
  // is 474.05 and not 474.5.
  fraction.insert(0, 6 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

std::vector<Channel> MakeChannelList(const std::vector<std::pair<int32_t, std::string>>& entries) {
  std::vector<Channel> channels;
  for (const auto& [frequency, name] : entries) {
    if (frequency <= 0) continue;
    // The first entry of a frequency wins, name included.
    if (std::any_of(channels.begin(), channels.end(),
                    [f = frequency](const Channel& c) { return c.frequency == f; })) {
      continue;
    }
    Channel channel;
    channel.frequency = frequency;
    channel.name = name.empty() ? "Frequency " + std::to_string(frequency) : name;
    for (char& c : channel.name) {
      if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    channel.number = ChannelNumberOf(frequency);
    channel.id = std::to_string(frequency);
    channels.push_back(std::move(channel));
  }
  std::sort(channels.begin(), channels.end(),
            [](const Channel& a, const Channel& b) { return a.frequency < b.frequency; });
  return channels;
}

std::optional<std::vector<Channel>> ReadChannelList(IQMSRVSinkHostTunerControl* tuner) {
  void* list = nullptr;
  int32_t count = 0;
  if (tuner == nullptr || tuner->lpVtbl->GetFrequencyList(tuner, &list, &count, 1) == 0) {
    return std::nullopt;
  }
  std::vector<std::pair<int32_t, std::string>> entries;
  const auto* frequencies = static_cast<const int32_t*>(list);
  for (int32_t i = 0; i < count; ++i) {
    QM_WCHAR name[QM_SINK_CHANNEL_NAME_UNITS] = {};
    std::string text;
    // A failed lookup leaves the name empty, and MakeChannelList then makes one from the
    // frequency.
    if (tuner->lpVtbl->GetChannelParams(tuner, frequencies[i], name) != 0) {
      name[QM_SINK_CHANNEL_NAME_UNITS - 1] = 0;
      text = qm::platform::Utf16ToUtf8(name);
    }
    entries.emplace_back(frequencies[i], std::move(text));
  }
  // Freed after the loop, since frequencies points into it.
  if (list != nullptr) QMGlobalFree(list);
  return MakeChannelList(entries);
}

}  // namespace qm::http_sink
