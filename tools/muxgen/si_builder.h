// Builds the multiplex's PSI/SI sections (PAT, PMT, SDT, NIT, TDT, EIT present/following and
// schedule) with libdvbpsi's table and descriptor generators. Each section comes back as the
// complete bytes from table_id to the CRC_32 (the TDT has none).
// libdvbpsi's EIT generator numbers sections itself and leaves segment_last_section_number 0;
// EIT sections are therefore generated one at a time, then numbered and re-sealed (header and
// CRC) with libdvbpsi's dvbpsi_BuildPSISection.
// Construct, call Init once, then use from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/muxgen/eit_plan.h"
#include "tools/muxgen/mux_description.h"

namespace qm::muxgen {

using Section = std::vector<uint8_t>;

constexpr uint8_t kStreamTypeMpeg2Video = 0x02;
constexpr uint8_t kStreamTypeMpeg1Audio = 0x03;
constexpr uint8_t kStreamTypePrivatePes = 0x06;  // AC-3, with the AC-3 descriptor
constexpr uint8_t kServiceTypeTv = 0x01;
constexpr uint8_t kServiceTypeRadio = 0x02;
constexpr uint16_t kNitPid = 0x10;

class SiBuilder {
 public:
  explicit SiBuilder(const MuxDescription& mux);
  ~SiBuilder();
  SiBuilder(const SiBuilder&) = delete;
  SiBuilder& operator=(const SiBuilder&) = delete;

  // Plans every service's events and builds both versions of its schedule. False with *error
  // when a schedule does not fit the EIT layout.
  bool Init(std::string* error);

  Section Pat() const;
  Section Pmt(size_t service) const;
  Section Sdt() const;
  Section Nit() const;
  Section Tdt(int64_t utc) const;
  // Sections 0 (present) and 1 (following) of table 0x4E at time `utc`.
  std::vector<Section> EitPresentFollowing(size_t service, int64_t utc, bool updated) const;
  // The whole schedule; `updated` selects the version after the service's schedule update.
  const std::vector<Section>& EitSchedule(size_t service, bool updated) const;

  const std::vector<PlannedEvent>& Events(size_t service) const { return events_[service]; }

 private:
  struct Dvbpsi;
  std::vector<Section> BuildSchedule(size_t service, bool updated, const EitSchedulePlan& plan);
  Section BuildEit(size_t service, uint8_t table_id, uint8_t version, uint8_t section_number,
                   uint8_t segment_last, uint8_t last_section, uint8_t last_table_id,
                   const std::vector<size_t>& events, bool updated, int64_t now) const;

  const MuxDescription& mux_;
  std::unique_ptr<Dvbpsi> dvbpsi_;
  std::vector<std::vector<PlannedEvent>> events_;
  std::vector<std::vector<Section>> schedule_;          // base version, per service
  std::vector<std::vector<Section>> schedule_updated_;  // after the update, per service
};

}  // namespace qm::muxgen
