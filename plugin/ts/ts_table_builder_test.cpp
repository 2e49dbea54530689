#include "plugin/ts/ts_table_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/ts/dvbpsi_test_decoder.h"
#include "plugin/ts/ts_packetizer.h"
#include "plugin/ts/ts_test_support.h"

namespace {

using qmts_test::BytesEqual;
using qmts_test::DvbpsiDecoder;
using qmts_test::FindDescriptor;

// Expected bytes worked out by hand from the table layouts, with CRCs from a bit-at-a-time
// reference implementation. Stream: program 0x0101, PMT PID 0x0100, ids 520 (the default
// frequency 52000000 / 100000), television, video/PCR 0x0200, AC-3 audio 0x0201, provider
// "Provider01" (P = 21), service "Service Name Twenty!" (S = 41), version 2, counter 5.

// 21 bytes; the rest of the packet is 0xFF
const uint8_t kGoldenPAT[] = {
    0x47, 0x40, 0x00, 0x15, 0x00, 0x00, 0xF0, 0x0D, 0x02, 0x08, 0xC5,
    0x00, 0x00, 0x01, 0x01, 0xE1, 0x00, 0xE1, 0x78, 0x07, 0xAC,
};
// 65 bytes; the rest of the packet is 0xFF. section_length 57.
const uint8_t kGoldenNIT[] = {
    0x47, 0x40, 0x10, 0x15, 0x00, 0x40, 0xF0, 0x39, 0x02, 0x08, 0xC5, 0x00, 0x00,
    0xF0, 0x14, 0x40, 0x12, 0x51, 0x75, 0x69, 0x6C, 0x6C, 0x6D, 0x61, 0x72, 0x73,
    0x68, 0x20, 0x4E, 0x65, 0x74, 0x77, 0x6F, 0x72, 0x6B, 0xF0, 0x18, 0x02, 0x08,
    0x02, 0x08, 0xF0, 0x12, 0x41, 0x03, 0x01, 0x01, 0x01, 0x5A, 0x0B, 0x00, 0x4F,
    0x58, 0x80, 0x20, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x3E, 0x57, 0xFD, 0x18,
};
// 92 bytes; the rest of the packet is 0xFF. section_length 84, CRC at packet bytes 88-91.
const uint8_t kGoldenSDT[] = {
    0x47, 0x40, 0x11, 0x15, 0x00, 0x42, 0xF0, 0x54, 0x02, 0x08, 0xC5, 0x00, 0x00, 0x02, 0x08, 0xFF,
    0x01, 0x01, 0x03, 0x00, 0x43, 0x48, 0x41, 0x01, 0x15, 0x11, 0x00, 0x50, 0x00, 0x72, 0x00, 0x6F,
    0x00, 0x76, 0x00, 0x69, 0x00, 0x64, 0x00, 0x65, 0x00, 0x72, 0x00, 0x30, 0x00, 0x31, 0x29, 0x11,
    0x00, 0x53, 0x00, 0x65, 0x00, 0x72, 0x00, 0x76, 0x00, 0x69, 0x00, 0x63, 0x00, 0x65, 0x00, 0x20,
    0x00, 0x4E, 0x00, 0x61, 0x00, 0x6D, 0x00, 0x65, 0x00, 0x20, 0x00, 0x54, 0x00, 0x77, 0x00, 0x65,
    0x00, 0x6E, 0x00, 0x74, 0x00, 0x79, 0x00, 0x21, 0x1C, 0xFF, 0x2B, 0xEC,
};
// The whole PMT section.
const uint8_t kGoldenPMT[] = {
    0x02, 0xF0, 0x1A, 0x01, 0x01, 0xC5, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00,
    0x00, 0x00, 0x06, 0x02, 0x01, 0x00, 0x03, 0x6A, 0x01, 0x00, 0x86, 0x59, 0x2F, 0x69,
};
const uint8_t kAc3Descriptor[] = {0x6A, 0x01, 0x00};

// Stores a name as the source adapter does: 0x11, big-endian UTF-16, a 16-bit zero.
void SetName(uint8_t (&area)[StreamInfo::kNameAreaSize], int32_t& length,
             const std::u16string& name) {
  std::memset(area, 0xCC, sizeof(area));
  area[0] = StreamInfo::kUcs2TableByte;
  size_t pos = 1;
  for (char16_t c : name) {
    area[pos++] = static_cast<uint8_t>(c >> 8);
    area[pos++] = static_cast<uint8_t>(c);
  }
  area[pos] = 0;
  area[pos + 1] = 0;
  length = static_cast<int32_t>(1 + 2 * name.size());
}

StreamInfo TelevisionInfo() {
  StreamInfo si{};
  si.programNumber = 0x0101;
  si.transportStreamId = 520;
  si.pmtPid = 0x0100;
  si.networkId = 520;
  si.programType = StreamInfo::kProgramTypeTelevision;
  si.pcrPid = 0x0200;
  si.audioStreamType = 6;
  SetName(si.serviceName, si.serviceNameLength, u"Service Name Twenty!");
  SetName(si.providerName, si.providerNameLength, u"Provider01");
  si.audioPid = 0x0201;
  si.videoPid = 0x0200;
  si.teletextPid = 0x0300;
  return si;
}

StreamInfo RadioInfo() {
  StreamInfo si = TelevisionInfo();
  si.programType = StreamInfo::kProgramTypeRadio;
  si.videoPid = 0;
  si.pcrPid = si.audioPid;
  si.audioStreamType = 4;
  return si;
}

using PacketBuffer = uint8_t[kTSPacketSize];

::testing::AssertionResult PacketEquals(const uint8_t* golden, size_t goldenSize,
                                        const PacketBuffer& packet) {
  uint8_t expected[kTSPacketSize];
  std::memset(expected, 0xFF, sizeof(expected));
  std::memcpy(expected, golden, goldenSize);
  return BytesEqual(expected, sizeof(expected), packet, kTSPacketSize);
}

TEST(CTSTableBuilderGolden, PacketsMatchTheTablesByteForByte) {
  const StreamInfo si = TelevisionInfo();
  const TuningParams tp = QMDefaultTuningParams();
  PacketBuffer packet;
  uint16_t cc = 5;
  CTSTableBuilder::BuildPAT(si, 2, cc, packet);
  EXPECT_TRUE(PacketEquals(kGoldenPAT, sizeof(kGoldenPAT), packet)) << "PAT";
  EXPECT_EQ(cc, 6);
  cc = 5;
  CTSTableBuilder::BuildNIT(si, tp, 2, cc, packet);
  EXPECT_TRUE(PacketEquals(kGoldenNIT, sizeof(kGoldenNIT), packet)) << "NIT";
  cc = 5;
  CTSTableBuilder::BuildSDT(si, 2, cc, packet);
  EXPECT_TRUE(PacketEquals(kGoldenSDT, sizeof(kGoldenSDT), packet)) << "SDT";
  uint8_t section[CTSTableBuilder::kPMTBufferSize];
  const int length = CTSTableBuilder::BuildPMT(si, kAc3Descriptor, 3, 2, section);
  EXPECT_TRUE(BytesEqual(kGoldenPMT, sizeof(kGoldenPMT), section, static_cast<size_t>(length)))
      << "PMT";
  EXPECT_EQ(section[length], 0xFF) << "the rest of the PMT buffer stays 0xFF";
}

TEST(CTSTableBuilderGolden, ExampleLengths) {
  const StreamInfo si = TelevisionInfo();
  PacketBuffer packet;
  uint16_t cc = 0;
  CTSTableBuilder::BuildNIT(si, QMDefaultTuningParams(), 1, cc, packet);
  EXPECT_EQ(((packet[6] & 0x0F) << 8) | packet[7], 57);
  CTSTableBuilder::BuildSDT(si, 1, cc, packet);
  EXPECT_EQ(((packet[6] & 0x0F) << 8) | packet[7], 84);
  EXPECT_EQ(CTSProcessRoutines::CalculateCRC32(packet + 5, 92 - 5), 0u) << "CRC at bytes 88-91";
  CTSTableBuilder::BuildPAT(si, 1, cc, packet);
  EXPECT_EQ(((packet[6] & 0x0F) << 8) | packet[7], 13);
  EXPECT_EQ(CTSProcessRoutines::CalculateCRC32(packet + 5, 12),
            (uint32_t{packet[17]} << 24) | (packet[18] << 16) | (packet[19] << 8) | packet[20]);
}

TEST(CTSTableBuilderCommon, VersionByteAndContinuityCounter) {
  const struct {
    int version;
    uint8_t byte;
  } cases[] = {{0, 0xC1}, {1, 0xC3}, {2, 0xC5}, {31, 0xFF}, {32, 0xC1}, {33, 0xC3}};
  const StreamInfo si = TelevisionInfo();
  for (const auto& c : cases) {
    PacketBuffer packet;
    uint16_t cc = 0;
    CTSTableBuilder::BuildPAT(si, c.version, cc, packet);
    EXPECT_EQ(packet[10], c.byte) << "PAT version " << c.version;
    CTSTableBuilder::BuildSDT(si, c.version, cc, packet);
    EXPECT_EQ(packet[10], c.byte) << "SDT version " << c.version;
    uint8_t section[CTSTableBuilder::kPMTBufferSize];
    CTSTableBuilder::BuildPMT(si, nullptr, 0, c.version, section);
    EXPECT_EQ(section[5], c.byte) << "PMT version " << c.version;
  }
  PacketBuffer packet;
  uint16_t cc = 14;
  for (uint8_t expected : {14, 15, 0, 1}) {
    CTSTableBuilder::BuildNIT(si, QMDefaultTuningParams(), 1, cc, packet);
    EXPECT_EQ(packet[3], 0x10 | expected);
  }
  EXPECT_EQ(cc, 2);
}

TEST(CTSTableBuilderPMT, SectionLengthByServiceKind) {
  const struct {
    const char* name;
    StreamInfo si;
    int descriptors;
    int sectionLength;
  } cases[] = {
      {"radio", RadioInfo(), 0, 18},
      {"radio AC-3", RadioInfo(), 3, 21},
      {"television", TelevisionInfo(), 0, 23},
      {"television AC-3", TelevisionInfo(), 3, 26},
  };
  for (const auto& c : cases) {
    uint8_t section[CTSTableBuilder::kPMTBufferSize];
    const int length = CTSTableBuilder::BuildPMT(c.si, kAc3Descriptor, c.descriptors, 7, section);
    EXPECT_EQ(length, c.sectionLength + 3) << c.name;
    EXPECT_EQ(((section[1] & 0x0F) << 8) | section[2], c.sectionLength) << c.name;
    EXPECT_EQ(CTSProcessRoutines::CalculateCRC32(section, static_cast<size_t>(length)), 0u)
        << c.name;
  }
}

TEST(CTSTableBuilderPMT, OversizedDescriptorsAreCutToAValidSection) {
  std::vector<uint8_t> descriptors(5000, 0x55);
  uint8_t section[CTSTableBuilder::kPMTBufferSize];
  const int length = CTSTableBuilder::BuildPMT(TelevisionInfo(), descriptors.data(),
                                               static_cast<int>(descriptors.size()), 1, section);
  EXPECT_LE(length, 1024);
  EXPECT_EQ(((section[1] & 0x0F) << 8) | section[2], length - 3);
  EXPECT_EQ(CTSProcessRoutines::CalculateCRC32(section, static_cast<size_t>(length)), 0u);
  EXPECT_EQ(CTSTableBuilder::BuildPMT(RadioInfo(), descriptors.data(), -4, 1, section), 21);
}

TEST(CTSTableBuilderNIT, TerrestrialDeliveryDescriptorFields) {
  const struct {
    TuningParams tp;
    uint8_t bytes[7];
  } cases[] = {
      {QMDefaultTuningParams(), {0x00, 0x4F, 0x58, 0x80, 0x20, 0x00, 0x00}},
      {{474000000, 0, 2, 1, 2, 3, 2, 1}, {0x02, 0xD3, 0x44, 0x40, 0x00, 0x8A, 0x72}},
      {{858000000, 1, 1, 3, 4, 4, 3, 0}, {0x05, 0x1D, 0x34, 0x40, 0x20, 0x5C, 0x98}},
      // Codes outside their ranges stay inside their own fields.
      {{-5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0, 0xE0, 0xFF, 0xFE}},
  };
  for (const auto& c : cases) {
    uint8_t out[7];
    CTSTableBuilder::EncodeTerrestrialDelivery(c.tp, out);
    EXPECT_TRUE(BytesEqual(c.bytes, 7, out, 7)) << c.tp.frequency;
  }
}

TEST(CTSTableBuilderDvbpsi, PATDecodes) {
  const StreamInfo si = TelevisionInfo();
  PacketBuffer packet;
  uint16_t cc = 0;
  CTSTableBuilder::BuildPAT(si, 33, cc, packet);
  DvbpsiDecoder decoder;
  auto pat = decoder.DecodePAT({packet});
  ASSERT_TRUE(pat) << decoder.Messages();
  EXPECT_EQ(pat->i_ts_id, 520);
  EXPECT_EQ(pat->i_version, 1);
  EXPECT_TRUE(pat->b_current_next);
  ASSERT_NE(pat->p_first_program, nullptr);
  EXPECT_EQ(pat->p_first_program->i_number, 0x0101);
  EXPECT_EQ(pat->p_first_program->i_pid, 0x0100);
  EXPECT_EQ(pat->p_first_program->p_next, nullptr) << "one program, no network entry";
}

class RecordingReceiver : public ITSPacketReceiver {
 public:
  void OnTSPacket(const uint8_t* packet) override {
    packets.emplace_back(packet, packet + kTSPacketSize);
  }
  std::vector<const uint8_t*> Pointers() const {
    std::vector<const uint8_t*> out;
    for (const auto& p : packets) out.push_back(p.data());
    return out;
  }
  std::vector<std::vector<uint8_t>> packets;
};

TEST(CTSTableBuilderDvbpsi, PMTDecodesForTelevisionAndRadio) {
  for (const StreamInfo& si : {TelevisionInfo(), RadioInfo()}) {
    const bool television = si.videoPid != 0;
    uint8_t section[CTSTableBuilder::kPMTBufferSize];
    const int length = CTSTableBuilder::BuildPMT(si, kAc3Descriptor, 3, 4, section);
    RecordingReceiver out;
    PacketBuffer work;
    uint16_t cc = 0;
    CTSPacketizer::PacketizeSection(section, static_cast<size_t>(length), cc, si.pmtPid, work, out);
    DvbpsiDecoder decoder;
    auto pmt = decoder.DecodePMT(si.programNumber, out.Pointers());
    ASSERT_TRUE(pmt) << decoder.Messages();
    EXPECT_EQ(pmt->i_program_number, 0x0101);
    EXPECT_EQ(pmt->i_version, 4);
    EXPECT_EQ(pmt->i_pcr_pid, si.pcrPid);
    EXPECT_EQ(pmt->p_first_descriptor, nullptr);
    dvbpsi_pmt_es_t* es = pmt->p_first_es;
    if (television) {
      ASSERT_NE(es, nullptr);
      EXPECT_EQ(es->i_type, 0x02);
      EXPECT_EQ(es->i_pid, 0x0200);
      EXPECT_EQ(es->p_first_descriptor, nullptr);
      es = es->p_next;
    }
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(es->i_type, si.audioStreamType);
    EXPECT_EQ(es->i_pid, 0x0201);
    ASSERT_NE(es->p_first_descriptor, nullptr);
    EXPECT_EQ(es->p_first_descriptor->i_tag, 0x6A);
    EXPECT_EQ(es->p_first_descriptor->i_length, 1);
    EXPECT_EQ(es->p_first_descriptor->p_data[0], 0x00);
    EXPECT_EQ(es->p_first_descriptor->p_next, nullptr);
    EXPECT_EQ(es->p_next, nullptr);
  }
}

std::u16string DecodeUcs2(const uint8_t* bytes, int length) {
  std::u16string out;
  if (length < 1 || bytes[0] != 0x11) return u"<no UCS-2 prefix>";
  for (int i = 1; i + 1 < length; i += 2)
    out += static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1]);
  return out;
}

