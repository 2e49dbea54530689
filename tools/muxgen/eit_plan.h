// Lays a service's programme list out as EIT schedule sub-tables, the way EN 300 468 orders
// them: the schedule begins at midnight (UTC) of the multiplex's first day; each table_id
// 0x50.. covers four days in 32 segments of three hours; a segment holds up to eight sections
// and its segment_last_section_number marks where it ends (segments need not be full); every
// segment up to the table's last one is sent, an empty one as a single section without events.
// Pure computation on plain records; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/muxgen/mux_description.h"

namespace qm::muxgen {

constexpr uint8_t kEitScheduleFirstTable = 0x50;
constexpr uint8_t kEitPresentFollowingTable = 0x4E;
constexpr int kEitSegmentsPerTable = 32;
constexpr int kEitSectionsPerSegment = 8;
constexpr int64_t kEitSegmentSeconds = 3 * 3600;
constexpr int kEitMaxScheduleTables = 16;

struct PlannedEvent {
  uint16_t event_id = 0;
  int64_t start = 0;  // UTC seconds
  uint32_t duration_s = 0;
  size_t programme = 0;  // index into ScheduleDesc::programmes
};

struct EitSectionPlan {
  uint8_t table_id = 0;
  uint8_t section_number = 0;
  uint8_t segment_last_section_number = 0;
  uint8_t last_section_number = 0;
  std::vector<size_t> events;  // indices into the planned events, in start order
};

struct EitSchedulePlan {
  uint8_t last_table_id = kEitScheduleFirstTable;
  std::vector<EitSectionPlan> sections;  // table by table, in section_number order
};

// Events from schedule.start for schedule.hours, cycling through the programmes; ids from 1.
std::vector<PlannedEvent> PlanEvents(const ScheduleDesc& schedule);

// Sections for the events that start at or after `midnight`; fails when they reach past the
// sixteen tables (64 days).
std::optional<EitSchedulePlan> PlanSchedule(const std::vector<PlannedEvent>& events,
                                            int64_t midnight, std::string* error);

// Present: the event running at `now`; following: the next one to start. Either may be absent.
struct PresentFollowing {
  std::optional<size_t> present;
  std::optional<size_t> following;
};
PresentFollowing FindPresentFollowing(const std::vector<PlannedEvent>& events, int64_t now);

}  // namespace qm::muxgen
