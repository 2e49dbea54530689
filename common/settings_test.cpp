#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/mt_settings.h"
#include "common/registry_functions.h"
#include "tests/support/registry_fixture.h"

namespace {

// Each test fills a registry of its own.
class SettingsTest : public ::testing::Test {
 protected:
  // Registry file from "[key]" / value lines.
  void WriteRegistry(const std::string& body) { registry_.Write(body); }

  qm::test_support::RegistryFixture registry_{"qm_settings_test"};
};

constexpr char kRoot[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]\r\n";
constexpr char kEPG[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\EPG]\r\n";
constexpr char kDebug[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Debug]\r\n";
constexpr char kMyTheatre[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sources\\MyTheatre]\r\n";

TEST_F(SettingsTest, DefaultsWithoutRegistry) {
  CQMMTSettings settings;
  EXPECT_EQ(settings.GetEPGNoDataTimeout(), 15000u);
  EXPECT_EQ(settings.GetEPGStartParsingTimeout(), 750000u);
  EXPECT_EQ(settings.GetEPGParsingTimeout(), 300000u);
  EXPECT_EQ(settings.GetEPGRescanTimeout(), 43200000u);
  EXPECT_EQ(settings.IsEPGParsingEnabled(), 1u);
  EXPECT_EQ(settings.GetDuplicateStreamToFile(), 0u);
  EXPECT_EQ(settings.GetTunerControlType(), 0u);
  EXPECT_EQ(settings.GetChChangeTimeout(), 15000u);
  EXPECT_EQ(settings.GetWaitForSignalTimeout(), 15000u);
  EXPECT_EQ(settings.CodePage, 28591u);
  EXPECT_EQ(settings.LogLevel, 1);
  EXPECT_EQ(settings.LogFilePath, u"c:\\quillplugin.log");

  std::u16string out = u"unchanged";
  EXPECT_EQ(settings.GetEPGListingsDir(out), 0);
  EXPECT_EQ(settings.GetFrequencyMapFile(out), 0);
  out = u"unchanged";
  EXPECT_EQ(settings.GetExecutable(out), 0);
  EXPECT_EQ(settings.GetExecutableDir(out), 0);
  EXPECT_EQ(GetInstallPath(out), 0);
  EXPECT_EQ(out, u"unchanged");
}

TEST_F(SettingsTest, EveryValueOfTheTable) {
  WriteRegistry(std::string(kRoot) + "\"Install path\"=\"c:\\\\Quillmarsh\\\\\"\r\n" + kEPG +
                "\"EPGNoDataTimeout\"=dword:00000001\r\n"
                "\"EPGStartParsingTimeout\"=dword:00000002\r\n"
                "\"EPGParsingTimeout\"=dword:00000003\r\n"
                "\"EPGRescanTimeout\"=dword:00000004\r\n"
                "\"EPGParsingEnabled\"=dword:00000000\r\n"
                "\"EPGListingsDir\"=\"d:\\\\listings\\\\\"\r\n" +
                kDebug +
                "\"DuplicateStreamToFile\"=dword:00000001\r\n"
                "\"TunerControlType\"=dword:00000002\r\n" +
                kMyTheatre +
                "\"ChChangeTimeout\"=dword:00000014\r\n"
                "\"WaitForSignalTimeout\"=dword:0000001e\r\n"
                "\"Codepage\"=dword:00000516\r\n"
                "\"Log file\"=\"quill.log\"\r\n"
                "\"Log level\"=dword:00000003\r\n"
                "\"Executable\"=\"c:\\\\MyTheatre\\\\MyTheatre.exe\"\r\n"
                "\"ExecutableDir\"=\"c:\\\\MyTheatre\\\\\"\r\n"
                "\"FrequencyMapFile\"=\"freqmap.ini\"\r\n");
  CQMMTSettings settings;
  EXPECT_EQ(settings.GetEPGNoDataTimeout(), 1000u);
  EXPECT_EQ(settings.GetEPGStartParsingTimeout(), 2000u);
  EXPECT_EQ(settings.GetEPGParsingTimeout(), 3000u);
  EXPECT_EQ(settings.GetEPGRescanTimeout(), 4000u);
  EXPECT_EQ(settings.IsEPGParsingEnabled(), 0u);
  EXPECT_EQ(settings.GetDuplicateStreamToFile(), 1u);
  EXPECT_EQ(settings.GetTunerControlType(), 2u);
  EXPECT_EQ(settings.GetChChangeTimeout(), 20000u);
  EXPECT_EQ(settings.GetWaitForSignalTimeout(), 30000u);
  EXPECT_EQ(settings.CodePage, 1302u);
  EXPECT_EQ(settings.LogLevel, 3);
  EXPECT_EQ(settings.LogFilePath, u"c:\\Quillmarsh\\Sources\\MyTheatre\\quill.log");

  std::u16string out;
  EXPECT_EQ(settings.GetEPGListingsDir(out), 1);
  EXPECT_EQ(out, u"d:\\listings");
  EXPECT_EQ(settings.GetFrequencyMapFile(out), 1);
  EXPECT_EQ(out, u"c:\\Quillmarsh\\Sources\\MyTheatre\\freqmap.ini");
  EXPECT_EQ(settings.GetExecutable(out), 1);
  EXPECT_EQ(out, u"c:\\MyTheatre\\MyTheatre.exe");
  EXPECT_EQ(settings.GetExecutableDir(out), 1);
  EXPECT_EQ(out, u"c:\\MyTheatre");
  EXPECT_EQ(GetInstallPath(out), 1);
  EXPECT_EQ(out, u"c:\\Quillmarsh");

  // Through the base class: the virtual table dispatches to the MyTheatre settings.
  CQMGELibSettings& base = settings;
  EXPECT_EQ(base.GetChChangeTimeout(), 20000u);
  EXPECT_EQ(base.GetFrequencyMapFile(out), 1);
}

TEST_F(SettingsTest, FallbacksAndPartialValues) {
  struct Case {
    const char* name;
    std::string registry;
    std::u16string logFile;
    int32_t frequencyMapResult;
    std::u16string frequencyMapOut;
  };
  const Case cases[] = {
      {"log file without install path",
       std::string(kMyTheatre) + "\"Log file\"=\"quill.log\"\r\n\"FrequencyMapFile\"=\"f.ini\"\r\n",
       u"c:\\quillplugin.log", 0, u"x"},
      {"install path without log file or map",
       std::string(kRoot) + "\"Install path\"=\"/opt/quill\"\r\n" + kMyTheatre,
       u"c:\\quillplugin.log", 0, u"/opt/quill"},
      {"install path without MyTheatre key",
       std::string(kRoot) + "\"Install path\"=\"/opt/q\\\\\"\r\n", u"c:\\quillplugin.log", 0,
       u"/opt/q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRegistry(c.registry);
    CQMMTSettings settings;
    EXPECT_EQ(settings.LogFilePath, c.logFile);
    std::u16string out = u"x";
    EXPECT_EQ(settings.GetFrequencyMapFile(out), c.frequencyMapResult);
    EXPECT_EQ(out, c.frequencyMapOut);
  }
}

TEST_F(SettingsTest, SizesOfValues) {
  const std::string long127(127, 'a'), long128(128, 'b'), long200(200, 'c');
  WriteRegistry(std::string(kMyTheatre) + "\"Executable\"=\"" + long200 + "\"\r\n" +
                "\"ExecutableDir\"=\"" + long127 + "\"\r\n" + "\"FrequencyMapFile\"=\"" + long128 +
                "\"\r\n" +
                "\"ChChangeTimeout\"=hex:14,00\r\n"  // 2 bytes: wrong size
                "\"WaitForSignalTimeout\"=hex(b):14,00,00,00,00,00,00,00\r\n"  // 8 bytes
                "\"Codepage\"=hex:e4,04,00,00\r\n"                             // 4 bytes: fits
                "\"Log level\"=\"\"\r\n" +                                     // 2 bytes
                kRoot +
                "\"Install path\"=\"/q\"\r\n" + kEPG +
                "\"EPGRescanTimeout\"=dword:ffffffff\r\n"
                "\"EPGListingsDir\"=\"\\\\\"\r\n" +
                kDebug + "\"TunerControlType\"=dword:2\r\n");
  CQMMTSettings settings;
  std::u16string out = u"unchanged";
  EXPECT_EQ(settings.GetExecutable(out), 0);  // 200 characters do not fit 256 bytes
  EXPECT_EQ(out, u"unchanged");
  EXPECT_EQ(settings.GetExecutableDir(out), 1);  // 127 characters and the NUL do
  EXPECT_EQ(out, std::u16string(127, u'a'));
  EXPECT_EQ(settings.GetFrequencyMapFile(out), 0);  // 128 characters do not
  EXPECT_EQ(out, u"/q");
  EXPECT_EQ(settings.GetChChangeTimeout(), 15000u);
  EXPECT_EQ(settings.GetWaitForSignalTimeout(), 15000u);
  EXPECT_EQ(settings.CodePage, 1252u);
  EXPECT_EQ(settings.LogLevel, 1);
  // A number of seconds beyond 32-bit milliseconds saturates instead of wrapping round.
  EXPECT_EQ(settings.GetEPGRescanTimeout(), kMaxTimeoutMs);
  EXPECT_EQ(settings.GetEPGListingsDir(out), 0);  // a single backslash
  EXPECT_EQ(out, u"");
  EXPECT_EQ(settings.GetTunerControlType(), 2u);
}

TEST_F(SettingsTest, RegistryFunctions) {
  WriteRegistry(std::string(kRoot) + "\"Install path\"=\"/opt/q\\\\\"\r\n" +
                "\"Embedded\"=hex(1):41,00,00,00,42,00,00,00\r\n"  // "A\0B\0"
                "\"NoNul\"=hex(1):41,00,42,00\r\n"                 // "AB" without terminator
                "\"Odd\"=hex(1):41,00,42\r\n");
  CQMGERegistryKey key(kQuillmarshRegistryKey);
  ASSERT_TRUE(key.IsOpen());
  std::u16string text;
  EXPECT_EQ(ReadRegistryString(u"Embedded", text, key.Get()), 1);
  EXPECT_EQ(text, u"A");
  EXPECT_EQ(ReadRegistryString(u"NoNul", text, key.Get()), 1);
  EXPECT_EQ(text, u"AB");
  EXPECT_EQ(ReadRegistryString(u"Odd", text, key.Get()), 1);
  EXPECT_EQ(text, u"A");
  text = u"kept";
  EXPECT_EQ(ReadRegistryString(u"Missing", text, key.Get()), 0);
  EXPECT_EQ(text, u"kept");

  CQMGERegistryKey missing(u"SOFTWARE\\Quillmarsh\\Nothing");
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(ReadRegistryString(u"Install path", text, missing.Get()), 0);
  uint32_t number = 7;
  EXPECT_EQ(ReadRegistryDword(u"Install path", number, missing.Get()), 0);
  EXPECT_EQ(number, 7u);

  // Values read at each call follow the file; cached ones keep the value of construction.
  WriteRegistry(std::string(kMyTheatre) +
                "\"Executable\"=\"/bin/one\"\r\n\"Log level\"=dword:2\r\n");
  CQMMTSettings settings;
  WriteRegistry(std::string(kMyTheatre) +
                "\"Executable\"=\"/bin/two\"\r\n\"Log level\"=dword:3\r\n");
  EXPECT_EQ(settings.GetExecutable(text), 1);
  EXPECT_EQ(text, u"/bin/two");
  EXPECT_EQ(settings.LogLevel, 2);
}

}  // namespace