TEST(CTSTableBuilderDvbpsi, SDTDecodes) {
  const StreamInfo si = TelevisionInfo();
  PacketBuffer packet;
  uint16_t cc = 0;
  CTSTableBuilder::BuildSDT(si, 9, cc, packet);
  DvbpsiDecoder decoder;
  auto sdt = decoder.DecodeSDT({packet});
  ASSERT_TRUE(sdt) << decoder.Messages();
  EXPECT_EQ(sdt->i_extension, 520);
  EXPECT_EQ(sdt->i_network_id, 520);
  EXPECT_EQ(sdt->i_version, 9);
  EXPECT_TRUE(sdt->b_current_next);
  dvbpsi_sdt_service_t* service = sdt->p_first_service;
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->i_service_id, 0x0101);
  EXPECT_TRUE(service->b_eit_schedule);
  EXPECT_TRUE(service->b_eit_present);
  EXPECT_EQ(service->i_running_status, 0);
  EXPECT_FALSE(service->b_free_ca);
  EXPECT_EQ(service->p_next, nullptr);
  dvbpsi_descriptor_t* d = FindDescriptor(service->p_first_descriptor, 0x48);
  ASSERT_NE(d, nullptr);
  dvbpsi_service_dr_t* sd = dvbpsi_DecodeServiceDr(d);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->i_service_type, 1);
  EXPECT_EQ(DecodeUcs2(sd->i_service_provider_name, sd->i_service_provider_name_length),
            u"Provider01");
  EXPECT_EQ(DecodeUcs2(sd->i_service_name, sd->i_service_name_length), u"Service Name Twenty!");
}

