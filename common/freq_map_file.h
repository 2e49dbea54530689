// The frequency map file: which MyTheatre channel stands behind each frequency that the
// Media Center side may tune, and which frequencies are scanned for programme guide data.
//
//   [Frequencies]
//   107 = 12          key: frequency in kHz; value: MyTheatre channel id, or nothing
//   108 =
//
//   [EPGScanList]
//   107 =             frequencies whose guide is collected; only the key counts
//
// The writer emits CR LF line ends itself, so a file written here is byte for byte what a
// Windows text-mode write gives; the reader accepts CR LF and LF. A rewrite replaces the file
// atomically, so a failed save never leaves a cut file.
// Threads: none inside the loader; every read opens and reads the file anew. Readers and the
// writer are not coordinated. The loader holds no map: the caller passes it to each operation.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

// One frequency of the file.
struct FreqMapping {
  uint32_t Frequency = 0;        // file key x 1000 (wrapping); equal to the map key
  std::u16string ChannelIdText;  // the text after the first "=", as it stands
  bool ScanEPG = false;          // listed in the scan-list section
};

// Frequency (Hz, unsigned 32-bit) -> mapping. Iteration order is unspecified.
using FreqMap = std::unordered_map<uint32_t, FreqMapping>;

class CQMTUFreqMapFileLoader {
 public:
  // Units of the buffer that one section is read into; a longer section is cut.
  static constexpr uint32_t kSectionBufferUnits = 65536;

  CQMTUFreqMapFileLoader();

  // The full path of the file (a Windows-style path is mapped to the file system).
  void SetFilePath(std::u16string path) { filePath_ = std::move(path); }
  const std::u16string& GetFilePath() const { return filePath_; }

  // Fills map (callers pass an empty one) from both sections. With skipUnmapped, lines whose
  // value is empty or blanks only are left out. Returns 1 when the frequency section
  // delivered at least one character, else 0 (the map is then unchanged).
  int32_t RetrieveFreqMapping(FreqMap& map, bool skipUnmapped);

  // Sets ScanEPG for every frequency of the map listed in the scan-list section; frequencies
  // that the map does not hold are ignored. Always returns 0.
  int32_t LoadEPGExcludeList(FreqMap& map);

  // Rewrites the whole file: the frequency section in ascending (unsigned) order, then the
  // scan list as WriteEPGScanList writes it. The file is replaced atomically (file_replace.h):
  // 1 when the new file is in place; 0 when any step failed, and the old file is then whole.
  int32_t WriteFreqMapping(const FreqMap& map);

  // Appends the scan-list section: every entry with a non-blank text and ScanEPG set, in the
  // map's iteration order. Returns 1 when it was written in full, else 0.
  int32_t WriteEPGScanList(const FreqMap& map);

 private:
  // The scan-list section as WriteEPGScanList appends it (CR LF line ends).
  std::string ScanListText(const FreqMap& map) const;

  std::u16string filePath_;
  std::u16string frequencySection_;
  std::u16string scanListSection_;
};
