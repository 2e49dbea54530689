// Test helper: decodes our PAT, PMT, SDT and NIT packets with libdvbpsi, an independent decoder.
// libdvbpsi only hands over a table whose sections carried a valid CRC-32; its error messages are
// collected so that a test can show why a table did not arrive.
#pragma once

extern "C" {
#include <dvbpsi/dvbpsi.h>
// The descriptor and table headers need dvbpsi.h first.
#include <dvbpsi/demux.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/dr_40.h>
#include <dvbpsi/dr_41.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_5a.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>
}

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qmts_test {

struct DvbpsiDeleter {
  void operator()(dvbpsi_pat_t* p) const { dvbpsi_pat_delete(p); }
  void operator()(dvbpsi_pmt_t* p) const { dvbpsi_pmt_delete(p); }
  void operator()(dvbpsi_sdt_t* p) const { dvbpsi_sdt_delete(p); }
  void operator()(dvbpsi_nit_t* p) const { dvbpsi_nit_delete(p); }
};

template <class T>
using DvbpsiTable = std::unique_ptr<T, DvbpsiDeleter>;

class DvbpsiDecoder {
 public:
  std::vector<std::string> messages;

  // Pushes the packets through a fresh PAT decoder; null when no table came out.
  DvbpsiTable<dvbpsi_pat_t> DecodePAT(const std::vector<const uint8_t*>& packets) {
    DvbpsiTable<dvbpsi_pat_t> table;
    dvbpsi_t* h = New();
    dvbpsi_pat_attach(
        h, [](void* data, dvbpsi_pat_t* t) { Keep(data, t); }, &table);
    Push(h, packets);
    dvbpsi_pat_detach(h);
    dvbpsi_delete(h);
    return table;
  }

  DvbpsiTable<dvbpsi_pmt_t> DecodePMT(uint16_t programNumber,
                                      const std::vector<const uint8_t*>& packets) {
    DvbpsiTable<dvbpsi_pmt_t> table;
    dvbpsi_t* h = New();
    dvbpsi_pmt_attach(
        h, programNumber, [](void* data, dvbpsi_pmt_t* t) { Keep(data, t); }, &table);
    Push(h, packets);
    dvbpsi_pmt_detach(h);
    dvbpsi_delete(h);
    return table;
  }

  DvbpsiTable<dvbpsi_sdt_t> DecodeSDT(const std::vector<const uint8_t*>& packets) {
    Demuxed<dvbpsi_sdt_t> state;
    dvbpsi_t* h = New();
    dvbpsi_AttachDemux(
        h,
        [](dvbpsi_t* d, uint8_t tableId, uint16_t extension, void* data) {
          auto* s = static_cast<Demuxed<dvbpsi_sdt_t>*>(data);
          if (tableId == 0x42 &&
              dvbpsi_sdt_attach(
                  d, tableId, extension, [](void* p, dvbpsi_sdt_t* t) { Keep(p, t); }, &s->table)) {
            s->attached.push_back({tableId, extension});
          }
        },
        &state);
    Push(h, packets);
    for (auto [id, ext] : state.attached) dvbpsi_sdt_detach(h, id, ext);
    dvbpsi_DetachDemux(h);
    dvbpsi_delete(h);
    return std::move(state.table);
  }

  DvbpsiTable<dvbpsi_nit_t> DecodeNIT(const std::vector<const uint8_t*>& packets) {
    Demuxed<dvbpsi_nit_t> state;
    dvbpsi_t* h = New();
    dvbpsi_AttachDemux(
        h,
        [](dvbpsi_t* d, uint8_t tableId, uint16_t extension, void* data) {
          auto* s = static_cast<Demuxed<dvbpsi_nit_t>*>(data);
          if (tableId == 0x40 &&
              dvbpsi_nit_attach(
                  d, tableId, extension, [](void* p, dvbpsi_nit_t* t) { Keep(p, t); }, &s->table)) {
            s->attached.push_back({tableId, extension});
          }
        },
        &state);
    Push(h, packets);
    for (auto [id, ext] : state.attached) dvbpsi_nit_detach(h, id, ext);
    dvbpsi_DetachDemux(h);
    dvbpsi_delete(h);
    return std::move(state.table);
  }

  std::string Messages() const {
    std::string out;
    for (const auto& m : messages) out += m + "\n";
    return out;
  }

 private:
  template <class T>
  struct Demuxed {
    DvbpsiTable<T> table;
    std::vector<std::pair<uint8_t, uint16_t>> attached;
  };

  // The decoder whose handle is in use on this thread (libdvbpsi's message callback has no
  // user data of its own).
  static DvbpsiDecoder*& Current() {
    thread_local DvbpsiDecoder* current = nullptr;
    return current;
  }

  template <class T>
  static void Keep(void* data, T* table) {
    static_cast<DvbpsiTable<T>*>(data)->reset(table);
  }

  dvbpsi_t* New() {
    Current() = this;
    return dvbpsi_new(
        [](dvbpsi_t*, const dvbpsi_msg_level_t, const char* msg) {
          if (Current() != nullptr) Current()->messages.emplace_back(msg);
        },
        DVBPSI_MSG_WARN);
  }

  static void Push(dvbpsi_t* h, const std::vector<const uint8_t*>& packets) {
    for (const uint8_t* p : packets) {
      uint8_t copy[188];
      std::copy(p, p + 188, copy);
      dvbpsi_packet_push(h, copy);
    }
  }
};

// The first descriptor of a list with the given tag, or null.
inline dvbpsi_descriptor_t* FindDescriptor(dvbpsi_descriptor_t* d, uint8_t tag) {
  for (; d != nullptr; d = d->p_next) {
    if (d->i_tag == tag) return d;
  }
  return nullptr;
}

}  // namespace qmts_test