TEST(CTSTableBuilderDvbpsi, NITDecodes) {
  StreamInfo si = RadioInfo();
  si.transportStreamId = si.networkId = 4740;
  const TuningParams tp = {474000000, 0, 2, 1, 2, 3, 2, 1};
  PacketBuffer packet;
  uint16_t cc = 0;
  CTSTableBuilder::BuildNIT(si, tp, 3, cc, packet);
  DvbpsiDecoder decoder;
  auto nit = decoder.DecodeNIT({packet});
  ASSERT_TRUE(nit) << decoder.Messages();
  EXPECT_EQ(nit->i_table_id, 0x40);
  EXPECT_EQ(nit->i_network_id, 4740);
  EXPECT_EQ(nit->i_version, 3);
  dvbpsi_descriptor_t* nameDr = FindDescriptor(nit->p_first_descriptor, 0x40);
  ASSERT_NE(nameDr, nullptr);
  dvbpsi_network_name_dr_t* name = dvbpsi_DecodeNetworkNameDr(nameDr);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name->i_name_byte), name->i_name_length),
            "Quillmarsh Network");
  dvbpsi_nit_ts_t* ts = nit->p_first_ts;
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->i_ts_id, 4740);
  EXPECT_EQ(ts->i_orig_network_id, 4740);
  EXPECT_EQ(ts->p_next, nullptr);
  dvbpsi_descriptor_t* listDr = FindDescriptor(ts->p_first_descriptor, 0x41);
  ASSERT_NE(listDr, nullptr);
  dvbpsi_service_list_dr_t* list = dvbpsi_DecodeServiceListDr(listDr);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->i_service_count, 1);
  EXPECT_EQ(list->i_service[0].i_service_id, 0x0101);
  EXPECT_EQ(list->i_service[0].i_service_type, 2);
  dvbpsi_descriptor_t* terrDr = FindDescriptor(ts->p_first_descriptor, 0x5A);
  ASSERT_NE(terrDr, nullptr);
  dvbpsi_terr_deliv_sys_dr_t* terr = dvbpsi_DecodeTerrDelivSysDr(terrDr);
  ASSERT_NE(terr, nullptr);
  EXPECT_EQ(terr->i_centre_frequency, 47400000u);
  EXPECT_EQ(terr->i_bandwidth, 0);
  EXPECT_EQ(terr->i_priority, 0);
  EXPECT_EQ(terr->i_time_slice_indicator, 0);
  EXPECT_EQ(terr->i_mpe_fec_indicator, 0);
  EXPECT_EQ(terr->i_constellation, 2);
  EXPECT_EQ(terr->i_hierarchy_information, 1);
  EXPECT_EQ(terr->i_code_rate_hp_stream, 2);
  EXPECT_EQ(terr->i_code_rate_lp_stream, 3);
  EXPECT_EQ(terr->i_guard_interval, 2);
  EXPECT_EQ(terr->i_transmission_mode, 1);
  EXPECT_EQ(terr->i_other_frequency_flag, 0);
}

