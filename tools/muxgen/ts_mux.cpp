#include "tools/muxgen/ts_mux.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <stdexcept>

namespace qm::muxgen {
namespace {

constexpr size_t kHeaderSize = 4;
constexpr size_t kPayloadSize = kTsPacketSize - kHeaderSize;
constexpr size_t kPcrFieldSize = 6;
constexpr uint8_t kAfFlagPcr = 0x10;
constexpr uint8_t kAfcPayload = 0x1;
constexpr uint8_t kAfcAdaptation = 0x2;
constexpr uint8_t kStuffing = 0xFF;
constexpr int64_t kClock27 = 27000000;
constexpr int64_t kTimestampWrap = int64_t{1} << 33;

void WriteHeader(uint8_t* p, uint16_t pid, bool start, uint8_t afc, uint8_t cc) {
  p[0] = kTsSyncByte;
  p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
  p[2] = static_cast<uint8_t>(pid & 0xFF);
  p[3] = static_cast<uint8_t>((afc << 4) | (cc & 0x0F));
}

void WritePcr(uint8_t* p, int64_t pcr27) {
  const int64_t base = (pcr27 / 300) % kTimestampWrap;
  const int64_t ext = pcr27 % 300;
  p[0] = static_cast<uint8_t>(base >> 25);
  p[1] = static_cast<uint8_t>(base >> 17);
  p[2] = static_cast<uint8_t>(base >> 9);
  p[3] = static_cast<uint8_t>(base >> 1);
  p[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
  p[5] = static_cast<uint8_t>(ext & 0xFF);
}

// Writes an adaptation field of `total` bytes (length byte included) at p; with a PCR when
// pcr27 >= 0. total is 1 (length byte only) or more.
void WriteAdaptation(uint8_t* p, size_t total, int64_t pcr27) {
  p[0] = static_cast<uint8_t>(total - 1);
  if (total == 1) return;
  p[1] = pcr27 >= 0 ? kAfFlagPcr : 0;
  size_t pos = 2;
  if (pcr27 >= 0) {
    WritePcr(p + pos, pcr27);
    pos += kPcrFieldSize;
  }
  std::fill(p + pos, p + total, kStuffing);
}

// Sections of one PID cut into packets. With packing, a section may begin right after the
// previous one in the same packet (pointer_field); without, each starts a packet.
class SectionPid {
 public:
  SectionPid(uint16_t pid, bool pack) : pid_(pid), pack_(pack) {}

  void Enqueue(const Section& s, bool tagged = false) {
    queue_.push_back({s, tagged});
    if (tagged) ++tagged_;
  }
  bool Pending() const { return !queue_.empty(); }
  bool MidSection() const { return offset_ > 0; }
  size_t TaggedPending() const { return tagged_; }
  uint16_t pid() const { return pid_; }

  void NextPacket(uint8_t* p) {
    uint8_t* payload = p + kHeaderSize;
    size_t room = kPayloadSize;
    size_t pos = 0;
    bool start = false;
    const size_t rest = queue_.front().bytes.size() - offset_;
    if (offset_ == 0) {
      start = true;
      payload[pos++] = 0;  // pointer_field: a section begins right away
    } else if (pack_ && queue_.size() > 1 && rest + 1 < room) {
      // The current section ends here and the next one begins in this packet.
      start = true;
      payload[pos++] = static_cast<uint8_t>(rest);
    }
    while (pos < room && !queue_.empty()) {
      Entry& e = queue_.front();
      const size_t n = std::min(room - pos, e.bytes.size() - offset_);
      std::copy_n(e.bytes.begin() + static_cast<std::ptrdiff_t>(offset_), n, payload + pos);
      pos += n;
      offset_ += n;
      if (offset_ < e.bytes.size()) break;
      offset_ = 0;
      if (e.tagged) --tagged_;
      queue_.pop_front();
      // Another section may only begin here if this packet already announced one
      // (a pointer_field exists), and then only with at least one byte of it.
      if (!pack_ || !start || pos + 1 > room) break;
    }
    std::fill(payload + pos, payload + room, kStuffing);
    WriteHeader(p, pid_, start, kAfcPayload, cc_++);
  }

 private:
  struct Entry {
    Section bytes;
    bool tagged;
  };
  uint16_t pid_;
  bool pack_;
  std::deque<Entry> queue_;
  size_t offset_ = 0;
  size_t tagged_ = 0;
  uint8_t cc_ = 0;
};

// One elementary stream: its PES in decoding order.
struct EsPid {
  uint16_t pid = 0;
  bool carries_pcr = false;
  std::vector<Pes> pes;
  size_t index = 0;   // next PES to send
  size_t offset = 0;  // bytes of it already sent
  uint8_t cc = 0;
  int64_t last_pcr27 = -1;

  bool Done() const { return index >= pes.size(); }
  int64_t Dts() const { return pes[index].dts >= 0 ? pes[index].dts : pes[index].pts; }
};

class Muxer {
 public:
  Muxer(const MuxDescription& mux, const SiBuilder& si) : mux_(mux), si_(si) {}

  bool Run(std::vector<ServiceMedia> media, std::vector<uint8_t>* out, MuxStats* stats,
           std::string* error);

 private:
  int64_t Now27(uint64_t slot) const {
    const uint64_t bits = slot * kTsPacketSize * 8;
    const uint64_t q = bits / mux_.mux_bitrate;
    const uint64_t r = bits % mux_.mux_bitrate;
    return static_cast<int64_t>(q * kClock27 + r * kClock27 / mux_.mux_bitrate);
  }
  void QueueDueTables(int64_t now_ms);
  void WritePes(EsPid& es, uint8_t* p, int64_t pcr27);
  bool Due(int64_t now_ms, int64_t* next, uint32_t period) {
    if (now_ms < *next) return false;
    *next += period;
    return true;
  }

  const MuxDescription& mux_;
  const SiBuilder& si_;
  std::vector<SectionPid> psi_;  // PAT, PMTs, NIT, SDT, TDT: highest priority first
  SectionPid eit_{kEitPid, true};
  std::vector<EsPid> es_;
  int64_t next_pat_ = 0, next_pmt_ = 0, next_sdt_ = 0, next_nit_ = 0, next_tdt_ = 0;
  int64_t next_pf_ = 0, next_schedule_ = 0;
  uint64_t eit_credit_ = 0;
  uint64_t late_ = 0;
  uint64_t eit_rounds_ = 0;
};

void Muxer::QueueDueTables(int64_t now_ms) {
  const int64_t utc = mux_.utc_start + now_ms / 1000;
  if (Due(now_ms, &next_pat_, kPatPeriodMs)) psi_[0].Enqueue(si_.Pat());
  if (Due(now_ms, &next_pmt_, kPmtPeriodMs))
    for (size_t i = 0; i < mux_.services.size(); ++i) psi_[1 + i].Enqueue(si_.Pmt(i));
  const size_t n = mux_.services.size();
  if (Due(now_ms, &next_nit_, kNitPeriodMs)) psi_[1 + n].Enqueue(si_.Nit());
  if (Due(now_ms, &next_sdt_, kSdtPeriodMs)) psi_[2 + n].Enqueue(si_.Sdt());
  if (Due(now_ms, &next_tdt_, kTdtPeriodMs)) psi_[3 + n].Enqueue(si_.Tdt(utc));
  auto updated = [&](size_t i) {
    const auto& up = mux_.services[i].schedule.update;
    return up.has_value() && now_ms >= up->at_ms;
  };
  if (Due(now_ms, &next_pf_, kEitPresentFollowingPeriodMs))
    for (size_t i = 0; i < n; ++i)
      for (const Section& s : si_.EitPresentFollowing(i, utc, updated(i))) eit_.Enqueue(s);
  if (now_ms >= next_schedule_ && eit_.TaggedPending() == 0) {
    next_schedule_ = now_ms + mux_.eit_schedule_period_ms;
    ++eit_rounds_;
    std::vector<const std::vector<Section>*> tables(n);
    size_t longest = 0;
    for (size_t i = 0; i < n; ++i) {
      tables[i] = &si_.EitSchedule(i, updated(i));
      longest = std::max(longest, tables[i]->size());
    }
    if (mux_.eit_layout == EitLayout::kSequential) {
      // One service's sub-tables after the other's: a receiver that tunes in just before a
      // service may complete the services before it while the later ones are still to come.
      for (size_t i = 0; i < n; ++i)
        for (const Section& s : *tables[i]) eit_.Enqueue(s, true);
    } else {
      // The services' sections take turns: a receiver that tunes in at any moment sees every
      // service before any of them is complete.
      for (size_t k = 0; k < longest; ++k)
        for (size_t i = 0; i < n; ++i)
          if (k < tables[i]->size()) eit_.Enqueue((*tables[i])[k], true);
    }
  }
}

void Muxer::WritePes(EsPid& es, uint8_t* p, int64_t pcr27) {
  const Pes& pes = es.pes[es.index];
  const bool start = es.offset == 0;
  const size_t rest = pes.bytes.size() - es.offset;
  size_t af = pcr27 >= 0 ? 2 + kPcrFieldSize : 0;
  size_t n = std::min(rest, kPayloadSize - af);
  if (n < kPayloadSize - af) af = kPayloadSize - n;  // stuff through the adaptation field
  const uint8_t afc = static_cast<uint8_t>(kAfcPayload | (af > 0 ? kAfcAdaptation : 0));
  WriteHeader(p, es.pid, start, afc, es.cc++);
  if (af > 0) WriteAdaptation(p + kHeaderSize, af, pcr27);
  std::copy_n(pes.bytes.begin() + static_cast<std::ptrdiff_t>(es.offset), n, p + kHeaderSize + af);
  es.offset += n;
}

bool Muxer::Run(std::vector<ServiceMedia> media, std::vector<uint8_t>* out, MuxStats* stats,
                std::string* error) {
  const int64_t preload90 = kPreloadMs * 90;
  psi_.emplace_back(kPatPid, false);
  for (const ServiceDesc& s : mux_.services) psi_.emplace_back(s.pmt_pid, false);
  psi_.emplace_back(kNitPid, false);
  psi_.emplace_back(kSdtPid, false);
  psi_.emplace_back(kTdtPid, false);

  for (size_t i = 0; i < mux_.services.size(); ++i) {
    const ServiceDesc& s = mux_.services[i];
    std::vector<uint16_t> pids;
    if (!s.radio) pids.push_back(s.video_pid);
    for (const AudioDesc& a : s.audio) pids.push_back(a.pid);
    // One offset per service keeps its streams in sync: its first decoding time becomes
    // kPreloadMs after the multiplex starts.
    int64_t first = std::numeric_limits<int64_t>::max();
    for (const auto& track : media[i])
      for (const Pes& pes : track) first = std::min(first, pes.dts >= 0 ? pes.dts : pes.pts);
    for (size_t k = 0; k < media[i].size(); ++k) {
      EsPid es;
      es.pid = pids[k];
      es.carries_pcr = pids[k] == s.PcrPid();
      es.pes = std::move(media[i][k]);
      for (Pes& pes : es.pes) ShiftPesTimestamps(&pes, preload90 - first);
      es_.push_back(std::move(es));
    }
  }

  const uint64_t total_slots =
      (uint64_t{mux_.duration_ms} * mux_.mux_bitrate + 1000 * kTsPacketSize * 8 - 1) /
      (1000 * kTsPacketSize * 8);
  const uint64_t eit_cost = uint64_t{mux_.mux_bitrate};
  const uint64_t eit_burst = 8 * eit_cost;
  MuxStats st;
  out->clear();
  out->reserve(total_slots * kTsPacketSize);
  std::vector<int64_t> last_pcr_seen(es_.size(), -1);

  for (uint64_t slot = 0;; ++slot) {
    const bool es_left =
        std::any_of(es_.begin(), es_.end(), [](const EsPid& e) { return !e.Done(); });
    const bool sections_open =
        eit_.MidSection() ||
        std::any_of(psi_.begin(), psi_.end(), [](const SectionPid& s) { return s.MidSection(); });
    const bool past_end = slot >= total_slots;
    if (past_end && !es_left && !sections_open) break;

    const int64_t now27 = Now27(slot);
    const int64_t now90 = now27 / 300;
    if (slot < total_slots) QueueDueTables(now27 / 27000);
    eit_credit_ = std::min(eit_burst, eit_credit_ + mux_.eit_bitrate);

    out->resize(out->size() + kTsPacketSize);
    uint8_t* p = out->data() + out->size() - kTsPacketSize;
    ++st.packets;

    auto may_send = [&](const EsPid& e) { return !e.Done() && now90 >= e.Dts() - preload90; };

    // 1. A PCR that is due: with the stream's data if it may go, else adaptation only.
    EsPid* pcr_es = nullptr;
    for (EsPid& e : es_)
      if (e.carries_pcr && (e.last_pcr27 < 0 || now27 - e.last_pcr27 >= kPcrPeriod27) &&
          (!e.Done() || slot < total_slots)) {
        pcr_es = &e;
        break;
      }
    if (pcr_es) {
      if (pcr_es->last_pcr27 >= 0)
        st.max_pcr_gap_27 = std::max(st.max_pcr_gap_27, now27 - pcr_es->last_pcr27);
      pcr_es->last_pcr27 = now27;
      if (may_send(*pcr_es)) {
        WritePes(*pcr_es, p, now27);
      } else {
        // Without payload the counter repeats the last one sent on the PID.
        WriteHeader(p, pcr_es->pid, false, kAfcAdaptation, static_cast<uint8_t>(pcr_es->cc - 1));
        WriteAdaptation(p + kHeaderSize, kPayloadSize, now27);
      }
    } else if (auto it = std::find_if(psi_.begin(), psi_.end(),
                                      [](const SectionPid& s) { return s.Pending(); });
               it != psi_.end()) {
      // 2. PSI/SI tables that are due.
      it->NextPacket(p);
    } else if (eit_.Pending() && (eit_credit_ >= eit_cost || (past_end && eit_.MidSection()))) {
      // 3. EIT within its cap. Packed sections leave nearly every packet in the middle of a
      // section, so a begun section waits for credit like any other; only after the last slot
      // is it finished regardless, so that the file ends on a section boundary.
      eit_credit_ = eit_credit_ >= eit_cost ? eit_credit_ - eit_cost : 0;
      eit_.NextPacket(p);
    } else {
      // 4. The elementary stream whose next PES is decoded first.
      EsPid* best = nullptr;
      for (EsPid& e : es_)
        if (may_send(e) && (!best || e.Dts() < best->Dts())) best = &e;
      if (best) {
        WritePes(*best, p, -1);
      } else {
        // 5. Nothing to send.
        WriteHeader(p, kNullPid, false, kAfcPayload, 0);
        std::fill(p + kHeaderSize, p + kTsPacketSize, kStuffing);
        ++st.null_packets;
      }
    }
    // A PES finished in this slot must have arrived by its decoding time.
    for (EsPid& e : es_) {
      if (!e.Done() && e.offset == e.pes[e.index].bytes.size()) {
        if (now90 > e.Dts()) ++late_;
        ++e.index;
        e.offset = 0;
      }
    }
  }
  st.late_pes = late_;
  st.eit_rounds = eit_rounds_;
  *stats = st;
  if (late_ > 0) {
    *error = std::to_string(late_) +
             " PES packets would reach the decoder late: raise mux_bitrate or lower the stream "
             "bit rates";
    return false;
  }
  return true;
}

}  // namespace

bool BuildMultiplex(const MuxDescription& mux, const SiBuilder& si, std::vector<ServiceMedia> media,
                    std::vector<uint8_t>* out, MuxStats* stats, std::string* error) {
  if (media.size() != mux.services.size()) {
    *error = "media missing for some services";
    return false;
  }
  try {
    Muxer m(mux, si);
    return m.Run(std::move(media), out, stats, error);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

}  // namespace qm::muxgen
