/*
 * Turns the multiplex description into finished PSI/SI sections through libdvbpsi. Each table
 * method fills a libdvbpsi table struct, lets the library generate a section list, copies out the
 * bytes and frees the list. Init comes first: it plans the events of every service and prebuilds
 * both forms of its schedule, which EitSchedule later hands out by reference, while the other
 * tables are generated anew on every call. The per-service vectors share their index with
 * mux_.services. Failures inside the helpers are exceptions; Init turns them into false plus a
 * message, whereas the table methods let them reach the caller.
 */
#include "tools/muxgen/si_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// libdvbpsi's headers expect the C integer and bool types to be declared first.
#include <cstdint>
// clang-format off
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/tot.h>
#include <dvbpsi/dr_0a.h>
#include <dvbpsi/dr_40.h>
#include <dvbpsi/dr_41.h>
#include <dvbpsi/dr_43.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_4d.h>
// clang-format on

#include "tools/muxgen/dvb_text.h"
#include "tools/muxgen/dvb_time.h"

namespace qm::muxgen {
namespace {

constexpr uint8_t kTableNitActual = 0x40;
constexpr uint8_t kTableSdtActual = 0x42;
constexpr uint8_t kTableTdt = 0x70;
constexpr uint8_t kDescAc3 = 0x6A;
constexpr uint8_t kDescContent = 0x54;
constexpr uint8_t kRunningStatusUndefined = 0;
constexpr uint8_t kRunningStatusNotRunning = 1;
constexpr uint8_t kRunningStatusRunning = 4;
// A section_length of at most 1021 less 5 header bytes and 4 CRC bytes leaves 1012, or 253 entries
// of 4 bytes. The NIT entry takes one of them, so 252 services fit before Pat() throws.
constexpr int kPatMaxProgramsPerSection = 253;
// Counted from table_id: 8 bytes of common section header, 2 of transport_stream_id and 2 of
// original_network_id come before segment_last_section_number.
constexpr size_t kEitHeaderSegmentLastOffset = 12;
constexpr uint8_t kTdtReservedFutureUseBit = 0x40;

void OnDvbpsiMessage(dvbpsi_t*, const dvbpsi_msg_level_t level, const char* msg) {
  if (level == DVBPSI_MSG_ERROR) std::fprintf(stderr, "muxgen: libdvbpsi: %s\n", msg);
}

// Owns one generated section list.
struct SectionList {
  dvbpsi_psi_section_t* first = nullptr;
  ~SectionList() { dvbpsi_DeletePSISections(first); }
};

// p_payload_end points just past the payload, where the CRC begins, so the 4 CRC bytes are added
// for tables that have one. A PAT with the NIT entry and one service gives 8 + 2 * 4 + 4 = 20
// bytes. The const_cast is there because dvbpsi_has_CRC32 takes a non-const pointer.
Section CopySection(const dvbpsi_psi_section_t* s) {
  size_t n = static_cast<size_t>(s->p_payload_end - s->p_data);
  if (dvbpsi_has_CRC32(const_cast<dvbpsi_psi_section_t*>(s))) n += 4;
  return Section(s->p_data, s->p_data + n);
}

// The generators return one list; every table we write fits in one section.
Section Single(dvbpsi_psi_section_t* list, const char* what) {
  // Ownership is taken before the checks, so the list is freed on both throws as well as after the
  // copy.
  SectionList owned{list};
  if (!list) throw std::runtime_error(std::string("libdvbpsi generated no ") + what);
  if (list->p_next) throw std::runtime_error(std::string(what) + " does not fit one section");
  return CopySection(list);
}

// Callers copy the result into fixed-size descriptor arrays and store its size without a length
// check, so the encoded text must already respect the descriptor limits.
std::vector<uint8_t> Text(const std::string& utf8, const std::string& charset) {
  std::string err;
  auto t = EncodeDvbText(utf8, charset, &err);
  // Descriptions are validated on load, so this only trips on a programming error.
  if (!t) throw std::runtime_error(err);
  return *t;
}

// Generated descriptor, freed with its list.
struct Descriptor {
  dvbpsi_descriptor_t* d;
  // A null result throws here, so code holding a Descriptor can use d without testing it. The
  // table's add functions copy tag, length and data, which is why the descriptor may be freed at
  // the end of its scope, before the section is generated.
  explicit Descriptor(dvbpsi_descriptor_t* p) : d(p) {
    if (!d) throw std::runtime_error("libdvbpsi could not generate a descriptor");
  }
  ~Descriptor() { dvbpsi_DeleteDescriptors(d); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

// Puts decimal digit i into nibble i, lowest first: Bcd(192, 4) gives 0x0192. Digits beyond the
// requested count are dropped, so the caller must choose enough of them.
uint32_t Bcd(uint32_t value, int digits) {
  uint32_t r = 0;
  for (int i = 0; i < digits; ++i) {
    r |= (value % 10) << (4 * i);
    value /= 10;
  }
  return r;
}

}  // namespace

// Defined here so that the header needs no libdvbpsi includes. The const table methods can still
// pass the handle on, since constness of the builder does not extend through the unique_ptr.
struct SiBuilder::Dvbpsi {
  dvbpsi_t* handle = dvbpsi_new(&OnDvbpsiMessage, DVBPSI_MSG_ERROR);
  ~Dvbpsi() { dvbpsi_delete(handle); }
};

// mux_ is a reference, so the description must outlive the builder and keep its services in the
// same order.
SiBuilder::SiBuilder(const MuxDescription& mux) : mux_(mux), dvbpsi_(std::make_unique<Dvbpsi>()) {}
// Must stay in this file: destroying the unique_ptr needs the complete Dvbpsi type.
SiBuilder::~SiBuilder() = default;

bool SiBuilder::Init(std::string* error) {
  // Start of the UTC day in which the multiplex begins; with 86400 seconds a day, utc_start 100000
  // gives 86400. All services are planned against this same midnight.
  const int64_t midnight = mux_.utc_start - mux_.utc_start % kSecondsPerDay;
  try {
    for (size_t i = 0; i < mux_.services.size(); ++i) {
      events_.push_back(PlanEvents(mux_.services[i].schedule));
      if (events_.back().size() > 0xFFFF) {
        *error = "service " + std::to_string(mux_.services[i].service_id) +
                 ": more events than 16-bit event ids can number";
        return false;
      }
      auto plan = PlanSchedule(events_.back(), midnight, error);
      if (!plan) {
        *error = "service " + std::to_string(mux_.services[i].service_id) + ": " + *error;
        return false;
      }
      // Both forms come from one plan, so they share section numbering and event placement. A
      // title that no longer fits its section once the suffix is added makes BuildEit throw, and
      // Init fails. A service without an update gets a copy, so either value of `updated` is valid
      // for it later.
      schedule_.push_back(BuildSchedule(i, false, *plan));
      schedule_updated_.push_back(mux_.services[i].schedule.update ? BuildSchedule(i, true, *plan)
                                                                   : schedule_.back());
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  return true;
}

Section SiBuilder::Pat() const {
  dvbpsi_pat_t pat;
  dvbpsi_pat_init(&pat, mux_.transport_stream_id, 0, true);
  // Program number 0 is reserved for the network PID, which is how receivers find the NIT.
  dvbpsi_pat_program_add(&pat, 0, kNitPid);
  for (const ServiceDesc& s : mux_.services) dvbpsi_pat_program_add(&pat, s.service_id, s.pmt_pid);
  Section r =
      Single(dvbpsi_pat_sections_generate(dvbpsi_->handle, &pat, kPatMaxProgramsPerSection), "PAT");
  // Safe for the result, because Single has already copied the bytes out.
  dvbpsi_pat_empty(&pat);
  return r;
}

Section SiBuilder::Pmt(size_t index) const {
  const ServiceDesc& s = mux_.services[index];
  dvbpsi_pmt_t pmt;
  dvbpsi_pmt_init(&pmt, s.service_id, 0, true, s.PcrPid());
  if (!s.radio) dvbpsi_pmt_es_add(&pmt, kStreamTypeMpeg2Video, s.video_pid);
  for (const AudioDesc& a : s.audio) {
    // The private PES stream type does not say which codec it carries; the AC-3 descriptor added
    // below does.
    const bool ac3 = a.codec == AudioCodec::kAc3;
    dvbpsi_pmt_es_t* es =
        dvbpsi_pmt_es_add(&pmt, ac3 ? kStreamTypePrivatePes : kStreamTypeMpeg1Audio, a.pid);
    if (ac3) {
      uint8_t flags = 0;  // no optional AC-3 fields
      dvbpsi_pmt_es_descriptor_add(es, kDescAc3, 1, &flags);
    }
    dvbpsi_iso639_dr_t lang{};
    lang.i_code_count = 1;
    // Copies exactly three bytes without a terminator, so the language code must have at least
    // three characters.
    std::memcpy(lang.code[0].iso_639_code, a.language.data(), 3);
    lang.code[0].i_audio_type = 0;
    // False asks libdvbpsi not to attach a copy of the decoded struct to the descriptor; only the
    // encoded bytes are needed.
    Descriptor d(dvbpsi_GenISO639Dr(&lang, false));
    dvbpsi_pmt_es_descriptor_add(es, d.d->i_tag, d.d->i_length, d.d->p_data);
  }
  Section r = Single(dvbpsi_pmt_sections_generate(dvbpsi_->handle, &pmt), "PMT");
  dvbpsi_pmt_empty(&pmt);
  return r;
}

Section SiBuilder::Sdt() const {
  dvbpsi_sdt_t sdt;
  dvbpsi_sdt_init(&sdt, kTableSdtActual, mux_.transport_stream_id, 0, true,
                  mux_.original_network_id);
  for (const ServiceDesc& s : mux_.services) {
    // Both EIT flags are set, for schedule and present/following, because this class builds both
    // for every service.
    dvbpsi_sdt_service_t* svc =
        dvbpsi_sdt_service_add(&sdt, s.service_id, true, true, kRunningStatusRunning, false);
    dvbpsi_service_dr_t dr{};
    dr.i_service_type = s.radio ? kServiceTypeRadio : kServiceTypeTv;
    const auto provider = Text(s.provider, s.provider_charset);
    const auto name = Text(s.name, s.name_charset);
    dr.i_service_provider_name_length = static_cast<uint8_t>(provider.size());
    std::copy(provider.begin(), provider.end(), dr.i_service_provider_name);
    dr.i_service_name_length = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), dr.i_service_name);
    Descriptor d(dvbpsi_GenServiceDr(&dr, false));
    dvbpsi_sdt_service_descriptor_add(svc, d.d->i_tag, d.d->i_length, d.d->p_data);
  }
  Section r = Single(dvbpsi_sdt_sections_generate(dvbpsi_->handle, &sdt), "SDT");
  dvbpsi_sdt_empty(&sdt);
  return r;
}

Section SiBuilder::Nit() const {
  dvbpsi_nit_t nit;
  // network_id is passed twice: once as the section's table id extension and once as the table's
  // own network id.
  dvbpsi_nit_init(&nit, kTableNitActual, mux_.network_id, mux_.network_id, 0, true);
  {
    dvbpsi_network_name_dr_t name{};
    const auto bytes = Text(mux_.network_name, "iso6937");
    name.i_name_length = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), name.i_name_byte);
    Descriptor d(dvbpsi_GenNetworkNameDr(&name, false));
    dvbpsi_nit_descriptor_add(&nit, d.d->i_tag, d.d->i_length, d.d->p_data);
  }
  dvbpsi_nit_ts_t* ts = dvbpsi_nit_ts_add(&nit, mux_.transport_stream_id, mux_.original_network_id);
  {
    const DeliveryDesc& del = mux_.delivery;
    dvbpsi_sat_deliv_sys_dr_t sat{};
    // 11914500 kHz becomes 1191450 and then 0x01191450, read as 11.91450 GHz. The division drops
    // anything below 10 kHz.
    sat.i_frequency = Bcd(del.frequency_khz / 10, 8);  // 10 kHz units
    // Four digits in tenths of a degree: 192 becomes 0x0192, meaning 19.2 degrees.
    sat.i_orbital_position = static_cast<uint16_t>(Bcd(del.orbital_position, 4));
    sat.i_west_east_flag = del.east ? 1 : 0;
    sat.i_polarization = del.polarization;
    sat.i_roll_off = 0;
    sat.i_modulation_system = 0;                            // DVB-S
    sat.i_modulation_type = 1;                              // QPSK
    // 27500 ksymbol/s becomes 275000 and then 0x0275000, read as 27.5000 Msymbol/s.
    sat.i_symbol_rate = Bcd(del.symbol_rate_ksps * 10, 7);  // 100 symbol/s units
    sat.i_fec_inner = del.fec_inner;
    Descriptor d(dvbpsi_GenSatDelivSysDr(&sat, false));
    dvbpsi_nit_ts_descriptor_add(ts, d.d->i_tag, d.d->i_length, d.d->p_data);
  }
  {
    dvbpsi_service_list_dr_t list{};
    for (const ServiceDesc& s : mux_.services) {
      // The count starts at zero and serves as the next free slot, so it ends equal to the number
      // of services, which must fit the descriptor's fixed array.
      auto& e = list.i_service[list.i_service_count++];
      e.i_service_id = s.service_id;
      e.i_service_type = s.radio ? kServiceTypeRadio : kServiceTypeTv;
    }
    Descriptor d(dvbpsi_GenServiceListDr(&list, false));
    dvbpsi_nit_ts_descriptor_add(ts, d.d->i_tag, d.d->i_length, d.d->p_data);
  }
  Section r = Single(dvbpsi_nit_sections_generate(dvbpsi_->handle, &nit, kTableNitActual), "NIT");
  dvbpsi_nit_empty(&nit);
  return r;
}

// Uses libdvbpsi's TOT structure with the TDT's table id and no descriptors. Since no CRC covers
// the section, a header bit can be set after the bytes have been copied out.
Section SiBuilder::Tdt(int64_t utc) const {
  dvbpsi_tot_t tdt;
  dvbpsi_tot_init(&tdt, kTableTdt, 0, 0, false, EncodeMjdUtc(utc));
  Section r = Single(dvbpsi_tot_sections_generate(dvbpsi_->handle, &tdt), "TDT");
  dvbpsi_tot_empty(&tdt);
  // libdvbpsi leaves reserved_future_use 0; EN 300 468 has it 1. The TDT carries no CRC.
  r.at(1) |= kTdtReservedFutureUseBit;
  return r;
}

Section SiBuilder::BuildEit(size_t index, uint8_t table_id, uint8_t version, uint8_t section_number,
                            uint8_t segment_last, uint8_t last_section, uint8_t last_table_id,
                            const std::vector<size_t>& events, bool updated, int64_t now) const {
  // `events` holds indices into events_[index], and may be empty: a section without events is
  // still produced. `now` matters for the present/following table alone. `updated` requires that
  // the service has a schedule update, because its title suffix is read below.
  const ServiceDesc& s = mux_.services[index];
  dvbpsi_eit_t eit;
  dvbpsi_eit_init(&eit, table_id, s.service_id, version, true, mux_.transport_stream_id,
                  mux_.original_network_id, segment_last, last_table_id);
  for (size_t ei : events) {
    const PlannedEvent& e = events_[index][ei];
    const ProgrammeDesc& p = s.schedule.programmes[e.programme];
    // The end is exclusive: an event starting at 1000 and lasting 600 seconds is running at 1599
    // but not at 1600, when its successor may start.
    uint8_t running = kRunningStatusUndefined;
    if (table_id == kEitPresentFollowingTable)
      running = (e.start <= now && now < e.start + e.duration_s) ? kRunningStatusRunning
                                                                 : kRunningStatusNotRunning;
    dvbpsi_eit_event_t* ev =
        dvbpsi_eit_event_add(&eit, e.event_id, EncodeMjdUtc(e.start),
                             EncodeBcdDuration(e.duration_s), running, false, 0);
    dvbpsi_short_event_dr_t se{};
    std::memcpy(se.i_iso_639_code, p.language.data(), 3);
    const auto title =
        Text(updated ? p.title + s.schedule.update->title_suffix : p.title, p.charset);
    const auto text = Text(p.text, p.charset);
    se.i_event_name_length = static_cast<int>(title.size());
    std::copy(title.begin(), title.end(), se.i_event_name);
    se.i_text_length = static_cast<int>(text.size());
    std::copy(text.begin(), text.end(), se.i_text);
    Descriptor sd(dvbpsi_GenShortEventDr(&se, false));
    dvbpsi_eit_event_descriptor_add(ev, sd.d->i_tag, sd.d->i_length, sd.d->p_data);
    if (!p.content.empty()) {
      // Written by hand: libdvbpsi 1.3's dvbpsi_GenContentDr places every entry after the
      // first at 8 * i and writes past its buffer.
      std::vector<uint8_t> content;
      // Each entry takes two bytes: the content nibbles, then a user byte of zero.
      for (uint8_t nibbles : p.content) content.insert(content.end(), {nibbles, 0x00});
      dvbpsi_eit_event_descriptor_add(ev, kDescContent, static_cast<uint8_t>(content.size()),
                                      content.data());
    }
  }
  // The list is owned from here on, so the throw below frees it.
  SectionList list{dvbpsi_eit_sections_generate(dvbpsi_->handle, &eit, table_id)};
  dvbpsi_eit_empty(&eit);
  if (!list.first || list.first->p_next)
    throw std::runtime_error("EIT section of service " + std::to_string(s.service_id) +
                             " does not fit one section");
  dvbpsi_psi_section_t* sec = list.first;
  // The generator numbered this as a lone section, so its place in the sub-table is filled in now.
  // Order matters: dvbpsi_BuildPSISection writes the numbers into the header and computes the CRC
  // over the patched byte, so these changes must precede it and the copy must follow it.
  sec->i_number = section_number;
  sec->i_last_number = last_section;
  sec->p_data[kEitHeaderSegmentLastOffset] = segment_last;
  dvbpsi_BuildPSISection(dvbpsi_->handle, sec);
  return CopySection(sec);
}

std::vector<Section> SiBuilder::BuildSchedule(size_t index, bool updated,
                                              const EitSchedulePlan& plan) {
  const ScheduleDesc& sched = mux_.services[index].schedule;
  std::vector<Section> out;
  for (const EitSectionPlan& p : plan.sections) {
    // The update concerns table 0x50 only; the other tables keep their version and text.
    const bool changed = updated && p.table_id == kEitScheduleFirstTable;
    // The version has 5 bits, so an update to version 31 wraps to 0.
    const uint8_t version = static_cast<uint8_t>((sched.version + (changed ? 1 : 0)) & 0x1F);
    // Sections keep the plan's order, which is also the order in which the multiplexer queues
    // them. The final 0 is the unused `now`.
    out.push_back(BuildEit(index, p.table_id, version, p.section_number,
                           p.segment_last_section_number, p.last_section_number, plan.last_table_id,
                           p.events, changed, 0));
  }
  return out;
}

std::vector<Section> SiBuilder::EitPresentFollowing(size_t index, int64_t utc, bool updated) const {
  // Gives the version below its base: with event index 4 present it is 5, or 6 once updated; index
  // 31 gives 32, which wraps to 0. With no present event the base is 0.
  const PresentFollowing pf = FindPresentFollowing(events_[index], utc);
  // The version follows the running event, so a receiver sees the table change with it.
  const uint8_t version =
      static_cast<uint8_t>(((pf.present ? *pf.present + 1 : 0) + (updated ? 1 : 0)) & 0x1F);
  std::vector<Section> out;
  const std::vector<size_t> present =
      pf.present ? std::vector<size_t>{*pf.present} : std::vector<size_t>{};
  const std::vector<size_t> following =
      pf.following ? std::vector<size_t>{*pf.following} : std::vector<size_t>{};
  // Both sections are sent even when there is no present or following event, so section 0 can name
  // 1 as the last section without depending on the time.
  out.push_back(BuildEit(index, kEitPresentFollowingTable, version, 0, 1, 1,
                         kEitPresentFollowingTable, present, updated, utc));
  out.push_back(BuildEit(index, kEitPresentFollowingTable, version, 1, 1, 1,
                         kEitPresentFollowingTable, following, updated, utc));
  return out;
}

// The reference points into the builder and the index is not checked, so Init must have succeeded
// and the builder must outlive the use.
const std::vector<Section>& SiBuilder::EitSchedule(size_t service, bool updated) const {
  return updated ? schedule_updated_[service] : schedule_[service];
}

}  // namespace qm::muxgen
