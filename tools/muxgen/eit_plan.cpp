/*
 * Plans which events a service has and how they are spread over EIT sections. PlanEvents makes the
 * event list in start order; PlanSchedule and FindPresentFollowing both read that list and refer
 * to its entries by index, so it must stay unchanged while their results are in use.
 */
#include "tools/muxgen/eit_plan.h"

#include <algorithm>
#include <map>

namespace qm::muxgen {

std::vector<PlannedEvent> PlanEvents(const ScheduleDesc& schedule) {
  std::vector<PlannedEvent> events;
  const int64_t end = schedule.start + int64_t{schedule.hours} * 3600;
  int64_t t = schedule.start;
  // Only the start is tested against the end, so the last event may run past it: one hour of
  // 50-minute programmes gives two events, ending at minute 100. Each programme needs a length
  // above zero, or t would not advance.
  for (size_t i = 0; t < end && !schedule.programmes.empty(); ++i) {
    const size_t p = i % schedule.programmes.size();
    PlannedEvent e;
    e.event_id = static_cast<uint16_t>(i + 1);
    e.start = t;
    e.duration_s = schedule.programmes[p].minutes * 60;
    e.programme = p;
    events.push_back(e);
    t += e.duration_s;
  }
  return events;
}

std::optional<EitSchedulePlan> PlanSchedule(const std::vector<PlannedEvent>& events,
                                            int64_t midnight, std::string* error) {
  // Global segment index (table * 32 + segment) -> events starting in it.
  std::map<int, std::vector<size_t>> by_segment;
  for (size_t i = 0; i < events.size(); ++i) {
    // Must come before the division, which truncates toward zero and would put an event less than
    // three hours before midnight into segment 0.
    if (events[i].start < midnight) continue;
    const int64_t seg = (events[i].start - midnight) / kEitSegmentSeconds;
    if (seg >= int64_t{kEitSegmentsPerTable} * kEitMaxScheduleTables) {
      *error = "schedule reaches past the 64 days that EIT schedule tables cover";
      return std::nullopt;
    }
    by_segment[static_cast<int>(seg)].push_back(i);
  }
  EitSchedulePlan plan;
  if (by_segment.empty()) {
    *error = "no event of the schedule starts on or after the first day of the multiplex";
    return std::nullopt;
  }
  // The map is ordered by segment, so its last key is the furthest segment used. An event 100
  // hours after midnight falls in global segment 33, which is segment 1 of table 0x51.
  const int last_global = by_segment.rbegin()->first;
  const int last_table = last_global / kEitSegmentsPerTable;
  plan.last_table_id = static_cast<uint8_t>(kEitScheduleFirstTable + last_table);

  // An empty segment still takes one section; otherwise there is one per event, up to eight.
  auto sections_in = [&](int global) -> int {
    auto it = by_segment.find(global);
    if (it == by_segment.end()) return 1;
    return std::min<int>(static_cast<int>(it->second.size()), kEitSectionsPerSegment);
  };

  for (int table = 0; table <= last_table; ++table) {
    // Tables before the last run through all their segments, and the last one stops at its final
    // used segment. If that is segment 1 with three events, last_section_number is 8 + 3 - 1 = 10.
    const int last_seg =
        table == last_table ? last_global % kEitSegmentsPerTable : kEitSegmentsPerTable - 1;
    const int last_section = last_seg * kEitSectionsPerSegment +
                             sections_in(table * kEitSegmentsPerTable + last_seg) - 1;
    for (int seg = 0; seg <= last_seg; ++seg) {
      const int global = table * kEitSegmentsPerTable + seg;
      const int count = sections_in(global);
      auto it = by_segment.find(global);
      const size_t n = it == by_segment.end() ? 0 : it->second.size();
      for (int k = 0; k < count; ++k) {
        EitSectionPlan s;
        s.table_id = static_cast<uint8_t>(kEitScheduleFirstTable + table);
        s.section_number = static_cast<uint8_t>(seg * kEitSectionsPerSegment + k);
        s.segment_last_section_number =
            static_cast<uint8_t>(seg * kEitSectionsPerSegment + count - 1);
        s.last_section_number = static_cast<uint8_t>(last_section);
        // Spread the segment's events evenly over its sections, in start order.
        const size_t from = n * static_cast<size_t>(k) / static_cast<size_t>(count);
        const size_t to = n * static_cast<size_t>(k + 1) / static_cast<size_t>(count);
        for (size_t e = from; e < to; ++e) s.events.push_back(it->second[e]);
        plan.sections.push_back(std::move(s));
      }
    }
  }
  return plan;
}

PresentFollowing FindPresentFollowing(const std::vector<PlannedEvent>& events, int64_t now) {
  PresentFollowing pf;
  for (size_t i = 0; i < events.size(); ++i) {
    const PlannedEvent& e = events[i];
    // The end is exclusive, so at the moment one event ends the next is already present. In a gap
    // present stays empty. Stopping at the first later start relies on the list being in start
    // order.
    if (e.start <= now && now < e.start + e.duration_s) {
      pf.present = i;
    } else if (e.start > now) {
      pf.following = i;
      break;
    }
  }
  return pf;
}

}  // namespace qm::muxgen
