// CQMTSEPGEITXMLWriter: turns the EIT schedule sections of one service into one XMLTV document.
//
// The document (XmlMarkup, xml_markup.h), with no white space between elements:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <tv generator-info-name="Quillmarsh">
//     <channel id="NAME" frequency="FREQ"><display-name>NAME</display-name></channel>
//     <programme channel="NAME" start="YYYYMMDDhhmmss" stop="YYYYMMDDhhmmss">   one per event
//       <title lang="xxx">..</title><desc lang="xxx">..</desc>    per short event descriptor
//       <category lang="eng">Movie</category>                    per content descriptor
//   </tv>
// Start and stop are the machine's local time (TZ is honoured, read again for every writer);
// MJD values below 0x8000 are days after 2038-04-22 (DVB's extension of the 16-bit date).
// Within a programme the titles come first, then the descriptions, then the categories, each in
// descriptor order (the order the XMLTV DTD requires); an event without a short event descriptor
// gets one empty title, as the DTD requires a title. Characters that XML 1.0 cannot carry
// (C0 controls other than tab, line feed and carriage return; U+FFFE, U+FFFF; lone surrogates)
// are written as U+FFFD. The text is UTF-8 and its declaration says so.
//
// Reading never leaves the section's bytes or its event loop, whatever the lengths inside say:
// an event or descriptor that runs past them is cut short with the log line below, and what came
// before it stays in the document.
//
// Lifetime: created for one service, fed its sections in order, asked once for its text.
// Threads: used by one thread at a time (the EPG parser thread); nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "plugin/epg/epg_service_info.h"
#include "plugin/epg/xml_markup.h"

class CQMTSEPGEITXMLWriter {
 public:
  explicit CQMTSEPGEITXMLWriter(const EPGServiceInfo& info);
  CQMTSEPGEITXMLWriter(const CQMTSEPGEITXMLWriter&) = delete;
  CQMTSEPGEITXMLWriter& operator=(const CQMTSEPGEITXMLWriter&) = delete;

  // True when the document and its skeleton exist (sections are only worth feeding then); the
  // text is built in memory, so it always does.
  bool HasDocument() const { return true; }

  // Adds a programme for every event of one EIT section of `length` bytes. Always returns 0.
  int32_t AddEITSection(const uint8_t* section, std::size_t length);

  // The document's text, owned by the caller, and its length in UTF-16 units; null on failure.
  std::unique_ptr<std::u16string> GetXMLTVListing(int32_t* length) const;

  // The same text as UTF-8 bytes (what a listing file holds).
  std::string GetXMLTVListingUtf8() const;

 private:
  void AddEvent(const uint8_t* event, std::size_t size);

  std::u16string displayName_;
  int32_t frequency_;
  std::string channelId_;  // the display name as written into the document
  XmlMarkup document_;     // the declaration, the channel and the programmes; "tv" stays open
};