struct SdtNameCase {
  const char* name;
  std::u16string provider;
  std::u16string service;
  int expectedP;
  int expectedS;
};

TEST(CTSTableBuilderSDT, LongNamesAreShortenedOnCharacterBoundaries) {
  const std::u16string p61(61, u'P'), s61(61, u'S');
  // A surrogate pair (U+1F4FA) placed so that a plain cut would split it.
  std::u16string surrogate(38, u'x');
  surrogate += u"\U0001F4FA";
  surrogate += std::u16string(20, u'y');
  const SdtNameCase cases[] = {
      {"both fit", u"Provider01", u"Service Name Twenty!", 21, 41},
      {"exactly 158", std::u16string(39, u'P'), std::u16string(39, u'S'), 79, 79},
      {"both long", p61, s61, 79, 79},
      {"short provider keeps its name", std::u16string(20, u'P'), s61, 41, 117},
      {"surrogate pair kept whole", surrogate, s61, 77, 79},
  };
  for (const auto& c : cases) {
    StreamInfo si = TelevisionInfo();
    SetName(si.providerName, si.providerNameLength, c.provider);
    SetName(si.serviceName, si.serviceNameLength, c.service);
    int P = 0, S = 0;
    CTSTableBuilder::FitSDTNames(si, P, S);
    EXPECT_EQ(P, c.expectedP) << c.name;
    EXPECT_EQ(S, c.expectedS) << c.name;
    EXPECT_LE(30 + P + S, kTSPacketSize) << c.name;

    PacketBuffer packet;
    uint16_t cc = 0;
    CTSTableBuilder::BuildSDT(si, 1, cc, packet);
    DvbpsiDecoder decoder;
    auto sdt = decoder.DecodeSDT({packet});
    ASSERT_TRUE(sdt) << c.name << "\n" << decoder.Messages();
    ASSERT_NE(sdt->p_first_service, nullptr);
    auto* sd =
        dvbpsi_DecodeServiceDr(FindDescriptor(sdt->p_first_service->p_first_descriptor, 0x48));
    ASSERT_NE(sd, nullptr) << c.name;
    const std::u16string provider =
        DecodeUcs2(sd->i_service_provider_name, sd->i_service_provider_name_length);
    const std::u16string service = DecodeUcs2(sd->i_service_name, sd->i_service_name_length);
    EXPECT_EQ(c.provider.substr(0, provider.size()), provider) << c.name;
    EXPECT_EQ(c.service.substr(0, service.size()), service) << c.name;
    for (const std::u16string* text : {&provider, &service}) {
      ASSERT_FALSE(text->empty()) << c.name;
      const char16_t last = text->back();
      EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << c.name << ": split surrogate pair";
    }
  }
}

// A name that fits goes out whole: a UCS-2 name of even length (a last byte that is half a
// character) keeps that byte, and an 8-bit name keeps its length.
TEST(CTSTableBuilderSDT, NamesThatFitAreKeptWhole) {
  const struct {
    const char* what;
    std::vector<uint8_t> name;
  } cases[] = {
      {"UCS-2, even length", {0x11, 0x00, 'A', 0x00, 'B', 0x42}},
      {"UCS-2, odd length", {0x11, 0x00, 'A', 0x00, 'B'}},
      {"8-bit, even length", {'R', 'a', 'd', 'i', 'o', '1'}},
      {"UCS-2, 125 bytes: the whole area but its terminator", {}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    if (c.name.empty()) {
      c.name.push_back(0x11);
      for (int i = 0; i < 62; ++i) c.name.insert(c.name.end(), {0x00, 'n'});
    }
    StreamInfo si = TelevisionInfo();
    std::memset(si.serviceName, 0, sizeof si.serviceName);
    std::memcpy(si.serviceName, c.name.data(), c.name.size());
    si.serviceNameLength = static_cast<int32_t>(c.name.size());
    si.providerNameLength = 0;
    int P = -1, S = -1;
    CTSTableBuilder::FitSDTNames(si, P, S);
    EXPECT_EQ(S, static_cast<int>(c.name.size()));
    PacketBuffer packet;
    uint16_t cc = 0;
    CTSTableBuilder::BuildSDT(si, 1, cc, packet);
    DvbpsiDecoder decoder;
    auto sdt = decoder.DecodeSDT({packet});
    ASSERT_TRUE(sdt) << decoder.Messages();
    ASSERT_NE(sdt->p_first_service, nullptr);
    auto* sd =
        dvbpsi_DecodeServiceDr(FindDescriptor(sdt->p_first_service->p_first_descriptor, 0x48));
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(
        std::vector<uint8_t>(sd->i_service_name, sd->i_service_name + sd->i_service_name_length),
        c.name);
  }
}

TEST(CTSTableBuilderSDT, LengthFieldsOutsideTheAreaAreClamped) {
  StreamInfo si = TelevisionInfo();
  const struct {
    int32_t provider;
    int32_t service;
    int P;
    int S;
  } cases[] = {{-1, -7, 0, 0}, {500, 0, 21, 0}, {22, 42, 21, 41}, {0x7FFFFFFF, 0x7FFFFFFF, 21, 41}};
  for (const auto& c : cases) {
    si.providerNameLength = c.provider;
    si.serviceNameLength = c.service;
    int P = -1, S = -1;
    CTSTableBuilder::FitSDTNames(si, P, S);
    EXPECT_EQ(P, c.P) << c.provider;
    EXPECT_EQ(S, c.S) << c.service;
    PacketBuffer packet;
    uint16_t cc = 0;
    CTSTableBuilder::BuildSDT(si, 1, cc, packet);
    const int sectionLength = ((packet[6] & 0x0F) << 8) | packet[7];
    EXPECT_EQ(sectionLength, P + S + 22);
    EXPECT_EQ(
        CTSProcessRoutines::CalculateCRC32(packet + 5, static_cast<size_t>(sectionLength + 3)), 0u);
  }
}

}  // namespace
